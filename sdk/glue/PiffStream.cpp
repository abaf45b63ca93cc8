/*
 * Forwards byte reads, writes and positioning to the engine's Piff suite, looking the function up
 * anew on each call. A failed write or seek throws, while Read and Tell report trouble only
 * through their return values.
 */
#include "sdk/glue/PiffStream.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/OxSDK_Glue.h"

void OxSDK_PiffStream::Write(const void* bytes, size_t count)
{
    if (count == 0)
        return;
    // Without the suite nothing is written: a short write, never a code read as a count.
    auto write = oxsdk::SuiteFunction(&OxSDK_PiffSuite::Write);
    // Items are one byte wide, so the result counts bytes: 7 of 10 written throws, and nothing
    // here takes those 7 back.
    if (!write || write(bytes, 1, count, m_handle) != count)
        throw Util::BaseException(L"OxSDK_PiffStream: write failed");
}

size_t OxSDK_PiffStream::Read(void* buffer, size_t count)
{
    auto read = oxsdk::SuiteFunction(&OxSDK_PiffSuite::Read);
    return read && count > 0 ? read(buffer, 1, count, m_handle) : 0;
}

int OxSDK_PiffStream::Seek(int64_t offset, int origin)
{
    auto seek = oxsdk::SuiteFunction(&OxSDK_PiffSuite::Seek);
    const int result = seek ? seek(m_handle, offset, origin) : -1;
    if (result != 0)
        throw Util::BaseException(L"OxSDK_PiffStream: Seek failed");
    return 0;
}

int64_t OxSDK_PiffStream::Tell() { return oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(-1), m_handle); }
