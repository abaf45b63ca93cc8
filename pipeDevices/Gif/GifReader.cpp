#include "pipeDevices/Gif/GifReader.h"

#include "pipeDevices/Gif/GifInterlace.h"
#include "pipeDevices/Gif/GifLzw.h"
#include "pipeDevices/Gif/GifWindow.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace gif {
namespace {

constexpr int kTrackOfRasters = 2;
constexpr int kTicksPerSecond = 100;
constexpr int kEnd = -1;

struct ScreenRecord {
    uint8_t signature[3];
    uint8_t version[3];
    uint16_t width, height;
    uint8_t packed, background, aspect;
};
static_assert(sizeof(ScreenRecord) == 14 && offsetof(ScreenRecord, width) == 6, "natural layout of \"11111122111\"");

struct ImageDescriptor {
    uint16_t left, top, width, height;
    uint8_t packed;
};
static_assert(offsetof(ImageDescriptor, packed) == 8, "natural layout of \"22221\"");

struct GraphicControl {
    uint8_t packed;
    uint16_t delay;
    uint8_t transparent;
};
static_assert(offsetof(GraphicControl, delay) == 2 && offsetof(GraphicControl, transparent) == 4,
              "natural layout of \"121\"");

constexpr uint8_t kTableFlag = 0x80;
constexpr uint8_t kInterlaceFlag = 0x40;
constexpr uint8_t kTransparencyBit = 0x01;

int Disposal(uint8_t packed) { return (packed >> 2) & 7; }

struct ColourTable {
    uint8_t entries[256 * 3] = {};
    int16_t count = 0;
};

// A working buffer leased as a host raster (one byte a pixel), so that the raster limits
// refuse it before it is allocated and the process's raster memory counts it. Rows are
// step bytes apart; a width that is a multiple of 4 makes them follow each other.
struct Buffer {
    oxsdk::RasterHolder raster;
    oxsdk::RasterSegHolder segment;
    uint8_t* first = nullptr;
    ptrdiff_t step = 0;
};

int LeaseBuffer(Buffer& buffer, int width, int height)
{
    buffer.segment.reset();
    buffer.raster.reset();
    buffer.first = nullptr;
    if (width <= 0 || height <= 0)
        return kErrNone;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, width, height, int(kRasterTypeGray8), &buffer.raster);
    if (code == kErrRasterPixelLimit || code == kErrRasterMemoryLimit)
        return kErrFileMangled;
    if (code != kErrNone)
        return code;
    return OpenWindow(buffer.raster.get(), kSegReadWrite, RasterRect{0, 0, width, height}, buffer.segment,
                      &buffer.first, &buffer.step);
}

// ---- Stream --------------------------------------------------------------------------

class Stream {
public:
    explicit Stream(PiffHandle* file) : m_piff(oxsdk::SuiteRecord<OxSDK_PiffSuite>()), m_file(file) {}
    bool usable() const { return m_piff != nullptr; }
    int getc() { return m_piff->Getc(m_file); }
    size_t read(void* bytes, size_t n) { return n ? m_piff->Read(bytes, 1, n, m_file) : 0; }
    bool record(void* out, const wchar_t* layout) { return m_piff->ReadStructLE(out, layout, m_file) != 0; }
    bool skip(int64_t n) { return m_piff->Seek(m_file, n, 1) == kErrNone; }
    bool seek(int64_t at) { return m_piff->Seek(m_file, at, 0) == kErrNone; }
    int64_t tell() { return m_piff->Tell(m_file); }

private:
    const OxSDK_PiffSuite* m_piff;
    PiffHandle* m_file;
};

// ---- Blocks shared by the pre-scan and the reader -----------------------------------

int CheckHeader(Stream& in, ScreenRecord* screen)
{
    if (!in.seek(0) || !in.record(screen, L"11111122111"))
        return kErrFileTooShort;
    return std::memcmp(screen->signature, "GIF", 3) == 0 ? kErrNone : static_cast<int>(kErrFileTypeWrong);
}

