// Where engine code meets a C edge (suite functions, exports, plug-in entry points,
// callbacks from C libraries), no exception may pass. One helper reads whatever was
// thrown: a thrown integer is the code itself, the failures an edge's policy names get
// their codes, anything else is 48 "unknown exception".
#pragma once

#include "pixmill/foundation/BaseException.h"
#include "sdk/OxSDK_Errors.h"

#include <utility>

namespace Util {

struct EdgePolicy {
    // Reads the exception in flight (by rethrowing it inside a try) and stores the code
    // of a failure this edge names; false when it names none. Null: it names none.
    bool (*named)(ErrorCode* code) noexcept = nullptr;
    // What running out of memory answers.
    ErrorCode outOfMemory = kErrUnknownException;
    // Log the message of one of our exceptions that becomes 48 or the neutral value,
    // since the result cannot carry it.
    bool logUnknown = false;
};

// A Util::PipeException's own code.
bool PipeExceptionCode(ErrorCode* code) noexcept;

// The plain edge: integers are codes, everything else is 48.
inline constexpr EdgePolicy kPlainEdge{};
// Edges that answer codes and never raise: running out of memory is code 1.
inline constexpr EdgePolicy kMemoryEdge{nullptr, kErrInsufficientMemory, false};
// The media model's and pipe commands' edges: a Util::PipeException answers its code.
inline constexpr EdgePolicy kPipeEdge{PipeExceptionCode, kErrInsufficientMemory, false};

// The code of the exception in flight under the policy; only inside a catch.
ErrorCode CodeOfFailure(const EdgePolicy& policy) noexcept;

// Runs body (which answers a code) and turns whatever it throws into a code of the
// body's result type.
template <class Body>
auto GuardErrorCode(const EdgePolicy& policy, Body&& body) noexcept
{
    using Result = decltype(std::forward<Body>(body)());
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return static_cast<Result>(CodeOfFailure(policy));
    }
}

template <class Body>
auto GuardErrorCode(Body&& body) noexcept
{
    return GuardErrorCode(kPlainEdge, std::forward<Body>(body));
}

// For edges whose result is a value, not a code: any failure gives the neutral value
// (the policy still decides what is logged).
template <class T, class Body>
T GuardValue(const EdgePolicy& policy, T neutral, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        CodeOfFailure(policy);
        return neutral;
    }
}

template <class T, class Body>
T GuardValue(T neutral, Body&& body) noexcept
{
    return GuardValue<T>(kPlainEdge, neutral, std::forward<Body>(body));
}

} // namespace Util
