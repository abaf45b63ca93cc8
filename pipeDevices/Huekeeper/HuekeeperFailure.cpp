/*
 * Formats failure messages and, at the edge of a slot, turns a caught exception back into a text
 * or a code. Both lookups rethrow the stored exception to sort it by type, so they need a non-null
 * pointer.
 */
#include "pipeDevices/Huekeeper/HuekeeperFailure.h"

#include "sdk/glue/HostCalls.h"

#include <cstdarg>
#include <cwchar>
#include <exception>
#include <new>

namespace huekeeper {

Failure::Failure(const wchar_t* format, ...)
{
    wchar_t buffer[2048];
    va_list args;
    va_start(args, format);
    const int written = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    // A message that does not fit in 2048 characters, terminator included, makes vswprintf return
    // a negative number, and the raw format then stands in as the text.
    m_text = written >= 0 ? buffer : format;
}

Failure Failure::WithEngineCode(int engineCode, const wchar_t* text)
{
    Failure failure(L"%ls", text);
    if (engineCode == kErrRasterPixelLimit || engineCode == kErrRasterMemoryLimit)
        failure.m_code = engineCode;
    return failure;
}

int FailureCode(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
        return failure.code();
    } catch (...) {
    }
    return -1;
}

std::wstring FailureText(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
        return failure.text();
    } catch (const std::bad_alloc&) {
        return L"Huekeeper: out of memory";
    } catch (...) {
    }
    return L"Huekeeper: unexpected failure";
}

void LogFailure(const std::wstring& text) { oxsdk::LogErrorf(L"%ls", text.c_str()); }

} // namespace huekeeper
