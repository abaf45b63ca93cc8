// The device's one failure type: a formatted message that a suite slot or command reports
// (logged, stored in an out-text or set on the context), and the edge that turns anything
// thrown into the slot's neutral answer.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace huekeeper {

class Failure {
public:
    // printf-style with a wide format.
    explicit Failure(const wchar_t* format, ...);
    const std::wstring& text() const { return m_text; }
    // The code the failure is reported with: -1, or the engine's code where it says more
    // (a raster past the raster limits, 70 or 71).
    int code() const { return m_code; }

    // The text with the engine's code when that is a raster limit, else with -1.
    static Failure WithEngineCode(int engineCode, const wchar_t* text);

private:
    std::wstring m_text;
    int m_code = -1;
};

// The message of whatever was thrown: a Failure's text, else a fixed one.
std::wstring FailureText(const std::exception_ptr& thrown);
// Its code: a Failure's, else -1.
int FailureCode(const std::exception_ptr& thrown);

// Logs a failure at the error level ("%ls").
void LogFailure(const std::wstring& text);

// Runs a slot's body: anything thrown is logged at the error level and the slot answers
// neutral.
template <class T, class Body>
T LoggedSlot(T neutral, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        LogFailure(FailureText(std::current_exception()));
    }
    return neutral;
}

} // namespace huekeeper
