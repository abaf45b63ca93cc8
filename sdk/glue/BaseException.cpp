/*
 * Formats the wide message a BaseException carries and turns the exception in flight into an int
 * code for callers that no exception may reach.
 */
#include "sdk/glue/BaseException.h"

#include "sdk/OxSDK_Errors.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace Util {
inline namespace glue {

BaseException::BaseException(const wchar_t* format, ...)
{
    if (!format)
        return;
    // Grows until the text fits; vswprintf cannot say how much it needs.
    std::vector<wchar_t> room(256);
    for (;;) {
        va_list args;
        // A va_list is spent after one vswprintf, so each try starts it afresh.
        va_start(args, format);
        const int written = std::vswprintf(room.data(), room.size(), format, args);
        va_end(args);
        if (written >= 0) {
            m_message.assign(room.data(), static_cast<size_t>(written));
            return;
        }
        // Sizes tried are 256, 1024, 4096, 16384 and 65536; a conversion error fails each and ends
        // here too.
        if (room.size() >= 65536) {
            m_message = format;
            return;
        }
        room.resize(room.size() * 4);
    }
}

} // namespace glue
} // namespace Util

namespace oxsdk {

int CodeOfCurrentException(std::wstring* message) noexcept
{
    try {
        // Rethrown to match its type; with no exception in flight this calls std::terminate.
        throw;
    } catch (ErrorCode code) {
        return static_cast<int>(code);
    } catch (int code) {
        return code;
    } catch (const Util::BaseException& e) {
        // The other handlers leave *message as the caller set it.
        if (message)
            *message = e.GetMessageText();
        return static_cast<int>(kErrUnknownException);
    } catch (...) {
        return static_cast<int>(kErrUnknownException);
    }
}

} // namespace oxsdk
