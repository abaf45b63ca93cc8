// External pixel layouts: a short text that describes how a file stores the pixels of a
// row ("b5g5r5,<", "w1", "/r8g8b8"), and the FXF converter that moves rows between such
// a layout and a raster one at a time, so that format readers and writers only deal
// with their file's bytes.
#pragma once

#include "pixmill/media/model/RasterSeg.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FXF.h"

#include <cstdint>

class Raster;

// Channel slots. Slot 0 also holds a palette index or gray value.
enum : int {
    kLayoutSlotBlue = 0,  // or yellow
    kLayoutSlotGreen = 1, // or magenta
    kLayoutSlotRed = 2,   // or cyan
    kLayoutSlotAlpha = 3,
    kLayoutSlotBlack = 4,
    kLayoutSlots = 5,
};

enum : uint8_t {
    kLayoutChunky = 0,
    kLayoutPlanePerPass = 1,   // "!": one plane of the whole region per pass
    kLayoutPlanesPerRow = 255, // "/": every plane of a row, one after another
};

struct PixelLayout {
    int32_t offsets[kLayoutSlots]; // bit offsets
    int32_t widths[kLayoutSlots];
    uint8_t inverted[kLayoutSlots]; // 0xFF for a channel given with a negative count
    int32_t bits;                   // the final bit position
    int32_t largestWidth;
    uint8_t littleEndian;
    uint8_t planarMode;
    RasterType rasterType;
};

// Parses a layout (letters without regard to case, blanks ignored) and infers its raster
// type; 13 for an unknown character, a channel without a count, H/L/S/V channels, a
// channel mix no raster type holds, or a layout wider than the converter's byte fields.
ErrorCode PixelLayoutParse(const wchar_t* text, PixelLayout* out);
ErrorCode PixelLayoutRasterType(const wchar_t* layout, int* rasterType);

// FXF::init flags.
enum : int {
    kFXFCreateRaster = 0x01,
    kFXFBlackPalette = 0x02,
    kFXFBottomUp = 0x04,
    kFXFAlwaysCopy = 0x08,
    kFXFExtraOnly = 0x10,
    kFXFCallerRows = 0x20,
    // With kFXFCreateRaster: the reader fills every row it is handed, or drops the raster,
    // so a raster whose converter writes every byte of its rows is not cleared first.
    kFXFRowsFilled = 0x40,
};

// State flags.
enum : uint8_t {
    kFXFStateBorrowed = 0x01,
    kFXFStateCallerRows = 0x02,
    kFXFStateBottomUp = 0x04,
};

struct FXF;
typedef void (*FXFRowConverter)(FXF* fxf);

// Plug-ins hold this record through the FXF suite; its field order is fixed.
struct FXF {
    Raster* raster;
    uint8_t* rowBuffer;
    uint8_t* extra;
    uint8_t* externalRow;
    uint8_t* rasterRow;
    uint8_t offsets[kLayoutSlots]; // bit offsets, byte offsets where a converter works in bytes
    uint8_t widths[kLayoutSlots];
    uint8_t inverted[kLayoutSlots];
    int32_t pixelSize; // bits per external pixel, bytes for the byte-wise converters
    int32_t layoutBits;
    int32_t rasterType;
    FXFRowConverter convert;
    int32_t currentRow;
    int32_t region[4]; // x0, y0, x1, y1, inclusive
    int32_t regionWidth;
    int32_t rowsLeft;
    int32_t rowStep;
    int32_t direction;
    int32_t rowBytes;
    int32_t gap;
    uint8_t stateFlags;
    uint8_t littleEndian;
    uint8_t planarMode;
    uint8_t currentPlane;
    RasterSeg accessor;

    // Reading a file: without a raster (flag 0x1 creates one). Writing a file: with the
    // raster, which stays the caller's. 13 for a layout whose converter would walk its row at
    // another pace than its pixels: an 8-bit colour layout off whole bytes ("b5g0r0",
    // "b8g8r8a1", "a0"), a word layout that is not one 16-bit word a pixel ("b5g5r5",
    // "!b5g5r5"), an index plane narrower than its pixel ("!w1o1"), and a layout that needs
    // no converter but whose pixel is not the raster's ("w100w0", "w3", "b6g6r6").
    int init(const wchar_t* layout, Raster* target, int width, int height, int extraBytes, int flags);
    // Reading a file: converts the external row filled since the last call into the
    // raster, then hands out the next one. 1 and the row, 255 at a new plane, 0 at the end.
    int nextWriteRow(uint8_t** row);
    // Reading a file: the row just handed out is converted from these rowBytes bytes instead,
    // so a reader whose file bytes already sit in memory need not copy them. Only where the
    // converter reads its row without changing it; false otherwise (then fill the row).
    bool takeRowFrom(const uint8_t* bytes);
    // Reading a file: whether unpackRow serves every row of the region: the converter
    // writes its raster row from that row's bytes alone and the region's rows all sit in
    // memory. Otherwise walk with nextWriteRow.
    bool unpacksRows() const;
    // Reading a file: converts rowBytes bytes into row `row` of the region (0 is its top)
    // without moving the walk, so a reader may store rows in the order that suits it, from
    // several threads at once. False where unpacksRows is false or the row is outside the
    // region.
    bool unpackRow(int32_t row, const uint8_t* bytes) const;
    // Writing a file: converts the next raster row into the external row (externalRow).
    int nextReadRow();
    // Writing a file: whether packRow serves every row of the region: the converter writes
    // every byte of its row from that row alone and the region's rows all sit in memory.
    // Otherwise walk with nextReadRow.
    bool packsRows() const;
    // Writing a file: converts row `row` of the region (0 is its top) into out's rowBytes
    // bytes without moving the walk, so a writer may take rows in the order that suits
    // it, from several threads at once. False where packsRows is false or the row is
    // outside the region.
    bool packRow(int32_t row, uint8_t* out) const;
    void close(int deleteRaster);

    int setRegion(int x0, int y0, int x1, int y1);
    int restart(int flags);
    int rewindRegion();
    void getInfo(FXFInfo* info) const;
    void setInfo(const FXFInfo* info);

private:
    bool stepRow();
    bool nextPlane();
    int firstPlaneSlot() const;
    int32_t planeRowBytes(int slot) const;
};

// The smallest depth d from 1 to 8 with 2^d >= colours that the mask allows (bit d - 1;
// a mask of 0 allows every depth); 0 when none.
int FXFBitsForColors(int colours, int allowedDepths);
