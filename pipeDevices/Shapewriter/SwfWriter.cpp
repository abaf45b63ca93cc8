// The save: every selected raster becomes one frame of an uncompressed SWF 4 movie, a
// lossless bitmap shown through a rectangle at depth 1 and replaced at the next frame.
// The whole movie is built in memory, so a failed save leaves no partial file.
#include "pipeDevices/Shapewriter/ShapewriterFormat.h"
#include "pipeDevices/Shapewriter/SwfTags.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace shapewriter {

namespace {

constexpr int kIterateRasters = 2;
constexpr int kSegRead = 1;
// The longest side whose twips fit the 15-bit frame rectangle: 819 * 20 = 16380 is within 16383,
// while 820 would give 16400.
constexpr int kMaxSide = 819;
// Character ids are 16 bits and each frame takes two.
constexpr int kMaxFrames = 32767;
// Shifted right by 8 this is 0xFFFF, just under 256 frames a second.
constexpr int64_t kMaxRate1616 = 0xFFFFFF; // 8.8 field at its largest

const int kAllowedTypes[] = {kRasterTypeGray8, kRasterTypeRGB15,  kRasterTypeRGBA16,
                             kRasterTypeRGB24, kRasterTypeRGBA32, 0};

// The bitmap format a raster type is written in; 0 for none.
int FormatOfType(int type)
{
    switch (type) {
    case kRasterTypeRGB24:
    case kRasterTypeRGBA32:
        return kBitmapPix24;
    case kRasterTypePal8:
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        return kBitmapIndexed8;
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
    case kRasterTypeRGBA16:
        return kBitmapPix15;
    default:
        return 0;
    }
}

// A host object the writer made (a scaled copy), disposed when it goes.
class ObjectHolder {
public:
    ~ObjectHolder() { oxsdk::DisposePipeObject(&m_object); }
    // Handed out by reference so that host calls can fill the pointer or put another object in its
    // place; the destructor disposes whatever it holds last.
    PipeObj*& ref() { return m_object; }

private:
    PipeObj* m_object = nullptr;
};

// The frame size for the first raster: sides above 819 brought down keeping the aspect.
void FitFrame(int* width, int* height)
{
    if (*width <= kMaxSide && *height <= kMaxSide)
        return;
    int& larger = *width >= *height ? *width : *height;
    int& other = *width >= *height ? *height : *width;
    // The other side is worked out before larger is overwritten, in 16.16 to keep the aspect. For
    // 1920 x 1080 the ratio is 1080 * 65536 / 1920 = 36864, and times 819 over 65536 gives 460, so
    // the frame is 819 x 460. A very thin raster keeps at least one pixel.
    other = std::max(1, int(((int64_t(other) * 65536 / larger) * kMaxSide) / 65536));
    larger = kMaxSide;
    oxsdk::LogWarningf(L"Frame size too large for SWF; reducing to %d x %d.", *height, *width);
}

// The raster's rows as the requested type: calls row(y, pixels) top to bottom.
template <class Row>
void ReadRows(Raster* raster, int type, int height, Row&& row)
{
    oxsdk::RasterSegHolder segment;
    if (oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, kSegRead, type, &segment) != kErrNone || !segment)
        throw Util::BaseException(L"OxSDK_RasterSegNew failed");
    // A row that cannot be had throws, so a bitmap is never passed on with its lower rows left
    // blank.
    for (int y = 0; y < height; ++y) {
        RasterSegInfo info{};
        info.size = sizeof info;
        uint8_t* pixels = nullptr;
        if (oxsdk::CallForValue(&OxSDK_RasterSuite::SegNextScanline, 0, segment.get(), &info, &pixels) == 0 || !pixels)
            throw Util::BaseException(L"OxSDK_RasterSegNextScanline failed");
        row(y, pixels);
    }
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t Padded(size_t bytes) { return (bytes + 3) & ~size_t(3); }

// The frame's own palette, or a grey ramp for a raster without one.
int PutColourTable(Raster* raster, Bytes& data)
{
    const ImagePal* palette = oxsdk::CallForValue(&OxSDK_RasterSuite::GetPalette, nullptr, raster);
    const uint8_t* entries =
        palette ? oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, palette) : nullptr;
    const int count = palette ? oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetCount, 0, palette) : 0;
    // A palette counts only for a palette raster with entries. Grey and alpha rasters take the
    // ramp, where entry i is (i, i, i), so their bytes show as they are.
    const bool own =
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster) == kRasterTypePal8 && entries && count > 0;
    // Pixels are single bytes, so entries past 256 could not be reached.
    const int entriesUsed = own ? std::min(count, 256) : 256;
    for (int i = 0; i < entriesUsed; ++i)
        for (int c = 0; c < 3; ++c)
            data.push_back(own ? entries[3 * i + c] : uint8_t(i));
    return entriesUsed;
}

