#include "pipeDevices/Gif/GifReader.h"

#include "pipeDevices/Gif/GifInterlace.h"
#include "pipeDevices/Gif/GifLzw.h"
#include "pipeDevices/Gif/GifWindow.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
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

// A working buffer leased as a host raster (one byte a pixel unless another type is asked
// for), so that the raster limits refuse it before it is allocated (70, 71) and the
// process's raster memory counts it. Rows are step bytes apart; a one-byte buffer whose
// width is a multiple of 4 has them follow each other.
struct Buffer {
    oxsdk::RasterHolder raster;
    oxsdk::RasterSegHolder segment;
    uint8_t* first = nullptr;
    ptrdiff_t step = 0;
};

int LeaseBuffer(Buffer& buffer, int width, int height, int type = kRasterTypeGray8)
{
    buffer.segment.reset();
    buffer.raster.reset();
    buffer.first = nullptr;
    if (width <= 0 || height <= 0)
        return kErrNone;
    const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, width, height, type, &buffer.raster);
    if (code != kErrNone)
        return code;
    return OpenWindow(buffer.raster.get(), kSegReadWrite, RasterRect{0, 0, width, height}, buffer.segment,
                      &buffer.first, &buffer.step);
}

// ---- Stream --------------------------------------------------------------------------

// The file read through a read-ahead buffer: a GIF is read a byte and a record at a time,
// and a host read per byte made files of many small frames slow.
class Stream {
public:
    explicit Stream(PiffHandle* file) : m_piff(oxsdk::SuiteRecord<OxSDK_PiffSuite>()), m_file(file)
    {
        if (m_piff)
            m_start = m_piff->Tell(m_file);
    }
    bool usable() const { return m_piff != nullptr; }
    int getc()
    {
        if (m_at == m_end && !fill())
            return kEnd;
        return m_buffer[m_at++];
    }
    size_t read(void* bytes, size_t n)
    {
        auto* to = static_cast<uint8_t*>(bytes);
        size_t got = 0;
        while (got < n && (m_at < m_end || fill())) {
            const size_t take = std::min(n - got, m_end - m_at);
            std::memcpy(to + got, m_buffer + m_at, take);
            m_at += take;
            got += take;
        }
        return got;
    }
    // A little-endian record: one digit a field giving its width in bytes, each field
    // stored at its natural alignment in out.
    bool record(void* out, const wchar_t* layout)
    {
        auto* bytes = static_cast<uint8_t*>(out);
        size_t offset = 0;
        for (const wchar_t* c = layout; *c; ++c) {
            const size_t width = size_t(*c - L'0');
            offset = (offset + width - 1) / width * width;
            uint8_t field[4];
            if (read(field, width) != width)
                return false;
            uint32_t value = 0;
            for (size_t i = width; i-- > 0;)
                value = value << 8 | field[i];
            if (width == 1)
                bytes[offset] = uint8_t(value);
            else if (width == 2)
                std::memcpy(bytes + offset, &value, 2); // the platform is little-endian
            else
                std::memcpy(bytes + offset, &value, 4);
            offset += width;
        }
        return true;
    }
    bool skip(int64_t n)
    {
        if (n >= 0 && size_t(n) <= m_end - m_at) {
            m_at += size_t(n);
            return true;
        }
        return seek(tell() + n);
    }
    bool seek(int64_t at)
    {
        m_at = m_end = 0;
        m_start = at;
        return m_piff->Seek(m_file, at, 0) == kErrNone;
    }
    int64_t tell() const { return m_start + int64_t(m_at); }

private:
    bool fill()
    {
        m_start += int64_t(m_end);
        m_at = 0;
        m_end = m_piff->Read(m_buffer, 1, sizeof m_buffer, m_file);
        return m_end > 0;
    }

    const OxSDK_PiffSuite* m_piff;
    PiffHandle* m_file;
    uint8_t m_buffer[8192];
    int64_t m_start = 0; // the file position of the buffer's first byte
    size_t m_at = 0, m_end = 0;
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

// A rectangle of the screen, empty when right <= left.
struct Area {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    void add(const Area& other)
    {
        if (other.empty())
            return;
        if (empty()) {
            *this = other;
            return;
        }
        left = std::min(left, other.left), top = std::min(top, other.top);
        right = std::max(right, other.right), bottom = std::max(bottom, other.bottom);
    }
};

// The part of a frame's rectangle that lies on the screen; nothing when it starts outside.
struct Clip {
    int width = 0, height = 0;
};

Clip ClipToScreen(const ImageDescriptor& r, const ScreenRecord& screen)
{
    if (r.left >= screen.width || r.top >= screen.height)
        return {};
    return {std::min<int>(r.width, screen.width - r.left), std::min<int>(r.height, screen.height - r.top)};
}

// Puts decoded pixels, which come in the stored row order of the frame's full width, into
// the buffer of its clipped part (rows clip.width bytes apart); the rest is dropped, so a
// frame declared far larger than the screen costs no more than the screen.
class FramePlacer final : public LzwPixelSink {
public:
    FramePlacer(uint8_t* buffer, const ImageDescriptor& image, Clip clip)
        : m_buffer(buffer), m_width(image.width), m_height(image.height), m_clip(clip),
          m_interlaced((image.packed & kInterlaceFlag) != 0)
    {
    }

