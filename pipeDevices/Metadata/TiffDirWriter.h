// One TIFF directory being written: entries kept sorted by tag, values longer than four
// bytes written at once after the directory's reserved room, the directory itself written
// last. Values follow one another without padding.
#pragma once

#include "pipeDevices/Metadata/TiffDirectory.h"

#include <cstdint>
#include <vector>

namespace exif {

class TiffDirWriter {
public:
    // Room for capacity entries at directoryOffset; values start right after that room.
    TiffDirWriter(Util::Stream& output, int capacity, uint32_t directoryOffset, bool bigEndian);
    TiffDirWriter(const TiffDirWriter&) = delete;
    TiffDirWriter& operator=(const TiffDirWriter&) = delete;

    // values: count components of the type, in host order.
    void AddEntry(const void* values, uint16_t type, uint16_t tag, uint32_t count);
    // Copies image blocks of an input TIFF and adds their byte-count and offset entries;
    // offsets (count values of offsetType) hold the new offsets afterwards.
    void CopyStrips(uint32_t count, const void* byteCounts, void* offsets, bool strips, uint16_t byteCountType,
                    uint16_t offsetType, Util::Stream& input);
    // Writes the directory once; the next-directory offset is dataOffset when hasNext.
    void Write(bool hasNext);

    uint32_t DataOffset() const { return m_dataOffset; }
    uint32_t DirectoryOffset() const { return m_directoryOffset; }
    uint16_t Count() const { return m_count; }

private:
    void PutValue(const uint8_t* bytes, uint64_t size);

    std::vector<TiffEntry> m_entries;
    Util::Stream& m_output;
    uint32_t m_directoryOffset;
    uint32_t m_dataOffset;
    uint16_t m_capacity;
    uint16_t m_count = 0;
    bool m_bigEndian;
    bool m_written = false;
};

} // namespace exif
