/*
 * Finds the dominant colour in two passes. The first reads each raster as RGB-16 and counts pixels
 * in a histogram with one slot for each 16-bit value; the fullest slot is turned back into
 * 0xRRGGBB. If precision is asked for, a second pass reads the same rasters as RGB-24 and counts
 * only pixels that fall in that slot, told apart by the low bits the first pass dropped. The
 * command part gathers the selected rasters, and its helpers throw error codes inside
 * GuardErrorCode.
 */
#include "pixmill/imageops/PopularColor.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const ParamTableEntry kPopularParams[] = {
    {kParamTypeBool, L"Precise", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Takes bytes in B, G, R order and keeps the top 5, 6 and 5 bits: B 16, G 32, R 255 gives 31 << 11
// | 8 << 5 | 2 = 0xF902.
uint32_t Rgb16Cell(const uint8_t* bgr)
{
    return uint32_t{bgr[2]} >> 3 << 11 | uint32_t{bgr[1]} >> 2 << 5 | bgr[0] >> 3;
}

// Runs visit(row, width) over every row of each raster read in the type.
template <class Visit>
void EachRow(std::span<Raster* const> rasters, RasterType type, Visit visit)
{
    for (Raster* raster : rasters) {
        ScopedRasterSeg in;
        Check(RasterSegInit(raster, kSegRead, type, &in.segment));
        // The width test keeps an empty raster from asking for columns 0 to -1.
        for (int32_t y = 0; y < raster->height && raster->width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, raster->width - 1, y, &row));
            visit(row, raster->width);
        }
    }
}

// The first of the highest counts.
template <class Count>
size_t Winner(const std::vector<Count>& counts)
{
    // Ties go to the lowest index, and a table of zeros gives index 0.
    return static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

uint32_t CellColor(uint32_t cell)
{
    const uint16_t value = static_cast<uint16_t>(cell);
    uint8_t working[4] = {};
    FindPixelConverter(kRasterTypeRGB16, 0)->toWorking(working, &value, nullptr, nullptr);
    return uint32_t{working[2]} << 16 | uint32_t{working[1]} << 8 | working[0];
}

// A cell of RGB-16 holds 8 × 4 × 8 exact colours, told apart by their low bits, so the
// exact count of the winning cell is a table of 256 that never fills up.
uint32_t MostFrequentInCell(std::span<Raster* const> rasters, uint32_t cell, uint32_t fallback)
{
    std::vector<uint64_t> counts(256, 0);
    EachRow(rasters, kRasterTypeRGB24, [&](const uint8_t* row, int32_t width) {
        // A pixel takes four bytes in this reading, hence the step of 4.
        for (int32_t x = 0; x < width; ++x, row += 4)
            if (Rgb16Cell(row) == cell)
                ++counts[(row[2] & 7u) << 5 | (row[1] & 3u) << 3 | (row[0] & 7u)];
    });
    const size_t best = Winner(counts);
    // The count is zero when no pixel truncates into this cell, as with no pixels at all; the
    // converter's colour then stands.
    if (counts[best] == 0)
        return fallback;
    // Puts the low bits back under the cell's high bits: cell 0xF902 with best 179 (5, 2, 3) gives
    // R 253, G 34, B 19, so 0xFD2213.
    const uint32_t r = (cell >> 11) << 3 | (best >> 5 & 7), g = (cell >> 5 & 0x3F) << 2 | (best >> 3 & 3),
                   b = (cell & 0x1F) << 3 | (best & 7);
    return r << 16 | g << 8 | b;
}

std::vector<Raster*> SelectedRasters(PipeContext& context)
{
    std::vector<Raster*> rasters;
    PipeIter* raw = nullptr;
    Check(PipeIterCreate(&raw, context.target, context.params, 0, kPipeObjRaster));
    PipeIterPtr iter(raw);
    for (;;) {
        PipeObj* object = nullptr;
        iter->next(&object, nullptr, nullptr);
        if (!object)
            return rasters;
        auto* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
        if (!raster)
            throw kErrBadCast;
        rasters.push_back(raster);
    }
}

} // namespace

ErrorCode PopularColorOf(std::span<Raster* const> rasters, bool precise, uint32_t* colour)
{
    if (!colour)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        std::vector<uint64_t> counts(65536, 0);
        EachRow(rasters, kRasterTypeRGB16, [&](const uint8_t* row, int32_t width) {
            for (int32_t x = 0; x < width; ++x) {
                uint16_t value;
                std::memcpy(&value, row + 2 * static_cast<size_t>(x), 2);
                ++counts[value];
            }
        });
        const uint32_t cell = static_cast<uint32_t>(Winner(counts));
        *colour = CellColor(cell);
        // *colour already holds the cell's colour here and is passed on as the fallback.
        if (precise)
            *colour = MostFrequentInCell(rasters, cell, *colour);
        return kErrNone;
    });
}

int DeclareGetPopularColorParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kPopularParams);
}

int ExecuteGetPopularColor(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const std::vector<Raster*> rasters = SelectedRasters(*context);
        uint32_t colour = 0;
        Check(PopularColorOf(rasters, context->params->getBool(L"Precise"), &colour));
        // Cleared only once the count has succeeded, so a failure above leaves the context's
        // return values alone.
        PipeContextClearReturn(context);
        PipeContextReturnInt(context, static_cast<int>(colour & 0xFFFFFF));
        return kErrNone;
    });
}
