/*
 * Moves picture bytes between a stream and memory, and wraps the read, write, probe and info calls
 * of file formats in common checks. FormatByteSource reads ahead of its stream, so its own
 * position is the stream's less what is still buffered, and its buffer must be dropped once the
 * stream is moved directly. FormatByteSink holds bytes back until a block is full, so a save has
 * to end with a flush, whose answer also covers the earlier writes. Large pictures are read or
 * coded in bands on several threads, smaller ones row by row, with the same row order in the file.
 * The edge functions run a format's callback inside GuardErrorCode and return its code.
 */
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <emmintrin.h>
#include <new>
#include <sys/mman.h>

namespace vfs = VirtualFileSystem;

// The pushed-back byte belongs to the old position, so it is dropped first; otherwise the next
// read would hand it out at the new one. It is gone even when the seek fails. A negative position
// is refused without calling the stream.
ErrorCode FormatSeek(PiffHandle* file, int64_t position)
{
    file->pushedBack = -1;
    return position >= 0 && file->kind->seek(file, position, 0) == 0 ? kErrNone : kErrFileTooShort;
}

// A pushed-back byte counts as not yet read: with the stream at 10 and one byte pushed back, the
// answer is 9.
int64_t FormatTell(PiffHandle* file) { return file->kind->tell(file) - (file->pushedBack >= 0 ? 1 : 0); }

int64_t FormatLength(PiffHandle* file) { return file->kind->length(file); }

// A count of 0 succeeds without touching the stream, and a partial read counts as failure although
// the stream has moved on.
bool FormatReadBytes(PiffHandle* file, void* buffer, size_t count)
{
    return count == 0 || vfs::readItems(buffer, 1, count, file, false, 0) == count;
}

bool FormatWriteBytes(PiffHandle* file, const void* buffer, size_t count)
{
    return count == 0 || vfs::write(buffer, 1, count, file) == count;
}

// The start comes from FormatTell, so a byte that was pushed back at this moment is read again
// from the file after the restoring seek.
FormatPositionKeeper::FormatPositionKeeper(PiffHandle* file) : m_file(file), m_start(FormatTell(file)) {}

// A destructor has no way to report, so the result of the seek is dropped.
FormatPositionKeeper::~FormatPositionKeeper() { FormatSeek(m_file, m_start); }

// A block size of 0 is raised to 1, since a buffer without room would make refill read nothing and
// look like the end of the file.
FormatByteSource::FormatByteSource(PiffHandle* file, size_t blockBytes, uint8_t fill)
    : m_file(file), m_blockBytes(std::max<size_t>(blockBytes, 1)), m_fill(fill)
{
}

// Drains the buffer and refills it as often as needed, so count may be larger than a block. If the
// file ends after 30 of 100 bytes, the other 70 become the fill byte, pastEnd() turns true and the
// answer is false.
bool FormatByteSource::bytes(uint8_t* out, size_t count)
{
    while (count > 0) {
        if (m_at == m_end && !refill()) {
            std::memset(out, m_fill, count);
            m_pastEnd = true;
            return false;
        }
        size_t take = std::min(count, m_end - m_at);
        std::memcpy(out, m_buffer.get() + m_at, take);
        m_at += take;
        out += take;
        count -= take;
    }
    return true;
}

// The pointer goes straight into the buffer and holds only until the next refill. The call itself
// consumes nothing: the caller passes what it used to take(), which does not check that the number
// stays within *count.
const uint8_t* FormatByteSource::window(size_t* count)
{
    if (m_at == m_end && !refill()) {
        m_pastEnd = true;
        *count = 0;
        return nullptr;
    }
    *count = m_end - m_at;
    return m_buffer.get() + m_at;
}

// After a first refill of 4096 bytes from position 0, of which 100 were handed out, the stream
// stands at 4096 and 3996 bytes are left, so the answer is 100.
int64_t FormatByteSource::position() const { return FormatTell(m_file) - static_cast<int64_t>(m_end - m_at); }

namespace {

// Rows are read or coded in bands from pictures of this many bytes, and no band read is
// smaller than a quarter of it: below that the threads' start costs more than they save.
constexpr uint64_t kBandedRowBytes = 4u << 20;
// Both the size of each band's read buffer and the longest row that is read in bands.
constexpr size_t kBandBlockBytes = 256 * 1024;

} // namespace

