// What a peer may send in one message. Every reader checks these before it allocates
// or writes anything, so a peer cannot exhaust memory or disk with one message.
#pragma once

#include <cstdint>

namespace Util {

struct MessageLimits {
    static constexpr int32_t kDefaultMaxLineLength = 1 << 20;        // characters
    static constexpr int32_t kDefaultMaxBlockSize = 1 << 30;         // bytes
    static constexpr int32_t kDefaultMaxEntries = 100000;

    int32_t maxLineLength = kDefaultMaxLineLength;   // a header or parameter line
    int32_t maxBlockSize = kDefaultMaxBlockSize;     // one block or received file
    int32_t maxEntries = kDefaultMaxEntries;         // parameter lines in one message

    // "global.MaxMessageLineLength", "global.MaxMessageBlockSize" and
    // "global.MaxMessageEntries"; a missing or non-positive value keeps the default.
    static MessageLimits FromProperties();
};

} // namespace Util
