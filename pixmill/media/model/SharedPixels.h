// Pixel buffers that share their unchanged pages with the buffer they were copied from.
// The frames of an animation differ from one another by a small rectangle; a full buffer
// for each let a small file of many frames take gigabytes. A shared buffer maps pages of
// one process-wide memory file copy-on-write: a page its raster writes becomes its own,
// and the next copy shares every page that was not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SharedPixels {
public:
    // A buffer holding a copy of source's bytes. from: the shared buffer source lies in
    // (source == from->address()), whose unwritten pages the copy shares; null copies
    // every page into the file. Null when the pages cannot be had: the caller copies.
    static SharedPixels* CopyOf(const uint8_t* source, uint64_t bytes, const SharedPixels* from);
    ~SharedPixels();
    SharedPixels(const SharedPixels&) = delete;
    SharedPixels& operator=(const SharedPixels&) = delete;

    uint8_t* address() const { return m_address; }
    uint64_t bytes() const { return m_bytes; }

private:
    SharedPixels() = default;
    static bool compactSpan(SharedPixels& copy, std::vector<size_t>& fresh, std::vector<uint32_t>& taken);

    uint8_t* m_address = nullptr;
    uint64_t m_bytes = 0;
    std::vector<uint32_t> m_pages; // the file page behind each page of the buffer
    // The first file page of the run the chain's last whole copy took: page i of a copy
    // that differs from base + i was written since.
    uint32_t m_base = UINT32_MAX;
};