// A table flagged in the packed byte; kept into *table, or skipped when table is null.
int ReadColourTable(Stream& in, uint8_t packed, ColourTable* table)
{
    if (!(packed & kTableFlag))
        return kErrNone;
    const int count = 2 << (packed & 7);
    if (table) {
        if (in.read(table->entries, size_t(3 * count)) != size_t(3 * count))
            return kErrFileTooShort;
        table->count = int16_t(count);
        return kErrNone;
    }
    for (int i = 0; i < 3 * count; ++i)
        if (in.getc() == kEnd)
            return kErrFileTooShort;
    return kErrNone;
}

int SkipSubBlocks(Stream& in)
{
    for (int size = in.getc(); size > 0; size = in.getc())
        if (!in.skip(size))
            return kErrFileTooShort;
    return kErrNone;
}

int ReadComment(Stream& in)
{
    for (int size = in.getc(); size > 0; size = in.getc())
        for (int i = 0; i < size; ++i)
            if (in.getc() == kEnd)
                return kErrFileTooShort;
    return kErrNone;
}

// The loop count of a NETSCAPE2.0 block is read past: the reader does not use it.
int ReadApplication(Stream& in)
{
    const int size = in.getc();
    if (size == kEnd)
        return kErrFileTooShort;
    if (size != 11)
        return in.skip(size) ? SkipSubBlocks(in) : static_cast<int>(kErrFileTooShort);
    char name[11];
    if (in.read(name, 11) != 11)
        return kErrFileTooShort;
    if (std::memcmp(name, "NETSCAPE2.0", 11) == 0) {
        const int inner = in.getc();
        if (inner == 3) {
            uint8_t loop[3];
            if (in.read(loop, 3) != 3)
                return kErrFileTooShort;
        } else if (inner > 0 && !in.skip(inner)) {
            return kErrFileTooShort;
        } else if (inner <= 0) {
            return kErrNone;
        }
    }
    return SkipSubBlocks(in);
}

int ReadExtension(Stream& in, GraphicControl* control)
{
    const int label = in.getc();
    if (label == kEnd)
        return kErrFileTooShort;
    switch (label) {
    case 0xF9: {
        const int size = in.getc();
        if (size == kEnd || !in.record(control, L"121"))
            return kErrFileTooShort;
        if (size != 4 && !in.skip(size - 4))
            return kErrFileTooShort;
        return SkipSubBlocks(in);
    }
    case 0xFE:
        return ReadComment(in);
    case 0xFF:
        return ReadApplication(in);
    default:
        return SkipSubBlocks(in);
    }
}

int ReadCodeSize(Stream& in, int* minimum)
{
    *minimum = in.getc();
    if (*minimum == kEnd)
        return kErrFileTooShort;
    return *minimum >= 2 && *minimum <= 8 ? kErrNone : static_cast<int>(kErrFileMangled);
}

// Counts the frames; the count stands as far as the scan got.
int PreScan(Stream& in, int* frames)
{
    *frames = 0;
    ScreenRecord screen{};
    int code = CheckHeader(in, &screen);
    if (code == kErrNone)
        code = ReadColourTable(in, screen.packed, nullptr);
    GraphicControl control{};
    ColourTable local;
    while (code == kErrNone) {
        const int byte = in.getc();
        if (byte == kEnd)
            return kErrFileTooShort;
        if (byte == ';')
            return kErrNone;
        if (byte == '!') {
            code = ReadExtension(in, &control);
        } else if (byte == ',') {
            ++*frames;
            ImageDescriptor image{};
            int minimum = 0;
            if (!in.record(&image, L"22221"))
                return kErrFileTooShort;
            code = ReadColourTable(in, image.packed, &local);
            if (code == kErrNone)
                code = ReadCodeSize(in, &minimum);
            for (int size = code == kErrNone ? in.getc() : 0; size > 0; size = in.getc())
                if (!in.skip(size))
                    return kErrFileMangled;
        }
    }
    return code;
}

