/*
 * Packs and unpacks rows of 8-bit or 16-bit units. One template packs both widths, choosing runs
 * in a single pass and writing them through RunWriter. One decoder, Decode, serves the four unpack
 * functions, which differ in the packed length they pass, in whether surplus literals are consumed
 * and in which of its flags become an error. Nothing is kept between calls; position is carried by
 * the caller's pointers.
 */
#include "pixmill/media/formats/PackBits.h"

#include <algorithm>
#include <cstring>

namespace {

// A literal header holds count - 1, so 128 units give 127, the largest value that still reads as
// non-negative.
constexpr int kLongestRun = 128;

// Writes runs of Unit-sized samples; units keep their machine byte order.
template <typename Unit>
struct RunWriter {
    uint8_t* out;

    void literal(const Unit* units, int count)
    {
        *out++ = static_cast<uint8_t>(count - 1);
        std::memcpy(out, units, sizeof(Unit) * static_cast<size_t>(count));
        out += sizeof(Unit) * static_cast<size_t>(count);
    }
    // The header is 1 - count as a signed byte: three equal units give -2, stored as 0xFE.
    void repeat(Unit unit, int count)
    {
        *out++ = static_cast<uint8_t>(1 - count);
        std::memcpy(out, &unit, sizeof(Unit));
        out += sizeof(Unit);
    }
};

// The packer walks the units once, keeping the pending run as [start, i) of the source
// and where the latest stretch of equal units began inside it.
template <typename Unit>
int Pack(PackbitsState* work, const Unit** src, uint8_t** dst, int n)
{
    const Unit* in = *src;
    uint8_t* const begin = *dst;
    RunWriter<Unit> writer{begin};
    int start = 0, stretch = 0;
    bool repeating = false;
    // The bytes 1 2 7 7 7 show the path: stretch moves to index 2, the third 7 flushes the literal
    // 1 2 and opens a repeat, and the end writes it, giving 01 01 02 FE 07.
    for (int i = 1; i < n; ++i) {
        bool same = in[i] == in[i - 1];
        // True when taking unit i as well would make the run 129 units long.
        bool full = i - start + 1 > kLongestRun;
        if (repeating) {
            if (!same || full) {
                writer.repeat(in[start], i - start);
                // Unit i opens a new run even when it equals the last one, so 130 equal bytes go
                // out as repeats of 128 and 2.
                start = stretch = i;
                repeating = false;
            }
        } else if (full) {
            writer.literal(in + start, i - start);
            start = stretch = i;
        } else if (!same) {
            stretch = i;
        } else if (i - stretch + 1 >= 3) {
            // Two equal units inside a literal stay in it; a third makes the repeat worth its own
            // header. The literal before the stretch must be written first to keep the source
            // order.
            if (stretch > start)
                writer.literal(in + start, stretch - start);
            start = stretch;
            repeating = true;
        } else if (stretch == start) {
            // Two equal units opening a run are cheaper as a repeat.
            repeating = true;
        }
    }
    // The loop writes a run only when a later unit ends it, so the last one is still pending here.
    if (n > 0) {
        if (repeating)
            writer.repeat(in[start], n - start);
        else
            writer.literal(in + start, n - start);
    }
    int written = static_cast<int>(writer.out - begin);
    *src = in + std::max(n, 0);
    *dst = writer.out;
    if (work)
        work->count = written;
    return written;
}

// One decoded run, before it is cut to what the target still takes.
struct Run {
    bool repeat;
    int units;
};

Run ReadHeader(uint8_t header)
{
    // The signed cast separates the two kinds: 0xFE is -2, a repeat of 3, while 0x02 is a literal
    // of 3.
    int h = static_cast<int8_t>(header);
    return h < 0 ? Run{true, 1 - h} : Run{false, h + 1};
}

void PutUnits(uint8_t* dst, const uint8_t* unit, int unitBytes, int count)
{
    for (int i = 0; i < count; ++i)
        std::memcpy(dst + static_cast<size_t>(i) * unitBytes, unit, static_cast<size_t>(unitBytes));
}

// The shared decoder. available is the packed byte count, or SIZE_MAX for the trusting
// forms. Answers whether a run passed n units and whether the source ran out.
struct Decoded {
    size_t consumed;
    bool passedEnd;
    bool truncated;
};

Decoded Decode(const uint8_t* src, size_t available, uint8_t* dst, int unitBytes, int n, bool consumeCut)
{
    size_t used = 0;
    int produced = 0;
    Decoded result{0, false, false};
    while (produced < n) {
        if (available - used < 1) {
            result.truncated = true;
            break;
        }
        Run run = ReadHeader(src[used++]);
        int take = std::min(run.units, n - produced);
        // A repeat stores one unit whatever its length. A literal needs only the units that will
        // be written, so a cut one is not yet truncated if just its surplus is absent.
        size_t need = static_cast<size_t>(unitBytes) * (run.repeat ? 1 : static_cast<size_t>(take));
        // used never exceeds available, so this subtraction cannot wrap. On a break the header
        // byte already counts as consumed.
        if (available - used < need) {
            result.truncated = true;
            break;
        }
        uint8_t* at = dst + static_cast<size_t>(produced) * unitBytes;
        if (run.repeat)
            PutUnits(at, src + used, unitBytes, take);
        else
            std::memcpy(at, src + used, need);
        used += need;
        produced += take;
        if (take < run.units) {
            result.passedEnd = true;
            // With n = 4 and 2-byte units, a literal of 6 writes 8 bytes and skips 4 more, leaving
            // the source at the next header. A cut repeat has nothing left to skip.
            if (consumeCut && !run.repeat) {
                size_t rest = static_cast<size_t>(unitBytes) * static_cast<size_t>(run.units - take);
                if (available - used < rest) {
                    result.truncated = true;
                    break;
                }
                used += rest;
            }
        }
    }
    if (produced < n)
        std::memset(dst + static_cast<size_t>(produced) * unitBytes, 0, static_cast<size_t>(n - produced) * unitBytes);
    result.consumed = used;
    return result;
}

constexpr size_t kUnbounded = SIZE_MAX;

} // namespace

