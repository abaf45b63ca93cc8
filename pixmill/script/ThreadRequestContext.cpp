/*
 * Keeps one Util::PersistentSocketClient per thread in a thread_local pointer, so the sends of
 * different threads share no client and need no lock. GetThreadRequestContext fills the pointer on
 * first use, and SetThreadRequestContext swaps it. SendTimeToLive builds its message and sends it
 * through whatever client the thread holds at that moment. The warning flag alone is shared by the
 * threads, hence atomic.
 */
#include "pixmill/script/ThreadRequestContext.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/Message.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <atomic>

namespace {

thread_local std::unique_ptr<Util::PersistentSocketClient> tContext;
std::atomic<bool> gWarnedNoMonitor{false};

std::wstring Setting(const wchar_t* key)
{
    const wchar_t* value = Props::GetString(nullptr, key);
    return value ? value : L"";
}

} // namespace

Util::PersistentSocketClient& GetThreadRequestContext()
{
    if (!tContext)
        tContext = std::make_unique<Util::PersistentSocketClient>(L"", 0, 0);
    return *tContext;
}

void SetThreadRequestContext(std::unique_ptr<Util::PersistentSocketClient> context)
{
    // Closed by hand before the pointer is replaced; passing null leaves tContext empty, and the
    // next GetThreadRequestContext builds the empty client again.
    if (tContext)
        tContext->Close();
    tContext = std::move(context);
}

void InstallSystemMonitorContext()
{
    try {
        const std::wstring port = Setting(L"local.SystemMonitorPort");
        const long number = port.empty() ? 0 : CuTextToLong32(port.c_str());
        SetThreadRequestContext(std::make_unique<Util::PersistentSocketClient>(Setting(L"local.RenderhostHostIP"),
                                                                               static_cast<uint16_t>(number), 4));
    } catch (...) {
        // The monitor is optional; a thread without its record sends nothing.
    }
}

void SendTimeToLive(const std::wstring& url, const std::wstring& date)
{
    Util::Message message(L"TimeToLive");
    message.SetParam(L"DateParam", date.c_str());
    message.SetParam(L"url", url.c_str());
    try {
        GetThreadRequestContext().Send(message);
    } catch (const Util::BaseException& error) {
        // exchange sets the flag and returns its old value in one step, so of several threads
        // failing together just one logs.
        if (!gWarnedNoMonitor.exchange(true))
            Log::Warning(L"No system monitor answers; time to live is not tracked: %ls", error.GetMessageText());
    }
}
