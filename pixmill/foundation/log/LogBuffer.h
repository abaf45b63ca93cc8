// A sink that collects lines in memory (log capture for plug-ins and tests). Every
// thread may write to it, so the text is guarded.
#pragma once

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/LogSink.h"

#include <string>

namespace Log {

class LogBuffer : public LogSink {
public:
    // Appends prefix (when the header flag is set), text and LF.
    void Write(int32_t level, const wchar_t* prefix, const wchar_t* text) override;

    std::wstring GetText() const;
    // The collected text in place: valid until the next line is written or the text is
    // cleared (what plug-ins are handed).
    const wchar_t* GetTextPointer() const;
    void ClearText();

private:
    mutable Util::PlainMutex m_lock;
    std::wstring m_text GUARDED_BY(m_lock);
};

} // namespace Log
