// The device's own error codes (its error table) and the exception that carries one.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"

#include <cstdarg>

namespace farshare {

enum FarshareCode : int {
    kHttpLoadFailed = 1,
    kFtpLoadFailed = 2,
    kFtpSaveFailed = 3,
    kBadHttpResponse = 4,
    kInternalIo = 5,
    kLockTimedOut = 6,
    kMalformedUrl = 7,
    kBadCredentials = 8,
    kHostNotAllowed = 9,
    kCouldNotConnect = 10,
};

extern const ErrorTableEntry kFarshareErrorTable[];

// One of the table's codes with a formatted message; the kind's operations answer it as
// the code plus the table's class base.
class PipeException : public Util::BaseException {
public:
    template <class... Args>
    PipeException(int code, const wchar_t* format, Args... args) : Util::BaseException(format, args...), m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace farshare
