// The page count of a PDF without a parser: the largest integer that follows "/Count "
// anywhere in its bytes (the root of the page tree holds the total), also inside the
// compressed object streams that hold a file's page tree when it was written with them.
// The Ghostscript reader's info and the office reader's page range both count this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct z_stream_s;

namespace oxsdk {

// The largest integer that follows "/Count " anywhere in the bytes, 0 when none; read in
// blocks, so any file size takes bounded memory. A stream whose dictionary says it is an
// object stream with the Flate filter is inflated and its text scanned the same way, at
// most kMostInflatedBytes of such text in all.
class PdfCountScanner {
public:
    static constexpr uint64_t kMostInflatedBytes = uint64_t(64) << 20;

    PdfCountScanner();
    ~PdfCountScanner();
    PdfCountScanner(const PdfCountScanner&) = delete;
    PdfCountScanner& operator=(const PdfCountScanner&) = delete;

    void Feed(const char* bytes, size_t count);
    // Call once after the last block.
    int Finish();

private:
    void Take(char c);
    void TakeRaw(char c);
    void EndNumber();
    // Inflates from bytes; answers how many it took (all, unless the stream ended there).
    size_t Inflate(const char* bytes, size_t count);
    void StopInflating();

    int m_state = 0; // 0 looking for "/Count ", 1 white space, 2 sign, 3 digits
    bool m_negative = false;
    int64_t m_value = 0;
    int m_largest = 0;
    size_t m_matched = 0;
    std::string m_recent;               // the last raw bytes, where a stream's dictionary is looked for
    std::unique_ptr<z_stream_s> m_zlib; // while an object stream is inflated
    uint64_t m_inflated = 0;
};

} // namespace oxsdk
