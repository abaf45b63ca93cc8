/*
 * Keeps one message client for each thread that reports to the system monitor and sends
 * time-to-live reports through it. The client is thread-local, so it needs no lock; just the
 * warned flag is shared between threads.
 */
#include "pixmill/server/workers/ThreadRequestContext.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/Message.h"
#include "pixmill/foundation/net/PersistentSocketClient.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <atomic>
#include <cwchar>

namespace {

thread_local std::unique_ptr<Util::PersistentSocketClient> tContext;
std::atomic<bool> gWarned{false};

std::unique_ptr<Util::PersistentSocketClient> MonitorClient()
{
    const wchar_t* host = Props::GetString(nullptr, L"local.RenderhostHostIP");
    const wchar_t* port = Props::GetString(nullptr, L"local.SystemMonitorPort");
    // Base 0 accepts decimal, 0x and leading-0 octal text, so "010" gives 8. A number outside 1 to
    // 65535 becomes 0 instead of being cut to 16 bits, where 65537 would turn into port 1.
    const long number = port && *port ? std::wcstol(port, nullptr, 0) : 0;
    return std::make_unique<Util::PersistentSocketClient>(
        host ? host : L"", static_cast<uint16_t>(number > 0 && number < 65536 ? number : 0), Util::TypeText);
}

} // namespace

Util::PersistentSocketClient& GetThreadRequestContext()
{
    if (!tContext)
        tContext = MonitorClient();
    return *tContext;
}

void SetThreadRequestContext(std::unique_ptr<Util::PersistentSocketClient> context)
{
    if (tContext)
        tContext->Close();
    tContext = std::move(context);
}

void SendTimeToLive(const std::wstring& url, const std::wstring& date)
{
    Util::Message message(L"TimeToLive");
    message.SetParam(L"DateParam", date.c_str());
    message.SetParam(L"url", url.c_str());
    try {
        GetThreadRequestContext().Send(message);
    } catch (const Util::BaseException& e) {
        // exchange returns the earlier value, so when several threads fail together one of them
        // logs and the others stay silent.
        if (!gWarned.exchange(true))
            Log::Warning(L"No system monitor answers at local.RenderhostHostIP:local.SystemMonitorPort (%ls); "
                         L"time-to-live reports are dropped",
                         e.GetMessageText());
    }
}
