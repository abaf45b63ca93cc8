/*
 * Reads a PPM picture and the text lines that describe a photo. ByteReader pulls blocks from a
 * source into a buffer and hands them out as bytes, runs or lines, with one byte of pushback that
 * lets the header parser stop right after a number. The header must be read first, then one row
 * per call, which PpmRowToBgra converts. Broken picture data throws, whereas ParseInfoLine passes
 * over lines it cannot use and gathers the rest in a RawInfo.
 */
#include "pipeDevices/Sensorgrain/DcrawOutput.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwchar>

namespace sensorgrain {

namespace {

constexpr const wchar_t* kBadHeader = L"Bad PPM header";

bool IsBlank(int byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
}

// White space and "#" comments up to the end of their line, as often as they come.
void SkipSpaceAndComments(ByteReader& in)
{
    // The end of the data, -1, is neither blank nor "#", so it ends the loop, even after an
    // unfinished comment.
    for (int byte = in.Get();; byte = in.Get()) {
        if (byte == '#') {
            do
                byte = in.Get();
            while (byte >= 0 && byte != '\n' && byte != '\r');
            continue;
        }
        if (!IsBlank(byte)) {
            in.Unget(byte);
            return;
        }
    }
}

// A run of decimal digits; what follows it is given back.
int ReadHeaderNumber(ByteReader& in)
{
    SkipSpaceAndComments(in);
    int64_t value = 0;
    int digits = 0;
    int byte = in.Get();
    for (; byte >= '0' && byte <= '9'; byte = in.Get(), ++digits) {
        value = value * 10 + (byte - '0');
        // Tested after each digit, so value never exceeds ten times INT_MAX plus 9 and the 64-bit
        // sum cannot overflow, however long the run.
        if (value > INT_MAX)
            throw Util::BaseException(kBadHeader);
    }
    in.Unget(byte);
    if (digits == 0)
        throw Util::BaseException(kBadHeader);
    return static_cast<int>(value);
}

// The "W x H" of a size line's value, as C reads numbers with base 0.
bool ParseSize(std::string_view value, int* width, int* height)
{
    size_t at = 0;
    auto digits = [&value, &at](long* out) {
        const size_t start = at;
        while (at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])))
            ++at;
        if (at == start)
            return false;
        const std::string text(value.substr(start, at - start));
        // strtol sets errno on overflow but never clears it. Base 0 makes a leading zero octal, so
        // 010 gives 8; hex cannot occur, since only digits are passed on.
        errno = 0;
        *out = std::strtol(text.c_str(), nullptr, 0);
        return errno == 0 && *out <= INT_MAX;
    };
    auto spaces = [&value, &at] {
        while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at])))
            ++at;
    };
    long w = 0, h = 0;
    if (!digits(&w))
        return false;
    spaces();
    if (at >= value.size() || value[at] != 'x')
        return false;
    ++at;
    spaces();
    if (!digits(&h) || at != value.size())
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

bool SameKey(std::string_view a, const char* b)
{
    const size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

constexpr const char* kTextKeys[] = {
    "Timestamp",          "Camera",        "ISO speed", "Shutter", "Aperture", "Focal length", "Daylight multipliers",
    "Camera multipliers", "Filter pattern"};

// A repeated key replaces its value in place, so texts holds one entry per key in order of first
// appearance.
void SetText(RawInfo* info, const char* key, std::string_view value)
{
    const std::wstring wideKey(key, key + std::strlen(key));
    std::wstring wideValue = oxsdk::FromUtf8(value);
    for (RawInfo::Text& text : info->texts) {
        if (text.key == wideKey) {
            text.value = std::move(wideValue);
            return;
        }
    }
    info->texts.push_back({wideKey, std::move(wideValue)});
}

} // namespace

// ---- ByteReader ---------------------------------------------------------------------------

bool ByteReader::Fill()
{
    // Overwrites the buffer, so this may run only when its bytes are used up. A read of 0 bytes
    // counts as the end.
    m_at = 0;
    m_end = m_source.Read(m_buffer, sizeof m_buffer);
    return m_end > 0;
}

int ByteReader::Get()
{
    if (m_pushed >= 0) {
        const int byte = m_pushed;
        m_pushed = -1;
        return byte;
    }
    if (m_at == m_end && !Fill())
        return -1;
    return m_buffer[m_at++];
}

// There is one slot, so a second Unget before the next read would replace the first byte. A
// negative byte is dropped, which lets callers give back an end without testing for it.
void ByteReader::Unget(int byte)
{
    if (byte >= 0)
        m_pushed = byte;
}

