// Pages of a document kept compressed until their pixels are first wanted. A script that
// loads a document of many pages and touches a few would otherwise hold every page's raster
// in memory: a page of text and flat colour packs to a small part of its pixels. Ghostscript's
// page files are packed on helper threads while it renders the later pages, each file removed
// once read, and a page is unpacked straight into its raster's own memory.
#pragma once

#include "pipeDevices/Shadeview/GsDocument.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shadeview {

// A page's rows as Ghostscript wrote them (3 bytes a pixel for RGB, 4 for inks), compressed.
struct PackedPage {
    RawPageHeader header;
    std::vector<std::vector<uint8_t>> chunks; // one zstd frame in pieces of 256 KiB, the last cut short
    int code = -1;                            // 0 once packed, -1 before (or dropped), else why it could not be

    size_t packedBytes() const
    {
        size_t bytes = 0;
        for (const std::vector<uint8_t>& chunk : chunks)
            bytes += chunk.size();
        return bytes;
    }
};

// Pixels of a page file turned into the raster's: RGB as blue, green, red and 255, inks as
// black, yellow, magenta, cyan. in holds the file's bytes of the pixels and lies at the end
// of their room (three-byte pixels spread forward, each read before the pixels written over
// it), or is room itself for inks.
void SpreadPixels(uint8_t* room, const uint8_t* in, size_t pixels, bool cmyk);

// The page into rows of 4-byte pixels rowStep bytes apart, with no buffer between: 0, 1 when
// the memory to unpack is not there, 6 for bytes that are not the page's.
int UnpackPage(const PackedPage& page, uint8_t* firstRow, ptrdiff_t rowStep);

// Packs page files on up to `threads` helper threads, started as pages wait. The destructor
// drops the pages not started and waits for those being packed.
class PagePacker {
public:
    explicit PagePacker(size_t threads = 2) : m_maxThreads(threads) {}
    ~PagePacker();
    PagePacker(const PagePacker&) = delete;
    PagePacker& operator=(const PagePacker&) = delete;

    // The page of the file whose header was read, packed later; the file is removed once
    // read, packed or not.
    std::shared_ptr<PackedPage> Add(const std::string& file, const RawPageHeader& header);
    // Waits until every page given is packed: 0, or the code of the first page given that failed.
    int Finish();

private:
    struct Job {
        std::string file;
        std::shared_ptr<PackedPage> page;
    };
    // A helper thread's loop; on the owner's thread (helper false) it packs what waits.
    void Work(bool helper);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;                           // guarded by m_lock
    size_t m_busy = 0;                                // guarded by m_lock: pages being packed
    size_t m_idle = 0;                                // guarded by m_lock: threads waiting for a page
    bool m_stopping = false;                          // guarded by m_lock
    std::vector<std::shared_ptr<PackedPage>> m_given; // guarded by m_lock: every page, in order
    const size_t m_maxThreads;
    std::vector<std::thread> m_threads; // started and joined by the owner's thread only
};

} // namespace shadeview