    void put(const uint8_t* pixels, size_t count) override
    {
        while (count > 0) {
            const size_t stored = m_at / m_width, x = m_at % m_width;
            const size_t take = std::min(count, m_width - x);
            const size_t row = displayRow(stored);
            if (row < size_t(m_clip.height) && x < size_t(m_clip.width))
                std::memcpy(rowStart(row) + x, pixels, std::min(take, size_t(m_clip.width) - x));
            m_at += take;
            pixels += take;
            count -= take;
        }
    }

    // Pixels the data did not reach are 0, whatever an earlier frame left in the buffer.
    void clearRest()
    {
        const size_t rows = m_interlaced ? m_height : std::min<size_t>(m_height, size_t(m_clip.height));
        for (size_t stored = m_at / m_width; stored < rows; ++stored) {
            const size_t row = displayRow(stored);
            const size_t from = stored == m_at / m_width ? m_at % m_width : 0;
            if (row < size_t(m_clip.height) && from < size_t(m_clip.width))
                std::memset(rowStart(row) + from, 0, size_t(m_clip.width) - from);
        }
    }

private:
    size_t displayRow(size_t stored) const { return m_interlaced ? DisplayRowOf(stored, m_height) : stored; }
    uint8_t* rowStart(size_t row) const { return m_buffer + row * size_t(m_clip.width); }

    uint8_t* m_buffer;
    size_t m_width, m_height;
    Clip m_clip;
    bool m_interlaced;
    size_t m_at = 0;
};

// ---- The reader ------------------------------------------------------------------------

class Reader {
public:
    Reader(PipeContext* context, PiffHandle* file) : m_context(context), m_in(file) {}
    int run();

private:
    int selectFrames(int frameCount, int* toMake);
    int checkMemory(int toMake);
    int readFrames();
    int handleFrame();
    int makeCanvas(bool fill);
    void disposePrevious();
    int readImage();
    int leaseFrame();
    int readImageData(int minimum);
    bool mapColours(bool transparentMode, int transparent);
    int slotFor(const uint8_t* rgb);
    int clearSlotFor(const uint8_t* rgb, int transparent);
    void rebuildLookup(int clear = -1);
    bool compact();
    bool compose(bool transparentMode, int transparent, uint8_t mark);
    int toTrueColour();
    int leaseSaved();
    bool composeTrueColour(bool transparentMode, int transparent, uint8_t mark);
    void putTrueColour(uint8_t* pixel, const uint8_t* bgra)
    {
        m_clearPixels += int64_t(pixel[3] != 0 && bgra[3] == 0) - int64_t(pixel[3] == 0 && bgra[3] != 0);
        std::memcpy(pixel, bgra, 4);
    }
    int makeRaster();
    void makeRow(uint8_t* to, int y, int left, int width, int type, uint8_t last) const;
    int newRaster(int type, const ColourTable& table, bool sameColours, oxsdk::RasterHolder& raster);
    int newScreenRaster(int type, oxsdk::RasterHolder& raster);
    void markChanged(const ImageDescriptor& r, Clip clip)
    {
        m_changed.add(Area{r.left, r.top, r.left + clip.width, r.top + clip.height});
    }
    int keep(oxsdk::RasterHolder& raster);
    int deliverPicked();

    PipeContext* m_context;
    Stream m_in;
    ScreenRecord m_screen{};
    ImageDescriptor m_image{}, m_previousImage{};
    Clip m_clip;
    ColourTable m_global, m_local;
    Buffer m_canvas, m_painted, m_frame;
    LzwDecoder m_decoder;
    std::vector<uint8_t> m_data; // a frame's data sub-blocks joined, kept between frames
    size_t m_frameBytes = 0;
    bool m_haveCanvas = false;
    uint8_t m_fill = 0;
    GraphicControl m_control{}, m_previousControl{};
    float m_xDpi = 72, m_yDpi = 72;
    const IntListValue* m_selection = nullptr;
    // With a selection, the rasters of the listed frames in the list's order, and their delays.
    std::unique_ptr<oxsdk::RasterHolder[]> m_picked;
    std::vector<int> m_pickedDelays;
    Track* m_track = nullptr;
    int m_frameNumber = 0;
    int m_made = 0;
    // The raster made last (owned by the track, the list or the context) with its colours,
    // and the part of the canvas changed since: a frame with the same colours is a copy of
    // it with only that part written again, not a whole screen made and filled.
    Raster* m_lastRaster = nullptr;
    ColourTable m_lastTable;
    Area m_changed;
    // The colours of the canvas's indexes. A frame's own table applies to its own pixels
    // only: its indexes are mapped into this palette as it is composed (m_map, the identity
    // in the usual case of one table), so pixels kept from earlier frames keep their colour.
    // m_clearSlot is the index transparent pixels take on the canvas, never an opaque colour.
    ColourTable m_palette;
    int m_clearSlot = -1;
    uint8_t m_map[256] = {};
    bool m_mapped[256] = {};
    bool m_identity = true;
    bool m_frameHasColours = false;
    // Opaque colours of the palette by RGB: open addressing, -1 free.
    int16_t m_lookup[1024] = {};
    // Once the colours on the screen at once no longer fit in 256, the canvas becomes blue,
    // green, red and alpha a pixel (m_rgb, alpha 0 where clear) and stays so: that frame and
    // every later one is RGB-24, or RGBA-32 while a pixel is clear, each pixel its own
    // frame's colour; the frames before stay Pal-8. m_saved keeps what a frame that
    // restores the previous picture covered.
    bool m_trueColour = false;
    Buffer m_rgb, m_saved;
    // The rows of the raster made last, as written (one or four bytes a pixel), and a row
    // being made for a copy of it.
    Buffer m_shown;
    int m_shownWidth = 0;
    std::vector<uint8_t> m_rowMade;
    int m_savedWidth = 0, m_savedHeight = 0;
    uint8_t m_fillBgra[4] = {};
    int64_t m_clearPixels = 0;
    int m_lastType = kRasterTypePal8;
};

uint32_t Rgb(const uint8_t* entry) { return uint32_t(entry[0]) << 16 | uint32_t(entry[1]) << 8 | entry[2]; }

size_t Bucket(uint32_t rgb) { return size_t((rgb * 2654435761u) >> 22); }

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
    for (int i = 0; i < m_selection->count; ++i) {
        const int number = m_selection->values[i];
        if (number < 1 || number > frameCount) {
            wchar_t message[128];
            std::swprintf(message, 128, L"Frame %d is not in the file, which has %d frame%ls", number, frameCount,
                          frameCount == 1 ? L"" : L"s");
            return oxsdk::SetContextError(m_context, kErrParameterBad, message);
        }
    }
    *toMake = m_selection->count;
    m_picked = std::make_unique<oxsdk::RasterHolder[]>(size_t(m_selection->count));
    m_pickedDelays.resize(size_t(m_selection->count));
    return kErrNone;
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
    if (code == kErrNone)
        code = checkMemory(toMake);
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
    if (code == kErrNone && m_selection)
        code = deliverPicked();
    return code;
}