bool FormatTakeRowBands(FormatByteSource& source, int32_t count, size_t stride, bool backwards,
                        const FormatRowStore& store, ErrorCode* code)
{
    PiffHandle* const file = source.file();
    // A row longer than a block would cost each band thread a buffer of its size.
    if (count <= 0 || stride == 0 || stride > kBandBlockBytes || !vfs::readsAt(file))
        return false;
    // Taken from the source, not the stream, because the source may have read ahead past the first
    // row.
    const int64_t start = source.position();
    const uint64_t total = static_cast<uint64_t>(count) * stride;
    // A short file keeps the row-by-row path, whose failure is the same on every machine.
    if (total < kBandedRowBytes || start < 0 || FormatLength(file) - start < static_cast<int64_t>(total) ||
        ImageThreadCount() <= 1)
        return false;
    const int64_t rowsPerBlock = static_cast<int64_t>(kBandBlockBytes / stride);
    // With a stride of 3000 a block holds 262144 / 3000 = 87 rows, and a band has at least 1048576
    // / 3000 = 349 rows, so a band is read in several blocks.
    const int64_t rowsPerBand = std::max<int64_t>(rowsPerBlock, static_cast<int64_t>(kBandedRowBytes / 4 / stride));
    const Util::WorkClock::time_point deadline = Util::WorkDeadline();
    std::atomic<int> failure{kErrNone};
    auto fail = [&failure](ErrorCode why) {
        int none = kErrNone;
        failure.compare_exchange_strong(none, why); // the first failure is the answer
    };
    RunBands(count, rowsPerBand, [&](int64_t begin, int64_t end) {
        // The band's thread may be a pool thread: it works to the caller's deadline.
        Util::WorkDeadlineScope limit(deadline);
        std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(rowsPerBlock) * stride]);
        // Each band also looks at the shared failure before every block, so one failing band soon
        // stops the others.
        for (int64_t first = begin; first < end && failure.load(std::memory_order_relaxed) == kErrNone;) {
            if (Util::WorkDeadlinePassed()) {
                fail(kErrTimeLimit);
                return;
            }
            const int64_t rows = std::min(rowsPerBlock, end - first);
            const size_t bytes = static_cast<size_t>(rows) * stride;
            // The file may be cut by someone else while it is read.
            if (vfs::readAt(file, block.get(), bytes, static_cast<uint64_t>(start) + first * stride) != bytes) {
                fail(kErrFileTooShort);
                return;
            }
            for (int64_t k = 0; k < rows; ++k) {
                // Only the order of the calls changes: with 87 rows in the block, backwards starts
                // at r = 86, and store still gets the true file row number with that row's bytes.
                const int64_t r = backwards ? rows - 1 - k : k;
                store(static_cast<int32_t>(first + r), block.get() + static_cast<size_t>(r) * stride);
            }
            first += rows;
        }
    });
    // Whatever the source had read ahead lies before the new position, so it has to go before the
    // stream is moved past the rows. The seek is made only on success.
    source.reset();
    *code = static_cast<ErrorCode>(failure.load());
    if (*code == kErrNone)
        *code = FormatSeek(file, start + static_cast<int64_t>(total));
    return true;
}

namespace {

// Rows are coded a slice at a time into room of this size, split into one part per band
// thread. The room is mapped in huge pages (a fresh buffer of megabytes costs more in page
// faults than the coding) and serves every slice.
constexpr uint64_t kCodedSliceBytes = 16u << 20;
constexpr size_t kHugePage = 2u << 20;

// The block comes from posix_memalign and so must go back through free, not delete[].
struct HugeBlockFree {
    void operator()(uint8_t* block) const { std::free(block); }
};

std::unique_ptr<uint8_t[], HugeBlockFree> NewHugeBlock(size_t bytes)
{
    void* block = nullptr;
    // Rounds up to whole huge pages: 3 MB becomes 4 MB.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&block, kHugePage, rounded) != 0)
        throw std::bad_alloc();
    // This is only a hint, so its result is ignored; the block is usable with ordinary pages too.
    madvise(block, rounded, MADV_HUGEPAGE);
    return std::unique_ptr<uint8_t[], HugeBlockFree>(static_cast<uint8_t*>(block));
}

} // namespace

