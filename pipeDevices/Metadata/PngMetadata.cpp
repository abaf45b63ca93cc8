#include "pipeDevices/Metadata/PngMetadata.h"

#include "pipeDevices/Metadata/MetadataEdge.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/PiffStream.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace exif {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Far beyond any picture's Exif; a larger chunk or profile is damage, not data to hold.
constexpr uint32_t kMostExifBytes = 64u << 20;
// A compressed profile's bytes are not in the file: a few kilobytes of zlib stand for a
// gigabyte of text. Profiles are the Exif of a JPEG (at most 64 KB in its segment) or of
// a TIFF carried over; a larger one is damage, refused before it is inflated further.
constexpr uint32_t kMostProfileExifBytes = 4u << 20;
// The profile's text: two digits a byte, line breaks, and its name and count in front.
constexpr size_t kMostProfileTextBytes = 3 * size_t(kMostProfileExifBytes) + 4096;
// The keyword with its closing zero, as the text chunks begin.
constexpr char kRawProfileKeyword[] = "Raw profile type exif";
constexpr size_t kKeywordBytes = sizeof kRawProfileKeyword;
constexpr uint8_t kExifIdentifier[6] = {'E', 'x', 'i', 'f', 0, 0};

uint32_t Read32(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

void ReadExactly(Util::Stream& stream, uint8_t* bytes, size_t count)
{
    if (count && stream.Read(bytes, count) != count)
        throw kErrFileTooShort;
}

// Past the rest of a chunk and its CRC; false when the stream ends there.
bool SkipChunk(Util::Stream& stream, uint64_t count)
{
    try {
        return stream.Seek(int64_t(count), 1) >= 0;
    } catch (const Util::BaseException&) {
        return false;
    }
}

// A zlib stream inflated, at most limit bytes; a damaged one, or one that grows past the
// limit, is 6.
std::string Inflate(const uint8_t* data, size_t size, size_t limit)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw kErrInsufficientMemory;
    std::string out;
    char buffer[16384];
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (out.size() > limit)
            break;
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END || out.size() > limit)
        throw kErrFileMangled;
    return out;
}

// The text of a tEXt, zTXt or iTXt chunk's data behind its keyword.
std::string ChunkText(const char* type, const std::vector<uint8_t>& data)
{
    const uint8_t* at = data.data() + kKeywordBytes;
    const uint8_t* const end = data.data() + data.size();
    const size_t limit = kMostProfileTextBytes;
    if (std::memcmp(type, "tEXt", 4) == 0)
        return std::string(at, end);
    if (std::memcmp(type, "zTXt", 4) == 0) {
        if (at == end || *at != 0)
            throw kErrFileMangled;
        return Inflate(at + 1, size_t(end - at - 1), limit);
    }
    // iTXt: compression flag and method, then a language tag and a translated keyword.
    if (end - at < 2)
        throw kErrFileMangled;
    const bool compressed = at[0] != 0;
    if (compressed && at[1] != 0)
        throw kErrFileMangled;
    at += 2;
    for (int field = 0; field < 2; ++field) {
        at = std::find(at, end, uint8_t(0));
        if (at == end)
            throw kErrFileMangled;
        ++at;
    }
    return compressed ? Inflate(at, size_t(end - at), limit) : std::string(at, end);
}

// One hexadecimal digit's value, or -1.
int HexDigit(char c)
{
    int value = -1;
    std::from_chars(&c, &c + 1, value, 16);
    return value;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// "\nexif\n   <count>\n<hex digits, lines broken anywhere>": the count's bytes.
std::vector<uint8_t> DecodeRawProfile(const std::string& text)
{
    size_t at = 0;
    auto skipSpace = [&] {
        while (at < text.size() && IsSpace(text[at]))
            ++at;
    };
    skipSpace();
    while (at < text.size() && !IsSpace(text[at]))
        ++at; // the profile's name
    skipSpace();
    uint64_t count = 0;
    const size_t digitsAt = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && count <= kMostProfileExifBytes)
        count = count * 10 + uint64_t(text[at++] - '0');
    if (at == digitsAt || count == 0 || count > kMostProfileExifBytes)
        throw kErrFileMangled;
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(count));
    int high = -1;
    for (; at < text.size() && bytes.size() < count; ++at) {
        if (IsSpace(text[at]))
            continue;
        const int digit = HexDigit(text[at]);
        if (digit < 0)
            throw kErrFileMangled;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    if (bytes.size() != count)
        throw kErrFileMangled;
    return bytes;
}

bool IsTextChunk(const char* type)
{
    return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

// A block with the identifier a JPEG segment carries in front gives the TIFF structure.
std::vector<uint8_t> WithoutIdentifier(std::vector<uint8_t> block)
{
    if (block.size() >= sizeof kExifIdentifier && std::memcmp(block.data(), kExifIdentifier, 6) == 0)
        block.erase(block.begin(), block.begin() + 6);
    return block;
}

} // namespace

std::vector<uint8_t> FindPngExifBlock(Util::Stream& stream)
{
    uint8_t signature[8] = {};
    if (stream.Read(signature, 8) != 8 || std::memcmp(signature, kSignature, 8) != 0)
        throw kErrFileTypeWrong;
    // The eXIf chunk wins wherever it lies; the first raw profile stands in for it.
    std::vector<uint8_t> profile;
    char profileType[4] = {};
    for (;;) {
        uint8_t head[8];
        if (stream.Read(head, 8) != 8)
            break; // a file cut at a chunk's start ends its chunks there
        const uint32_t length = Read32(head);
        const char* type = reinterpret_cast<const char*>(head + 4);
        if (length > 0x7FFFFFFFu)
            throw kErrFileMangled;
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
        if (std::memcmp(type, "eXIf", 4) == 0) {
            if (length > kMostExifBytes)
                throw kErrFileMangled;
            std::vector<uint8_t> block(length);
            ReadExactly(stream, block.data(), block.size());
            return WithoutIdentifier(std::move(block));
        }
        uint64_t skip = uint64_t(length) + 4;
        if (profile.empty() && IsTextChunk(type) && length >= kKeywordBytes) {
            std::vector<uint8_t> data(kKeywordBytes);
            ReadExactly(stream, data.data(), data.size());
            skip -= kKeywordBytes;
            if (std::memcmp(data.data(), kRawProfileKeyword, kKeywordBytes) == 0) {
                if (length > kMostProfileTextBytes)
                    throw kErrFileMangled;
                data.resize(length);
                ReadExactly(stream, data.data() + kKeywordBytes, length - kKeywordBytes);
                skip = 4;
                profile = std::move(data);
                std::memcpy(profileType, type, 4);
            }
        }
        if (!SkipChunk(stream, skip))
            break;
    }
    if (profile.empty())
        return {};
    return WithoutIdentifier(DecodeRawProfile(ChunkText(profileType, profile)));
}

int ReadPngExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    std::vector<uint8_t> block;
    if (const int code = MetadataEdge(errorText, [&] { block = FindPngExifBlock(stream); }))
        return code;
    if (block.empty())
        return 0;
    Util::MemStream memory(block.data(), block.size());
    return ReadExifStream(memory, outDoc, errorText);
}

int ReadPngExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadPngExifStream(stream, outDoc, errorText);
}

} // namespace exif