// Every frame is a raster of the whole screen, one byte a pixel at least, and the canvas
// and painted map are two more: an animation the raster memory cannot hold is refused
// before its first frame is decoded, not after seconds of frames that are then dropped.
int Reader::checkMemory(int toMake)
{
    if (toMake < 2 || m_screen.width == 0 || m_screen.height == 0)
        return kErrNone; // one raster is checked as it is made; a screen of no size takes the first frame's
    const uint64_t screenBytes = ((uint64_t(m_screen.width) + 3) & ~uint64_t{3}) * m_screen.height;
    const uint64_t bytes = (uint64_t(toMake) + 2) * screenBytes;
    const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::CheckMemory, bytes);
    if (code != kErrRasterMemoryLimit)
        return kErrNone;
    wchar_t message[200];
    std::swprintf(message, std::size(message),
                  L"Raster memory limit reached (local.MaxRasterMemory): the file's %d frames of %dx%d need %llu MB",
                  toMake, int(m_screen.width), int(m_screen.height),
                  static_cast<unsigned long long>((bytes + 999999) / 1000000));
    return oxsdk::SetContextError(m_context, kErrRasterMemoryLimit, message);
}

// A failure inside a frame, or a raster that cannot be made, fails the whole read: a frame
// short of its pixels or a limit reached part-way is never delivered as a smaller
// animation. A file that ends between blocks after whole frames keeps them.
int Reader::readFrames()
{
    for (;;) {
        const int byte = m_in.getc();
        if (byte == kEnd)
            return m_made > 0 ? static_cast<int>(kErrNone) : static_cast<int>(kErrFileTooShort);
        if (byte == ';')
            return kErrNone;
        if (byte == '!') {
            const int code = ReadExtension(m_in, &m_control);
            if (code != kErrNone)
                return m_made > 0 ? static_cast<int>(kErrNone) : code;
        } else if (byte == ',') {
            if (const int code = handleFrame())
                return code;
        }
    }
}

// The canvas and the painted map. Fresh rasters are zero, so the canvas is written only
// for another fill value.
int Reader::makeCanvas(bool fill)
{
    int code = LeaseBuffer(m_canvas, m_screen.width, m_screen.height);
    if (code == kErrNone)
        code = LeaseBuffer(m_painted, m_screen.width, m_screen.height);
    if (code != kErrNone)
        return code;
    m_haveCanvas = true;
    if (fill && m_fill != 0 && m_canvas.first)
        for (int y = 0; y < m_screen.height; ++y)
            std::memset(m_canvas.first + y * m_canvas.step, m_fill, size_t(m_screen.width));
    return kErrNone;
}

