// The names of a cache entry and the bytes of its tag file, apart from the host: the
// hashed name of a key, the tag's layout, and its reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace farshare {

// "/" CCC sep CCC sep CCCCCCCCCC "_" AAAAAAAAAA "_0": the CRC-32 (C) and Adler-32 (A) of
// the text's UTF-16LE bytes, as zlib computes them, in ten decimal digits.
std::wstring HashedName(const std::wstring& text, wchar_t separator);

// "1 " key LF, the check time (8 bytes, little-endian), then the validator (UTF-8).
std::string TagBytes(const std::wstring& key, uint64_t checkTime, const std::wstring& validator);

struct TagContents {
    uint64_t checkTime = 0;
    size_t checkTimeOffset = 0; // where the 8 bytes lie
    std::wstring validator;     // UTF-8 up to NUL, LF, CR or the end
};
// None when the bytes end before the check time; a validator of capacity bytes or more is
// no tag either (the reader's buffer holds fewer).
std::optional<TagContents> ReadTag(const std::string& bytes, size_t capacity);

} // namespace farshare