LosslessBitmap MakeBitmap(Raster* raster, int format, int width, int height)
{
    LosslessBitmap bitmap;
    bitmap.format = format;
    bitmap.width = width;
    bitmap.height = height;
    if (format == kBitmapIndexed8) {
        // The table has to be in data before start is taken, since the pixel rows follow it
        // directly.
        bitmap.tableEntries = PutColourTable(raster, bitmap.data);
        // One-byte rasters give their own bytes (an alpha raster its coverage as grey);
        // others are converted to grey.
        const int own = oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster);
        const bool oneByte = own == kRasterTypePal8 || own == kRasterTypeGray8 || own == kRasterTypeAlpha8;
        const size_t start = bitmap.data.size(), step = Padded(size_t(width));
        bitmap.data.resize(start + step * size_t(height));
        // Indexes past the table are drawn as its last entry: with 16 colours, 20 becomes 15. With
        // a full table of 256 the limit changes nothing.
        const uint8_t last = uint8_t(bitmap.tableEntries - 1);
        ReadRows(raster, oneByte ? own : int(kRasterTypeGray8), height, [&](int y, const uint8_t* row) {
            uint8_t* out = bitmap.data.data() + start + step * size_t(y);
            for (int x = 0; x < width; ++x)
                out[x] = std::min(row[x], last);
        });
        return bitmap;
    }
    // The 24-bit format takes four bytes a pixel and needs no padding; the 15-bit one takes two,
    // so a width of 5 gives 10 bytes padded to 12. The resize fills the padding with zeros.
    const size_t step = Padded(size_t(width) * (format == kBitmapPix24 ? 4 : 2));
    bitmap.data.resize(step * size_t(height));
    // Rows come as blue, green, red, alpha bytes.
    ReadRows(raster, kRasterTypeRGBA32, height, [&](int y, const uint8_t* row) {
        uint8_t* out = bitmap.data.data() + step * size_t(y);
        for (int x = 0; x < width; ++x, row += 4) {
            if (format == kBitmapPix24) {
                // Reserved byte, red, green, blue; the reserved byte is always 255.
                out[4 * x] = 255;
                out[4 * x + 1] = row[2];
                out[4 * x + 2] = row[1];
                out[4 * x + 3] = row[0];
            } else {
                // Big-endian 16 bits: a reserved bit, then 5 bits each of red, green, blue.
                const unsigned pix = unsigned(row[2] >> 3) << 10 | unsigned(row[1] >> 3) << 5 | unsigned(row[0] >> 3);
                // Pure red is 31 << 10 = 0x7C00, written as 7C 00: the high byte goes first,
                // unlike the other 16-bit fields of the movie.
                out[2 * x] = uint8_t(pix >> 8);
                out[2 * x + 1] = uint8_t(pix);
            }
        }
    });
    return bitmap;
}

// Running sum of track timing over the frames.
struct Timing {
    int timebase = 0;
    int64_t durations = 0;