int Reader::handleFrame()
{
    ++m_frameNumber;
    if (m_frameNumber == 1) {
        m_fill = (m_control.packed & kTransparencyBit) ? m_control.transparent : m_screen.background;
        if (m_screen.width != 0 && m_screen.height != 0) {
            const int code = makeCanvas(true);
            if (code != kErrNone)
                return code;
        }
    }
    disposePrevious();
    int code = readImage();
    if (code != kErrNone)
        return code;
    const bool transparentMode = (m_control.packed & kTransparencyBit) != 0;
    if (m_trueColour)
        m_frameHasColours = (m_local.count > 0 ? m_local : m_global).count > 0;
    else if (!mapColours(transparentMode, m_control.transparent) && (code = toTrueColour()) != kErrNone)
        return code;
    if (m_trueColour && Disposal(m_control.packed) == 3 && (code = leaseSaved()) != kErrNone)
        return code;
    const uint8_t mark = Disposal(m_control.packed) <= 1 ? 1 : 0;
    const bool showedThrough = m_trueColour ? composeTrueColour(transparentMode, m_control.transparent, mark)
                                            : compose(transparentMode, m_control.transparent, mark);
    if (!showedThrough)
        m_control.packed &= uint8_t(~kTransparencyBit);
    if ((code = makeRaster()) != kErrNone)
        return code;
    m_previousControl = m_control;
    m_control.packed &= 0xE2; // keeps bits 1 and 5-7: transparency and disposal are per frame
    m_previousImage = m_image;
    return kErrNone;
}

// Fills or restores the previous frame's rectangle, clipped to the screen.
void Reader::disposePrevious()
{
    const int disposal = Disposal(m_previousControl.packed);
    if ((disposal != 2 && disposal != 3) || !(m_trueColour ? m_rgb.first : m_canvas.first))
        return;
    const ImageDescriptor& r = m_previousImage;
    const Clip clip = ClipToScreen(r, m_screen);
    markChanged(r, clip);
    if (m_trueColour) {
        for (int y = 0; y < clip.height; ++y) {
            uint8_t* canvas = m_rgb.first + (r.top + y) * m_rgb.step + 4 * r.left;
            const uint8_t* saved = m_saved.first + y * m_saved.step;
            for (int x = 0; x < clip.width; ++x)
                putTrueColour(canvas + 4 * x, disposal == 2 ? m_fillBgra : saved + 4 * x);
        }
        return;
    }
    for (int y = 0; y < clip.height; ++y) {
        uint8_t* canvas = m_canvas.first + (r.top + y) * m_canvas.step + r.left;
        if (disposal == 2) {
            std::memset(canvas, m_fill, size_t(clip.width));
        } else if (m_frame.first) {
            uint8_t* saved = m_frame.first + size_t(y) * size_t(clip.width);
            std::swap_ranges(canvas, canvas + clip.width, saved);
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
    if (code == kErrNone && !m_haveCanvas) {
        // A screen of no size takes the first frame's.
        m_screen.width = m_image.width;
        m_screen.height = m_image.height;
        if ((code = makeCanvas(false)) == kErrNone && m_track) {
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetWidth, 0, m_context->target, int(m_screen.width));
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetHeight, 0, m_context->target, int(m_screen.height));
        }
    }
    m_clip = ClipToScreen(m_image, m_screen);
    if (code == kErrNone)
        code = leaseFrame();
    if (code == kErrNone)
        code = readImageData(minimum);
    return code;
}

// The buffer holds the frame's part on the screen only. The previous frame's buffer serves
// when it is large enough, so that frames of one size cost one allocation.
int Reader::leaseFrame()
{
    const int width = (m_clip.width + 3) & ~3;
    const size_t needed = size_t(width) * size_t(m_clip.height);
    if (needed == 0 || (m_frame.first && needed <= m_frameBytes))
        return kErrNone;
    m_frameBytes = 0;
    const int code = LeaseBuffer(m_frame, width, m_clip.height);
    if (code == kErrNone && m_frame.first)
        m_frameBytes = needed;
    return code;
}

