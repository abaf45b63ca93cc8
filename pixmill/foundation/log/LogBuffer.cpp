/*
 * Appends accepted lines to one string under a mutex and hands the text out either as a copy or as
 * a pointer into that string.
 */
#include "pixmill/foundation/log/LogBuffer.h"

namespace Log {

void LogBuffer::Write(int32_t level, const wchar_t* prefix, const wchar_t* text)
{
    if (!Accepts(level))
        return;
    Util::PlainLock hold(m_lock);
    if (WantsPrefix(prefix))
        m_text += prefix;
    // A null text still yields an empty line.
    m_text += text ? text : L"";
    m_text += L'\n';
}

std::wstring LogBuffer::GetText() const
{
    Util::PlainLock hold(m_lock);
    return m_text;
}

const wchar_t* LogBuffer::GetTextPointer() const
{
    Util::PlainLock hold(m_lock);
    return m_text.c_str();
}

void LogBuffer::ClearText()
{
    Util::PlainLock hold(m_lock);
    m_text.clear();
}

} // namespace Log
