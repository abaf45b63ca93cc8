#include "pixmill/foundation/Bands.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// No counter of the process's script and request threads exists yet, so a process
// counts as one execution thread.
constexpr int kExecutionThreads = 1;
constexpr int kMostThreads = 64;
// Bands per taking thread: bands are taken one at a time, so a thread the machine does
// not run at once (several processes share the cores) holds up only a small band.
constexpr int64_t kBandsPerThread = 4;

int UsableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

// One run of bands. The calling thread and the helpers that join take bands in order
// until none is left; which thread takes which band does not change any item.
struct BandJob {
    BandJob(const std::function<void(int64_t, int64_t)>& w, int64_t items, int64_t runs, int helpers)
        : work(w), count(items), bands(runs), helpersWanted(helpers)
    {
    }

    const std::function<void(int64_t, int64_t)>& work;
    int64_t count;
    int64_t bands;
    int helpersWanted;
    int helpersJoined = 0;
    int helpersActive = 0;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;

    bool hasRoom() const { return helpersJoined < helpersWanted && next.load(std::memory_order_relaxed) < bands; }

    void takeBands()
    {
        for (;;) {
            const int64_t band = next.fetch_add(1, std::memory_order_relaxed);
            if (band >= bands)
                return;
            try {
                work(count * band / bands, count * (band + 1) / bands);
            } catch (...) {
                // Only the first failure is kept; the flag hands it to one thread alone.
                if (!failed.exchange(true))
                    failure = std::current_exception();
            }
        }
    }
};

// The band threads of the process: started on the first run that wants them, grown to
// the most helpers any run has asked for, then parked between runs and never ended
// (the process's exit ends them). Several runs may be open at once, from several
// execution threads or from a band that runs bands itself; each caller takes bands of
// its own run too, so a run finishes even when every helper is busy elsewhere.
class BandPool {
public:
    void run(BandJob& job)
    {
        Util::PlainLock hold(m_lock);
        grow(job.helpersWanted);
        job.helpersWanted = std::min(job.helpersWanted, m_helpers);
        m_jobs.push_back(&job);
        hold.Unlock();
        for (int i = 0; i < job.helpersWanted; ++i)
            m_work.notify_one();
        job.takeBands();
        hold.Lock();
        m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
        while (job.helpersActive > 0)
            hold.Wait(m_done);
    }

private:
    void grow(int wanted) REQUIRES(m_lock)
    {
        while (m_helpers < wanted) {
            try {
                std::thread(&BandPool::serve, this).detach();
            } catch (...) {
                // No thread to be had: the runs go on with the helpers there are.
                return;
            }
            ++m_helpers;
        }
    }

    BandJob* open() REQUIRES(m_lock)
    {
        for (BandJob* job : m_jobs)
            if (job->hasRoom())
                return job;
        return nullptr;
    }

    void serve()
    {
        Util::PlainLock hold(m_lock);
        for (;;) {
            BandJob* job = open();
            if (!job) {
                hold.Wait(m_work);
                continue;
            }
            ++job->helpersJoined;
            ++job->helpersActive;
            hold.Unlock();
            job->takeBands();
            hold.Lock();
            if (--job->helpersActive == 0)
                m_done.notify_all();
        }
    }

    Util::PlainMutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::vector<BandJob*> m_jobs GUARDED_BY(m_lock);
    int m_helpers GUARDED_BY(m_lock) = 0;
};

BandPool& Pool()
{
    // Never destroyed: a helper may still be parked in it while the process exits.
    static BandPool* const pool = new BandPool;
    return *pool;
}

} // namespace

int ImageThreadCount()
{
    int configured = Props::GetInt(nullptr, kImageThreadsKey, 0);
    if (configured > 0)
        return std::min(configured, kMostThreads);
    return std::clamp(UsableCpus() / kExecutionThreads, 1, kMostThreads);
}

void RunBands(int64_t count, int64_t minPerBand, const std::function<void(int64_t, int64_t)>& work, int threads)
{
    if (count <= 0)
        return;
    if (threads <= 0)
        threads = ImageThreadCount();
    threads = std::min(threads, kMostThreads);
    const int64_t longest = count / std::max<int64_t>(minPerBand, 1);
    const int64_t taking = std::min<int64_t>(threads, longest);
    if (taking <= 1) {
        work(0, count);
        return;
    }
    BandJob job(work, count, std::min(longest, taking * kBandsPerThread), static_cast<int>(taking - 1));
    Pool().run(job);
    if (job.failure)
        std::rethrow_exception(job.failure);
}
