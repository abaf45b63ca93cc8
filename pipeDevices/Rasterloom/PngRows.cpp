#include "pipeDevices/Rasterloom/PngRows.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Rows made ahead: enough that the compressor never waits on a loaded machine, few enough
// to stay in the cache.
constexpr size_t kAheadBytes = 2 * 1024 * 1024;
constexpr size_t kMinAhead = 4, kMaxAhead = 64;

enum : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The cost libpng gives a filtered byte: its distance from zero read as signed.
inline size_t Cost(unsigned v) { return v < 128 ? v : 256 - v; }

inline int Paeth(int a, int b, int c)
{
    const int p = b - c, q = a - c;
    const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The byte filter F predicts from the bytes left (a), above (b) and above left (c).
template <uint8_t F>
inline int Predict(int a, int b, int c)
{
    if constexpr (F == kSub)
        return a;
    else if constexpr (F == kUp)
        return b;
    else if constexpr (F == kAverage)
        return (a + b) / 2;
    else if constexpr (F == kPaeth)
        return Paeth(a, b, c);
    else
        return 0;
}

// Filters row (bytes long, pixels bpp bytes apart) over the row above it into out (which
// starts with the filter byte) and answers the cost of the filtered bytes. A null out only
// measures, and stops once the cost passes limit (the filter then cannot be chosen).
template <uint8_t F>
size_t Filter(const uint8_t* row, const uint8_t* above, size_t bytes, size_t bpp, uint8_t* out, size_t limit)
{
    size_t sum = 0, i = 0;
    for (; i < bpp && i < bytes; ++i) {
        const unsigned v = unsigned(row[i] - Predict<F>(0, above[i], 0)) & 0xFFu;
        sum += Cost(v);
        if (out)
            out[1 + i] = uint8_t(v);
    }
    for (; i < bytes; ++i) {
        const unsigned v = unsigned(row[i] - Predict<F>(row[i - bpp], above[i], above[i - bpp])) & 0xFFu;
        sum += Cost(v);
        if (out)
            out[1 + i] = uint8_t(v);
        else if (sum > limit)
            break;
    }
    if (out)
        out[0] = F;
    return sum;
}

size_t Filter(uint8_t filter, const uint8_t* row, const uint8_t* above, size_t bytes, size_t bpp, uint8_t* out,
              size_t limit)
{
    switch (filter) {
    case kSub:
        return Filter<kSub>(row, above, bytes, bpp, out, limit);
    case kUp:
        return Filter<kUp>(row, above, bytes, bpp, out, limit);
    case kAverage:
        return Filter<kAverage>(row, above, bytes, bpp, out, limit);
    case kPaeth:
        return Filter<kPaeth>(row, above, bytes, bpp, out, limit);
    default:
        return Filter<kNone>(row, above, bytes, bpp, out, limit);
    }
}

} // namespace

struct RlPngRows {
    RlImage image{};
    size_t bpp = 0, bytes = 0; // a pixel's and a row's bytes in the file
    size_t ahead = 0;
    std::vector<uint8_t> ring; // ahead rows of 1 + bytes
    std::vector<uint8_t> row, above;

    std::mutex lock;
    std::condition_variable changed;
    int32_t made = 0;     // rows in the ring, counted from the first
    int32_t finished = 0; // rows the caller is done with
    int32_t handed = 0;   // rows given to the caller
    bool stopping = false;
    bool threaded = false;
    std::thread worker;

    uint8_t* slot(int32_t y) { return ring.data() + size_t(y) % ahead * (1 + bytes); }

    // Brings row y to the file's layout: red, green, blue (and alpha), or grey as it is.
    void fileLayout(int32_t y)
    {
        const uint8_t* in = image.firstRow + image.rowStep * ptrdiff_t(y);
        uint8_t* out = row.data();
        if (image.pixels == RlPixelsGray8) {
            std::memcpy(out, in, bytes);
            return;
        }
        const bool alpha = image.pixels == RlPixelsBgra;
        for (int32_t x = 0; x < image.width; ++x, in += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (alpha)
                out[3] = in[3];
            out += bpp;
        }
    }

    void make(int32_t y)
    {
        fileLayout(y);
        size_t least = Filter(kNone, row.data(), above.data(), bytes, bpp, nullptr, SIZE_MAX);
        uint8_t best = kNone;
        for (uint8_t filter : {kSub, kUp, kAverage, kPaeth}) {
            const size_t sum = Filter(filter, row.data(), above.data(), bytes, bpp, nullptr, least);
            if (sum < least) {
                least = sum;
                best = filter;
            }
        }
        Filter(best, row.data(), above.data(), bytes, bpp, slot(y), SIZE_MAX);
        row.swap(above);
    }

    void run()
    {
        for (int32_t y = 0; y < image.height; ++y) {
            {
                std::unique_lock<std::mutex> held(lock);
                changed.wait(held, [&] { return stopping || y < finished + int32_t(ahead); });
                if (stopping)
                    return;
            }
            make(y);
            {
                std::lock_guard<std::mutex> held(lock);
                made = y + 1;
            }
            changed.notify_all();
        }
    }
};

extern "C" RlPngRows* RlPngRowsStart(const RlImage* image, int threaded)
{
    RlPngRows* rows = new (std::nothrow) RlPngRows;
    if (!rows)
        return nullptr;
    try {
        rows->image = *image;
        rows->bpp = image->pixels == RlPixelsGray8 ? 1 : image->pixels == RlPixelsBgra ? 4 : 3;
        rows->bytes = rows->bpp * size_t(image->width);
        rows->ahead = std::clamp(kAheadBytes / (1 + rows->bytes), kMinAhead, kMaxAhead);
        rows->ring.resize(rows->ahead * (1 + rows->bytes));
        rows->row.resize(rows->bytes);
        rows->above.assign(rows->bytes, 0); // the first row is filtered over a row of zeros
    } catch (const std::bad_alloc&) {
        delete rows;
        return nullptr;
    }
    if (threaded) {
        try {
            rows->worker = std::thread([rows] { rows->run(); });
            rows->threaded = true;
        } catch (const std::system_error&) {
            // No thread to be had: the rows are made as they are asked for.
        }
    }
    return rows;
}

extern "C" size_t RlPngRowsLength(const RlPngRows* rows) { return 1 + rows->bytes; }

extern "C" const uint8_t* RlPngRowsNext(RlPngRows* rows)
{
    const int32_t y = rows->handed++;
    if (!rows->threaded) {
        rows->make(y);
        return rows->slot(y);
    }
    {
        std::unique_lock<std::mutex> held(rows->lock);
        rows->finished = y; // every row handed before this one is done with
        rows->changed.notify_all();
        rows->changed.wait(held, [&] { return rows->made > y; });
    }
    return rows->slot(y);
}

extern "C" void RlPngRowsEnd(RlPngRows* rows)
{
    if (!rows)
        return;
    if (rows->threaded) {
        {
            std::lock_guard<std::mutex> held(rows->lock);
            rows->stopping = true;
        }
        rows->changed.notify_all();
        rows->worker.join();
    }
    delete rows;
}
