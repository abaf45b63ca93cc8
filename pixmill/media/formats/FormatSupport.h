// Helpers shared by the built-in BMP, PCX, PICT, PPM, Targa and Alias formats: stream
// positioning, buffered byte reading and writing, choosing the object to save, the
// "rtype" parameter and info values.
#pragma once

#include "pixmill/foundation/WorkDeadline.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_Lists.h"
#include "sdk/OxSDK_Params.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Raster;
class ParamSet;

ErrorCode FormatSeek(PiffHandle* file, int64_t position);
int64_t FormatTell(PiffHandle* file);
int64_t FormatLength(PiffHandle* file);
// True when all count bytes were read / written.
bool FormatReadBytes(PiffHandle* file, void* buffer, size_t count);
bool FormatWriteBytes(PiffHandle* file, const void* buffer, size_t count);

// Puts the stream back where it was when the probe began.
class FormatPositionKeeper {
public:
    explicit FormatPositionKeeper(PiffHandle* file);
    ~FormatPositionKeeper();
    FormatPositionKeeper(const FormatPositionKeeper&) = delete;
    FormatPositionKeeper& operator=(const FormatPositionKeeper&) = delete;

private:
    PiffHandle* m_file;
    int64_t m_start;
};

// Reads a file through a block buffer. Past the end it hands out the fill byte and
// remembers that it did, for formats whose decoders tolerate short files.
class FormatByteSource {
public:
    FormatByteSource(PiffHandle* file, size_t blockBytes, uint8_t fill = 0xFF);

    // False at the end of the file (the byte is then the fill byte).
    bool byte(uint8_t* out)
    {
        if (m_at == m_end && !refill()) {
            *out = m_fill;
            m_pastEnd = true;
            return false;
        }
        *out = m_buffer[m_at++];
        return true;
    }
    // False when the file ended before count bytes (the rest is the fill byte).
    bool bytes(uint8_t* out, size_t count);
    // The bytes read ahead and not yet handed out, refilled when none are left: none at
    // the end of the file. A decoder that works through them says how many it took.
    const uint8_t* window(size_t* count);
    void take(size_t count) { m_at += count; }
    bool pastEnd() const { return m_pastEnd; }
    // Drops the buffered bytes; the stream's own position is then where reading goes on.
    void reset() { m_at = m_end = 0; }
    // The stream position of the next byte handed out.
    int64_t position() const;
    PiffHandle* file() const { return m_file; }

private:
    bool refill();

    PiffHandle* m_file;
    std::unique_ptr<uint8_t[]> m_buffer; // left uninitialised: only read bytes are handed out
    size_t m_capacity = 0;
    size_t m_blockBytes;
    size_t m_at = 0;
    size_t m_end = 0;
    uint8_t m_fill;
    bool m_pastEnd = false;
};

// Collects small writes into blocks. A failed write sticks: every later call answers
// false, so callers check at the points where they report.
class FormatByteSink {
public:
    // Blocks of 256 KB: on a big file, writing 64 KB at a time took a third longer.
    FormatByteSink(PiffHandle* file, size_t blockBytes = 256 * 1024);

    bool put(uint8_t value)
    {
        if (m_used == m_capacity && !flush())
            return false;
        m_buffer[m_used++] = value;
        return m_ok;
    }
    bool put(const void* data, size_t count);
    // Room for count bytes at the end of the block, which the caller fills in place and
    // then commits; null once a write failed.
    uint8_t* reserve(size_t count);
    void commit(size_t count) { m_used += count; }
    bool flush();
    bool ok() const { return m_ok; }

private:
    PiffHandle* m_file;
    std::unique_ptr<uint8_t[]> m_buffer; // left uninitialised: only put bytes are written
    size_t m_capacity;
    size_t m_used = 0;
    bool m_ok = true;
};

// Puts count file rows through the sink a block at a time; fill(i, out) writes file row i
// (rowBytes bytes) and answers kErrNone, or the error that ends the writing. Where the
// file keeps the raster's rows bottom-up (backwards), a block's rows are filled last to
// first, so the raster is read forwards inside each block: walking a big raster backwards
// row by row runs at half the speed, the hardware prefetcher fetching ahead the wrong way.
// The rows are filled in place in the sink's block; the caller flushes the sink.
template <typename Fill>
ErrorCode FormatPutRowBlocks(FormatByteSink& sink, int32_t count, size_t rowBytes, bool backwards, Fill&& fill)
{
    constexpr size_t kBlockBytes = 256 * 1024;
    const size_t perBlock = std::max<size_t>(1, kBlockBytes / std::max<size_t>(rowBytes, 1));
    for (int32_t first = 0; first < count;) {
        const int32_t rows = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(perBlock), count - first));
        const size_t blockBytes = static_cast<size_t>(rows) * rowBytes;
        uint8_t* block = sink.reserve(blockBytes);
        if (!block)
            return kErrDiskFull;
        for (int32_t k = 0; k < rows; ++k) {
            const int32_t i = backwards ? first + rows - 1 - k : first + k;
            const ErrorCode code = fill(i, block + static_cast<size_t>(i - first) * rowBytes);
            if (code != kErrNone)
                return code;
        }
        sink.commit(blockBytes);
        first += rows;
    }
    return kErrNone;
}

