/*
 * Checks how the guard functions turn an exception leaving a body into a plain return value.
 * GuardErrorCode answers with an error code and GuardValue with a neutral value given by the
 * caller. The policy passed in decides which exception types get a code of their own and whether a
 * failure is logged. Two tables run the same small throwing functions under different policies,
 * and the log is read and emptied after each row.
 */
#include "pixmill/foundation/ErrorBoundary.h"

#include "pixmill/foundation/tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// A failure of an edge's own making, named by the policy below.
struct Refused {};

// Runs while an exception is being handled: the bare throw raises it again so the handlers can
// tell its type. Called with no exception in flight it would end the process. False means the type
// is not known here and the code is left untouched.
bool RefusedCode(ErrorCode* code) noexcept
{
    try {
        throw;
    } catch (const Refused&) {
        *code = kErrReadOnlyFileSystem;
        return true;
    } catch (...) {
        // The function is noexcept, so anything not caught here would terminate the program.
        return false;
    }
}

// The hook is asked for a code, kErrUnknownException stands in for failures that get none, and
// true turns logging on.
constexpr Util::EdgePolicy kNamingEdge{RefusedCode, kErrUnknownException, true};

struct PolicyCase {
    const char* what;
    const Util::EdgePolicy* policy;
    std::function<int32_t()> body;
    // For GuardValue rows this holds the expected value, not an error code.
    int32_t code;
    bool logged;
};

class ErrorBoundaryPolicy : public ::testing::Test {
protected:
    // Looks for the text that ThrowsOurs puts in its exception, so only that failure counts as
    // logged. Clearing keeps a message from being counted again in the next row.
    bool loggedAndCleared()
    {
        const bool logged = m_log.Text().find(L"bad thing") != std::wstring::npos;
        m_log.Clear();
        return logged;
    }

    TestSupport::LogCapture m_log;
};

int32_t Answer(int32_t code) { return code; }
// Throws the bare code, not an exception object; the guards pass such a value on as the result.
int32_t ThrowsCode() { throw kErrParameterBad; }
int32_t ThrowsOutOfMemory() { throw std::bad_alloc(); }
int32_t ThrowsPipe() { throw Util::PipeException(kErrFileMangled); }
int32_t ThrowsOurs() { throw Util::FileException(L"bad thing %d", 1); }
int32_t ThrowsForeign() { throw std::runtime_error("foreign"); }
int32_t ThrowsRefused() { throw Refused(); }

TEST_F(ErrorBoundaryPolicy, EachPolicyReadsFailuresAsItsEdgeDid)
{
    // The policies differ in what they recognise: running out of memory is unknown at the plain
    // edge but kErrInsufficientMemory at the memory and pipe edges. The code inside a
    // PipeException comes through at the pipe edge and not at the plain one.
    const PolicyCase cases[] = {
        {"plain result", &Util::kPlainEdge, [] { return Answer(0x20005); }, 0x20005, false},
        {"plain code", &Util::kPlainEdge, ThrowsCode, kErrParameterBad, false},
        {"plain memory", &Util::kPlainEdge, ThrowsOutOfMemory, kErrUnknownException, false},
        {"plain pipe", &Util::kPlainEdge, ThrowsPipe, kErrUnknownException, false},
        {"plain ours", &Util::kPlainEdge, ThrowsOurs, kErrUnknownException, false},
        {"plain refused", &Util::kPlainEdge, ThrowsRefused, kErrUnknownException, false},
        {"memory memory", &Util::kMemoryEdge, ThrowsOutOfMemory, kErrInsufficientMemory, false},
        {"memory code", &Util::kMemoryEdge, ThrowsCode, kErrParameterBad, false},
        {"memory foreign", &Util::kMemoryEdge, ThrowsForeign, kErrUnknownException, false},
        {"pipe pipe", &Util::kPipeEdge, ThrowsPipe, kErrFileMangled, false},
        {"pipe memory", &Util::kPipeEdge, ThrowsOutOfMemory, kErrInsufficientMemory, false},
        {"pipe ours", &Util::kPipeEdge, ThrowsOurs, kErrUnknownException, false},
        {"naming refused", &kNamingEdge, ThrowsRefused, kErrReadOnlyFileSystem, false},
        {"naming code", &kNamingEdge, ThrowsCode, kErrParameterBad, false},
        {"naming ours", &kNamingEdge, ThrowsOurs, kErrUnknownException, true},
        {"naming foreign", &kNamingEdge, ThrowsForeign, kErrUnknownException, false},
    };
    for (const PolicyCase& c : cases) {
        EXPECT_EQ(Util::GuardErrorCode(*c.policy, c.body), c.code) << c.what;
        EXPECT_EQ(loggedAndCleared(), c.logged) << c.what;
    }
}

TEST_F(ErrorBoundaryPolicy, ValueEdgesAnswerTheNeutralValueAndLogAsTheirPolicySays)
{
    // Every failure gives -1 here, even a thrown code that GuardErrorCode would have returned.
    const PolicyCase cases[] = {
        {"result", &kNamingEdge, [] { return Answer(7); }, 7, false},
        {"refused", &kNamingEdge, ThrowsRefused, -1, false},
        {"ours", &kNamingEdge, ThrowsOurs, -1, true},
        {"ours, quiet edge", &Util::kPlainEdge, ThrowsOurs, -1, false},
        {"code", &Util::kPipeEdge, ThrowsCode, -1, false},
    };
    for (const PolicyCase& c : cases) {
        EXPECT_EQ(Util::GuardValue<int32_t>(*c.policy, -1, c.body), c.code) << c.what;
        EXPECT_EQ(loggedAndCleared(), c.logged) << c.what;
    }
}

// The result keeps the body's type, so a slot answering int32_t gets its own code back.
TEST(ErrorBoundary, ResultKeepsTheBodysType)
{
    const auto result = Util::GuardErrorCode(Util::kPlainEdge, []() -> int32_t { throw std::bad_alloc(); });
    static_assert(std::is_same_v<decltype(result), const int32_t>);
    EXPECT_EQ(result, static_cast<int32_t>(kErrUnknownException));
}

} // namespace
