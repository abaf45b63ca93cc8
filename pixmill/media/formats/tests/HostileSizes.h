// Small files of every built-in format whose headers declare far larger pictures than
// their bytes, each passing the format's own file-length checks: at most 1 MB, they
// declare 8 to 960 million pixels. Header-only, so the program tests can write them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostilesizes {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFileBytes = 1000000;

struct HostileFile {
    const char* name; // the file name, whose extension picks the format
    Bytes bytes;
    int64_t width, height; // what the header declares
};

inline void Le(Bytes& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void Be(Bytes& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline Bytes PaddedTo(Bytes bytes, size_t size)
{
    bytes.resize(size, 0);
    return bytes;
}
inline void Repeat(Bytes& out, const Bytes& unit, size_t until)
{
    while (out.size() + unit.size() <= until)
        out.insert(out.end(), unit.begin(), unit.end());
}

// RLE8 ended at once by end-of-bitmap; run-length data may describe 1024 pixels a byte.
inline HostileFile BmpRle8()
{
    Bytes b{'B', 'M'};
    const uint32_t offset = 14 + 40 + 8;
    Le(b, kFileBytes, 4), Le(b, 0, 4), Le(b, offset, 4);
    Le(b, 40, 4), Le(b, 30000, 4), Le(b, 20000, 4), Le(b, 1, 2), Le(b, 8, 2), Le(b, 1, 4);
    Le(b, kFileBytes - offset, 4), Le(b, 2835, 4), Le(b, 2835, 4), Le(b, 2, 4), Le(b, 0, 4);
    b.insert(b.end(), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x01});
    return {"bomb.bmp", PaddedTo(b, kFileBytes), 30000, 20000};
}

// RLE4, the same way.
inline HostileFile BmpRle4()
{
    HostileFile file = BmpRle8();
    file.bytes[28] = 4; // bit count
    file.bytes[30] = 2; // compression: RLE4
    file.name = "bomb4.bmp";
    return file;
}

// Grey run-length packets of 128 pixels in two bytes each.
inline HostileFile TargaRle()
{
    Bytes b{0, 0, 11};
    Le(b, 0, 2), Le(b, 0, 2), b.push_back(0);
    Le(b, 0, 2), Le(b, 0, 2), Le(b, 7900, 2), Le(b, 8000, 2), b.push_back(8), b.push_back(0x20);
    Repeat(b, {0xFF, 0x00}, kFileBytes);
    return {"bomb.tga", b, 7900, 8000};
}

// Grey runs of 63 bytes in two bytes each.
inline HostileFile Pcx()
{
    Bytes b{10, 5, 1, 8};
    Le(b, 0, 2), Le(b, 0, 2), Le(b, 4999, 2), Le(b, 4999, 2), Le(b, 72, 2), Le(b, 72, 2);
    b.resize(b.size() + 48 + 1, 0);
    b.push_back(1);              // planes
    Le(b, 5000, 2), Le(b, 2, 2); // bytes per line, grey
    b.resize(128, 0);
    Repeat(b, {0xFF, 0x00}, kFileBytes);
    return {"bomb.pcx", b, 5000, 5000};
}

// 24-bit rows of 20000 pixels in 79 packets each.
inline HostileFile Alias()
{
    Bytes b;
    Be(b, 20000, 2), Be(b, 3000, 2), Be(b, 0, 2), Be(b, 0, 2), Be(b, 24, 2);
    Bytes row;
    for (int i = 0; i < 78; ++i)
        row.insert(row.end(), {0xFF, 0x10, 0x20, 0x30});
    row.insert(row.end(), {110, 0x10, 0x20, 0x30});
    Repeat(b, row, kFileBytes);
    return {"bomb.pix", b, 20000, 3000};
}

// A bitmap of eight pixels a byte.
inline HostileFile PpmBitmap()
{
    const std::string header = "P4\n4000 2000\n";
    Bytes b(header.begin(), header.end());
    b.resize(header.size() + 4000 / 8 * 2000, 0);
    return {"bomb.pbm", b, 4000, 2000};
}

// One 1-pixel bitmap drawn into a destination of 31000 x 31000.
inline HostileFile Pict()
{
    Bytes b(512, 0);
    Be(b, 0, 2), Be(b, 0, 2), Be(b, 0, 2), Be(b, 31000, 2), Be(b, 31000, 2); // size, frame
    Be(b, 0x0011, 2), Be(b, 0x02FF, 2), Be(b, 0x0C00, 2);                    // version 2, header op
    b.resize(b.size() + 24, 0);
    Be(b, 0x0090, 2), Be(b, 2, 2);                              // BitsRect, row bytes
    Be(b, 0, 2), Be(b, 0, 2), Be(b, 1, 2), Be(b, 1, 2);         // bounds
    Be(b, 0, 2), Be(b, 0, 2), Be(b, 1, 2), Be(b, 1, 2);         // source
    Be(b, 0, 2), Be(b, 0, 2), Be(b, 31000, 2), Be(b, 31000, 2); // destination
    Be(b, 0, 2), Be(b, 0, 2);                                   // mode, the one row
    if ((b.size() - 522) % 2)
        b.push_back(0);
    Be(b, 0x00FF, 2);
    return {"bomb.pct", PaddedTo(b, kFileBytes), 31000, 31000};
}

inline std::vector<HostileFile> AllHostileFiles()
{
    return {BmpRle8(), BmpRle4(), TargaRle(), Pcx(), Alias(), PpmBitmap(), Pict()};
}

} // namespace hostilesizes
