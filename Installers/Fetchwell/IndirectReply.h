// The indirect mode's answer: UTF-16LE text "title|host|path" naming what to download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fetchwell {

constexpr size_t kMaxIndirectReply = 2046;
constexpr int kErrBadIndirectReply = 84;

struct IndirectTarget {
    std::string title, host, path; // UTF-8
};

// Reads the reply (at most kMaxIndirectReply bytes are looked at): the last bar-separated
// segment is the path, the one before it the host, the first the title. Fewer than three
// segments, a host that is empty or holds a '/' or a blank, or a path that does not start
// with '/' give kErrBadIndirectReply; 0 otherwise.
int ParseIndirectReply(const uint8_t* bytes, size_t length, IndirectTarget& target);

} // namespace fetchwell
