/*
 * Connects the codecs' C callbacks to the host: its files become byte sources and sinks, and its
 * rasters become the memory that frames are decoded into or saved from. On a load, a codec calls
 * begin and end through the target for each frame, finished frames gather in m_frames, and
 * takeObject turns them into a raster or a track. A frame's pixels are reached through m_segment,
 * which has to stay open from begin to end. A pending fill changes that path: begin then gives out
 * no memory, and end hands the fill to the host. On a save, RasterToSave finds the frame,
 * RasterImage describes it to the encoder and ProfileToEmbed picks the colour profile bytes.
 */
#include "pipeDevices/Rasterloom/DeviceIO.h"

#include <cstring>

namespace rasterloom {

namespace {

constexpr int kSegReadWrite = 0x03; // the window is the raster's own memory: nothing is copied
constexpr int kSegRead = 0x01;
// Asks for a segment in the raster's own layout, so a decoder's rows land in the raster without a
// conversion.
constexpr int kOwnType = 0;
constexpr int kIterateRasters = 2;

// ---- Host files -------------------------------------------------------------------------

size_t ReadPiff(void* user, void* bytes, size_t count)
{
    // The item size is 1, so the count that comes back is in bytes, as RlSource expects. The
    // fallback of 0 reads as end of file to a codec.
    return oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), bytes, size_t(1), count,
                               static_cast<PiffHandle*>(user));
}

int SeekPiff(void* user, int64_t offset)
{
    // The last argument, 0, is the origin: offsets count from the start of the file, as
    // RlSource::seek defines them.
    return oxsdk::CallForCode(&OxSDK_PiffSuite::Seek, static_cast<PiffHandle*>(user), offset, 0);
}

int64_t TellPiff(void* user)
{
    return oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(0), static_cast<PiffHandle*>(user));
}

int64_t SizePiff(void* user)
{
    return oxsdk::CallForValue(&OxSDK_PiffSuite::GetLength, int64_t(0), static_cast<PiffHandle*>(user));
}

size_t WritePiff(void* user, const void* bytes, size_t count)
{
    // A fallback of 0 bytes taken is less than the codec offered, which is how a failed write
    // shows itself.
    return oxsdk::CallForValue(&OxSDK_PiffSuite::Write, size_t(0), bytes, size_t(1), count,
                               static_cast<PiffHandle*>(user));
}

// ---- Raster types -----------------------------------------------------------------------

RasterType TypeOf(RlPixels pixels)
{
    switch (pixels) {
    case RlPixelsGray8:
        return kRasterTypeGray8;
    case RlPixelsBgra:
        return kRasterTypeRGBA32;
    case RlPixelsKymc:
        return kRasterTypeCMYK32;
    case RlPixelsPal8:
        return kRasterTypePal8;
    // Bgrx lands here: the spare byte carries nothing, so the raster needs no alpha type.
    default:
        return kRasterTypeRGB24;
    }
}

// The layout a raster type is written from, and the type its pixels are read in.
RlPixels PixelsOf(Raster* raster, RasterType* readType)
{
    const RasterType type = static_cast<RasterType>(oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster));
    *readType = type;
    switch (type) {
    case kRasterTypeRGB24:
        return RlPixelsBgrx;
    case kRasterTypeRGBA32:
        return RlPixelsBgra;
    case kRasterTypeGray8:
        return RlPixelsGray8;
    case kRasterTypePal8:
        return RlPixelsPal8;
    case kRasterTypeCMYK32:
        return RlPixelsKymc;
    // The encoders have no layout for CMYK with alpha, so the pixels are read as plain CMYK32 and
    // the alpha is left out.
    case kRasterTypeCMYKA40:
        *readType = kRasterTypeCMYK32;
        return RlPixelsKymc;
    default:
        break;
    }
    // The remaining types have no layout of their own here, so the segment converts them to 32-bit
    // BGRA when they carry alpha and to BGRX otherwise. RGBA16 is named outright, so it counts as
    // having alpha whatever offset is reported.
    const int alpha = oxsdk::CallForValue(&OxSDK_RasterSuite::GetAlphaOffset, -1, raster);
    const bool hasAlpha = alpha >= 0 || type == kRasterTypeRGBA16;
    *readType = hasAlpha ? kRasterTypeRGBA32 : kRasterTypeRGB24;
    return hasAlpha ? RlPixelsBgra : RlPixelsBgrx;
}