// Horizontal and vertical resolution from the aspect byte (A/64, not the published
// (A+15)/64).
void Resolution(uint8_t aspect, float* x, float* y)
{
    *x = *y = 72.0f;
    if (aspect < 16)
        return;
    const float ratio = float(aspect) / 64.0f;
    if (ratio >= 1.0f)
        *x = 72.0f * ratio;
    else
        *y = 72.0f / ratio;
}

// Reorders the rows in place by following the permutation's cycles with one spare row;
// without room for the spare row and the marks the rows stay in stored order.
void Deinterlace(uint8_t* pixels, size_t width, size_t height)
{
    if (width == 0 || height < 2)
        return; // nothing to move
    std::vector<uint8_t> spare, done;
    try {
        spare.resize(width);
        done.resize(height);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (size_t start = 0; start < height; ++start) {
        if (done[start] || StoredRowOf(start, height) == start)
            continue;
        std::memcpy(spare.data(), pixels + start * width, width);
        size_t row = start;
        for (;;) {
            done[row] = 1;
            const size_t from = StoredRowOf(row, height);
            if (from == start) {
                std::memcpy(pixels + row * width, spare.data(), width);
                break;
            }
            std::memcpy(pixels + row * width, pixels + from * width, width);
            row = from;
        }
    }
}

// ---- The reader ------------------------------------------------------------------------

class Reader {
public:
    Reader(PipeContext* context, PiffHandle* file) : m_context(context), m_in(file) {}
    int run();

private:
    int selectFrames(int frameCount, int* toMake);
    bool selected(int number) const;
    int readFrames();
    int handleFrame();
    int makeCanvas(int width, int height, bool fill);
    void disposePrevious();
    int readImage();
    int leaseFrame();
    int readImageData(int minimum);
    bool compose(bool transparentMode, int transparent, uint8_t mark);
    int makeRaster();

    PipeContext* m_context;
    Stream m_in;
    ScreenRecord m_screen{};
    ImageDescriptor m_image{}, m_previousImage{};
    ColourTable m_global, m_local;
    Buffer m_canvas, m_painted, m_frame;
    size_t m_frameBytes = 0;
    bool m_haveCanvas = false;
    uint8_t m_fill = 0;
    GraphicControl m_control{}, m_previousControl{};
    float m_xDpi = 72, m_yDpi = 72;
    const IntListValue* m_selection = nullptr;
    Track* m_track = nullptr;
    int m_frameNumber = 0;
    int m_made = 0;
    int m_rasterError = kErrNone;
};

int Reader::selectFrames(int frameCount, int* toMake)
{
    for (const wchar_t* name : {L"Frames", L"Frame"}) {
        m_selection = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntList, static_cast<const IntListValue*>(nullptr),
                                          m_context->params, name);
        if (m_selection)
            break;
    }
    *toMake = frameCount;
    if (!m_selection)
        return kErrNone;
    for (int i = 0; i < m_selection->count; ++i)
        if (m_selection->values[i] < 1 || m_selection->values[i] > frameCount)
            return kErrNoMedia;
    *toMake = m_selection->count;
    return kErrNone;
}

bool Reader::selected(int number) const
{
    if (!m_selection)
        return true;
    for (int i = 0; i < m_selection->count; ++i)
        if (m_selection->values[i] == number)
            return true;
    return false;
}

