// The headers of a BMP file: the records as they lie in the file (read and written with
// field-layout strings), and what the reader makes of them.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

inline constexpr uint16_t kBmpMagic = 0x4D42; // "BM"
inline constexpr uint32_t kBmpCoreHeaderSize = 12;
inline constexpr uint32_t kBmpInfoHeaderSize = 40;
inline constexpr uint32_t kBmpV5HeaderSize = 124;
inline constexpr uint32_t kBmpFileHeaderBytes = 14; // before the information header's size field

enum : uint32_t {
    kBmpPlain = 0,
    kBmpRle8 = 1,
    kBmpRle4 = 2,
    kBmpBitFields = 3,
};

// File header plus the information header's size field: layout "242244".
struct BmpFileHeader {
    uint16_t magic;
    uint32_t fileSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t dataOffset;
    uint32_t headerSize;
};
inline constexpr const wchar_t* kBmpFileHeaderLayout = L"242244";

// OS/2 core header after its size field: layout "2222".
struct BmpCoreHeader {
    uint16_t width;
    uint16_t height;
    uint16_t planes;
    uint16_t bitCount;
};
inline constexpr const wchar_t* kBmpCoreHeaderLayout = L"2222";

// Information header after its size field: layout "4422444444" (36 bytes, no padding,
// so the record is also the file's bytes).
struct BmpInfoHeader {
    int32_t width;
    int32_t height; // positive: rows stored bottom-up
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPixelsPerMetre;
    int32_t yPixelsPerMetre;
    uint32_t coloursUsed;
    uint32_t coloursImportant;
};
inline constexpr const wchar_t* kBmpInfoHeaderLayout = L"4422444444";

// Fields of headers of 108 bytes and more: masks, colour space, end points, gammas.
struct BmpV4Fields {
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t alphaMask;
    uint32_t colourSpace;
    uint32_t endPoints[9];
    uint32_t gamma[3];
};
inline constexpr const wchar_t* kBmpV4Layout = L"44444444444444444";

// Fields of the 124-byte header: intent, profile offset and size, reserved.
struct BmpV5Fields {
    uint32_t intent;
    uint32_t profileOffset;
    uint32_t profileSize;
    uint32_t reserved;
};
inline constexpr const wchar_t* kBmpV5Layout = L"4444";

static_assert(sizeof(BmpInfoHeader) == 36 && sizeof(BmpV4Fields) == 68 && sizeof(BmpV5Fields) == 16,
              "the records mirror their layouts");

// What the reader takes from the headers.
struct BmpImage {
    BmpFileHeader file{};
    int32_t width = 0;
    int32_t height = 0; // absolute value
    bool bottomUp = true;
    uint32_t bitCount = 0;
    uint32_t compression = kBmpPlain;
    int32_t colours = 0;           // colour-table entries (palette rasters only)
    int32_t paletteEntryBytes = 4; // 3 for the core header
    float xDpi = 72.0f;
    float yDpi = 72.0f;
    const wchar_t* layout = nullptr; // the external pixel layout
    // Set when the fourth byte of a 32-bit pixel is alpha only if some pixel uses it (the
    // header has no alpha mask): the layout to read with when every fourth byte is 0.
    const wchar_t* opaqueLayout = nullptr;
    int64_t fileLength = 0;
};

// Reads the headers from the stream's start and leaves the stream at the colour table.
// 7 not a BMP file, 4 short, 8 unsupported header, size, bit count, compression or masks.
ErrorCode BmpReadHeaders(PiffHandle* file, BmpImage* image);
// The raster type the layout implies, or 0 when it implies none.
RasterType BmpLayoutRasterType(const wchar_t* layout);
bool BmpIsPaletted(uint32_t bitCount);

// ---- Stream helpers -----------------------------------------------------------------

ErrorCode BmpSeek(PiffHandle* file, int64_t position);
int64_t BmpTell(PiffHandle* file);
int64_t BmpLength(PiffHandle* file);
// True when all count bytes were read.
bool BmpReadBytes(PiffHandle* file, void* buffer, size_t count);