// Gives the raster a copy of the profile bytes (see kProfileAttachment).
void AttachProfile(Raster* raster, const uint8_t* bytes, uint32_t size)
{
    auto free = oxsdk::SuiteFunction(&OxSDK_UtilSuite::Free);
    // The block is the profile's length in 4 bytes, then the profile itself: a 560-byte profile
    // takes 564 bytes. CarriedProfile reads this same layout, so the two must change together.
    auto* block = static_cast<uint8_t*>(oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, nullptr, size_t(size) + 4));
    if (!free || !block)
        return;
    std::memcpy(block, &size, 4);
    std::memcpy(block + 4, bytes, size);
    // Once the attachment is set, the block belongs to the raster and is freed through the
    // function passed along with it. If setting fails, it is still ours and is freed here.
    if (oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, oxsdk::AsPipeObj(raster), kProfileAttachment,
                           static_cast<void*>(block), AttachmentCopyFunction(nullptr), free) != kErrNone)
        free(block);
}

// The first page's profile becomes the object's embedded one (the colour device's
// "colorprofile"), so colour commands take it as the pixels' source. Without the device, or
// for bytes that open as no profile, the object keeps only the bytes.
void AttachEmbeddedProfile(PipeObj* object, Raster* first)
{
    uint32_t size = 0;
    // Passing no object limits the search to the first frame's raster, which is where begin
    // attached the bytes.
    const uint8_t* bytes = CarriedProfile(nullptr, first, &size);
    auto open = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::OpenProfileFromMemory);
    auto attach = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::SetEmbeddedProfile);
    auto release = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::ReleaseProfile);
    if (!bytes || size == 0 || !open || !attach || !release)
        return;
    // The handle opened here is released whether or not attaching worked. A failure is not
    // reported, because the pixels are complete without a profile.
    if (ProfileHandle* profile = open(bytes, size)) {
        attach(object, profile);
        release(profile);
    }
}

int SetPalette(Raster* raster, const RlFrameFacts& facts)
{
    ImagePal* palette = nullptr;
    // A file that declares no entries still gets a palette of one entry, since a Pal8 raster needs
    // one; nothing is copied into it then.
    const int count = facts.paletteCount > 0 ? facts.paletteCount : 1;
    int code = oxsdk::CallForCode(&OxSDK_ImagePalSuite::New, count, &palette);
    if (code != kErrNone)
        return code;
    uint8_t* entries = oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, palette);
    if (entries)
        std::memcpy(entries, facts.palette, 3 * size_t(facts.paletteCount));
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetPalette, raster, palette);
    return kErrNone;
}

// A segment over the whole raster in the given type; its first pixel and row step.
int OpenWindow(Raster* raster, int flags, int type, oxsdk::RasterSegHolder& segment, uint8_t** first, ptrdiff_t* step)
{
    RasterInfo info{};
    info.size = sizeof info;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info);
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, flags, type, &segment.reset());
    if (code != kErrNone)
        return code;
    // The rectangle comes from the raster's own info, so the segment covers it from edge to edge
    // and first points at its top left pixel. That pointer is good while the caller keeps the
    // segment open.
    RasterRect rect{info.left, info.top, info.right, info.bottom};
    RasterSegInfo window{};
    window.size = sizeof window;
    code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, segment.get(), &rect, &window, first);
    *step = window.rowStep;
    // A segment that opens but yields no pixel pointer is reported as lack of memory, so a caller
    // that sees success can use first unchecked.
    return code != kErrNone ? code : *first ? kErrNone : static_cast<int>(kErrInsufficientMemory);
}

// The host refuses every raster once the run's time limit has passed, so asking for the
// smallest one is how a codec loop that makes none learns of it.
int PastTimeLimit()
{
    oxsdk::RasterHolder probe;
    const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, 1, 1, int(kRasterTypeGray8), &probe.reset());
    // Other failures, such as lack of memory for the probe, answer 0: they say nothing about the
    // time limit, and the codec meets them itself when it asks for memory.
    return code == kErrTimeLimit ? code : static_cast<int>(kErrNone);
}

} // namespace

// Brings indexes past the palette's end down to its last entry, so that later palette lookups stay
// inside it. With 16 entries last is 15: an index of 200 becomes 15 and an index of 7 stays. With
// a count of 0, each pixel becomes 0.
void ClampIndexes(uint8_t* firstRow, ptrdiff_t rowStep, int width, int height, int count)
{
    const uint8_t last = static_cast<uint8_t>(count > 0 ? count - 1 : 0);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = firstRow + rowStep * y;
        for (int x = 0; x < width; ++x)
            row[x] = row[x] > last ? last : row[x];
    }
}

RlLimits DefaultLimits() { return RlLimits{kLibraryMemory, kMaxSide, PastTimeLimit}; }

