#include "platform/jse/HelperPool.h"

#include <pthread.h>

#include <jstypes.h>  // first: the helper-thread header below uses it without including it

#include <js/HelperThreadAPI.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace jse {
namespace {

// Two threads: a collection's sweeping goes on beside the next script while a compilation
// or a second task still finds a thread. The second starts only when a task waits.
constexpr size_t kHelperThreads = 2;
// The engine keeps its helpers' native stack use below a quota taken from this size.
constexpr size_t kHelperStackBytes = 4u << 20;

struct Pool {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable finished;  // a task ended
  size_t queued = 0;                 // dispatched tasks no thread has taken yet
  size_t threads = 0;
  size_t idle = 0;
  size_t running = 0;
};

// Never destroyed: helper threads wait on it until the process ends.
Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

void* HelperMain(void*) {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(hold, [&] { return pool.queued > 0; });
    --pool.idle;
    --pool.queued;
    ++pool.running;
    hold.unlock();
    JS::RunHelperThreadTask();
    hold.lock();
    --pool.running;
    pool.finished.notify_all();
  }
  return nullptr;
}

// Called with the pool's lock held.
bool StartThread(Pool& pool) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kHelperStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, HelperMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (started) {
    ++pool.threads;
    pthread_setname_np(thread, "JS Helper");
  }
  return started;
}

// The engine calls this with its own lock held: it only queues and wakes.
void Dispatch(JS::DispatchReason) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  ++pool.queued;
  // A thread that cannot be started leaves the task to the threads there are.
  if (pool.idle < pool.queued && pool.threads < kHelperThreads) StartThread(pool);
  pool.wake.notify_one();
}

}  // namespace

void DrainHelperPool() {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  // A task longer than this is stuck; the exit goes on whatever it does.
  pool.finished.wait_for(hold, std::chrono::seconds(2), [&] { return pool.queued == 0 && pool.running == 0; });
}

void InstallHelperPool() {
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.threads > 0 || !StartThread(pool)) return;
  }
  JS::SetHelperThreadTaskCallback(Dispatch, kHelperThreads, kHelperStackBytes);
}

}  // namespace jse
