/*
 * Gathers accepted log lines and mails them as one report through a suite looked up at run time.
 * Write runs the set-up, queues the line and, when no sender thread was started, sends at once;
 * otherwise LogEmailThread calls SendReport after each period. The state lives in Shared, owned
 * jointly by the sink and the thread, while a process-wide list of weak pointers lets the teardown
 * listener reach it. Where both mutexes are held, setupMutex is taken before listMutex, and a
 * per-thread mark keeps lines logged from in here out of the same list.
 */
#include "pixmill/foundation/log/LogEmailList.h"

#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "sdk/OxSDK_Emailer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Log {

namespace {

constexpr const wchar_t kNotAvailable[] = L"Email Logging was specified but the Emailer Device is not available";
constexpr const wchar_t kNoInstance[] =
    L"Email Logging was specified but a Emailer Device instance could not be created";
constexpr const wchar_t kSendFailed[] = L"Attempt to send logging notification via email failed with error:\n   %ls";
constexpr const wchar_t kSubject[] = L"Velumi Log Report";
constexpr const wchar_t kSeparators[] = L"(;|,|:)";
constexpr const wchar_t kMasked[] = L"********";

struct LogEmailEntry {
    int32_t level;
    std::wstring prefix;
    std::wstring text;
};

// The lists the running thread is inside: lines the e-mail machinery logs itself reach
// the other sinks only.
thread_local std::vector<const void*> t_inside;

// Marks a list as entered by this thread while the object lives. Only the outermost mark owns the
// entry: Write marks the list and then calls SendReport, which marks it again, and the inner
// destructor must leave the entry in place for the rest of Write.
class ReentryMark {
public:
    explicit ReentryMark(const void* list) : m_list(list)
    {
        m_set = !IsSet(list);
        if (m_set)
            t_inside.push_back(list);
    }
    ~ReentryMark()
    {
        if (m_set)
            t_inside.erase(std::find(t_inside.begin(), t_inside.end(), m_list));
    }
    ReentryMark(const ReentryMark&) = delete;
    ReentryMark& operator=(const ReentryMark&) = delete;

    static bool IsSet(const void* list) { return std::find(t_inside.begin(), t_inside.end(), list) != t_inside.end(); }

private:
    const void* m_list;
    bool m_set = false;
};

// Casts a table entry of the suite to the function type Proc. Nothing checks the pairing, so index
// and Proc must be chosen together.
template <class Proc>
Proc Slot(const SuiteHeader* suite, int32_t index)
{
    return reinterpret_cast<Proc>(OXSDK_SUITE_SLOT(suite, index));
}

std::wstring Property(const wchar_t* key) { return Props::GetString(nullptr, key); }

// A device's error text may echo what it was given; the password never reaches a log.
std::wstring Scrubbed(std::wstring text, const std::wstring& secret)
{
    // An empty string is found at every position, so the loop below would insert masks without
    // end.
    if (secret.empty())
        return text;
    // The search resumes 8 characters on, the length of kMasked, so a password that itself
    // consists of asterisks is not found again inside its own replacement.
    for (size_t at = text.find(secret); at != std::wstring::npos; at = text.find(secret, at + 8))
        text.replace(at, secret.size(), kMasked);
    return text;
}

} // namespace

struct LogEmailList::Shared : std::enable_shared_from_this<LogEmailList::Shared> {
    Shared(int32_t periodSeconds, const wchar_t* to)
        : period(periodSeconds < 0 ? kDefaultPeriod : periodSeconds), recipients(to ? to : L"")
    {
        // Without recipients set-up is never pending: SetUp returns at once, no instance is
        // created and no line is collected.
        setupPending.store(!recipients.empty());
    }

    void SetUp();
    void SendReport();
    void Teardown();
    void StartSender() REQUIRES(setupMutex);
    void StopSender();
    void Collect(int32_t level, const wchar_t* prefix, const wchar_t* text);

    const int32_t period;
    std::atomic<bool> withPrefix{true};
    std::atomic<bool> setupPending{false};
    std::atomic<bool> hasInstance{false};
    // Set once the sender thread exists and not cleared again; while it is false, Write sends each
    // line itself.
    std::atomic<bool> threadStarted{false};

    Util::PlainMutex setupMutex; // guards the fields below up to listMutex, and every call on the instance
    std::wstring recipients GUARDED_BY(setupMutex);
    void* instance GUARDED_BY(setupMutex) = nullptr;
    const SuiteHeader* suite GUARDED_BY(setupMutex) = nullptr;
    std::wstring password GUARDED_BY(setupMutex); // only to keep it out of logged error texts
    std::thread sender GUARDED_BY(setupMutex);

    Util::PlainMutex listMutex;
    // Notified when stop is set, not when a line is collected: the sender works by the clock
    // alone.
    std::condition_variable wake;
    bool stop GUARDED_BY(listMutex) = false;
    std::vector<LogEmailEntry> entries GUARDED_BY(listMutex);
};

