/*
 * Turns the exception in flight into an error code by rethrowing it inside small try blocks.
 * CodeOfFailure asks the edge's policy first, then tries the integer types, then memory
 * exhaustion, and falls back to the unknown code.
 */
#include "pixmill/foundation/ErrorBoundary.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"

#include <new>

namespace Util {

namespace {

// Codes computed in wider or narrower integers are still codes, not failures.
template <class Int>
bool IntegerCode(const std::exception_ptr& failure, ErrorCode* code) noexcept
{
    // Handlers match the exact arithmetic type, without conversion: a thrown long is not caught as
    // int, hence one attempt for each type.
    try {
        std::rethrow_exception(failure);
    } catch (Int thrown) {
        *code = static_cast<ErrorCode>(thrown);
        return true;
    } catch (...) {
        return false;
    }
}

bool ThrownInteger(const std::exception_ptr& failure, ErrorCode* code) noexcept
{
    return IntegerCode<ErrorCode>(failure, code) || IntegerCode<int>(failure, code) ||
           IntegerCode<long>(failure, code) || IntegerCode<unsigned long>(failure, code) ||
           IntegerCode<long long>(failure, code) || IntegerCode<unsigned long long>(failure, code) ||
           IntegerCode<short>(failure, code) || IntegerCode<unsigned short>(failure, code);
}

} // namespace

// Call it only while an exception is being handled; a bare throw with none in flight ends the
// program.
bool PipeExceptionCode(ErrorCode* code) noexcept
{
    try {
        throw;
    } catch (const PipeException& exception) {
        *code = exception.GetCode();
        return true;
    } catch (...) {
        return false;
    }
}

ErrorCode CodeOfFailure(const EdgePolicy& policy) noexcept
{
    ErrorCode code = kErrUnknownException;
    // The policy comes first so that an edge can give its own code to a failure the general steps
    // would also recognise.
    if (policy.named && policy.named(&code))
        return code;
    const std::exception_ptr failure = std::current_exception();
    if (ThrownInteger(failure, &code))
        return code;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return policy.outOfMemory;
    } catch (const BaseException& exception) {
        if (policy.logUnknown)
            Log::Error(L"%ls", exception.GetMessageText());
    } catch (...) {
        // Nothing may cross a C edge; a foreign exception reads like one of ours.
    }
    return kErrUnknownException;
}

} // namespace Util