size_t ByteReader::ReadUpTo(void* buffer, size_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    if (count > 0 && m_pushed >= 0) {
        out[done++] = static_cast<uint8_t>(m_pushed);
        m_pushed = -1;
    }
    while (done < count) {
        if (m_at == m_end) {
            // A long run goes straight from the source, past the buffer.
            if (count - done >= sizeof m_buffer) {
                // The buffer is used up here and a pushed-back byte is already out, so reading
                // past the buffer keeps the bytes in order.
                const size_t got = m_source.Read(out + done, count - done);
                if (got == 0)
                    break;
                done += got;
                continue;
            }
            if (!Fill())
                break;
        }
        const size_t take = std::min(count - done, m_end - m_at);
        std::memcpy(out + done, m_buffer + m_at, take);
        m_at += take;
        done += take;
    }
    return done;
}

bool ByteReader::ReadLine(std::string* line, size_t maxBytes)
{
    line->clear();
    int byte = Get();
    if (byte < 0)
        return false;
    // An overlong line is read to its end but stored only up to maxBytes, so the next call starts
    // at the next line.
    for (; byte >= 0 && byte != '\n'; byte = Get())
        if (line->size() < maxBytes)
            line->push_back(static_cast<char>(byte));
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// ---- PPM ------------------------------------------------------------------------------------

PpmHeader ReadPpmHeader(ByteReader& in)
{
    // Starts at the width, so the caller must have taken the "P6" mark off first; a "P" here would
    // throw.
    PpmHeader header;
    header.width = ReadHeaderNumber(in);
    header.height = ReadHeaderNumber(in);
    header.maxValue = ReadHeaderNumber(in);
    // Exactly one separator is taken, because pixels follow at once and a first sample of 10 or 32
    // would look like white space. A maximum of 255 means one byte per sample, which the row
    // functions rely on.
    const int separator = in.Get();
    if (header.maxValue != 255 || !(separator == ' ' || separator == '\t' || separator == '\n' || separator == '\r'))
        throw Util::BaseException(kBadHeader);
    // A size of 0 makes no raster; the raster's own limits judge the large ones.
    if (header.width == 0 || header.height == 0)
        throw Util::BaseException(kBadHeader);
    return header;
}

void ReadPpmRow(ByteReader& in, int width, std::vector<uint8_t>* row)
{
    // Widened before multiplying, since three times a large width would overflow an int.
    const size_t bytes = static_cast<size_t>(width) * 3;
    row->resize(bytes);
    if (in.ReadUpTo(row->data(), bytes) != bytes)
        throw Util::BaseException(L"Ran out of PPM pixels");
}

// The buffers must not overlap: converting in place, the first write would destroy red before it
// is read. The bytes 10, 20, 30 become 30, 20, 10, 255.
void PpmRowToBgra(const uint8_t* rgb, int width, uint8_t* bgra)
{
    for (int x = 0; x < width; ++x, rgb += 3, bgra += 4) {
        bgra[0] = rgb[2];
        bgra[1] = rgb[1];
        bgra[2] = rgb[0];
        bgra[3] = 255;
    }
}

// ---- Info lines -------------------------------------------------------------------------------

void ParseInfoLine(std::string_view line, RawInfo* info)
{
    // key ":" white space value, the key at least one byte and no colon.
    const size_t colon = line.find(':');
    // The first colon splits the line, so a time such as 12:30:00 stays whole in the value.
    if (colon == 0 || colon == std::string_view::npos)
        return;
    size_t at = colon + 1;
    if (at >= line.size() || !std::isspace(static_cast<unsigned char>(line[at])))
        return;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(at);
    for (const char* name : kTextKeys) {
        if (SameKey(key, name)) {
            SetText(info, name, value);
            return;
        }
    }
    int width = 0, height = 0;
    // An output size replaces any earlier size, while an image size counts only if none is known
    // yet, so the output size wins in either order.
    if (SameKey(key, "Output size") || (SameKey(key, "Image size") && !info->hasSize)) {
        if (ParseSize(value, &width, &height)) {
            info->hasSize = true;
            info->width = width;
            info->height = height;
        }
    } else if (SameKey(key, "Thumb size") && ParseSize(value, &width, &height)) {
        info->hasThumb = true;
        info->thumbWidth = width;
        info->thumbHeight = height;
    }
}

} // namespace sensorgrain
