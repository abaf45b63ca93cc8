#include "pixmill/media/model/SharedPixels.h"

#include "pixmill/foundation/PlainMutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <set>

namespace {

// A buffer mapped in more pieces than this is copied whole into one run of pages instead:
// each piece is a mapping of its own, and the process has a bounded number of them.
constexpr size_t kMaxPiecesEach = 16;
// Mappings all shared buffers may hold together, well under the kernel's default limit of
// 65,530 a process, which the heap, threads and libraries need too. Past it, copies are
// plain buffers again.
constexpr size_t kMaxPiecesAll = 16384;
// A copy in more than kCompactOver pieces whose pages that differ from its chain's whole
// copy lie within kMaxSpan pages writes that span as one run of its own instead: frames
// changed near one another (a cursor, a clock, a sprite) then cost the span and three
// mappings each, not a whole copy every few frames and the mapping budget used up.
constexpr size_t kCompactOver = 3;
constexpr size_t kMaxSpan = 16;

size_t PageBytes()
{
    static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// Pieces of consecutive file pages in a page list.
size_t CountPieces(const std::vector<uint32_t>& pages)
{
    size_t pieces = pages.empty() ? 0 : 1;
    for (size_t i = 1; i < pages.size(); ++i)
        pieces += pages[i] != pages[i - 1] + 1;
    return pieces;
}

// The memory file behind every shared buffer, with a count of the buffers that map each
// page. A page no buffer maps any more is punched out of the file and taken again later.
class PageFile {
public:
    PageFile()
        : m_fd(memfd_create("velumi-pixels", MFD_CLOEXEC)), m_pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC))
    {
    }

    int fd() const { return m_fd; }

    // count pages with one reference each, appended to out: one consecutive run from the
    // file's end when asked, else the lowest free pages first. False when the file
    // cannot grow.
    bool take(size_t count, bool consecutive, std::vector<uint32_t>& out)
    {
        Util::PlainLock hold(m_lock);
        size_t reused = consecutive ? 0 : std::min(count, m_free.size());
        const size_t grown = count - reused;
        if (grown) {
            const uint64_t total = uint64_t(m_refs.size()) + grown;
            if (total > UINT32_MAX || ftruncate(m_fd, off_t(total * PageBytes())) != 0)
                return false;
        }
        for (; reused; --reused) {
            const uint32_t page = *m_free.begin();
            m_free.erase(m_free.begin());
            m_refs[page] = 1;
            out.push_back(page);
        }
        for (size_t i = 0; i < grown; ++i) {
            out.push_back(uint32_t(m_refs.size()));
            m_refs.push_back(1);
        }
        return true;
    }

    void retain(uint32_t page)
    {
        Util::PlainLock hold(m_lock);
        ++m_refs[page];
    }

    void give(const uint32_t* pages, size_t count)
    {
        std::vector<uint32_t> unused;
        Util::PlainLock hold(m_lock);
        for (size_t i = 0; i < count; ++i)
            if (--m_refs[pages[i]] == 0)
                unused.push_back(pages[i]);
        std::sort(unused.begin(), unused.end());
        const size_t page = PageBytes();
        for (size_t i = 0; i < unused.size();) {
            size_t j = i + 1;
            while (j < unused.size() && unused[j] == unused[j - 1] + 1)
                ++j;
            // The memory goes back to the system now, not when the page is taken again.
            fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(uint64_t(unused[i]) * page),
                      off_t(uint64_t(j - i) * page));
            i = j;
        }
        m_free.insert(unused.begin(), unused.end());
        size_t end = m_refs.size();
        while (end && m_refs[end - 1] == 0) {
            m_free.erase(uint32_t(end - 1));
            --end;
        }
        if (end < m_refs.size()) {
            m_refs.resize(end);
            ftruncate(m_fd, off_t(uint64_t(end) * page));
        }
    }

    // Whether each of count pages from address was written since it was mapped from the
    // file (the page became the mapping's own copy); every page when that is unknown.
    std::vector<bool> written(const uint8_t* address, size_t count) const
    {
        std::vector<bool> result(count, true);
        if (m_pagemap < 0)
            return result;
        std::vector<uint64_t> entries(count);
        const size_t want = count * sizeof(uint64_t);
        const off_t at = off_t(reinterpret_cast<uintptr_t>(address) / PageBytes() * sizeof(uint64_t));
        if (pread(m_pagemap, entries.data(), want, at) != ssize_t(want))
            return result;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t entry = entries[i];
            const bool present = (entry >> 63) & 1, swapped = (entry >> 62) & 1, filePage = (entry >> 61) & 1;
            // Never touched, or only read: still the file's page.
            result[i] = swapped || (present && !filePage);
        }
        return result;
    }

private:
    Util::PlainMutex m_lock;
    const int m_fd;
    const int m_pagemap;
    std::vector<uint32_t> m_refs GUARDED_BY(m_lock);
    std::set<uint32_t> m_free GUARDED_BY(m_lock);
};

PageFile& Pages()
{
    static auto* file = new PageFile;
    return *file;
}

std::atomic<size_t> g_piecesMapped{0};

// The pages mapped copy-on-write in one reserved span, piece by piece; null on failure.
uint8_t* MapPages(const std::vector<uint32_t>& pages)
{
    const size_t page = PageBytes(), span = pages.size() * page;
    void* base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    uint8_t* first = static_cast<uint8_t*>(base);
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1)
            ++j;
        if (mmap(first + i * page, (j - i) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, Pages().fd(),
                 off_t(uint64_t(pages[i]) * page)) == MAP_FAILED) {
            munmap(base, span);
            return nullptr;
        }
        i = j;
    }
    return first;
}

