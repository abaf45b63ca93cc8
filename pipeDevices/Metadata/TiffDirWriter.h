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

    bool BigEndian() const { return m_bigEndian; }
    // values: count components of the type, in host order.
    void AddEntry(const void* values, uint16_t type, uint16_t tag, uint32_t count);
    // Copies image blocks of an input TIFF behind the values written so far and adds their
    // byte-count and offset entries; returns the new offsets. Adjacent blocks are copied as
    // one run, at most 1 MiB at a time. SHORT offsets that no longer fit are written as
    // LONG. A block outside dataSize (when known, else -1) fails before it is read.
    std::vector<uint32_t> CopyStrips(const std::vector<uint32_t>& byteCounts, const std::vector<uint32_t>& offsets,
                                     bool strips, uint16_t byteCountType, uint16_t offsetType, Util::Stream& input,
                                     int64_t dataSize);
    // Appends length bytes of input from offset at the data position; returns where they
    // begin. Copied at most 1 MiB at a time.
    uint32_t CopyBytes(Util::Stream& input, uint64_t offset, uint64_t length, int64_t dataSize);
    // Writes the directory once; the next-directory offset is dataOffset when hasNext.
    void Write(bool hasNext);

    // Values written from now on start on word boundaries, as TIFF readers expect of a
    // whole file; Exif blocks keep theirs packed.
    void AlignValues() { m_alignValues = true; }

    uint32_t DataOffset() const { return m_dataOffset; }
    uint32_t DirectoryOffset() const { return m_directoryOffset; }
    uint16_t Count() const { return m_count; }
    // Where the written directory holds the value of the entry with the tag (0 when it has
    // none), and where its next-directory offset goes.
    uint32_t ValueFieldOffset(uint16_t tag) const;
    uint32_t NextFieldOffset() const { return m_directoryOffset + 2 + 12u * m_count; }

private:
    void PutValue(const uint8_t* bytes, uint64_t size);
    void Align();

    std::vector<TiffEntry> m_entries;
    Util::Stream& m_output;
    uint32_t m_directoryOffset;
    uint32_t m_dataOffset;
    uint16_t m_capacity;
    uint16_t m_count = 0;
    bool m_bigEndian;
    bool m_written = false;
    bool m_alignValues = false;
};

} // namespace exif
