// One TIFF directory as read from a stream, and the byte-order conversion its values and
// the directory writer's share.
#pragma once

#include "sdk/glue/Stream.h"

#include <cstdint>
#include <vector>

namespace exif {

// One 12-byte entry. Tag, type and count in host order; the value bytes as in the file
// (the value itself up to 4 bytes, else its offset).
struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint8_t value[4] = {0, 0, 0, 0};
};

// Swaps each component of a value between byte orders, by its type; bytes and texts stay.
void SwapValues(uint8_t* values, uint16_t type, uint32_t count);

class TiffDirectory {
public:
    // Reads the entry count and the entries at the stream's position. dataSize bounds the
    // directory: entries past it are error 4 before anything is allocated (-1: unknown).
    void ReadDirectory(Util::Stream& stream, bool bigEndian, int64_t dataSize);
    // The current entry's value bytes as an offset, in the file's byte order.
    uint32_t ValueAsOffset() const;
    // The current entry's value into buffer (host order); null outside the entries, for a
    // size of 0 or one larger than capacity. A value past dataSize is error 4.
    uint8_t* ReadValue(Util::Stream& stream, uint8_t* buffer, uint64_t capacity, int64_t dataSize) const;

    bool bigEndian = false;
    int32_t count = 0;
    int32_t index = -1;
    std::vector<TiffEntry> entries;

    const TiffEntry* Current() const { return index >= 0 && index < count ? &entries[size_t(index)] : nullptr; }
};

// Reads exactly count bytes or throws error 4.
void ReadExactly(Util::Stream& stream, void* buffer, size_t count);
// Seeks from the stream's start; a position past dataSize (when known) is error 4.
void SeekData(Util::Stream& stream, uint64_t offset, uint64_t length, int64_t dataSize);

} // namespace exif
