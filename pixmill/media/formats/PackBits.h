// PackBits run-length coding of rows, for byte samples and for 16-bit samples.
// Runs: a signed header h, then h + 1 literal units (h >= 0) or one unit repeated
// 1 - h times (h < 0; -128 repeats 129 times). 16-bit units are in machine order.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FXF.h"

#include <cstddef>
#include <cstdint>

// The largest packed size of n bytes.
int PackbitsMaxSize(int n);

// Pack n >= 1 units, advance both cursors and answer the bytes written (also left in
// work->count). The packer's choice of runs is fixed, so its output is reproducible.
int PackbitsPack(PackbitsState* work, const uint8_t** src, uint8_t** dst, int n);
int PackbitsPack16(PackbitsState* work, const uint16_t** src, uint8_t** dst, int n);

// Unbounded forms kept for plug-ins: the source is trusted to hold complete runs.
// 6 when a run passes n bytes (cut there); the target advances by n.
ErrorCode PackbitsUnpack(const uint8_t** src, uint8_t** dst, int n);
// Units beyond n are not written but their literal data is consumed; always 0.
ErrorCode PackbitsUnpack16(const uint8_t* src, uint8_t* dst, int n);

// Bounded forms for the engine's own readers, whose packed data comes from files:
// the source holds packedBytes bytes, and a run that needs more answers 6. The target
// bytes that could not be produced are zeroed; the target advances by n (units × 2
// for the 16-bit form), the source by what was consumed.
ErrorCode PackbitsUnpackBounded(const uint8_t** src, size_t packedBytes, uint8_t** dst, int n);
ErrorCode PackbitsUnpack16Bounded(const uint8_t** src, size_t packedBytes, uint8_t** dst, int n);