int Reader::run()
{
    if (!m_in.usable())
        return kErrInterfaceNotAvailable;
    int frameCount = 0;
    {
        Stream scan = m_in;
        PreScan(scan, &frameCount);
    }
    int code = CheckHeader(m_in, &m_screen);
    int toMake = 0;
    if (code == kErrNone)
        code = selectFrames(frameCount, &toMake);
    if (code != kErrNone)
        return code;
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &m_context->target);
    m_context->target = nullptr;
    if (toMake > 1) {
        code = oxsdk::CallForCode(&OxSDK_TrackSuite::New, &m_track, kTrackOfRasters, L"main");
        if (code != kErrNone)
            return code;
        m_context->target = oxsdk::AsPipeObj(m_track);
        oxsdk::CallVoid(&OxSDK_TrackSuite::SetTimebase, m_track, kTicksPerSecond);
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetWidth, 0, m_context->target, int(m_screen.width));
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetHeight, 0, m_context->target, int(m_screen.height));
    }
    code = ReadColourTable(m_in, m_screen.packed, &m_global);
    if (code != kErrNone)
        return code;
    Resolution(m_screen.aspect, &m_xDpi, &m_yDpi);
    if (frameCount == 0)
        return kErrFileMangled;
    code = readFrames();
    return m_made > 0 ? kErrNone : code;
}

int Reader::readFrames()
{
    int result = kErrNone;
    for (;;) {
        const int byte = m_in.getc();
        if (byte == kEnd)
            return kErrFileTooShort;
        if (byte == ';')
            return result != kErrNone ? result : m_rasterError;
        int code = kErrNone;
        if (byte == '!')
            code = ReadExtension(m_in, &m_control);
        else if (byte == ',')
            code = handleFrame();
        if (code != kErrNone)
            return code;
    }
}

// The canvas and the painted map; the canvas starts at the fill value when told.
int Reader::makeCanvas(int width, int height, bool fill)
{
    int code = LeaseBuffer(m_canvas, width, height);
    if (code == kErrNone)
        code = LeaseBuffer(m_painted, width, height);
    if (code != kErrNone)
        return code;
    m_haveCanvas = true;
    if (fill && m_canvas.first)
        for (int y = 0; y < height; ++y)
            std::memset(m_canvas.first + y * m_canvas.step, m_fill, size_t(width));
    return kErrNone;
}

int Reader::handleFrame()
{
    ++m_frameNumber;
    if (m_frameNumber == 1) {
        m_fill = (m_control.packed & kTransparencyBit) ? m_control.transparent : m_screen.background;
        if (m_screen.width != 0 && m_screen.height != 0) {
            const int code = makeCanvas(m_screen.width, m_screen.height, true);
            if (code != kErrNone)
                return code;
        }
    }
    disposePrevious();
    int code = readImage();
    if (code != kErrNone)
        return code;
    if (!m_haveCanvas) {
        // A screen of no size takes the first frame's.
        m_screen.width = m_image.width;
        m_screen.height = m_image.height;
        if ((code = makeCanvas(m_screen.width, m_screen.height, false)) != kErrNone)
            return code;
        if (m_track) {
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetWidth, 0, m_context->target, int(m_screen.width));
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetHeight, 0, m_context->target, int(m_screen.height));
        }
    }
    const bool transparentMode = (m_control.packed & kTransparencyBit) != 0;
    const int disposal = Disposal(m_control.packed);
    const bool showedThrough = compose(transparentMode, m_control.transparent, disposal <= 1 ? 1 : 0);
    if (!showedThrough)
        m_control.packed &= uint8_t(~kTransparencyBit);
    if (selected(m_frameNumber)) {
        code = makeRaster();
        if (code != kErrNone) {
            m_rasterError = code;
            return kErrNone;
        }
    }
    m_previousControl = m_control;
    m_control.packed &= 0xE2; // keeps bits 1 and 5-7: transparency and disposal are per frame
    m_previousImage = m_image;
    return kErrNone;
}

// Fills or restores the previous frame's rectangle, clipped to the screen.
void Reader::disposePrevious()
{
    const int disposal = Disposal(m_previousControl.packed);
    if ((disposal != 2 && disposal != 3) || !m_canvas.first)
        return;
    const ImageDescriptor& r = m_previousImage;
    if (r.left >= m_screen.width || r.top >= m_screen.height)
        return;
    const int width = std::min<int>(r.width, m_screen.width - r.left);
    const int height = std::min<int>(r.height, m_screen.height - r.top);
    for (int y = 0; y < height; ++y) {
        uint8_t* canvas = m_canvas.first + (r.top + y) * m_canvas.step + r.left;
        if (disposal == 2) {
            std::memset(canvas, m_fill, size_t(width));
        } else if (m_frame.first) {
            uint8_t* saved = m_frame.first + size_t(y) * r.width;
            for (int x = 0; x < width; ++x)
                std::swap(canvas[x], saved[x]);
        }
    }
}

