// Separable resampling: weight tables that say, for every destination sample of a line,
// which run of source samples it takes with which integer weights and by what it is
// divided; passes that apply a table to whole rows (horizontal) or to rows of rows
// (vertical); and the byte line resamplers that other operations call.
#pragma once

#include <cstdint>
#include <vector>

class Raster;

enum class ResampleKernel {
    Linear,     // enlarging: two taps at j × n / m; reducing: exact area averaging
    Cubic,      // enlarging: cubic convolution of parameter -1; reducing: weighted areas
    Bilinear,   // triangle filter over pixel centres, widened when reducing
    CatmullRom, // Catmull-Rom filter over pixel centres, widened when reducing
};

// The weights of one line of n source samples resampled to m samples. Sample j takes
// source samples first[j] .. first[j] + taps - 1 with weights[j × taps ..] and emits
// (sum + bias) / totals[j], truncated; clamped to 0 .. 255 when clamp is set.
struct ResampleTable {
    int32_t count = 0;
    int32_t taps = 0;
    int32_t bias = 0;
    bool clamp = false;
    bool wide = false;  // some sum may not fit 32 bits: the passes then add in 64 bits
    int32_t shift = -1; // every total is 1 << shift, so dividing is shifting; -1: not so
    std::vector<int32_t> first;
    std::vector<int32_t> weights;
    std::vector<int32_t> totals;
    std::vector<uint64_t> reciprocals; // floor(2^32 / total), for exact division by multiplying
    // When every weight fits 16 bits: the weights two taps to a word (the even tap in the
    // low half, a missing last tap 0), (taps + 1) / 2 words per sample; empty otherwise.
    std::vector<int32_t> pairs;
};

// n and m at least 1.
ResampleTable MakeResampleTable(ResampleKernel kernel, int32_t n, int32_t m);

// The key of the background cut-off: pixels whose key bytes equal the key count apart,
// and a sample whose key share (percent) reaches the cut-off keeps the key colour.
struct ResampleKey {
    int cutoff = 0; // 0: no key
    uint8_t colour[8] = {};
};

// A window of pixels of `channels` bytes each, rows stride bytes apart.
struct PixelPlane {
    uint8_t* data;
    int64_t stride;
    int32_t width, height;
};

// Horizontal pass: each row of source (width table.count's n) into the row of
// destination (width table.count). Rows of both planes must match.
void ResampleRows(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& table,
                  const ResampleKey& key);
// Vertical pass: destination row i from the source rows table gives.
void ResampleColumns(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& table,
                     const ResampleKey& key);

// Both passes, horizontal (rows) first, then vertical (columns), in bands of destination
// rows that each make the intermediate rows they need; the same bytes as the two passes
// one after the other.
void ResampleBoth(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& rows,
                  const ResampleTable& columns, const ResampleKey& key);

// One byte per sample, steps in bytes; the linear and cubic tables (the cubic one
// clamped when enlarging).
void ResampleBytesLinear(uint8_t* destination, int64_t destinationStep, int32_t m, const uint8_t* source,
                         int64_t sourceStep, int32_t n);
void ResampleBytesCubic(uint8_t* destination, int64_t destinationStep, int32_t m, const uint8_t* source,
                        int64_t sourceStep, int32_t n);