    void Add(PipeObj* frame)
    {
        int index = -1;
        Track* track = oxsdk::CallForValue(&OxSDK_TrackSuite::Find, static_cast<Track*>(nullptr), frame, &index);
        // A raster outside a track adds no duration.
        if (!track)
            return;
        // The first timebase that is not 0 serves for the whole movie, and later tracks add only
        // their durations.
        if (timebase == 0)
            timebase = oxsdk::CallForValue(&OxSDK_TrackSuite::GetTimebase, 0, track);
        durations += std::max(0, oxsdk::CallForValue(&OxSDK_TrackSuite::GetFrameDuration, 0, track, index));
    }

    // 16.16 rate, 0 without timing.
    int64_t Rate1616(int frames) const
    {
        if (timebase == 0 || durations <= 0 || frames <= 0)
            return 0;
        // The movie has a single rate, so uneven durations are averaged. With timebase 1000 and
        // three frames of 40 the mean is 40, and 1000 * 65536 / 40 = 1638400 is 25 in 16.16. The
        // sign of the timebase is dropped.
        const double mean = double(durations) / frames;
        return int64_t(std::fabs(double(timebase)) * 65536.0 / mean);
    }
};

class Writer {
public:
    explicit Writer(PipeContext* context) : m_context(context) {}

    int Run(PipeIter* iter, const wchar_t* nativePath)
    {
        // Stays 0 when no type is asked for, and AddFrame then goes by the first raster's own
        // type.
        int type = 0;
        if (const int code =
                oxsdk::CallForCode(&OxSDK_RasterSuite::GetRTypeParam, m_context->params, &type, kAllowedTypes);
            code != kErrNone)
            return code;
        int frames = 0;
        for (;;) {
            PipeObj* object = nullptr;
            const int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &object);
            if (code != kErrNone)
                return code;
            if (!object)
                break;
            // Tested before the frame is added, so the highest id is 2 * 32766 + 2 = 65534 and the
            // count fits its 16 bits.
            if (frames == kMaxFrames)
                return kErrUnsupportedFeatures;
            if (const int added = AddFrame(object, frames, type); added != kErrNone)
                return added;
            ++frames;
        }
        // An empty selection ends here, before the output file is opened or cut to nothing.
        if (frames == 0)
            return -1;
        return WriteFile(nativePath, frames);
    }