int Reader::readImage()
{
    if (!m_in.record(&m_image, L"22221"))
        return kErrFileTooShort;
    m_local.count = 0; // a local table is in force for its own frame only
    int code = ReadColourTable(m_in, m_image.packed, &m_local);
    int minimum = 0;
    if (code == kErrNone)
        code = ReadCodeSize(m_in, &minimum);
    if (code == kErrNone)
        code = leaseFrame();
    if (code == kErrNone)
        code = readImageData(minimum);
    if (code == kErrNone && (m_image.packed & kInterlaceFlag) && m_frame.first)
        Deinterlace(m_frame.first, m_image.width, m_image.height);
    return code;
}

// The previous frame's buffer serves when it holds the new frame's pixels, so that frames of
// one size cost one allocation.
int Reader::leaseFrame()
{
    const int width = (m_image.width + 3) & ~3;
    const size_t needed = size_t(width) * m_image.height;
    if (m_frame.first && needed <= m_frameBytes)
        return kErrNone;
    m_frameBytes = 0;
    const int code = LeaseBuffer(m_frame, width, m_image.height);
    if (code == kErrNone && m_frame.first)
        m_frameBytes = needed;
    return code;
}

// Joins the data sub-blocks and decodes them; the stream is left after the terminator.
int Reader::readImageData(int minimum)
{
    std::vector<uint8_t> data;
    try {
        for (int size = m_in.getc(); size > 0; size = m_in.getc()) {
            const size_t at = data.size();
            data.resize(at + size_t(size));
            const size_t got = m_in.read(data.data() + at, size_t(size));
            if (got < size_t(size)) {
                data.resize(at + got);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    if (!m_frame.first)
        return kErrNone;
    const size_t pixels = size_t(m_image.width) * m_image.height;
    size_t written = 0;
    int code = kErrNone;
    try {
        code = LzwDecode(data.data(), data.size(), minimum, m_frame.first, pixels, &written);
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    // Pixels the data does not reach are 0, whatever an earlier frame left in the buffer.
    std::memset(m_frame.first + written, 0, pixels - written);
    return code;
}

// Puts the frame on the canvas; the frame buffer receives what the canvas held. Answers
// whether a transparent pixel showed through to never-painted canvas.
bool Reader::compose(bool transparentMode, int transparent, uint8_t mark)
{
    const ImageDescriptor& r = m_image;
    if (!m_frame.first || r.left >= m_screen.width || r.top >= m_screen.height)
        return false;
    const int width = std::min<int>(r.width, m_screen.width - r.left);
    const int height = std::min<int>(r.height, m_screen.height - r.top);
    bool showed = false;
    for (int y = 0; y < height; ++y) {
        uint8_t* canvas = m_canvas.first + (r.top + y) * m_canvas.step + r.left;
        uint8_t* painted = m_painted.first + (r.top + y) * m_painted.step + r.left;
        uint8_t* frame = m_frame.first + size_t(y) * r.width;
        if (!transparentMode) {
            std::swap_ranges(canvas, canvas + width, frame);
            for (int x = 0; x < width; ++x)
                painted[x] |= mark;
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const uint8_t before = canvas[x];
            if (frame[x] != transparent) {
                canvas[x] = frame[x];
                painted[x] |= mark;
            } else if (!painted[x]) {
                canvas[x] = uint8_t(transparent);
                showed = true;
            }
            frame[x] = before;
        }
    }
    return showed;
}

int Reader::makeRaster()
{
    const ColourTable& table = m_local.count > 0 ? m_local : m_global;
    if (table.count == 0)
        return kErrFileMangled;
    RasterInfo info{};
    info.size = sizeof info;
    info.rasterType = kRasterTypePal8;
    info.right = m_screen.width;
    info.bottom = m_screen.height;
    info.xDpi = m_xDpi;
    info.yDpi = m_yDpi;
    info.handleX = L"Center";
    info.handleY = L"Middle";
    info.blend = L"Normal";
    info.opacity = 255;
    oxsdk::RasterHolder raster;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::NewFromInfo, &info, &raster);
    if (code != kErrNone)
        return code;
    ImagePal* palette = nullptr;
    code = oxsdk::CallForCode(&OxSDK_ImagePalSuite::New, int(table.count), &palette);
    if (code != kErrNone)
        return code;
    if (uint8_t* entries = oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, palette))
        std::memcpy(entries, table.entries, size_t(3 * table.count));
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetPalette, raster.get(), palette);
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetForeIndex, raster.get(), uint8_t(table.count - 1));
    const bool transparent = (m_control.packed & kTransparencyBit) != 0;
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetBackIndex, raster.get(),
                    transparent ? m_control.transparent : m_screen.background, transparent ? 1 : 0);
    // Indexes past the table are stored as its last entry, as the other readers store them.
    const uint8_t last = uint8_t(table.count - 1);
    m_local.count = 0;
    {
        oxsdk::RasterSegHolder segment;
        uint8_t* first = nullptr;
        ptrdiff_t step = 0;
        code = OpenWindow(raster.get(), kSegWrite, RasterRect{0, 0, m_screen.width, m_screen.height}, segment, &first,
                          &step);
        if (code != kErrNone)
            return code;
        const int width = m_screen.width, height = m_screen.height;
        for (int y = 0; y < height; ++y) {
            const uint8_t* from = m_canvas.first + y * m_canvas.step;
            uint8_t* to = first + ptrdiff_t(y) * step;
            for (int x = 0; x < width; ++x)
                to[x] = std::min(from[x], last);
        }
    }
    if (m_track) {
        code = oxsdk::CallForCode(&OxSDK_TrackSuite::AddFrame, m_track, oxsdk::AsPipeObj(raster.get()), -1,
                                  int(m_control.delay));
        if (code != kErrNone)
            return code;
        raster.release();
    } else {
        oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &m_context->target);
        m_context->target = oxsdk::AsPipeObj(raster.release());
    }
    ++m_made;
    return kErrNone;
}

} // namespace

