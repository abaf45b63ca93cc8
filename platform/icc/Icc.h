// ICC profiles and colour transforms over LittleCMS 2: profiles opened from bytes, their
// header and raw tags, a tag replaced in a copy, and transforms of two profiles and one
// intent over rows of pixels or 16-bit colour values. Only this folder includes lcms2.h;
// nothing here knows the engine. Every failure is a null result or false, and LastError
// then gives the code of the failed call on this thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace icc {

inline constexpr size_t kHeaderSize = 128;

// Codes of LastError beyond LittleCMS's own (which run from 0 to 13).
inline constexpr long kErrorColorspaceCheck = 9; // a pixel format that does not fit its profile
inline constexpr long kErrorTagNotFound = 13;    // no readable tag of that signature

// The code of the last failed call on this thread: LittleCMS's error code, or one of the
// codes above; 0 before any failure.
long LastError();
void SetLastError(long code);

// The four-character signature of bytes 0 to 3 of a big-endian field.
constexpr uint32_t Signature(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint32_t(uint8_t(text[3]));
}

uint32_t ReadBig32(const uint8_t* bytes);
uint16_t ReadBig16(const uint8_t* bytes);

// An open profile. It keeps the bytes it was opened from and answers the header and raw
// tags from them, so a tag reads the same before and after a transform has used it.
class Profile {
public:
    // Opens a copy of the bytes; null when LittleCMS refuses them.
    static std::unique_ptr<Profile> FromBytes(const uint8_t* bytes, size_t size);
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    // The 128 header bytes.
    const uint8_t* header() const { return m_bytes.data(); }
    uint32_t colorSpace() const { return ReadBig32(header() + 16); }
    uint32_t connectionSpace() const { return ReadBig32(header() + 20); }
    uint32_t deviceClass() const { return ReadBig32(header() + 12); }

    // The whole tag of that signature as the profile's bytes hold it (the first entry of
    // the tag table that lies inside the profile); empty when there is none.
    std::span<const uint8_t> tag(uint32_t signature) const;
    bool hasTag(uint32_t signature) const { return !tag(signature).empty(); }

    // A new profile: these bytes with the tag's data replaced, written by LittleCMS. Tags
    // that shared the old data keep it. Null on failure.
    std::unique_ptr<Profile> withTag(uint32_t signature, std::span<const uint8_t> data) const;

    void* lcmsHandle() const { return m_handle; }

private:
    Profile() = default;
    std::vector<uint8_t> m_bytes;
    void* m_handle = nullptr;
};

// Memory layouts of the pixels and colours a transform converts.
enum class PixelFormat {
    kGray8,  // one byte
    kRgb8,   // red, green, blue
    kBgra8,  // blue, green, red, a fourth byte carried unchanged
    kKymc8,  // black, yellow, magenta, cyan
    kCmyk8,  // cyan, magenta, yellow, black
    kColor16 // 16-bit words in the profile's own colour space, its channels in order
};

// Rendering intents, the numbers of the platform: 0 perceptual, 1 relative colorimetric,
// 2 saturation, 3 absolute colorimetric.
inline constexpr uint32_t kIntentCount = 4;

// A transform from the source profile to the destination, bound to one pair of formats.
class Transform {
public:
    // highResolution asks for the finer precalculated tables of rows; colour values are
    // always computed through the whole pipeline. Null on failure.
    static std::unique_ptr<Transform> Create(const Profile& source, const Profile& destination, uint32_t intent,
                                             bool highResolution, PixelFormat input, PixelFormat output);
    ~Transform();
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    // lines rows of width pixels; in and out may be the same memory with equal formats.
    void Rows(const void* in, size_t inStride, void* out, size_t outStride, uint32_t width, uint32_t lines) const;
    // count colours of kColor16 words (the channel counts of the two colour spaces); in and
    // out are separate buffers.
    void Colors(const uint16_t* in, uint16_t* out, size_t count) const;

    // Channels of a kColor16 colour of the source and destination.
    uint32_t inputChannels() const { return m_inputChannels; }
    uint32_t outputChannels() const { return m_outputChannels; }

private:
    Transform() = default;
    void* m_handle = nullptr;
    uint32_t m_inputChannels = 0;
    uint32_t m_outputChannels = 0;
};

} // namespace icc