RlSource PiffSource(PiffHandle* file) { return RlSource{file, ReadPiff, SeekPiff, TellPiff, SizePiff}; }

RlSink PiffSink(PiffHandle* file) { return RlSink{file, WritePiff}; }

// ---- FrameCollector -----------------------------------------------------------------------

FrameCollector::FrameCollector() : m_target{this, Begin, End, nullptr} {}

// Gives back what was not handed over: a fill still pending and the frames takeObject did not
// take. The segment is closed here, before the member m_current drops the raster it looks into.
FrameCollector::~FrameCollector()
{
    if (m_later && m_later->release)
        m_later->release(m_later->user);
    m_segment.reset();
    for (Raster* frame : m_frames)
        oxsdk::CallVoid(&OxSDK_RasterSuite::Dispose, frame);
}

// Makes the next frame one whose pixels are filled in later. The collector owns the fill from here
// until end passes it to the host, so a fill it replaces is released first.
void FrameCollector::fillNextLater(const RasterPixelFill& fill)
{
    if (m_later && m_later->release)
        m_later->release(m_later->user);
    m_later = fill;
}

int FrameCollector::Begin(void* user, const RlFrameFacts* facts, uint8_t** firstRow, ptrdiff_t* rowStep)
{
    return static_cast<FrameCollector*>(user)->begin(*facts, firstRow, rowStep);
}

int FrameCollector::End(void* user) { return static_cast<FrameCollector*>(user)->end(); }

void FrameCollector::Rows(void* user, const uint8_t* firstRow, ptrdiff_t rowStep, int32_t count)
{
    auto* self = static_cast<FrameCollector*>(user);
    // Without a digest the rows are ignored, so the callback may be set even for a frame that
    // begin made no digest for.
    if (!self->m_digest)
        return;
    for (int32_t i = 0; i < count; ++i)
        self->m_digest->addRow(firstRow + rowStep * i);
}

// The host makes the raster, so its limits are checked before any pixel is decoded.
int FrameCollector::begin(const RlFrameFacts& facts, uint8_t** firstRow, ptrdiff_t* rowStep)
{
    // Drops what a frame that never reached end left behind. The segment goes before its raster,
    // since it is a view into that raster's memory.
    m_segment.reset();
    m_current.reset();
    for (oxsdk::RasterHolder& work : m_work)
        work.reset();
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, facts.width, facts.height, TypeOf(facts.pixels),
                                  &m_current.reset());
    if (code != kErrNone || !m_current) {
        // fillNextLater releases the old fill but stores an empty one in its place, and an empty
        // one still counts as pending. The reset after it is what returns the collector to
        // decoding straight into the raster.
        fillNextLater(RasterPixelFill{}); // the fill is not handed: it is released
        m_later.reset();
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    }
    // Two bytes a sample, as the library's arrays take.
    for (int i = 0; i < facts.workArrays && i < 4; ++i) {
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, facts.workSides[i][0], facts.workSides[i][1],
                                  int(kRasterTypeRGB16), &m_work[i].reset());
        if (code != kErrNone)
            return code;
    }
    if (!m_current)
        return kErrInsufficientMemory;
    Raster* raster = m_current.get();
    // Both values must be known: 0 means the file gives no resolution, and the raster then keeps
    // the one it was made with.
    if (facts.xDpi > 0 && facts.yDpi > 0)
        oxsdk::CallVoid(&OxSDK_RasterSuite::SetResolution, raster, facts.xDpi, facts.yDpi);
    if (facts.pixels == RlPixelsPal8 && (code = SetPalette(raster, facts)) != kErrNone)
        return code;
    // Kept for end, which clamps the indexes once the pixels are there. For other layouts it is 0,
    // which turns the clamping off.
    m_paletteCount = facts.pixels == RlPixelsPal8 ? facts.paletteCount : 0;
    if (facts.icc && facts.iccSize > 0)
        AttachProfile(raster, facts.icc, facts.iccSize);
    if (m_later) {
        // Nothing reads or writes the pixels before the fill is handed over.
        *firstRow = nullptr;
        *rowStep = 0;
        return kErrNone;
    }
    code = OpenWindow(raster, kSegReadWrite, kOwnType, m_segment, firstRow, rowStep);
    m_digest.reset();
    m_hasDigest = false;
    if (code == kErrNone && m_target.rows) {
        RasterInfo info{};
        info.size = sizeof info;
        // The row length is width times bytes per pixel, not rowStep, so padding between rows
        // stays out of the digest: 100 pixels of 4 bytes make 400, even where rows lie further
        // apart.
        if (oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info) == kErrNone && info.typeInfo)
            m_digest.emplace(facts.width, facts.height, oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster),
                             size_t(facts.width) * size_t(info.typeInfo->bytesPerPixel));
    }
    return code;
}