// Joins the data sub-blocks and decodes them; the stream is left after the terminator.
// Data cut by the end of the file is a damaged frame.
int Reader::readImageData(int minimum)
{
    std::vector<uint8_t>& data = m_data;
    data.clear();
    bool cut = false;
    try {
        int size = m_in.getc();
        for (; size > 0; size = m_in.getc()) {
            const size_t at = data.size();
            data.resize(at + size_t(size));
            if (m_in.read(data.data() + at, size_t(size)) < size_t(size))
                break;
        }
        cut = size != 0;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    if (cut)
        return kErrFileTooShort;
    if (m_clip.width == 0 || m_clip.height == 0 || !m_frame.first)
        return kErrNone;
    FramePlacer placer(m_frame.first, m_image, m_clip);
    size_t written = 0;
    int code = kErrNone;
    try {
        code = m_decoder.decode(data.data(), data.size(), minimum, size_t(m_image.width) * m_image.height, placer,
                                &written);
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    placer.clearRest();
    if (code == kErrNone && written == 0) {
        // Data that ends before the frame's first pixel is no picture (other readers refuse
        // such a file as corrupt). Kept, every such frame would be one more whole screen
        // for each later command, however little the file is.
        wchar_t message[160];
        std::swprintf(message, std::size(message), L"Frame %d of the file holds no pixels: its image data is empty",
                      m_frameNumber);
        return oxsdk::SetContextError(m_context, kErrFileMangled, message);
    }
    return code;
}

// Maps the frame's indexes into the canvas palette. The first frame's table becomes the
// palette; a later frame's colours are found in it or added, and a full palette is first
// compacted to the indexes the canvas still holds. Only the indexes the frame's visible
// pixels use are mapped, so a table of colours a frame does not show costs no slots. False
// when the colours do not fit in one palette.
bool Reader::mapColours(bool transparentMode, int transparent)
{
    const ColourTable& table = m_local.count > 0 ? m_local : m_global;
    m_frameHasColours = table.count > 0;
    m_identity = true;
    for (int i = 0; i < 256; ++i)
        m_map[i] = uint8_t(i);
    if (!m_frameHasColours)
        return true;
    if (m_palette.count == 0) {
        m_palette = table;
        m_clearSlot = transparentMode ? transparent : -1;
        rebuildLookup();
        return true;
    }
    if (!m_frame.first || m_clip.width == 0 || m_clip.height == 0)
        return true;
    bool uses[256] = {};
    for (int y = 0; y < m_clip.height; ++y) {
        const uint8_t* frame = m_frame.first + size_t(y) * size_t(m_clip.width);
        for (int x = 0; x < m_clip.width; ++x)
            uses[frame[x]] = true;
    }
    if (transparentMode)
        uses[transparent] = false;
    const int last = table.count - 1;
    std::fill(std::begin(m_mapped), std::end(m_mapped), false);
    for (int i = 0; i < 256; ++i) {
        if (!uses[i])
            continue;
        const uint8_t* rgb = table.entries + 3 * std::min(i, last);
        if (i < m_palette.count && i != m_clearSlot && std::memcmp(m_palette.entries + 3 * i, rgb, 3) == 0) {
            m_mapped[i] = true;
            continue;
        }
        const int slot = slotFor(rgb);
        if (slot < 0)
            return false;
        m_map[i] = uint8_t(slot);
        m_mapped[i] = true;
        m_identity = m_identity && slot == i;
    }
    if (transparentMode) {
        if (m_clearSlot < 0)
            m_clearSlot = clearSlotFor(table.entries + 3 * std::min(transparent, last), transparent);
        if (m_clearSlot < 0)
            return false;
        m_map[transparent] = uint8_t(m_clearSlot);
        m_identity = m_identity && m_clearSlot == transparent;
    }
    return true;
}

// The slot of an opaque colour: found or added; -1 when the canvas holds 256 colours in use.
int Reader::slotFor(const uint8_t* rgb)
{
    const uint32_t key = Rgb(rgb);
    size_t at = Bucket(key);
    for (; m_lookup[at] >= 0; at = (at + 1) % std::size(m_lookup))
        if (Rgb(m_palette.entries + 3 * m_lookup[at]) == key)
            return m_lookup[at];
    if (m_palette.count == 256 && compact())
        return slotFor(rgb);
    if (m_palette.count == 256)
        return -1;
    const int slot = m_palette.count++;
    std::memcpy(m_palette.entries + 3 * slot, rgb, 3);
    m_lookup[at] = int16_t(slot);
    return slot;
}

// The canvas's first transparent pixels: the frame's own transparent index when the canvas
// holds it as no colour, else an index of their own; -1 when no index is free.
int Reader::clearSlotFor(const uint8_t* rgb, int transparent)
{
    bool held = transparent >= m_palette.count;
    for (int i = 0; i < 256 && !held; ++i)
        held = m_mapped[i] && m_map[i] == transparent;
    for (int y = 0; y < m_screen.height && !held; ++y)
        held = std::memchr(m_canvas.first + y * m_canvas.step, transparent, size_t(m_screen.width)) != nullptr;
    if (!held && transparent != m_fill) {
        rebuildLookup(transparent);
        return transparent;
    }
    if (m_palette.count == 256)
        compact();
    if (m_palette.count == 256)
        return -1;
    const int slot = m_palette.count++;
    std::memcpy(m_palette.entries + 3 * slot, rgb, 3);
    return slot;
}

void Reader::rebuildLookup(int clear)
{
    if (clear < 0)
        clear = m_clearSlot;
    std::fill(std::begin(m_lookup), std::end(m_lookup), int16_t(-1));
    for (int k = 0; k < m_palette.count; ++k) {
        if (k == clear)
            continue;
        const uint32_t key = Rgb(m_palette.entries + 3 * k);
        size_t at = Bucket(key);
        for (; m_lookup[at] >= 0; at = (at + 1) % std::size(m_lookup))
            if (Rgb(m_palette.entries + 3 * m_lookup[at]) == key)
                break;
        if (m_lookup[at] < 0)
            m_lookup[at] = int16_t(k);
    }
}

// Keeps only the palette entries the canvas, the fill, the clear slot and this frame's
// mapped indexes use, and re-indexes the canvas; false when every entry is in use. Canvas
// pixels the frame is about to cover with its own are not in use, unless the frame restores
// them afterwards: a full frame with a table of 256 new colours replaces all the old ones.
bool Reader::compact()
{
    const bool transparentMode = (m_control.packed & kTransparencyBit) != 0;
    const bool covers = Disposal(m_control.packed) != 3 && m_frame.first;
    bool used[256] = {};
    for (int y = 0; y < m_screen.height; ++y) {
        const uint8_t* row = m_canvas.first + y * m_canvas.step;
        const int top = y - m_image.top;
        if (!covers || top < 0 || top >= m_clip.height) {
            for (int x = 0; x < m_screen.width; ++x)
                used[row[x]] = true;
            continue;
        }
        const uint8_t* frame = m_frame.first + size_t(top) * size_t(m_clip.width);
        for (int x = 0; x < m_screen.width; ++x) {
            const int inFrame = x - m_image.left;
            const bool covered =
                inFrame >= 0 && inFrame < m_clip.width && (!transparentMode || frame[inFrame] != m_control.transparent);
            if (!covered)
                used[row[x]] = true;
        }
    }
    used[m_fill] = true;
    if (m_clearSlot >= 0)
        used[m_clearSlot] = true;
    for (int i = 0; i < 256; ++i)
        if (m_mapped[i])
            used[m_map[i]] = true;
    // Indexes past the palette show its last entry.
    for (int k = m_palette.count; k < 256; ++k)
        used[m_palette.count - 1] = used[m_palette.count - 1] || used[k];
    uint8_t remap[256] = {};
    ColourTable packed;
    for (int k = 0; k < m_palette.count; ++k) {
        if (!used[k])
            continue;
        remap[k] = uint8_t(packed.count);
        std::memcpy(packed.entries + 3 * packed.count++, m_palette.entries + 3 * k, 3);
    }
    if (packed.count == m_palette.count)
        return false;
    for (int k = m_palette.count; k < 256; ++k)
        remap[k] = remap[m_palette.count - 1];
    for (int y = 0; y < m_screen.height; ++y) {
        uint8_t* row = m_canvas.first + y * m_canvas.step;
        for (int x = 0; x < m_screen.width; ++x)
            row[x] = remap[row[x]];
    }
    m_fill = remap[m_fill];
    if (m_clearSlot >= 0)
        m_clearSlot = remap[m_clearSlot];
    for (int i = 0; i < 256; ++i)
        if (m_mapped[i])
            m_map[i] = remap[m_map[i]];
    m_palette = packed;
    rebuildLookup();
    // The whole canvas changed indexes: the next raster is written whole.
    m_changed = Area{0, 0, m_screen.width, m_screen.height};
    return true;
}

// Puts the frame on the canvas; the frame buffer receives what the canvas held. Answers
// whether a transparent pixel showed through to never-painted canvas.
bool Reader::compose(bool transparentMode, int transparent, uint8_t mark)
{
    const ImageDescriptor& r = m_image;
    if (!m_frame.first || m_clip.width == 0 || m_clip.height == 0)
        return false;
    const int width = m_clip.width;
    markChanged(r, m_clip);
    bool showed = false;
    for (int y = 0; y < m_clip.height; ++y) {
        uint8_t* canvas = m_canvas.first + (r.top + y) * m_canvas.step + r.left;
        uint8_t* painted = m_painted.first + (r.top + y) * m_painted.step + r.left;
        uint8_t* frame = m_frame.first + size_t(y) * size_t(width);
        if (!transparentMode) {
            if (m_identity) {
                std::swap_ranges(canvas, canvas + width, frame);
            } else {
                for (int x = 0; x < width; ++x) {
                    const uint8_t before = canvas[x];
                    canvas[x] = m_map[frame[x]];
                    frame[x] = before;
                }
            }
            for (int x = 0; x < width; ++x)
                painted[x] |= mark;
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const uint8_t before = canvas[x];
            if (frame[x] != transparent) {
                canvas[x] = m_map[frame[x]];
                painted[x] |= mark;
            } else if (!painted[x]) {
                canvas[x] = m_map[transparent];
                showed = true;
            }
            frame[x] = before;
        }
    }
    return showed;
}

// The canvas's colours, clear where it holds the clear slot, become the true-colour canvas;
// the index canvas is given back.
int Reader::toTrueColour()
{
    if (!m_canvas.first)
        return kErrFileMangled;
    const int code = LeaseBuffer(m_rgb, m_screen.width, m_screen.height, kRasterTypeRGBA32);
    if (code != kErrNone)
        return code;
    const int last = std::max(m_palette.count - 1, 0);
    uint8_t colours[256][4] = {};
    for (int k = 0; k < 256; ++k) {
        const int shown = std::min(k, last);
        if (shown == m_clearSlot)
            continue;
        const uint8_t* e = m_palette.entries + 3 * shown;
        colours[k][0] = e[2], colours[k][1] = e[1], colours[k][2] = e[0], colours[k][3] = 255;
    }
    for (int y = 0; y < m_screen.height; ++y) {
        const uint8_t* from = m_canvas.first + y * m_canvas.step;
        uint8_t* to = m_rgb.first + y * m_rgb.step;
        for (int x = 0; x < m_screen.width; ++x) {
            std::memcpy(to + 4 * x, colours[from[x]], 4);
            m_clearPixels += colours[from[x]][3] == 0;
        }
    }
    std::memcpy(m_fillBgra, colours[m_fill], 4);
    m_canvas.segment.reset();
    m_canvas.raster.reset();
    m_canvas.first = nullptr;
    m_trueColour = true;
    m_changed = Area{0, 0, m_screen.width, m_screen.height};
    return kErrNone;
}

// The true-colour copy of what a frame that restores the previous picture covers.
int Reader::leaseSaved()
{
    if (m_saved.first && m_clip.width <= m_savedWidth && m_clip.height <= m_savedHeight)
        return kErrNone;
    m_savedWidth = std::max(m_clip.width, m_savedWidth);
    m_savedHeight = std::max(m_clip.height, m_savedHeight);
    const int code = LeaseBuffer(m_saved, m_savedWidth, m_savedHeight, kRasterTypeRGBA32);
    if (code != kErrNone)
        m_savedWidth = m_savedHeight = 0;
    return code;
}

// compose on the true-colour canvas: each pixel takes its own frame's colour.
bool Reader::composeTrueColour(bool transparentMode, int transparent, uint8_t mark)
{
    const ImageDescriptor& r = m_image;
    if (!m_frame.first || m_clip.width == 0 || m_clip.height == 0)
        return false;
    const ColourTable& table = m_local.count > 0 ? m_local : m_global;
    uint8_t colours[256][4];
    for (int i = 0; i < 256; ++i) {
        const uint8_t* e = table.entries + 3 * std::min(i, std::max(table.count - 1, 0));
        colours[i][0] = e[2], colours[i][1] = e[1], colours[i][2] = e[0], colours[i][3] = 255;
    }
    static constexpr uint8_t kClear[4] = {};
    const bool save = Disposal(m_control.packed) == 3; // handleFrame leased m_saved
    const int width = m_clip.width;
    markChanged(r, m_clip);
    bool showed = false;
    for (int y = 0; y < m_clip.height; ++y) {
        uint8_t* canvas = m_rgb.first + (r.top + y) * m_rgb.step + 4 * r.left;
        uint8_t* painted = m_painted.first + (r.top + y) * m_painted.step + r.left;
        const uint8_t* frame = m_frame.first + size_t(y) * size_t(width);
        if (save)
            std::memcpy(m_saved.first + y * m_saved.step, canvas, size_t(4 * width));
        for (int x = 0; x < width; ++x) {
            if (!transparentMode || frame[x] != transparent) {
                putTrueColour(canvas + 4 * x, colours[frame[x]]);
                painted[x] |= mark;
            } else if (!painted[x]) {
                putTrueColour(canvas + 4 * x, kClear);
                showed = true;
            }
        }
    }
    return showed;
}

// A raster of the canvas for a selected frame; a frame left out is only composed.
int Reader::makeRaster()
{
    bool wanted = !m_selection;
    for (int i = 0; m_selection && i < m_selection->count && !wanted; ++i)
        wanted = m_selection->values[i] == m_frameNumber;
    if (!wanted)
        return kErrNone;
    if (!m_frameHasColours)
        return kErrFileMangled;
    const ColourTable& table = m_palette;
    const int type = !m_trueColour ? kRasterTypePal8 : m_clearPixels > 0 ? kRasterTypeRGBA32 : kRasterTypeRGB24;
    // Colours are only ever added at the palette's end between compactions, so the last
    // raster's indexes still mean their colours when its table begins the new one.
    const bool sameColours =
        m_lastRaster && m_lastType == type &&
        (m_trueColour || (m_lastTable.count <= table.count &&
                          std::memcmp(m_lastTable.entries, table.entries, size_t(3 * m_lastTable.count)) == 0));
    oxsdk::RasterHolder raster;
    int code = newRaster(type, table, sameColours, raster);
    if (code != kErrNone)
        return code;
    if (!m_trueColour) {
        oxsdk::CallVoid(&OxSDK_RasterSuite::SetForeIndex, raster.get(), uint8_t(table.count - 1));
        // Transparent while any pixel of the canvas is, whichever frame left it so: a frame
        // that covers part of the screen keeps the clear pixels around it.
        bool transparent = (m_control.packed & kTransparencyBit) != 0;
        // A screen zero pixels wide has no canvas to look at.
        for (int y = 0; y < m_screen.height && !transparent && m_clearSlot >= 0 && m_canvas.first; ++y)
            transparent =
                std::memchr(m_canvas.first + y * m_canvas.step, m_clearSlot, size_t(m_screen.width)) != nullptr;
        oxsdk::CallVoid(&OxSDK_RasterSuite::SetBackIndex, raster.get(), transparent ? m_clearSlot : m_screen.background,
                        transparent ? 1 : 0);
    }
    const Area area = sameColours ? m_changed : Area{0, 0, m_screen.width, m_screen.height};
    if (!area.empty()) {
        oxsdk::RasterSegHolder segment;
        uint8_t* first = nullptr;
        ptrdiff_t step = 0;
        code = OpenWindow(raster.get(), kSegWrite, RasterRect{area.left, area.top, area.right, area.bottom}, segment,
                          &first, &step);
        if (code != kErrNone)
            return code;
        // Indexes past the table are stored as its last entry, as the other readers store them.
        const uint8_t last = uint8_t(table.count - 1);
        const int width = area.right - area.left;
        // A copy shares the last frame's pixels page by page until a page is written: a row
        // the frame left as it was is not written again, so frames that change little (or
        // repaint the screen as it was) hold no pages of their own for it. The rows are
        // compared with the reader's own copy of the last raster, not with the raster: even
        // reading a shared page can give the copy a page of its own.
        const int pixelBytes = m_trueColour ? 4 : 1;
        if (!sameColours && m_shownWidth != m_screen.width * pixelBytes) {
            if ((code = LeaseBuffer(m_shown, m_screen.width * pixelBytes, m_screen.height)) != kErrNone)
                return code;
            m_shownWidth = m_screen.width * pixelBytes;
        }
        const size_t rowBytes = size_t(width) * size_t(pixelBytes);
        for (int y = area.top; y < area.bottom; ++y) {
            uint8_t* const row = first + ptrdiff_t(y - area.top) * step;
            uint8_t* const shown = m_shown.first + ptrdiff_t(y) * m_shown.step + ptrdiff_t(area.left) * pixelBytes;
            if (!sameColours) {
                makeRow(row, y, area.left, width, type, last);
                std::memcpy(shown, row, rowBytes);
                continue;
            }
            m_rowMade.resize(rowBytes);
            makeRow(m_rowMade.data(), y, area.left, width, type, last);
            if (std::memcmp(shown, m_rowMade.data(), rowBytes) != 0) {
                std::memcpy(row, m_rowMade.data(), rowBytes);
                std::memcpy(shown, m_rowMade.data(), rowBytes);
            }
        }
    }
    Raster* made = raster.get();
    if ((code = keep(raster)) != kErrNone)
        return code;
    m_lastRaster = made;
    m_lastType = type;
    m_lastTable = table;
    m_changed = Area{};
    return kErrNone;
}

// Row y of the canvas from column left, width pixels, as a raster of the type stores it.
void Reader::makeRow(uint8_t* to, int y, int left, int width, int type, uint8_t last) const
{
    if (m_trueColour) {
        std::memcpy(to, m_rgb.first + y * m_rgb.step + 4 * left, size_t(4 * width));
        if (type == kRasterTypeRGB24) // the fourth byte of RGB-24 is 0
            for (int x = 0; x < width; ++x)
                to[4 * x + 3] = 0;
        return;
    }
    const uint8_t* from = m_canvas.first + y * m_canvas.step + left;
    if (last == 255) {
        std::memcpy(to, from, size_t(width));
        return;
    }
    for (int x = 0; x < width; ++x)
        to[x] = std::min(from[x], last);
}

// A copy of the last raster when its colours begin the table, else a new raster of the
// screen in the type; Pal-8 gets the table as its palette.
int Reader::newRaster(int type, const ColourTable& table, bool sameColours, oxsdk::RasterHolder& raster)
{
    int code = sameColours ? oxsdk::CallForCode(&OxSDK_RasterSuite::Clone, m_lastRaster, &raster)
                           : newScreenRaster(type, raster);
    if (code != kErrNone || type != kRasterTypePal8 || (sameColours && m_lastTable.count == table.count))
        return code;
    ImagePal* palette = nullptr;
    code = oxsdk::CallForCode(&OxSDK_ImagePalSuite::New, int(table.count), &palette);
    if (code != kErrNone)
        return code;
    if (uint8_t* entries = oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, palette))
        std::memcpy(entries, table.entries, size_t(3 * table.count));
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetPalette, raster.get(), palette);
    return kErrNone;
}

