// What dcraw writes, read from a byte source: the lines of "dcraw -i -v" (key, colon,
// value) and a P6 PPM image, header and rows. Knows nothing of the engine, so the fuzz
// target feeds it from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sensorgrain {

// Where the bytes come from: up to count bytes, 0 at the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t Read(void* buffer, size_t count) = 0;
};

// The source through a 16 KiB buffer, a byte at a time or in runs, with one byte of
// push-back.
class ByteReader {
public:
    explicit ByteReader(ByteSource& source) : m_source(source) {}
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    // The next byte, or -1 at the end.
    int Get();
    // Gives the byte Get answered back (one at most; -1 is ignored).
    void Unget(int byte);
    // Up to count bytes; fewer only at the end.
    size_t ReadUpTo(void* buffer, size_t count);
    // The next line without its end ("\n", a "\r" before it dropped), at most maxBytes of
    // it kept; false at the end with nothing read.
    bool ReadLine(std::string* line, size_t maxBytes);

private:
    bool Fill();

    ByteSource& m_source;
    uint8_t m_buffer[16384];
    size_t m_at = 0;
    size_t m_end = 0;
    int m_pushed = -1;
};

struct PpmHeader {
    int width = 0;
    int height = 0;
    int maxValue = 0;
};

// The header after "P6": width, height and maximum value, each after white space and
// comments, then one white-space byte. Anything but 8-bit samples, a size of 0 or a
// number past 32 bits throws Util::BaseException "Bad PPM header".
PpmHeader ReadPpmHeader(ByteReader& in);

// One row of width pixels into *row (width * 3 bytes); throws Util::BaseException "Ran out
// of PPM pixels" when the data ends first.
void ReadPpmRow(ByteReader& in, int width, std::vector<uint8_t>* row);

// PPM pixels (red, green, blue) as the raster's blue, green, red, 255.
void PpmRowToBgra(const uint8_t* rgb, int width, uint8_t* bgra);

// What "dcraw -i -v" said, as dictionary entries.
struct RawInfo {
    struct Text {
        std::wstring key;
        std::wstring value;
    };
    std::vector<Text> texts;
    bool hasSize = false;
    int width = 0, height = 0;
    bool hasThumb = false;
    int thumbWidth = 0, thumbHeight = 0;
};

// Takes one line: the keys the info reports set their entry (a later line of a key
// replaces an earlier one); "Output size" sets the size always, "Image size" only while
// none is set; other lines are ignored.
void ParseInfoLine(std::string_view line, RawInfo* info);

} // namespace sensorgrain