namespace {

// The lists alive in the process, for the teardown listener.
Util::PlainMutex g_liveLock;
std::vector<std::weak_ptr<LogEmailList::Shared>> g_live GUARDED_BY(g_liveLock);

void AddLive(const std::shared_ptr<LogEmailList::Shared>& shared)
{
    Util::PlainLock hold(g_liveLock);
    g_live.push_back(shared);
}

void RemoveLive(const LogEmailList::Shared* shared)
{
    Util::PlainLock hold(g_liveLock);
    // Entries whose list has already gone are dropped along with the requested one.
    std::erase_if(g_live, [shared](const std::weak_ptr<LogEmailList::Shared>& entry) {
        const auto live = entry.lock();
        return !live || live.get() == shared;
    });
}

// Returns strong references, so the listener can tear the lists down without holding g_liveLock,
// and a sink destroyed meanwhile does not take its state away.
std::vector<std::shared_ptr<LogEmailList::Shared>> LiveLists()
{
    Util::PlainLock hold(g_liveLock);
    std::vector<std::shared_ptr<LogEmailList::Shared>> lists;
    for (const auto& entry : g_live) {
        if (auto live = entry.lock())
            lists.push_back(std::move(live));
    }
    return lists;
}

} // namespace

// Called for every line until it is settled, either by a working instance or by a missing device;
// a failed instance creation leaves it pending. The atomic test spares later lines the mutex, and
// recipients is tested again under the lock because another thread may have finished the set-up in
// between.
void LogEmailList::Shared::SetUp()
{
    if (!setupPending.load())
        return;
    const wchar_t* failure = nullptr;
    {
        Util::PlainLock hold(setupMutex);
        if (recipients.empty())
            return;
        suite = Util::FindSuiteThroughHook(L"emailer");
        if (!suite || Slot<OxSDK_EmailerStartProc>(suite, kEmailerSlotStart)() == 0) {
            // Said once: without the device every later line would say it again.
            suite = nullptr;
            recipients.clear();
            setupPending.store(false);
            failure = kNotAvailable;
        } else {
            password = Property(L"local.emailer.password");
            Slot<OxSDK_EmailerCreateProc>(suite, kEmailerSlotCreate)(
                &instance, Property(L"local.emailer.fromAddress").c_str(),
                Property(L"local.emailer.smtpServer").c_str(), Property(L"local.emailer.username").c_str(),
                password.c_str());
            if (!instance) {
                failure = kNoInstance; // tried again at the next line
            } else {
                Slot<OxSDK_EmailerSetRecipientsProc>(suite, kEmailerSlotRecipients)(instance, recipients.c_str(),
                                                                                    kSeparators);
                hasInstance.store(true);
                // Period 0 starts no thread, which leaves threadStarted false and makes Write send
                // at once.
                if (period > 0)
                    StartSender();
                // Empty recipients are the guarded sign that set-up is over; setupPending says the
                // same to threads that do not hold the mutex.
                recipients.clear();
                setupPending.store(false);
            }
        }
    }
    // Logged after setupMutex is released; the mark set by Write keeps the line from re-entering
    // this list on the same thread.
    if (failure)
        Log::Error(L"%ls", failure);
}

namespace {

// Sends one report per period until stop is set. The deadline is taken afresh each round, after
// the previous send, so sending time adds to the interval: with a period of 300 seconds and a send
// of 5, reports start 305 seconds apart.
void LogEmailThread(const std::shared_ptr<LogEmailList::Shared>& shared)
{
    for (;;) {
        {
            Util::PlainLock hold(shared->listMutex);
            // Until the period ends or stop is set; a spurious wake-up waits again.
            const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(shared->period);
            bool timedOut = false;
            while (!shared->stop && !timedOut)
                timedOut = !hold.WaitUntil(shared->wake, due);
            // Ends without a last report; the sink's destructor calls Teardown after StopSender,
            // and that sends what is left.
            if (shared->stop)
                return;
        }
        shared->SendReport();
    }
}

} // namespace

void LogEmailList::Shared::StartSender()
{
    try {
        // The thread holds its own reference to the state, so the state outlives the sink if
        // StopSender has to detach the thread.
        sender = std::thread([self = shared_from_this()] { LogEmailThread(self); });
        threadStarted.store(true);
    } catch (const std::system_error&) {
        // No thread: every line is sent at once instead.
    }
}

