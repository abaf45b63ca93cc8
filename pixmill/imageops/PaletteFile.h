// Palette files that reduce can load in place of building a palette: ACT colour tables
// (768 bytes of R, G, B, optionally a colour count and a transparency index) and RIFF
// "PAL " files. Both come from outside, so every count is checked against what the file
// holds and no palette ever has more than 256 entries.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct ImagePal;

// Where the bytes come from: an open virtual file or memory.
class PaletteByteSource {
public:
    virtual ~PaletteByteSource() = default;
    // Bytes read from position, fewer at the end of the file.
    virtual size_t readAt(uint64_t position, void* buffer, size_t count) = 0;
};

class PaletteFileSource : public PaletteByteSource {
public:
    explicit PaletteFileSource(PiffHandle* file) : m_file(file) {}
    size_t readAt(uint64_t position, void* buffer, size_t count) override;

private:
    PiffHandle* m_file;
};

class PaletteMemorySource : public PaletteByteSource {
public:
    explicit PaletteMemorySource(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    size_t readAt(uint64_t position, void* buffer, size_t count) override;

private:
    std::span<const uint8_t> m_bytes;
};

// Reads an ACT table (act set) or a RIFF palette into *out (freed first). 0; 7 for a
// layout that is not the format's, a count of 0 or a transparency index other than
// 0xFFFF; 6 for a "data" chunk shorter than its entries; 4 when the file ends early;
// 1 without memory.
ErrorCode ReadPaletteFile(ImagePal** out, PaletteByteSource& source, bool act);

// True when the name ends in ".act", letters in any case.
bool IsActPaletteName(const wchar_t* name);

// Opens the name through the virtual file system for reading and reads it; the open
// error passes through.
ErrorCode LoadPaletteFile(ImagePal** out, const wchar_t* name);