// One header is allowed for each started group of 128: 128 bytes give 129, and 129 give 131.
int PackbitsMaxSize(int n) { return n + (n + 127) / 128; }

int PackbitsPack(PackbitsState* work, const uint8_t** src, uint8_t** dst, int n)
{
    return Pack<uint8_t>(work, src, dst, n);
}

int PackbitsPack16(PackbitsState* work, const uint16_t** src, uint8_t** dst, int n)
{
    return Pack<uint16_t>(work, src, dst, n);
}

ErrorCode PackbitsUnpack(const uint8_t** src, uint8_t** dst, int n)
{
    if (n <= 0)
        return kErrNone;
    Decoded d = Decode(*src, kUnbounded, *dst, 1, n, false);
    *src += d.consumed;
    *dst += n;
    return d.passedEnd ? kErrFileMangled : kErrNone;
}

ErrorCode PackbitsUnpack16(const uint8_t* src, uint8_t* dst, int n)
{
    if (n > 0)
        Decode(src, kUnbounded, dst, 2, n, true);
    return kErrNone;
}

ErrorCode PackbitsUnpackBounded(const uint8_t** src, size_t packedBytes, uint8_t** dst, int n)
{
    if (n <= 0)
        return kErrNone;
    Decoded d = Decode(*src, packedBytes, *dst, 1, n, false);
    *src += d.consumed;
    *dst += n;
    return d.passedEnd || d.truncated ? kErrFileMangled : kErrNone;
}

ErrorCode PackbitsUnpack16Bounded(const uint8_t** src, size_t packedBytes, uint8_t** dst, int n)
{
    if (n <= 0)
        return kErrNone;
    Decoded d = Decode(*src, packedBytes, *dst, 2, n, true);
    *src += d.consumed;
    *dst += static_cast<size_t>(n) * 2;
    // A run passing n is no error in this form; running out of source is, even within the skipped
    // surplus of a cut literal.
    return d.truncated ? kErrFileMangled : kErrNone;
}
