#include "pipeDevices/Shadeview/PagePacker.h"

#include "sdk/OxSDK_Errors.h"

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
constexpr size_t kBlockBytes = size_t(1) << 20;

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// Room for more output: half as much again, at least a block.
void Grow(std::vector<uint8_t>& out, size_t used)
{
    out.resize(std::max(used + kBlockBytes, out.size() + out.size() / 2));
}

// The pixel bytes of the file packed into page->bytes; 0 or a code.
int PackFile(ZSTD_CCtx* context, const std::string& file, PackedPage* page, std::vector<uint8_t>& block)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kErrCantOpenFile;
    FileCloser closer{fd};
    const RawPageHeader& header = page->header;
    const uint64_t total = uint64_t(header.width) * uint64_t(header.height) * uint64_t(header.channels);
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, total);
    std::vector<uint8_t>& out = page->bytes;
    // A first guess near what a page of text packs to; it grows as needed.
    out.resize(size_t(std::min<uint64_t>(total / 16 + 4096, ZSTD_compressBound(size_t(total)))));
    size_t used = 0;
    off_t at = off_t(header.headerBytes);
    for (uint64_t done = 0; done < total;) {
        const size_t want = size_t(std::min<uint64_t>(block.size(), total - done));
        size_t have = 0;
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
        for (;;) {
            if (used == out.size())
                Grow(out, used);
            ZSTD_outBuffer room{out.data(), out.size(), used};
            const size_t left = ZSTD_compressStream2(context, &room, &in, mode);
            used = room.pos;
            if (ZSTD_isError(left))
                return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? kErrInsufficientMemory
                                                                               : kErrFileMangled;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
    }
    out.resize(used);
    out.shrink_to_fit();
    return kErrNone;
}

} // namespace

void SpreadPixels(uint8_t* room, const uint8_t* in, size_t pixels, bool cmyk)
{
    uint8_t* pixel = room;
    if (cmyk) {
        for (size_t i = 0; i < pixels; ++i, pixel += 4) {
            std::swap(pixel[0], pixel[3]);
            std::swap(pixel[1], pixel[2]);
        }
        return;
    }
    for (size_t i = 0; i < pixels; ++i, in += 3, pixel += 4) {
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
    const int rowsABlock = packed ? int(std::max<size_t>(1, kBlockBytes / pixelRow)) : 1;
    ZSTD_inBuffer in{page.bytes.data(), page.bytes.size(), 0};
    size_t left = 1;
    for (int y = 0; y < header.height;) {
        const int rows = std::min(rowsABlock, header.height - y);
        const size_t pixels = size_t(header.width) * size_t(rows);
        uint8_t* room = firstRow + rowStep * y;
        const size_t want = fileRow * size_t(rows);
        uint8_t* at = room + (pixels * 4 - want);
        ZSTD_outBuffer out{at, want, 0};
        while (out.pos < out.size) {
            const size_t before = in.pos + out.pos;
            left = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(left))
                return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? kErrInsufficientMemory
                                                                               : kErrFileMangled;
            // A frame that ends, or bytes that end, before the page's rows.
            if (out.pos < out.size && (left == 0 || in.pos + out.pos == before))
                return kErrFileMangled;
        }
        SpreadPixels(room, at, pixels, cmyk);
        y += rows;
    }
    // Whatever the frame still holds past the page's rows is not the page's.
    if (left != 0) {
        uint8_t extra = 0;
        ZSTD_outBuffer out{&extra, 1, 0};
        left = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(left) || left != 0 || out.pos != 0)
            return kErrFileMangled;
    }
    return in.pos == in.size ? static_cast<int>(kErrNone) : static_cast<int>(kErrFileMangled);
}

PagePacker::~PagePacker()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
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
        if (!helper && m_jobs.empty())
            return; // the owner's thread packs only what waits
        ++m_idle;
        m_changed.wait(hold, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        hold.unlock();
        int code = kErrInsufficientMemory;
        try {
            block.resize(kBlockBytes);
            if (context)
                code = PackFile(context.get(), job.file, job.page.get(), block);
        } catch (const std::bad_alloc&) {
            code = kErrInsufficientMemory;
        }
        ::unlink(job.file.c_str());
        if (code != kErrNone)
            job.page->bytes = std::vector<uint8_t>();
        job.page->code = code;
        job.page.reset();
        hold.lock();
        --m_busy;
        m_changed.notify_all();
    }
}

} // namespace shadeview
