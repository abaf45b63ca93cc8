// What a peer may send in one message. Every reader checks these before it allocates
// or writes anything, so a peer cannot exhaust memory or disk with one message.
#pragma once

#include <cstdint>

namespace Util {

struct MessageLimits {
    static constexpr int32_t kDefaultMaxLineLength = 1 << 20; // characters
    static constexpr int32_t kDefaultMaxBlockSize = 1 << 30;  // bytes
    static constexpr int32_t kDefaultMaxEntries = 100000;
    static constexpr int32_t kDefaultMaxMessageSize = 1 << 30; // bytes

    int32_t maxLineLength = kDefaultMaxLineLength; // a header or parameter line
    int32_t maxBlockSize = kDefaultMaxBlockSize;   // one block or received file
    int32_t maxEntries = kDefaultMaxEntries;       // parameter lines in one message
    // All values, blocks and received files of one message together (texts counted in
    // the bytes they are held in).
    int32_t maxMessageSize = kDefaultMaxMessageSize;

    // "global.MaxMessageLineLength", "global.MaxMessageBlockSize",
    // "global.MaxMessageEntries" and "global.MaxMessageSize"; a missing or non-positive
    // value keeps the default.
    static MessageLimits FromProperties();
};

} // namespace Util