private:
    int AddFrame(PipeObj* object, int index, int rtype)
    {
        Raster* raster = oxsdk::AsRaster(object);
        // The first raster fixes frame size and pixel format for the whole movie; later ones are
        // scaled and converted to match.
        if (index == 0) {
            oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, object, &m_width, &m_height);
            if (m_width < 1 || m_height < 1)
                return kErrParameterBad;
            FitFrame(&m_width, &m_height);
            m_format = FormatOfType(rtype ? rtype : oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster));
            if (m_format == 0)
                return kErrUnsupportedFeatures;
        }
        // Taken from the selected object itself, before a scaled copy can stand in for it: the
        // copy is not the object whose place in the track is looked up.
        m_timing.Add(object);
        int width = 0, height = 0;
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, object, &width, &height);
        // Declared outside the branch because raster may point into it until MakeBitmap has read
        // the pixels.
        ObjectHolder copy;
        if (width != m_width || height != m_height) {
            // The scaling works on a copy, so saving does not change the selected raster.
            if (const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::Copy, object, &copy.ref()); code != kErrNone)
                return code;
            const std::wstring scale =
                L"scale xs=" + std::to_wstring(m_width) + L" ys=" + std::to_wstring(m_height) + L" alg=\"smooth\"";
            if (const int code = oxsdk::ExecutePipeCommand(&copy.ref(), scale.c_str()); code != kErrNone)
                return code;
            raster = oxsdk::AsRaster(copy.ref());
            // Measured again after the command, since the bitmap and the shape have to agree with
            // the frame size in the header.
            oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, copy.ref(), &width, &height);
            if (width != m_width || height != m_height)
                return kErrFramesDifferentSize;
        }
        // Frame 0 takes ids 1 and 2, frame 1 takes 3 and 4, so none is used twice and 0 stays
        // free.
        const int bitmapId = 2 * index + 1, shapeId = 2 * index + 2;
        // Depth 1 is cleared before the next shape is placed there; shapeId - 2 is the shape of
        // the frame before.
        if (index > 0)
            PutTag(m_body, kTagRemoveObject, RemoveObject(shapeId - 2, 1));
        // The order matters: the shape refers to the bitmap's id and the placement to the shape's,
        // so each is defined before its use, and the show tag closes the frame.
        PutTag(m_body, kTagDefineBitsLossless,
               DefineBitsLossless(bitmapId, MakeBitmap(raster, m_format, width, height)));
        PutTag(m_body, kTagDefineShape3, DefineShape3(shapeId, bitmapId, width, height));
        PutTag(m_body, kTagPlaceObject2, PlaceObject2(shapeId, 1));
        PutTag(m_body, kTagShowFrame, {});
        return kErrNone;
    }

    uint16_t Rate88(int frames) const
    {
        const bool fpsGiven =
            oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), m_context->params, L"Fps") != 0;
        // A given Fps parameter overrides the track timing. Without it the timing decides, and a
        // rate of 0 from there leads to the parameter's value after all.
        int64_t rate = fpsGiven ? 0 : m_timing.Rate1616(frames);
        if (rate == 0) {
            const double fps = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 1.0, m_context->params, L"Fps");
            // Clamped as a double first, since converting an out-of-range double to an integer is
            // undefined.
            rate = int64_t(std::clamp(fps, 0.0, 9999.0)) << 16;
        }
        // Rates the 8.8 field cannot hold are written as its largest.
        return uint16_t(std::min(rate, kMaxRate1616) >> 8);
    }

    int WriteFile(const wchar_t* nativePath, int frames)
    {
        // Built only now because the header needs the final frame count and rate, which are known
        // after the last frame.
        const Bytes movie = MovieFile(m_width, m_height, Rate88(frames), uint16_t(frames), m_body);
        const std::string path = nativePath ? oxsdk::ToUtf8(nativePath) : std::string();
        if (path.empty())
            return kErrCantOpenFile;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return kErrCantOpenFile;
        size_t done = 0;
        // write may take only part of the data, so the rest is offered again from done on. An
        // interrupted call is repeated; any other error ends the loop with done short of the size.
        while (done < movie.size()) {
            const ssize_t wrote = ::write(fd, movie.data() + done, movie.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            done += size_t(wrote);
        }
        // The result of close counts too, since some file systems report a failed write only
        // there.
        const bool closed = ::close(fd) == 0;
        return done == movie.size() && closed ? static_cast<int>(kErrNone) : static_cast<int>(kErrDiskFull);
    }

    PipeContext* m_context;
    int m_width = 0, m_height = 0, m_format = 0;
    Timing m_timing;
    // The tags of the frames so far, without file header or end tag; MovieFile adds both.
    Bytes m_body;
};

} // namespace

int SwfWrite(PipeContext* context, const wchar_t* nativePath)
{
    if (!context)
        return kErrParameterBad;
    PipeIter* iter = nullptr;
    std::wstring message;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, context, 0, kIterateRasters);
    // The guard keeps exceptions from the row reading and the compression from leaving this
    // function, so the iterator is still disposed below.
    if (code == kErrNone)
        code = oxsdk::GuardCode([&] { return Writer(context).Run(iter, nativePath); }, &message);
    if (code == kErrUnknownException)
        code = -1;
    if (code != kErrNone && !message.empty())
        oxsdk::SetContextError(context, code, message.c_str());
    // Both the good and the failed save pass here, so an iterator that was made is released. The
    // code goes into the disposal, and the caller gets what comes back from it.
    return iter ? oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, code, iter, code) : code;
}

} // namespace shapewriter
