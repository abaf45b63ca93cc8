// The page count of a PDF without a parser: the largest integer that follows "/Count "
// anywhere in its bytes (the root of the page tree holds the total). The Ghostscript
// reader's info and the office reader's page range both count this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oxsdk {

// The largest integer that follows "/Count " anywhere in the bytes, 0 when none; read in
// blocks, so any file size takes bounded memory.
class PdfCountScanner {
public:
    void Feed(const char* bytes, size_t count);
    // Call once after the last block.
    int Finish();

private:
    void Take(char c);
    std::string m_tail; // the bytes of a match in progress
    int m_state = 0;    // 0 looking for "/Count ", 1 white space, 2 sign, 3 digits
    bool m_negative = false;
    int64_t m_value = 0;
    int m_largest = 0;
    size_t m_matched = 0;
};

} // namespace oxsdk