int GifProbe(PipeContext*, PiffHandle* file, int* score)
{
    if (score)
        *score = FileFormatScoreCertain;
    Stream in(file);
    if (!in.usable())
        return kErrFileTypeWrong;
    const int64_t start = in.tell();
    ScreenRecord screen{};
    const int code = CheckHeader(in, &screen);
    in.seek(start);
    return code == kErrNone ? kErrNone : static_cast<int>(kErrFileTypeWrong);
}

int GifInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    Stream in(file);
    if (!in.usable())
        return kErrInterfaceNotAvailable;
    int frames = 0;
    PreScan(in, &frames);
    ScreenRecord screen{};
    if (CheckHeader(in, &screen) != kErrNone)
        return kErrFileTypeWrong;
    float x = 72, y = 72;
    Resolution(screen.aspect, &x, &y);
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Width", int(screen.width));
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Height", int(screen.height));
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySet, out, L"Format", L"Pal-8");
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Frames", frames);
    for (const wchar_t* key : {L"XDpi", L"XResolution"})
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetDouble, out, key, double(x));
    for (const wchar_t* key : {L"YDpi", L"YResolution"})
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetDouble, out, key, double(y));
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"ResolutionUnits", 1);
    return kErrNone;
}

int GifRead(PipeContext* context, PiffHandle* file)
{
    if (!oxsdk::SuiteFunction(&OxSDK_UtilSuite::Calloc))
        return kErrInsufficientMemory;
    Reader reader(context, file);
    const int code = reader.run();
    if (code != kErrNone) {
        oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
        context->target = nullptr;
    }
    return code;
}

} // namespace gif