// Codes row i into out, which has room for the row's most coded bytes; answers how many it
// wrote. May be called from several threads at once, each row once.
using FormatRowCoder = std::function<size_t(int32_t row, uint8_t* out)>;

// Puts count coded rows (a run-length coder's) through the sink in row order. Where the
// picture is big (rawBytes uncoded) and more than one band thread is allowed, the rows are
// coded in bands on the band threads, each band into a buffer of its own, a slice of rows
// at a time; otherwise one after another straight into the sink. rowRoom bounds a coded
// row. kErrDiskFull when the sink fails; the caller flushes it.
ErrorCode FormatPutCodedRows(FormatByteSink& sink, int32_t count, size_t rowRoom, uint64_t rawBytes,
                             const FormatRowCoder& code);

using FormatRowStore = std::function<void(int32_t row, const uint8_t* bytes)>;

// Reads the rows of FormatTakeRowBlocks in bands on the band threads, where that pays: the
// file is read at any position from several threads at once (a native file), it holds
// every row, the rows are many bytes (each at most 256 KB) and more than one band thread
// is allowed. False, with nothing read, where it does not pay; else *code is the answer
// and the source stands after the rows.
bool FormatTakeRowBands(FormatByteSource& source, int32_t count, size_t stride, bool backwards,
                        const FormatRowStore& store, ErrorCode* code);

// Reads count file rows of stride bytes each (a row's bytes, then any padding); store(i,
// bytes) stores file row i from its bytes, which stay valid only during the call. A big
// picture in a native file is read in bands, store then being called from several threads
// at once (each row once); otherwise the rows come through the source's read-ahead window
// in order. Where the file keeps the raster's rows bottom-up (backwards), the rows of a
// block are stored last to first, so the raster is written forwards, as
// FormatPutRowBlocks reads it. A row that runs past the window is gathered first. Returns
// kErrFileTooShort when the file ends inside a row, kErrTimeLimit past the work deadline.
template <typename Store>
ErrorCode FormatTakeRowBlocks(FormatByteSource& source, int32_t count, size_t stride, bool backwards, Store&& store)
{
    ErrorCode banded = kErrNone;
    if (FormatTakeRowBands(source, count, stride, backwards, store, &banded))
        return banded;
    std::vector<uint8_t> gathered;
    for (int32_t first = 0; first < count;) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        size_t available = 0;
        const uint8_t* window = source.window(&available);
        const int32_t rows = static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(available / std::max<size_t>(stride, 1)), count - first));
        if (rows == 0) {
            gathered.resize(stride);
            if (!source.bytes(gathered.data(), stride))
                return kErrFileTooShort;
            store(first++, gathered.data());
            continue;
        }
        for (int32_t k = 0; k < rows; ++k) {
            const int32_t r = backwards ? rows - 1 - k : k;
            store(first + r, window + static_cast<size_t>(r) * stride);
        }
        source.take(static_cast<size_t>(rows) * stride);
        first += rows;
    }
    return kErrNone;
}

// The edges of a format's read and write functions: null checks, the media guard, and
// for reading the old target disposed and the raster read made the new target.
using FormatRasterReader = ErrorCode (*)(PiffHandle* file, Raster** out);
using FormatRasterWriter = ErrorCode (*)(PipeContext* context, PiffHandle* file);
int FormatReadEdge(PipeContext* context, PiffHandle* file, FormatRasterReader read);
int FormatWriteEdge(PipeContext* context, PiffHandle* file, FormatRasterWriter write);

// The edge of a probe: stores the score, refuses a null stream with 7, and runs the
// check with the stream put back where it was afterwards.
using FormatProbeCheck = ErrorCode (*)(PiffHandle* file);
int FormatProbeEdge(PiffHandle* file, int* score, int scoreValue, FormatProbeCheck check);

// The edge of an info call: null checks and the media guard around filling in the values.
using FormatInfoFill = ErrorCode (*)(PiffHandle* file, StringDict* out);
int FormatInfoEdge(PiffHandle* file, StringDict* out, FormatInfoFill fill);

// The first object a pipe iteration over the target yields: 21 when there is none; with
// rasterOnly false an object that is not a raster gives 46.
ErrorCode FormatFirstRaster(PipeContext* context, Raster** out, bool rasterOnly);
// "rtype" when given: 13 for a text that names no raster type, 8 for one outside the
// allowed list (0-ended). *type stays 0 when the parameter is absent.
ErrorCode FormatRequestedType(ParamSet* params, const int* allowed, RasterType* type);
// The save parameter "RType" (hint "raster type") that most formats declare, after the
// format's own save parameters when it has any (a table ended by kParamTypeEnd).
int FormatDeclareRType(PipeContext* context, bool reading, const ParamTableEntry* ownParams = nullptr);

// What a save writes: the "rtype" asked for (as FormatRequestedType) and then the first
// raster (as FormatFirstRaster); the first failure is the answer.
ErrorCode FormatSaveTarget(PipeContext* context, const int* allowed, bool rasterOnly, RasterType* requested,
                           Raster** raster);

// Indexes at or past the colour table of a Pal-8 raster become its last entry, the
// colour they are shown in, so that what is shown and what is saved again agree.
void FormatClampPaletteIndexes(Raster* raster);

void FormatSetInt(StringDict* out, const wchar_t* key, int32_t value);
