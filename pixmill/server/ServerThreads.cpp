/*
 * Runs each body on a detached thread and keeps one shared count of those still running. Because
 * the threads are detached, nothing joins them: StartServerThread raises the count, the thread
 * lowers it as its last step and signals the condition, and WaitForServerThreads sleeps on that
 * condition until the count is zero or time is up. The count is read and changed only under its
 * lock.
 */
#include "pixmill/server/ServerThreads.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/formats/LateDevices.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

namespace {

struct ThreadCount {
    Util::PlainMutex lock;
    std::condition_variable ended;
    int32_t running GUARDED_BY(lock) = 0;
};

ThreadCount& Count()
{
    static auto* count = new ThreadCount; // threads may end during static teardown
    return *count;
}

} // namespace

void StartServerThread(std::function<void()> body)
{
    LoadPendingDevices(); // the registries are written only while one thread looks things up
    ThreadCount& count = Count();
    {
        Util::PlainLock hold(count.lock);
        // Counted before the thread exists, so a wait that begins right after the start sees it;
        // the catch below takes the count back when no thread could be made.
        ++count.running;
    }
    try {
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (const Util::BaseException& e) {
                Log::Severe(L"Server thread ended by an exception: %ls", e.GetMessageText());
            } catch (const std::exception&) {
                Log::Severe(L"Server thread ended by an exception");
            }
            ThreadCount& counted = Count();
            Util::PlainLock hold(counted.lock);
            --counted.running;
            counted.ended.notify_all();
        }).detach();
    } catch (...) {
        Util::PlainLock hold(count.lock);
        --count.running;
        throw Util::BaseException(L"Could not start a server thread");
    }
}

bool WaitForServerThreads(int32_t waitMs)
{
    ThreadCount& count = Count();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    Util::PlainLock hold(count.lock);
    while (count.running > 0) {
        // When the wait gives up, the count still decides: a last thread that ended just at the
        // deadline gives true.
        if (!hold.WaitUntil(count.ended, until))
            return count.running == 0;
    }
    return true;
}

int32_t RunningServerThreads()
{
    ThreadCount& count = Count();
    Util::PlainLock hold(count.lock);
    return count.running;
}