// Completes the frame begin opened and moves its raster into m_frames. A frame with a pending fill
// takes the short way, because it has no segment, no indexes to clamp and no rows digested.
int FrameCollector::end()
{
    if (m_later) {
        // The fill is copied out and m_later cleared before the host gets it, so the destructor
        // cannot release it a second time. The raster joins m_frames first, so it is still
        // disposed if the host refuses the fill.
        const RasterPixelFill fill = *m_later;
        m_later.reset();
        Raster* raster = m_current.release();
        m_frames.push_back(raster);
        // The host takes the fill, also when it refuses it; a frame without its pixels fails the load.
        return oxsdk::CallForCode(&OxSDK_PixelFillSuite::Defer, raster, &fill);
    }
    // Clamping needs the pixels, so it runs while the segment is still open; the reset further
    // down ends access to them.
    if (m_paletteCount > 0) {
        uint8_t* first = nullptr;
        ptrdiff_t step = 0;
        RasterSegInfo info{};
        info.size = sizeof info;
        if (oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetInfo, m_segment.get(), &info) == kErrNone) {
            first = info.pixel;
            step = info.rowStep;
        }
        int width = 0, height = 0;
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, oxsdk::AsPipeObj(m_current.get()), &width, &height);
        if (first)
            ClampIndexes(first, step, width, height, m_paletteCount);
    }
    if (m_digest) {
        m_lastDigest = m_digest->value();
        m_hasDigest = true;
        m_digest.reset();
    }
    m_segment.reset();
    for (oxsdk::RasterHolder& work : m_work)
        work.reset();
    m_frames.push_back(m_current.release());
    return kErrNone;
}

// Hands the frames over as one object that the caller then owns: a single frame as the raster
// itself, several as a track in decoding order. With no frames the code is kErrNoMedia and the
// answer null.
PipeObj* FrameCollector::takeObject(int* code)
{
    *code = kErrNone;
    if (m_frames.empty()) {
        *code = kErrNoMedia;
        return nullptr;
    }
    if (m_frames.size() == 1) {
        Raster* frame = m_frames.front();
        m_frames.clear();
        AttachEmbeddedProfile(oxsdk::AsPipeObj(frame), frame);
        return oxsdk::AsPipeObj(frame);
    }
    Track* track = nullptr;
    *code = oxsdk::CallForCode(&OxSDK_TrackSuite::New, &track, int(kPipeObjRaster), L"main");
    if (*code != kErrNone || !track)
        return nullptr;
    PipeObj* object = oxsdk::AsPipeObj(track);
    for (size_t i = 0; i < m_frames.size(); ++i) {
        *code = oxsdk::AppendTrackFrame(track, oxsdk::AsPipeObj(m_frames[i]));
        // If appending fails at i = 2 of five frames, frames 0 and 1 go with the track disposed
        // here, while 2 to 4 stay in m_frames for the destructor. Without the erase, the first two
        // would be disposed twice.
        if (*code != kErrNone) {
            // The track owns the frames it took; the rest stay ours.
            m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<ptrdiff_t>(i));
            oxsdk::DisposePipeObject(&object);
            return nullptr;
        }
    }
    // Has to come before the clear, which would lose the pointer to the first frame.
    AttachEmbeddedProfile(object, m_frames.front());
    m_frames.clear();
    return object;
}

// ---- RasterImage --------------------------------------------------------------------------