ErrorCode FormatPutCodedRows(FormatByteSink& sink, int32_t count, size_t rowRoom, uint64_t rawBytes,
                             const FormatRowCoder& code)
{
    const int threads = rawBytes >= kBandedRowBytes && count > 1 ? ImageThreadCount() : 1;
    // The slice is counted by rowRoom, the most a coded row can take, so a part cannot overflow as
    // long as the coder keeps to that bound.
    const int64_t sliceRows =
        std::max<int64_t>(1, static_cast<int64_t>(kCodedSliceBytes / std::max<size_t>(rowRoom, 1)));
    // Bands need at least two rows per thread in a slice; with very long rows, or one thread, each
    // row is coded directly into the sink's buffer.
    if (threads <= 1 || sliceRows < 2 * threads) {
        for (int32_t i = 0; i < count; ++i) {
            uint8_t* out = sink.reserve(rowRoom);
            if (!out)
                return kErrDiskFull;
            sink.commit(code(i, out));
        }
        return kErrNone;
    }
    const int64_t parts = threads;
    // Rounded up, so the room may slightly exceed kCodedSliceBytes. With a rowRoom of 5000 and 8
    // threads, a slice of 3355 rows gives (3355 + 7) / 8 = 420 rows per part, and each pass covers
    // 3360 rows.
    const int64_t partRows = (sliceRows + parts - 1) / parts;
    const size_t partRoom = static_cast<size_t>(partRows) * rowRoom;
    const auto room = NewHugeBlock(static_cast<size_t>(parts) * partRoom);
    std::vector<size_t> used(static_cast<size_t>(parts));
    for (int64_t first = 0; first < count; first += parts * partRows) {
        const int64_t end = std::min<int64_t>(count, first + parts * partRows);
        RunBands(parts, 1, [&](int64_t begin, int64_t stop) {
            for (int64_t p = begin; p < stop; ++p) {
                uint8_t* const out = room.get() + static_cast<size_t>(p) * partRoom;
                size_t at = 0;
                // Rows are packed one behind the other inside a part. In a short last slice the
                // later parts have no rows: with 1000 rows left and 420 per part, part 2 codes 160
                // and parts 3 onwards none. Their used entry is still set to 0, or the previous
                // slice's bytes would be written again.
                for (int64_t i = first + p * partRows; i < std::min(end, first + (p + 1) * partRows); ++i)
                    at += code(static_cast<int32_t>(i), out + at);
                used[static_cast<size_t>(p)] = at;
            }
        });
        // The calling thread puts the parts in index order after coding, so the file order does
        // not depend on which thread finished first.
        for (int64_t p = 0; p < parts; ++p) {
            if (!sink.put(room.get() + static_cast<size_t>(p) * partRoom, used[static_cast<size_t>(p)]))
                return kErrDiskFull;
        }
    }
    return kErrNone;
}

// The block starts small and doubles up to its full size, so a small file never pays
// for a buffer sized for big ones.
bool FormatByteSource::refill()
{
    // The old buffer is replaced without copying, which loses nothing because refill runs only
    // when every buffered byte was handed out. For a 64 KB block the sizes go 4096, 8192 and so on
    // up to 65536.
    if (m_capacity < m_blockBytes) {
        m_capacity = std::min(m_blockBytes, std::max<size_t>(m_capacity * 2, 4096));
        m_buffer.reset(new uint8_t[m_capacity]);
    }
    m_at = 0;
    m_end = vfs::readItems(m_buffer.get(), 1, m_capacity, m_file, false, 0);
    // A short read still counts as success; only a read of nothing is taken as the end, and a read
    // error that yields nothing looks the same.
    return m_end > 0;
}

FormatByteSink::FormatByteSink(PiffHandle* file, size_t blockBytes)
    : m_file(file), m_buffer(new uint8_t[std::max<size_t>(blockBytes, 1)]), m_capacity(std::max<size_t>(blockBytes, 1))
{
}

// With a 256 KB block holding 100 KB, a put of 200 KB copies 156 KB, flushes the full block and
// buffers the last 44 KB. Into an empty block the same put would be written directly, being at
// least half the block.
bool FormatByteSink::put(const void* data, size_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (count > 0 && m_ok) {
        if (m_used == m_capacity && !flush())
            return false;
        // Large puts (a run-length coded picture put whole) go straight through once the
        // buffer is empty.
        if (m_used == 0 && count >= m_capacity / 2) {
            m_ok = FormatWriteBytes(m_file, bytes, count);
            return m_ok;
        }
        size_t take = std::min(count, m_capacity - m_used);
        std::memcpy(m_buffer.get() + m_used, bytes, take);
        m_used += take;
        bytes += take;
        count -= take;
    }
    return m_ok;
}

// The room is not counted until commit(), so the caller may commit fewer bytes than it reserved.
// The pointer must not be kept across another put, reserve or flush.
uint8_t* FormatByteSink::reserve(size_t count)
{
    if (count > m_capacity - m_used && !flush())
        return nullptr;
    if (!m_ok)
        return nullptr;
    // Growing cannot lose bytes: a count above the whole capacity also exceeds the free room, so
    // the flush above has already emptied the block.
    if (count > m_capacity) {
        m_buffer.reset(new uint8_t[count]);
        m_capacity = count;
    }
    return m_buffer.get() + m_used;
}

// The block is emptied even when the write fails, so those bytes are dropped and m_ok keeps the
// failure. The sink has no destructor that flushes, so the last block is written only if the
// caller asks.
bool FormatByteSink::flush()
{
    if (m_ok && m_used > 0)
        m_ok = FormatWriteBytes(m_file, m_buffer.get(), m_used);
    m_used = 0;
    return m_ok;
}

