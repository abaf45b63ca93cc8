// What the plug-in side's sockets and network clients throw: socket failures apart from
// other failures, and a connection that could not be made apart from both, so a caller
// can tell an unreachable host from a broken transfer.
#pragma once

#include "sdk/glue/BaseException.h"

namespace Util {
inline namespace glue {

// A wide printf format and its arguments, as for Util::BaseException.
class SocketException : public BaseException {
public:
    template <class... Args>
    explicit SocketException(const wchar_t* format, Args... args) : BaseException(format, args...)
    {
    }
};

class ConnectException : public SocketException {
public:
    template <class... Args>
    explicit ConnectException(const wchar_t* format, Args... args) : SocketException(format, args...)
    {
    }
};

} // namespace glue
} // namespace Util
