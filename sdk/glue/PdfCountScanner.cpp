#include "sdk/glue/PdfCountScanner.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string_view>

namespace oxsdk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An object stream's dictionary is a line or two; what lies further back is another object.
constexpr size_t kRecentBytes = 2048;

bool EndsWith(const std::string& text, std::string_view end)
{
    return text.size() >= end.size() && std::string_view(text).substr(text.size() - end.size()) == end;
}

// Whether the raw bytes end with the keyword that opens a stream's data ("stream" and its
// line end) behind the dictionary of a Flate-compressed object stream.
bool OpensObjectStream(const std::string& recent)
{
    size_t keyword;
    if (EndsWith(recent, "stream\r\n"))
        keyword = recent.size() - 8;
    else if (EndsWith(recent, "stream\n"))
        keyword = recent.size() - 7;
    else
        return false;
    if (keyword >= 3 && std::string_view(recent).substr(keyword - 3, 3) == "end")
        return false;
    const size_t object = recent.rfind(" obj", keyword);
    const size_t from = object == std::string::npos ? 0 : object;
    const std::string_view dictionary = std::string_view(recent).substr(from, keyword - from);
    return dictionary.find("/ObjStm") != std::string_view::npos &&
           dictionary.find("/FlateDecode") != std::string_view::npos;
}

} // namespace

PdfCountScanner::PdfCountScanner() = default;

PdfCountScanner::~PdfCountScanner() { StopInflating(); }

void PdfCountScanner::Feed(const char* bytes, size_t count)
{
    size_t at = 0;
    while (at < count) {
        if (m_zlib)
            at += Inflate(bytes + at, count - at);
        else
            TakeRaw(bytes[at++]);
    }
}

void PdfCountScanner::TakeRaw(char c)
{
    Take(c);
    m_recent.push_back(c);
    if (m_recent.size() >= 2 * kRecentBytes)
        m_recent.erase(0, m_recent.size() - kRecentBytes);
    if (c != '\n' || m_inflated >= kMostInflatedBytes || !OpensObjectStream(m_recent))
        return;
    auto zlib = std::make_unique<z_stream_s>();
    if (inflateInit(zlib.get()) != Z_OK)
        return;
    m_zlib = std::move(zlib);
    m_recent.clear();
    EndNumber();
}

size_t PdfCountScanner::Inflate(const char* bytes, size_t count)
{
    z_stream_s& z = *m_zlib;
    const uInt given = uInt(std::min<size_t>(count, UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z.avail_in = given;
    char out[16384];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int result = inflate(&z, Z_NO_FLUSH);
        const size_t made = sizeof out - z.avail_out;
        for (size_t i = 0; i < made; ++i)
            Take(out[i]);
        m_inflated += made;
        if (result == Z_STREAM_END || (result != Z_OK && result != Z_BUF_ERROR) || m_inflated >= kMostInflatedBytes) {
            // The stream ended, is damaged or is past the bound: the bytes behind it are read as
            // they are, as are those of a stream that does not inflate.
            const size_t taken = given - z.avail_in;
            StopInflating();
            return taken;
        }
        if (z.avail_in == 0 && z.avail_out != 0)
            return given; // the next block goes on with this stream
    }
}

void PdfCountScanner::StopInflating()
{
    if (!m_zlib)
        return;
    inflateEnd(m_zlib.get());
    m_zlib.reset();
    EndNumber();
}

void PdfCountScanner::Take(char c)
{
    static constexpr std::string_view kKey = "/Count ";
    if (m_state == 0) {
        if (c == kKey[m_matched]) {
            if (++m_matched == kKey.size()) {
                m_matched = 0;
                m_state = 1;
                m_negative = false;
                m_value = 0;
            }
        } else {
            m_matched = c == kKey[0] ? 1 : 0;
        }
        return;
    }
    if (m_state == 1 && IsBlank(c))
        return;
    if (m_state == 1 && (c == '+' || c == '-')) {
        m_negative = c == '-';
        m_state = 2;
        return;
    }
    if (IsDigit(c)) {
        m_state = 3;
        m_value = std::min<int64_t>(m_value * 10 + (c - '0'), INT_MAX);
        return;
    }
    // The number ended: it counts, and this byte may start the next key.
    EndNumber();
    Take(c);
}

// A number in progress counts; the search starts again.
void PdfCountScanner::EndNumber()
{
    if (m_state != 0 && !m_negative && m_value > m_largest)
        m_largest = static_cast<int>(m_value);
    m_state = 0;
    m_matched = 0;
}

int PdfCountScanner::Finish()
{
    StopInflating();
    EndNumber();
    return m_largest;
}

} // namespace oxsdk