int FormatReadEdge(PipeContext* context, PiffHandle* file, FormatRasterReader read)
{
    if (!context || !file)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // The old target goes before the reader runs, so a failed read leaves the context without
        // one. The raster pointer is passed on only on success; a failing reader has to dispose of
        // its own raster.
        PipeObjDisposeAndClear(&context->target);
        Raster* raster = nullptr;
        ErrorCode code = read(file, &raster);
        if (code == kErrNone)
            context->target = raster;
        return code;
    });
}

int FormatWriteEdge(PipeContext* context, PiffHandle* file, FormatRasterWriter write)
{
    if (!context || !file)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode { return write(context, file); });
}

int FormatProbeEdge(PiffHandle* file, int* score, int scoreValue, FormatProbeCheck check)
{
    // The score is set before any check, so it says nothing by itself: the caller must look at the
    // returned code first.
    if (score)
        *score = scoreValue;
    if (!file)
        return kErrFileTypeWrong;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        FormatPositionKeeper keep(file);
        return check(file);
    });
}

int FormatInfoEdge(PiffHandle* file, StringDict* out, FormatInfoFill fill)
{
    if (!file || !out)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode { return fill(file, out); });
}

ErrorCode FormatFirstRaster(PipeContext* context, Raster** out, bool rasterOnly)
{
    *out = nullptr;
    PipeIter* raw = nullptr;
    ErrorCode code =
        PipeIterCreate(&raw, context->target, context->params, 0, rasterOnly ? kPipeObjRaster : kPipeObjAny);
    // The iterator gets its owner before the code is looked at, so the early return is covered
    // too.
    PipeIterPtr iter(raw);
    if (code != kErrNone)
        return code;
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    if (!object)
        return kErrNoMedia;
    // With rasterOnly false the iteration may yield any kind of object, so the type is checked
    // before the cast below.
    if (object->type != kPipeObjRaster)
        return kErrBadCast;
    *out = static_cast<Raster*>(object);
    return kErrNone;
}

ErrorCode FormatRequestedType(ParamSet* params, const int* allowed, RasterType* type)
{
    // The value goes through a local, so *type stays 0 when the lookup fails.
    int named = 0;
    *type = 0;
    ErrorCode code = RasterGetRTypeParam(params, &named, allowed);
    if (code == kErrNone)
        *type = named;
    return code;
}

ErrorCode FormatSaveTarget(PipeContext* context, const int* allowed, bool rasterOnly, RasterType* requested,
                           Raster** raster)
{
    *raster = nullptr;
    // The type is checked first, so a bad "rtype" is reported even when there is also no picture
    // to save.
    ErrorCode code = FormatRequestedType(context->params, allowed, requested);
    if (code == kErrNone)
        code = FormatFirstRaster(context, raster, rasterOnly);
    return code;
}

// Reading declares nothing and succeeds. When the format's own table fails to declare, RType is
// not declared either.
int FormatDeclareRType(PipeContext* context, bool reading, const ParamTableEntry* ownParams)
{
    static const ParamTableEntry kSaveParams[] = {
        {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
        {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    if (reading || !context)
        return kErrNone;
    if (ownParams) {
        int code = DeclareParameters(context->params, ownParams);
        if (code != kErrNone)
            return code;
    }
    return DeclareParameters(context->params, kSaveParams);
}

void FormatClampPaletteIndexes(Raster* raster)
{
    // A full table of 256 leaves no index out of range, and an empty one has no last entry to
    // clamp to.
    if (raster->rasterType != kRasterTypePal8 || !raster->palette || raster->palette->count <= 0 ||
        raster->palette->count >= 256)
        return;
    const uint8_t last = static_cast<uint8_t>(raster->palette->count - 1);
    // The minimum is taken on unsigned bytes, so the cast to char only carries the bits. With 16
    // colours the last index is 15: 200 becomes 15 and 7 stays.
    const __m128i most = _mm_set1_epi8(static_cast<char>(last));
    for (int32_t y = 0; y < raster->height; ++y) {
        uint8_t* row = raster->pixelAddress(0, y);
        int32_t x = 0;
        // Sixteen pixels at a time while they fit in the width, then one by one, so nothing past
        // the row's last pixel is touched: a width of 35 takes two steps and three single pixels.
        for (; x + 16 <= raster->width; x += 16) {
            __m128i* at = reinterpret_cast<__m128i*>(row + x);
            _mm_storeu_si128(at, _mm_min_epu8(_mm_loadu_si128(at), most));
        }
        for (; x < raster->width; ++x)
            row[x] = std::min(row[x], last);
    }
}

void FormatSetInt(StringDict* out, const wchar_t* key, int32_t value)
{
    // Ample room: the longest 32-bit value, -2147483648, takes 11 characters and the ending null.
    wchar_t text[32];
    std::swprintf(text, 32, L"%d", value);
    StringDictSet(out, key, text);
}