bool WriteAll(int fd, const uint8_t* from, size_t bytes, off_t at)
{
    while (bytes) {
        const ssize_t wrote = pwrite(fd, from, bytes, at);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        from += wrote, bytes -= size_t(wrote), at += wrote;
    }
    return true;
}

} // namespace

// When the pages of copy that differ from its chain's whole copy lie within kMaxSpan
// pages, that span takes one fresh run: its positions join fresh (the pages to write from
// the source) with their new pages in taken, and the pages they held are given back.
// False when the file cannot grow.
bool SharedPixels::compactSpan(SharedPixels& copy, std::vector<size_t>& fresh, std::vector<uint32_t>& taken)
{
    std::vector<uint32_t>& pages = copy.m_pages;
    if (copy.m_base == UINT32_MAX || uint64_t(copy.m_base) + pages.size() > UINT32_MAX)
        return true;
    size_t low = pages.size(), high = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] != copy.m_base + i) {
            low = std::min(low, i);
            high = i;
        }
    }
    if (low > high || high - low + 1 > kMaxSpan)
        return true;
    const size_t span = high - low + 1;
    std::vector<uint32_t> run;
    if (!Pages().take(span, true, run))
        return false;
    Pages().give(pages.data() + low, span);
    std::copy(run.begin(), run.end(), pages.begin() + ptrdiff_t(low));
    std::vector<size_t> writes;
    std::vector<uint32_t> into;
    for (size_t k = 0; k < fresh.size() && fresh[k] < low; ++k)
        writes.push_back(fresh[k]), into.push_back(taken[k]);
    for (size_t i = low; i <= high; ++i)
        writes.push_back(i), into.push_back(pages[i]);
    for (size_t k = 0; k < fresh.size(); ++k)
        if (fresh[k] > high)
            writes.push_back(fresh[k]), into.push_back(taken[k]);
    fresh.swap(writes);
    taken.swap(into);
    return true;
}

SharedPixels* SharedPixels::CopyOf(const uint8_t* source, uint64_t bytes, const SharedPixels* from)
{
    PageFile& file = Pages();
    const size_t page = PageBytes();
    const uint64_t count = (bytes + page - 1) / page;
    if (file.fd() < 0 || bytes == 0 || count > UINT32_MAX)
        return nullptr;
    auto* copy = new SharedPixels;
    copy->m_bytes = bytes;
    std::vector<uint32_t>& pages = copy->m_pages;
    pages.reserve(size_t(count));
    // The pages to write from the source: all of them, or those the source wrote.
    std::vector<size_t> fresh;
    const bool sharing = from && from->m_address == source && from->m_bytes == bytes;
    if (sharing) {
        const std::vector<bool> written = file.written(source, size_t(count));
        for (size_t i = 0; i < count; ++i)
            if (written[i])
                fresh.push_back(i);
    }
    std::vector<uint32_t> taken;
    const bool whole = !sharing || fresh.size() == count;
    if (!whole) {
        if (!file.take(fresh.size(), false, taken)) {
            delete copy;
            return nullptr;
        }
        for (size_t i = 0, next = 0; i < count; ++i) {
            if (next < fresh.size() && fresh[next] == i) {
                pages.push_back(taken[next++]);
                continue;
            }
            pages.push_back(from->m_pages[i]);
            file.retain(from->m_pages[i]);
        }
        copy->m_base = from->m_base;
        if (CountPieces(pages) > kCompactOver && !compactSpan(*copy, fresh, taken)) {
            delete copy;
            return nullptr;
        }
        // Scattered writes leave many pieces: such a copy starts a run of its own.
        if (CountPieces(pages) > kMaxPiecesEach) {
            delete copy; // gives the pages back
            return CopyOf(source, bytes, nullptr);
        }
    } else {
        fresh.clear();
        for (size_t i = 0; i < count; ++i)
            fresh.push_back(i);
        if (!file.take(size_t(count), true, pages)) {
            delete copy;
            return nullptr;
        }
        taken = pages;
        copy->m_base = pages[0];
    }
    // The bytes past the buffer's end in its last page are never read from the source.
    for (size_t k = 0; k < fresh.size();) {
        size_t run = 1;
        while (k + run < fresh.size() && fresh[k + run] == fresh[k] + run && taken[k + run] == taken[k] + run)
            ++run;
        const uint64_t offset = uint64_t(fresh[k]) * page;
        const size_t length = size_t(std::min<uint64_t>(uint64_t(run) * page, bytes - offset));
        if (!WriteAll(file.fd(), source + offset, length, off_t(uint64_t(taken[k]) * page))) {
            delete copy;
            return nullptr;
        }
        k += run;
    }
    const size_t pieces = CountPieces(pages);
    if (g_piecesMapped.fetch_add(pieces) + pieces > kMaxPiecesAll) {
        g_piecesMapped.fetch_sub(pieces);
        delete copy;
        return nullptr;
    }
    copy->m_address = MapPages(pages);
    if (!copy->m_address) {
        g_piecesMapped.fetch_sub(pieces);
        delete copy;
        return nullptr;
    }
    return copy;
}

SharedPixels::~SharedPixels()
{
    if (m_address) {
        munmap(m_address, m_pages.size() * PageBytes());
        g_piecesMapped.fetch_sub(CountPieces(m_pages));
    }
    Pages().give(m_pages.data(), m_pages.size());
}