void LogEmailList::Shared::StopSender()
{
    {
        // Set under the mutex the sender waits with; otherwise the sender could test the flag,
        // miss the notification and sleep out the whole period.
        Util::PlainLock hold(listMutex);
        stop = true;
    }
    wake.notify_all();
    std::thread running;
    {
        // The handle is moved out under the lock but joined without it, because the sender may
        // need setupMutex to finish a report. A second call finds an empty handle and returns.
        Util::PlainLock hold(setupMutex);
        running.swap(sender);
    }
    if (!running.joinable())
        return;
    // The sender itself may drop the last reference to the sink (a line it logs after
    // the logger was replaced); it cannot wait for itself, and ends at the stop flag.
    if (running.get_id() == std::this_thread::get_id())
        running.detach();
    else
        running.join();
}

void LogEmailList::Shared::Collect(int32_t level, const wchar_t* prefix, const wchar_t* text)
{
    Util::PlainLock hold(listMutex);
    entries.push_back({level, prefix ? prefix : L"", text ? text : L""});
}

void LogEmailList::Shared::SendReport()
{
    // Without an emailer, lines pass without taking the set-up mutex.
    if (!hasInstance.load())
        return;
    ReentryMark mark(this);
    std::wstring failure;
    {
        Util::PlainLock hold(setupMutex);
        if (!instance)
            return;
        std::vector<LogEmailEntry> taken;
        {
            // The swap takes all lines in one step, so other threads can go on collecting while
            // the report is built and sent. Lines taken are not put back if the send fails.
            Util::PlainLock list(listMutex);
            taken.swap(entries);
        }
        // An empty report is not sent.
        if (taken.empty())
            return;
        std::wstring body;
        // The header flag stored by the latest Write decides for the whole report, not the flag in
        // force when each line was collected.
        const bool prefixes = withPrefix.load();
        for (const LogEmailEntry& entry : taken) {
            if (prefixes && !entry.prefix.empty())
                body += entry.prefix;
            body += entry.text;
            body += L'\n';
        }
        Slot<OxSDK_EmailerSetTextProc>(suite, kEmailerSlotSubject)(instance, kSubject);
        Slot<OxSDK_EmailerSetTextProc>(suite, kEmailerSlotBody)(instance, body.c_str());
        if (!Slot<OxSDK_EmailerSendProc>(suite, kEmailerSlotSend)(instance)) {
            const wchar_t* error = Slot<OxSDK_EmailerLastErrorProc>(suite, kEmailerSlotLastError)(instance);
            failure = Scrubbed(error ? error : L"", password);
            // A blank stands for a failure without error text, since an empty string here means
            // success.
            if (failure.empty())
                failure = L" ";
        }
    }
    // Logged outside the lock: the line may reach another list's set-up.
    if (!failure.empty())
        Log::Error(kSendFailed, failure.c_str());
}

// Sends before locking, because SendReport takes setupMutex itself and needs the instance still
// alive. A repeated call finds no instance and returns, so both the listener and the destructor
// may run it.
void LogEmailList::Shared::Teardown()
{
    ReentryMark mark(this);
    SendReport();
    Util::PlainLock hold(setupMutex);
    // Makes Write stop collecting and SendReport return early.
    hasInstance.store(false);
    if (!instance)
        return;
    Slot<OxSDK_EmailerDestroyProc>(suite, kEmailerSlotDestroy)(instance);
    instance = nullptr;
}

LogEmailList::LogEmailList(int32_t mask, int32_t period, const wchar_t* recipients)
    : m_shared(std::make_shared<Shared>(period, recipients))
{
    SetMask(mask);
    AddLive(m_shared);
}

LogEmailList::~LogEmailList()
{
    // The order matters: first the list leaves the reach of a later teardown event, then the
    // thread stops, and only then is the remainder sent and the instance destroyed.
    RemoveLive(m_shared.get());
    m_shared->StopSender();
    m_shared->Teardown();
}

void LogEmailList::Write(int32_t level, const wchar_t* prefix, const wchar_t* text)
{
    Shared& shared = *m_shared;
    if (ReentryMark::IsSet(&shared))
        return;
    // Set before SetUp, which may log a failure that comes back to this sink.
    ReentryMark mark(&shared);
    shared.withPrefix.store(GetHeader() != 0);
    // Runs before the mask is checked, so even a line the mask rejects can start the emailer.
    shared.SetUp();
    if (shared.hasInstance.load() && Accepts(level))
        shared.Collect(level, prefix, text);
    // Without a sender thread the line goes out as its own report; after a rejected line the list
    // is normally empty and nothing is sent.
    if (!shared.threadStarted.load())
        shared.SendReport();
}

bool LogEmailList::SendReport()
{
    m_shared->SendReport();
    return true;
}

void LogEmailList::Teardown() { m_shared->Teardown(); }

int32_t LogEmailList::GetPeriod() const { return m_shared->period; }

void LogEmailFlushListener(uint64_t, void*, void*, void*)
{
    Util::GuardValue(0, [] {
        for (const auto& shared : LiveLists())
            shared->Teardown();
        return 0;
    });
}

} // namespace Log