int Reader::newScreenRaster(int type, oxsdk::RasterHolder& raster)
{
    RasterInfo info{};
    info.size = sizeof info;
    info.rasterType = RasterType(type);
    info.right = m_screen.width;
    info.bottom = m_screen.height;
    info.xDpi = m_xDpi;
    info.yDpi = m_yDpi;
    info.handleX = L"Center";
    info.handleY = L"Middle";
    info.blend = L"Normal";
    info.opacity = 255;
    return oxsdk::CallForCode(&OxSDK_RasterSuite::NewFromInfo, &info, &raster);
}

// The raster joins the track, is the object, or waits for its places in the list.
int Reader::keep(oxsdk::RasterHolder& raster)
{
    ++m_made;
    if (m_selection) {
        Raster* placed = nullptr;
        for (size_t i = 0; i < size_t(m_selection->count); ++i) {
            if (m_selection->values[i] != m_frameNumber)
                continue;
            m_pickedDelays[i] = m_control.delay;
            if (!placed) {
                placed = raster.get();
                *&m_picked[i].reset() = raster.release();
                continue;
            }
            // A number listed twice gets a copy of its own.
            const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::Clone, placed, &m_picked[i].reset());
            if (code != kErrNone)
                return code;
        }
        return kErrNone;
    }
    if (m_track) {
        const int code = oxsdk::CallForCode(&OxSDK_TrackSuite::AddFrame, m_track, oxsdk::AsPipeObj(raster.get()), -1,
                                            int(m_control.delay));
        if (code != kErrNone)
            return code;
        raster.release();
        return kErrNone;
    }
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &m_context->target);
    m_context->target = oxsdk::AsPipeObj(raster.release());
    return kErrNone;
}

// The listed frames, in the list's order.
int Reader::deliverPicked()
{
    const size_t count = m_pickedDelays.size();
    for (size_t i = 0; i < count; ++i) {
        if (!m_picked[i])
            return kErrFileMangled; // the file held fewer frames than its scan counted
    }
    if (!m_track) {
        m_context->target = oxsdk::AsPipeObj(m_picked[0].release());
        return kErrNone;
    }
    for (size_t i = 0; i < count; ++i) {
        const int code = oxsdk::CallForCode(&OxSDK_TrackSuite::AddFrame, m_track, oxsdk::AsPipeObj(m_picked[i].get()),
                                            -1, m_pickedDelays[i]);
        if (code != kErrNone)
            return code;
        m_picked[i].release();
    }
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
