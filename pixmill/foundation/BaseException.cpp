/*
 * Builds exception texts in a heap buffer of fixed size, allocated at the first formatting; a
 * static text stands in while there is no buffer. Formatting ends in AppendFormatV, which writes
 * behind the text already there, and FormatV empties the buffer first so that its text replaces
 * the old one. Copying hands the buffer to the new object and leaves the source with its fallback
 * text.
 */
#include "pixmill/foundation/BaseException.h"

#include "pixmill/foundation/ErrorRegistry.h"

#include <new>

namespace Util {

namespace {
const wchar_t kNoMessage[] = L"BaseException: No message.";
const wchar_t kNoMemory[] = L"BaseException: No memory for exception message.";
const wchar_t kFormatTooLong[] = L"BaseException: Format string too long.";
} // namespace

BaseException::BaseException() : m_fallback(kNoMessage) {}

BaseException::BaseException(FormatTag, const wchar_t* format, ...) : m_fallback(kNoMessage)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

BaseException::BaseException(const BaseException& other) noexcept : m_fallback(kNoMessage) { TakeFrom(other); }

BaseException& BaseException::operator=(const BaseException& other) noexcept
{
    // Without this check, self-assignment would delete the very message it is about to take.
    if (this != &other) {
        delete[] m_buffer;
        m_buffer = nullptr;
        TakeFrom(other);
    }
    return *this;
}

BaseException::~BaseException() { delete[] m_buffer; }

// Overwrites m_buffer without freeing it, so the caller must have released its own buffer first.
void BaseException::TakeFrom(const BaseException& other) noexcept
{
    m_buffer = other.m_buffer;
    m_fallback = other.m_fallback;
    other.m_buffer = nullptr;
}

bool BaseException::EnsureBuffer()
{
    if (m_buffer)
        return true;
    // The nothrow form keeps a failed allocation from throwing out of the exception being built;
    // the static text reports it instead.
    m_buffer = new (std::nothrow) wchar_t[kMessageRoom];
    if (!m_buffer) {
        m_fallback = kNoMemory;
        return false;
    }
    m_buffer[0] = L'\0';
    return true;
}

bool BaseException::Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = FormatV(format, args);
    va_end(args);
    return ok;
}

bool BaseException::FormatV(const wchar_t* format, va_list args)
{
    if (!EnsureBuffer())
        return false;
    m_buffer[0] = L'\0';
    AppendFormatV(format, args);
    return true;
}

void BaseException::AppendFormatV(const wchar_t* format, va_list args)
{
    if (!EnsureBuffer())
        return;
    size_t formatLength = wcsnlen(format, kFormatLimit);
    if (formatLength >= kFormatLimit) {
        // Writes from the front, so text appended earlier is lost; the refused format goes in as
        // an argument, its placeholders unexpanded.
        swprintf(m_buffer, kMessageRoom, L"%ls%.511ls", kFormatTooLong, format);
        return;
    }
    size_t used = wcslen(m_buffer);
    // With 16383 characters used, room is 1, which the terminator already takes.
    size_t room = kMessageRoom - used;
    if (room <= 1)
        return;
    // A result longer than the room is cut; vswprintf may leave the tail unterminated.
    if (vswprintf(m_buffer + used, room, format, args) < 0)
        m_buffer[kMessageRoom - 1] = L'\0';
}

SocketException::SocketException(const wchar_t* format, int32_t code) : m_code(code) { Format(format, code); }

PipeException::PipeException(uint32_t code) : m_code(code) { Format(L"%ls", CuGetErrorText(code)); }

MessageVersionException::MessageVersionException(int32_t major, int32_t minor) : m_major(major), m_minor(minor)
{
    Format(L"Illegal message version %d.%d (expecting %d.x)", major, minor, kExpectedMajor);
}

} // namespace Util