int RasterImage::open(Raster* raster)
{
    RasterType readType = kRasterTypeRGB24;
    m_image = RlImage{};
    m_image.pixels = PixelsOf(raster, &readType);
    m_image.transparentIndex = -1;
    m_image.width = oxsdk::CallForValue(&OxSDK_RasterSuite::GetWidth, 0, oxsdk::AsPipeObj(raster));
    m_image.height = oxsdk::CallForValue(&OxSDK_RasterSuite::GetHeight, 0, oxsdk::AsPipeObj(raster));
    // Catches an empty raster as well as a size that could not be read, since both calls fall back
    // to 0.
    if (m_image.width <= 0 || m_image.height <= 0)
        return kErrNoMedia;
    uint8_t* first = nullptr;
    int code = OpenWindow(raster, kSegRead, readType, m_segment, &first, &m_image.rowStep);
    if (code != kErrNone)
        return code;
    m_image.firstRow = first;
    float xDpi = 0, yDpi = 0;
    oxsdk::CallVoid(&OxSDK_RasterSuite::GetResolution, raster, &xDpi, &yDpi);
    m_image.xDpi = xDpi;
    m_image.yDpi = yDpi;
    if (m_image.pixels == RlPixelsPal8) {
        const ImagePal* palette = oxsdk::CallForValue(&OxSDK_RasterSuite::GetPalette, nullptr, raster);
        ImagePalInfo info{};
        info.size = sizeof info;
        if (palette && oxsdk::CallForCode(&OxSDK_ImagePalSuite::GetInfo, palette, &info) == kErrNone) {
            m_image.paletteCount = info.count;
            m_image.palette = info.entries;
        }
        int transparent = 0;
        uint8_t back = oxsdk::CallForValue(&OxSDK_RasterSuite::GetBackIndex, uint8_t(0), raster, &transparent);
        // The index counts only when the host flags it as transparent; otherwise the -1 set above
        // stands and no entry is written as transparent.
        if (transparent)
            m_image.transparentIndex = back;
    }
    return kErrNone;
}

// Finds the raster to write and leaves it owned by its object, so callers must not dispose it.
// Null means there is no target or no raster in it.
Raster* RasterToSave(PipeContext* context)
{
    PipeObj* object = context ? context->target : nullptr;
    if (!object)
        return nullptr;
    if (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), object) == kPipeObjRaster)
        return oxsdk::AsRaster(object);
    // The save's selection picks the frame; without one the walk starts at the first raster.
    PipeIter* iter = nullptr;
    if (oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, context, 0, kIterateRasters) != kErrNone)
        return nullptr;
    PipeObj* found = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &found);
    // The iterator is disposed on both outcomes and told how the walk ended. The code from Next
    // still decides the answer below.
    oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, code, iter, code);
    return code == kErrNone && found ? oxsdk::AsRaster(found) : nullptr;
}

// Looks on the raster first and then on the object, so a frame's own profile wins over the one of
// the whole. The answer points into the attachment, past its 4-byte length, and must not be freed;
// size stays 0 when nothing is found.
const uint8_t* CarriedProfile(PipeObj* object, Raster* raster, uint32_t* size)
{
    *size = 0;
    for (PipeObj* holder : {oxsdk::AsPipeObj(raster), object}) {
        if (!holder)
            continue;
        auto* block = static_cast<const uint8_t*>(
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetAttachment, nullptr, holder, kProfileAttachment));
        if (block) {
            std::memcpy(size, block, 4);
            return block + 4;
        }
    }
    return nullptr;
}

// Answers the profile bytes to write, or an empty vector for none. An explicit choice settles it,
// then whenNotGiven. If both leave it open, the colour device's own setting for CMYK or RGB
// decides, and without that device nothing is embedded.
std::vector<uint8_t> ProfileToEmbed(PipeObj* object, Raster* raster, const EmbedChoice& choice)
{
    std::vector<uint8_t> bytes;
    auto peek = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::PeekEmbeddedProfile);
    auto size = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::GetProfileSize);
    auto data = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::GetProfileData);
    if (peek && size && data) {
        bool embed = choice.given ? choice.wanted : choice.whenNotGiven;
        if (!choice.given && !choice.whenNotGiven) {
            auto should = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::ShouldEmbedProfile);
            const bool cmyk = oxsdk::CallForValue(&OxSDK_RasterSuite::GetColorModel, 0, raster) == kColorModelCMYK;
            embed = should && should(cmyk ? kColorModelCMYK : kColorModelRGB) != 0;
        }
        ProfileHandle* profile = nullptr;
        // The object's profile comes before the raster's, the reverse of CarriedProfile: a profile
        // assigned to the whole object is the one its colours are read by.
        if (embed)
            profile = object ? peek(object) : nullptr;
        if (embed && !profile)
            profile = peek(oxsdk::AsPipeObj(raster));
        const uint32_t length = profile ? size(profile) : 0;
        if (length) {
            bytes.resize(length);
            if (data(profile, bytes.data(), length) != 0)
                bytes.clear();
        }
        // With the colour device present its answer is final, even when empty. The attached bytes
        // further down serve only when its functions are not available.
        return bytes;
    }
    if (choice.given ? !choice.wanted : !choice.whenNotGiven)
        return bytes;
    uint32_t length = 0;
    if (const uint8_t* carried = CarriedProfile(object, raster, &length))
        bytes.assign(carried, carried + length);
    return bytes;
}

} // namespace rasterloom
