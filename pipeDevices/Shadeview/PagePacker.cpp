/*
 * Packs the raw pixels of rendered page files into zstd frames on helper threads, and unpacks a
 * frame into a raster's rows. Add queues a page, Work takes it, PackFile fills its chunks, and
 * Finish waits for the queue to drain. The queue, the counters and the stop flag are shared under
 * m_lock, and one condition variable serves both waiting helpers and Finish. A page's chunks and
 * code are written outside that lock, so they may be read only after Finish has returned.
 * UnpackPage needs no packer, only a page whose code is 0.
 */
#include "pipeDevices/Shadeview/PagePacker.h"

#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/PlainFile.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace shadeview {

namespace {

// Fast enough to keep pace with Ghostscript on one helper thread; pages of text and flat
// colour still pack to about a sixteenth.
constexpr int kPackLevel = 1;
// Both the size of one read while packing and the aim for one group of rows while unpacking.
constexpr size_t kBlockBytes = size_t(1) << 20;
constexpr size_t kChunkBytes = size_t(256) << 10;

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Takes over a descriptor already known to be open, and closes it on every return, early ones
// included.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// The pixel bytes of the file packed into page->chunks, each chunk filled before the next
// is taken and the last cut to its bytes: no copy grows and no room is left over, whatever
// the page packs to. 0 or a code.
int PackFile(ZSTD_CCtx* context, const std::string& file, PackedPage* page, std::vector<uint8_t>& block)
{
    const int fd = oxsdk::OpenPlainFile(file);
    if (fd < 0)
        return kErrCantOpenFile;
    FileCloser closer{fd};
    const RawPageHeader& header = page->header;
    // Widened before multiplying, so the product is not cut to the width of int.
    const uint64_t total = uint64_t(header.width) * uint64_t(header.height) * uint64_t(header.channels);
    // Resets the session only: a frame left half written by a failed page is dropped, while the
    // compression level set in Work stays.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, total);
    std::vector<std::vector<uint8_t>>& chunks = page->chunks;
    size_t used = 0; // of the last chunk
    off_t at = off_t(header.headerBytes);
    for (uint64_t done = 0; done < total;) {
        const size_t want = size_t(std::min<uint64_t>(block.size(), total - done));
        size_t have = 0;
        // pread may return fewer bytes than asked. No bytes before the block is full means the
        // file is shorter than its header promises.
        while (have < want) {
            const ssize_t n = ::pread(fd, block.data() + have, want - have, at + off_t(have));
            if (n <= 0)
                return kErrFileMangled;
            have += size_t(n);
        }
        at += off_t(want);
        done += want;
        const ZSTD_EndDirective mode = done == total ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{block.data(), want, 0};
        // A block is done once its input is consumed, but the last one only when zstd reports
        // nothing left to flush; stopping earlier would cut off the frame's end.
        for (;;) {
            if (chunks.empty() || used == chunks.back().size()) {
                chunks.emplace_back(kChunkBytes);
                used = 0;
            }
            ZSTD_outBuffer room{chunks.back().data(), chunks.back().size(), used};
            const size_t left = ZSTD_compressStream2(context, &room, &in, mode);
            used = room.pos;
            if (ZSTD_isError(left))
                return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? kErrInsufficientMemory
                                                                               : kErrFileMangled;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
    }
    if (!chunks.empty() && used == 0) {
        chunks.pop_back();
    } else if (!chunks.empty()) {
        // A page that packs to 300 KiB keeps one full chunk of 256 KiB and one of 44 KiB. Resizing
        // alone would leave the last chunk's full capacity allocated.
        chunks.back().resize(used);
        chunks.back().shrink_to_fit();
    }
    return kErrNone;
}

} // namespace

void SpreadPixels(uint8_t* room, const uint8_t* in, size_t pixels, bool cmyk)
{
    uint8_t* pixel = room;
    // Inks already lie in place, so in is not used: the four bytes are reversed where they are.
    if (cmyk) {
        for (size_t i = 0; i < pixels; ++i, pixel += 4) {
            std::swap(pixel[0], pixel[3]);
            std::swap(pixel[1], pixel[2]);
        }
        return;
    }
    for (size_t i = 0; i < pixels; ++i, in += 3, pixel += 4) {
        // All three bytes are read before any is written, because the ranges can overlap. With 4
        // pixels the input starts at byte 4 of the room, and the last pixel is read from bytes 13
        // to 15 and written to 12 to 15.
        const uint8_t red = in[0], green = in[1], blue = in[2];
        pixel[0] = blue;
        pixel[1] = green;
        pixel[2] = red;
        pixel[3] = 255;
    }
}

int UnpackPage(const PackedPage& page, uint8_t* firstRow, ptrdiff_t rowStep)
{
    const RawPageHeader& header = page.header;
    if (page.code != kErrNone || header.width <= 0 || header.height <= 0 ||
        (header.channels != 3 && header.channels != 4))
        return kErrFileMangled;
    std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context)
        return kErrInsufficientMemory;
    const bool cmyk = header.channels == 4;
    const size_t pixelRow = size_t(header.width) * 4u;
    const size_t fileRow = size_t(header.width) * size_t(header.channels);
    // Rows that follow each other unpadded take a block of about 1 MiB at a time.
    const bool packed = rowStep == ptrdiff_t(pixelRow);
    // At a width of 612 a raster row is 2448 bytes, so 428 rows go at once. Padded or bottom-up
    // rows go one by one, since a block written across them would not match their places.
    const int rowsABlock = packed ? int(std::max<size_t>(1, kBlockBytes / pixelRow)) : 1;
    // The packed chunks one after another.
    size_t chunk = 0;
    ZSTD_inBuffer in{nullptr, 0, 0};
    // Moves on only when the current chunk is used up; false therefore means that the input is
    // stuck or has run out.
    auto nextChunk = [&] {
        if (in.pos < in.size || chunk == page.chunks.size())
            return false;
        in = ZSTD_inBuffer{page.chunks[chunk].data(), page.chunks[chunk].size(), 0};
        ++chunk;
        return true;
    };
    nextChunk();
    size_t left = 1;
    for (int y = 0; y < header.height;) {
        const int rows = std::min(rowsABlock, header.height - y);
        const size_t pixels = size_t(header.width) * size_t(rows);
        uint8_t* room = firstRow + rowStep * y;
        const size_t want = fileRow * size_t(rows);
        // The file's bytes are unpacked at the end of their own room: 612 x 428 RGB pixels start
        // 261,936 bytes in, one byte per pixel. For inks the offset is 0.
        uint8_t* at = room + (pixels * 4 - want);
        ZSTD_outBuffer out{at, want, 0};
        while (out.pos < out.size) {
            // Counts input and output together, as a call may advance either one alone; an
            // unchanged sum means no progress.
            const size_t before = in.pos + out.pos;
            left = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(left))
                return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? kErrInsufficientMemory
                                                                               : kErrFileMangled;
            // A frame that ends, or bytes that end, before the page's rows.
            if (out.pos < out.size && (left == 0 || (in.pos + out.pos == before && !nextChunk())))
                return kErrFileMangled;
        }
        SpreadPixels(room, at, pixels, cmyk);
        y += rows;
    }
    // The frame's end may still wait in its input; whatever follows it is not the page's.
    while (left != 0) {
        // Room for a single byte: if zstd fills it, the frame holds more pixels than the header
        // says.
        uint8_t extra = 0;
        ZSTD_outBuffer out{&extra, 1, 0};
        const size_t before = in.pos;
        left = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(left) || out.pos != 0 || (left != 0 && in.pos == before && !nextChunk()))
            return kErrFileMangled;
    }
    return in.pos == in.size && chunk == page.chunks.size() ? static_cast<int>(kErrNone)
                                                            : static_cast<int>(kErrFileMangled);
}

