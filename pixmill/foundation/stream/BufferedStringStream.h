// A StreamBuffer over its own StringStream: text coded as UTF-16LE in memory.
#pragma once

#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/stream/StringStream.h"

namespace Util {

namespace detail {
struct BufferedStringStreamBody {
    StringStream stringStream;
};
} // namespace detail

class BufferedStringStream : private detail::BufferedStringStreamBody, public StreamBuffer {
public:
    explicit BufferedStringStream(size_t bufferSize = kDefaultSize);
    ~BufferedStringStream() override;

    StringStream& GetStringStream() { return stringStream; }
};

} // namespace Util
