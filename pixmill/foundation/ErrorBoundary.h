// Where engine code meets a C edge (suite functions, exports, plug-in entry points),
// no exception may pass: a thrown integer is the result itself, anything of the
// exception family becomes "unknown exception".
#pragma once

#include "pixmill/foundation/BaseException.h"
#include "sdk/OxSDK_Errors.h"

#include <cstdint>
#include <utility>

namespace Util {

// Runs body (which answers an ErrorCode) and turns whatever it throws into a code.
template <class Body>
ErrorCode GuardErrorCode(Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (ErrorCode code) {
        return code;
    } catch (int code) {
        return static_cast<ErrorCode>(code);
    } catch (long code) {
        // Codes computed in wider or narrower integers are still codes, not failures.
        return static_cast<ErrorCode>(code);
    } catch (unsigned long code) {
        return static_cast<ErrorCode>(code);
    } catch (long long code) {
        return static_cast<ErrorCode>(code);
    } catch (unsigned long long code) {
        return static_cast<ErrorCode>(code);
    } catch (short code) {
        return static_cast<ErrorCode>(code);
    } catch (unsigned short code) {
        return static_cast<ErrorCode>(code);
    } catch (const BaseException&) {
        return kErrUnknownException;
    } catch (...) {
        // Nothing may cross a C edge; a foreign exception reads like one of ours.
        return kErrUnknownException;
    }
}

// For edges whose result is a value, not a code: any failure gives the neutral value.
template <class T, class Body>
T GuardValue(T neutral, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return neutral;
    }
}

} // namespace Util
