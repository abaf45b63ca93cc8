#include "platform/icc/Icc.h"

#include <lcms2.h>

#include <algorithm>
#include <limits>

namespace icc {

namespace {

thread_local long t_lastError = 0;

// LittleCMS reports through its context's handler and never prints; the code is kept for
// the caller on the failing thread.
void KeepError(cmsContext, cmsUInt32Number code, const char*) { t_lastError = static_cast<long>(code); }

// One context for the library, made on first use, so nothing here changes LittleCMS's
// global handler that another part of the process might rely on.
cmsContext Context()
{
    static const cmsContext context = [] {
        cmsContext made = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(made, KeepError);
        return made;
    }();
    return context;
}

constexpr size_t kTagTableStart = kHeaderSize + 4;
constexpr size_t kTagEntrySize = 12;
// LittleCMS refuses profiles with more tags than this.
constexpr uint32_t kMaxTags = 100;

// The bytes of the tag in the profile as LittleCMS reads its table: an entry with a zero
// offset or size, or one that leaves the profile's declared or real size, is no tag.
std::span<const uint8_t> FindTag(const std::vector<uint8_t>& bytes, uint32_t signature)
{
    if (bytes.size() < kTagTableStart)
        return {};
    const uint64_t limit = std::min<uint64_t>(bytes.size(), ReadBig32(bytes.data()));
    const uint32_t count = ReadBig32(bytes.data() + kHeaderSize);
    if (count > kMaxTags || kTagTableStart + uint64_t(count) * kTagEntrySize > bytes.size())
        return {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes.data() + kTagTableStart + i * kTagEntrySize;
        const uint64_t offset = ReadBig32(entry + 4);
        const uint64_t size = ReadBig32(entry + 8);
        if (ReadBig32(entry) != signature || offset == 0 || size == 0 || offset + size > limit)
            continue;
        return {bytes.data() + offset, static_cast<size_t>(size)};
    }
    return {};
}

cmsUInt32Number FormatOf(PixelFormat format, cmsHPROFILE profile)
{
    switch (format) {
    case PixelFormat::kGray8:
        return TYPE_GRAY_8;
    case PixelFormat::kRgb8:
        return TYPE_RGB_8;
    case PixelFormat::kBgra8:
        return TYPE_BGRA_8;
    case PixelFormat::kKymc8:
        return TYPE_KYMC_8;
    case PixelFormat::kCmyk8:
        return TYPE_CMYK_8;
    case PixelFormat::kColor16:
        break;
    }
    return cmsFormatterForColorspaceOfProfile(profile, 2, FALSE);
}

// What a profile's data colour space is for the formats: its code of LittleCMS.
bool FitsColorSpace(cmsUInt32Number format, cmsHPROFILE profile)
{
    const cmsUInt32Number own = cmsFormatterForColorspaceOfProfile(profile, 2, FALSE);
    return own != 0 && T_COLORSPACE(own) == T_COLORSPACE(format);
}

} // namespace

long LastError() { return t_lastError; }

void SetLastError(long code) { t_lastError = code; }

uint32_t ReadBig32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

uint16_t ReadBig16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// ---- Profile --------------------------------------------------------------------------

std::unique_ptr<Profile> Profile::FromBytes(const uint8_t* bytes, size_t size)
{
    if (!bytes || size < kHeaderSize || size > std::numeric_limits<cmsUInt32Number>::max()) {
        SetLastError(cmsERROR_RANGE);
        return nullptr;
    }
    std::unique_ptr<Profile> profile(new Profile());
    profile->m_bytes.assign(bytes, bytes + size);
    // LittleCMS keeps its own copy of the block, so the profile never holds a file open.
    profile->m_handle =
        cmsOpenProfileFromMemTHR(Context(), profile->m_bytes.data(), static_cast<cmsUInt32Number>(size));
    if (!profile->m_handle) {
        if (LastError() == 0)
            SetLastError(cmsERROR_CORRUPTION_DETECTED);
        return nullptr;
    }
    return profile;
}

Profile::~Profile()
{
    if (m_handle)
        cmsCloseProfile(m_handle);
}

std::span<const uint8_t> Profile::tag(uint32_t signature) const { return FindTag(m_bytes, signature); }

std::unique_ptr<Profile> Profile::withTag(uint32_t signature, std::span<const uint8_t> data) const
{
    // A fresh handle over the kept bytes: one whose tags a transform has read would write
    // those tags as LittleCMS re-serialises them, not as the file holds them.
    cmsHPROFILE copy =
        cmsOpenProfileFromMemTHR(Context(), m_bytes.data(), static_cast<cmsUInt32Number>(m_bytes.size()));
    if (!copy)
        return nullptr;
    bool written = true;
    // Tags that share the replaced tag's data (one table for several intents) get their
    // own raw copy first; LittleCMS would otherwise point them at the new data too.
    const cmsInt32Number count = cmsGetTagCount(copy);
    // Signatures stay numbers: a profile may hold any, and most are no value of LittleCMS's
    // enumeration.
    for (cmsInt32Number i = 0; i < count && written; ++i) {
        const auto other = static_cast<uint32_t>(cmsGetTagSignature(copy, static_cast<cmsUInt32Number>(i)));
        if (other == signature ||
            static_cast<uint32_t>(cmsTagLinkedTo(copy, static_cast<cmsTagSignature>(other))) != signature)
            continue;
        const std::span<const uint8_t> own = tag(other);
        written = !own.empty() && cmsWriteRawTag(copy, static_cast<cmsTagSignature>(other), own.data(),
                                                 static_cast<cmsUInt32Number>(own.size()));
    }
    written = written && cmsWriteRawTag(copy, static_cast<cmsTagSignature>(signature), data.data(),
                                        static_cast<cmsUInt32Number>(data.size()));
    cmsUInt32Number size = 0;
    std::vector<uint8_t> saved;
    if (written && cmsSaveProfileToMem(copy, nullptr, &size) && size > 0) {
        saved.resize(size);
        written = cmsSaveProfileToMem(copy, saved.data(), &size);
    } else {
        written = false;
    }
    cmsCloseProfile(copy);
    if (!written) {
        if (LastError() == 0)
            SetLastError(cmsERROR_WRITE);
        return nullptr;
    }
    // LittleCMS evaluates a raw-written tag only once the saved bytes are opened again.
    return FromBytes(saved.data(), saved.size());
}

// ---- Transform ------------------------------------------------------------------------

std::unique_ptr<Transform> Transform::Create(const Profile& source, const Profile& destination, uint32_t intent,
                                             bool highResolution, PixelFormat input, PixelFormat output)
{
    cmsHPROFILE profiles[2] = {source.lcmsHandle(), destination.lcmsHandle()};
    const cmsUInt32Number inFormat = FormatOf(input, profiles[0]);
    const cmsUInt32Number outFormat = FormatOf(output, profiles[1]);
    if (!FitsColorSpace(inFormat, profiles[0]) || !FitsColorSpace(outFormat, profiles[1])) {
        SetLastError(kErrorColorspaceCheck);
        return nullptr;
    }
    // No black point compensation of LittleCMS's own: the caller's is the only one.
    cmsUInt32Number flags = highResolution ? cmsFLAGS_HIGHRESPRECALC : 0;
    // Colour values are few (single colours, palettes): they go through the profiles' own
    // pipeline, not a precalculated table, so they come out as exact as LittleCMS computes.
    if (input == PixelFormat::kColor16 && output == PixelFormat::kColor16)
        flags = cmsFLAGS_NOOPTIMIZE;
    if (T_EXTRA(inFormat) == 1 && T_EXTRA(outFormat) == 1)
        flags |= cmsFLAGS_COPY_ALPHA;
    std::unique_ptr<Transform> transform(new Transform());
    transform->m_handle = cmsCreateMultiprofileTransformTHR(Context(), profiles, 2, inFormat, outFormat, intent, flags);
    if (!transform->m_handle) {
        if (LastError() == 0)
            SetLastError(cmsERROR_NOT_SUITABLE);
        return nullptr;
    }
    transform->m_inputChannels = T_CHANNELS(FormatOf(PixelFormat::kColor16, profiles[0]));
    transform->m_outputChannels = T_CHANNELS(FormatOf(PixelFormat::kColor16, profiles[1]));
    return transform;
}

Transform::~Transform()
{
    if (m_handle)
        cmsDeleteTransform(m_handle);
}

void Transform::Rows(const void* in, size_t inStride, void* out, size_t outStride, uint32_t width, uint32_t lines) const
{
    cmsDoTransformLineStride(m_handle, in, out, width, lines, static_cast<cmsUInt32Number>(inStride),
                             static_cast<cmsUInt32Number>(outStride), 0, 0);
}

void Transform::Colors(const uint16_t* in, uint16_t* out, size_t count) const
{
    constexpr size_t kChunk = 1u << 20;
    for (size_t done = 0; done < count; done += kChunk) {
        const size_t part = std::min(kChunk, count - done);
        cmsDoTransform(m_handle, in + done * m_inputChannels, out + done * m_outputChannels,
                       static_cast<cmsUInt32Number>(part));
    }
}

} // namespace icc
