/*
 * Pairs each of the device's error codes with its message text; the header declares the table
 * without a size, so the row with code zero and a null text marks its end and new rows go before
 * it.
 */
#include "pipeDevices/Farshare/FarshareErrors.h"

namespace farshare {

const ErrorTableEntry kFarshareErrorTable[] = {
    {kHttpLoadFailed, L"Attempt to load file via HTTP failed"},
    {kFtpLoadFailed, L"Attempt to load file via FTP failed"},
    {kFtpSaveFailed, L"Attempt to save file via FTP failed"},
    {kBadHttpResponse, L"Bad HTTP response received"},
    {kInternalIo, L"An internal I/O error occurred"},
    {kLockTimedOut, L"Timed out while waiting for access to lock"},
    {kMalformedUrl, L"An improperly formed URL was provided"},
    {kBadCredentials, L"The UserName and/or Password was improperly specified"},
    {kHostNotAllowed, L"The URL's host is not in the AllowedHosts of its mount"},
    {kCouldNotConnect, L"Could not connect to the server"},
    {0, nullptr},
};

} // namespace farshare
