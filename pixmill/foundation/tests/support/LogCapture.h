// Routes the global logger into a buffer for the life of one test, without line headers,
// so a test can read back what the code under test logged.
// Header-only: a .cpp file in this folder would be linked into every test program here.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"

#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

class LogCapture {
public:
    LogCapture() : m_sink(new Log::LogBuffer)
    {
        CountedPtr<Log::Logger> logger(new Log::Logger(CountedPtr<Log::LogSink>(m_sink)));
        logger->SetHeader(false);
        Log::SetGlobalLogger(logger);
    }
    ~LogCapture() { Log::SetGlobalLogger(CountedPtr<Log::Logger>()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::wstring Text() const { return m_sink->GetText(); }
    void Clear() { m_sink->ClearText(); }

    // One message per line.
    std::vector<std::wstring> Lines() const
    {
        std::vector<std::wstring> lines;
        std::wstringstream text(Text());
        for (std::wstring line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

private:
    CountedPtr<Log::LogBuffer> m_sink;
};

} // namespace TestSupport
