// The plug-in side of the engine's exception family: a device cannot link the engine, so
// what its shared helpers throw is this small class of the same name, carrying one
// printf-style formatted wide message. It lives in an inline namespace of its own, so a
// program that links the glue beside the engine keeps two distinct classes.
#pragma once

#include <string>

namespace Util {
inline namespace glue {

class BaseException {
public:
    // A wide printf format and its arguments ("%ls" for wide texts).
    explicit BaseException(const wchar_t* format, ...);

    const wchar_t* GetMessageText() const { return m_message.c_str(); }

private:
    std::wstring m_message;
};

} // namespace glue
} // namespace Util

namespace oxsdk {

// The edge helper, called inside a catch (...): a thrown code is itself, a
// Util::BaseException is 48 with its message in *message (when given), anything else 48.
int CodeOfCurrentException(std::wstring* message = nullptr) noexcept;

// Runs body (answering an int code) and turns whatever it throws into a code; for the
// callbacks a device hands to the engine, where no exception may pass.
template <class Body>
int GuardCode(Body&& body, std::wstring* message = nullptr) noexcept
{
    try {
        return body();
    } catch (...) {
        return CodeOfCurrentException(message);
    }
}

} // namespace oxsdk