PagePacker::~PagePacker()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Set under the lock, so a helper cannot miss it between testing its condition and going
        // to sleep. Pages dropped here keep code -1.
        m_stopping = true;
        m_jobs.clear();
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

std::shared_ptr<PackedPage> PagePacker::Add(const std::string& file, const RawPageHeader& header)
{
    auto page = std::make_shared<PackedPage>();
    page->header = header;
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_given.push_back(page);
        m_jobs.push_back(Job{file, page});
        // A further thread starts only when none is idle and the limit is not reached.
        start = m_idle == 0 && m_threads.size() < m_maxThreads;
    }
    if (start) {
        try {
            m_threads.emplace_back(&PagePacker::Work, this, true);
        } catch (const std::system_error&) {
            // The page waits for a running thread, or with none is packed here.
            if (m_threads.empty()) {
                Work(false);
                return page;
            }
        }
    }
    m_changed.notify_all();
    return page;
}

int PagePacker::Finish()
{
    std::unique_lock<std::mutex> hold(m_lock);
    // Both conditions are needed: a page being packed has already left the queue.
    m_changed.wait(hold, [this] { return m_jobs.empty() && m_busy == 0; });
    for (const std::shared_ptr<PackedPage>& page : m_given)
        if (page->code != kErrNone)
            return page->code;
    return kErrNone;
}

void PagePacker::Work(bool helper)
{
    std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
    if (context)
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kPackLevel);
    std::vector<uint8_t> block;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        // Waiting here would never end, because the owner's thread is the one that adds pages.
        if (!helper && m_jobs.empty())
            return; // the owner's thread packs only what waits
        ++m_idle;
        m_changed.wait(hold, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Raised under the same hold of the lock as the removal from the queue, so Finish cannot
        // see an empty queue with nothing busy in between.
        ++m_busy;
        hold.unlock();
        // Stands when no context could be created; the page then fails with this code, and its
        // file is still removed.
        int code = kErrInsufficientMemory;
        try {
            block.resize(kBlockBytes);
            if (context)
                code = PackFile(context.get(), job.file, job.page.get(), block);
        } catch (const std::bad_alloc&) {
            code = kErrInsufficientMemory;
        }
        ::unlink(job.file.c_str());
        // Assigning a new vector gives back the memory of a partly packed page.
        if (code != kErrNone)
            job.page->chunks = std::vector<std::vector<uint8_t>>();
        job.page->code = code;
        job.page.reset();
        // Taking the lock after writing the code is what makes the page's results visible to the
        // thread in Finish.
        hold.lock();
        --m_busy;
        m_changed.notify_all();
    }
}

} // namespace shadeview
