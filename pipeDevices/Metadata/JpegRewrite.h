// The JPEG rewrite of the "metadata" suite (slot 0): the marker segments before the first
// scan are read into memory, grouped (APP segments first, then by marker; segments of one
// recognised identifier joined), written back with the Exif, IPTC and XMP blocks replaced,
// kept or removed, and everything from the scan on is copied byte for byte.
#pragma once

#include "sdk/OxSDK_MetadataSuite.h"
#include "sdk/glue/Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace exif {

struct JpegSegment {
    uint8_t marker = 0;
    std::wstring identifier; // APP1 and APP13 only: the bytes up to the first zero byte
    std::vector<uint8_t> data;
    unsigned sequence = 0;
};

// Reads past a run of 0xFF fill bytes a block at a time (a byte at a time through the host
// file would take seconds a megabyte); the first other byte, or -1 at the end. *run, when
// given, receives the length of the run.
int SkipFillBytes(Util::Stream& input, uint64_t* run = nullptr);

// The next segment before the scan; false at the start of scan (the stream is then back at
// its 0xFF) or where no marker follows. Error 6 for a length below 3 or an identifier
// without its end or without data behind it, 4 for a segment cut short.
bool ReadJpegSegment(JpegSegment& segment, Util::Stream& input, unsigned sequence);

// One segment, split into chunks of at most 65,533 bytes of identifier and data, each
// chunk repeating the identifier ("Exif" in APP1 takes two zero bytes); nothing for an
// empty block. A failed write is 5.
void WriteJpegSegment(Util::Stream& output, int marker, const std::wstring& identifier, const uint8_t* data,
                      size_t size);

// The three entries: length > 0 writes the block (a new Exif block is merged with the
// file's, which keeps its structural tags and thumbnail), length 0 with keep keeps the
// file's block, without keep removes it.
void RewriteJpeg(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries);

int WriteJpegMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept;
int WriteJpegStreams(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries,
                     wchar_t** errorText) noexcept;

} // namespace exif
