// Engine start-up, the per-thread engine context, the watchdog that drives the
// continue query, links, interpretation and error reports.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <js/ErrorReport.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Promise.h>
#include <js/SavedFrameAPI.h>
#include <js/Stack.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/jse/CompiledScripts.h"
#include "platform/jse/HelperPool.h"
#include "platform/jse/Link.h"
#include "platform/jse/NamedArguments.h"
#include "platform/jse/StartCache.h"
#include "platform/jse/TextCodec.h"
#include "sdk/OxSDK_ScriptHost.h"

namespace jse {
namespace {

constexpr uint32_t kHeapMaxBytes = 1024u * 1024u * 1024u;
constexpr uint32_t kMallocThresholdMiB = 16;
constexpr uint32_t kCollectionGrowthBytes = 8u * 1024u * 1024u;
constexpr unsigned kPathChars = 4096;
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);
constexpr double kLongestDelaySeconds = 366.0 * 24 * 3600;
constexpr size_t kErrorChars = 16384;
const wchar_t kNamedMarker[] = L"__jseNamed";
const wchar_t kGlobalFunction[] = L":Global Initialization:";

// The host table that plug-ins and script extensions reach through the link's first word.
const ScriptHostTable kHostTable = {
    jseHostTableSize,
    jseHostTableVersion,
    jseGetLinkData,
    jseGetExternalLinkParameters,
    jseGetSharedData,
    jseSetSharedData,
    jseAddLibrary,
    jseLibraryData,
    jseInterpret,
    jseCreateVariable,
    jseCreateLongVariable,
    jseCreateSiblingVariable,
    jseCreateFunctionTextVariable,
    jseCreateConvertedVariable,
    jseDestroyVariable,
    jseGetType,
    jsePutString,
    jsePutStringLength,
    jsePutLong,
    jsePutNumber,
    jsePutBoolean,
    jsePutBuffer,
    jseGetStringDatum,
    jseGetUint32Datum,
    jseGetInt32Datum,
    jseGetIntegerDatum,
    jseGetBooleanDatum,
    jseGetString,
    jseGetLong,
    jseGetNumber,
    jseGetBoolean,
    jseGetBuffer,
    jseAssign,
    jseFindVariable,
    jseGetArrayLength,
    jseSetArrayLength,
    jseMemberInternal,
    jseIndexMemberEx,
    jseGetNextMemberEx,
    jseDeleteMember,
    jseSetAttributes,
    jseGetAttributes,
    jseSetObjectData,
    jseGetObjectData,
    jseSetObjectCallbacks,
    jseSetObjectMemory,
    jseGlobalObjectEx,
    jseGetCurrentThisVariable,
    jseNamedParamObject,
    jseGarbageCollect,
    jseCreateStack,
    jsePush,
    jseDestroyStack,
    jseCallFunctionEx,
    jseGetFunction,
    jseIsFunction,
    jseIsLibraryFunction,
    jseCurrentFunctionName,
    jseCallStackInfo,
    jseFreeStackInfo,
    jseLocateSource,
    jseLibErrorPrintf,
    jseLibSetErrorFlag,
    {},
};
const void* const kHostTableRef = &kHostTable;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps, nullptr, nullptr, nullptr};

std::once_flag gInitOnce;
bool gInitOk = false;
std::atomic<int> gLiveContexts{0};
thread_local std::wstring tApiError;
thread_local std::vector<jseContext_*> tRunning;  // links running scripts on this thread

// Interrupts the engine context of each watched link when its continue query is due, and
// then every period; a pure script loop never returns to us otherwise. Links that nobody
// watches are never interrupted: an interrupt restarts a running regular expression, and
// the engine gives up on one after a few restarts.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static Watchdog& Get() {
    static Watchdog dog;
    return dog;
  }
  // A negative delay takes the link off the watch.
  void Set(jseContext_* link, JSContext* cx, double seconds) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (seconds < 0) {
        watched_.erase(link);
        return;
      }
      // Any delay beyond a year is as good as never, and stays inside the clock's range.
      auto delay = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::min(seconds, kLongestDelaySeconds)));
      const Clock::time_point due = Clock::now() + delay;
      watched_[link] = {cx, due};
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      // The loop wakes at its planned time and looks at every link then: only an earlier
      // due needs it sooner. Most runs end long before their limit, and waking it for
      // each took a thread switch from every script run.
      if (due >= planned_) return;
    }
    wake_.notify_all();
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    JSContext* cx;
    Clock::time_point due;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      auto now = Clock::now();
      auto next = now + kWatchdogPeriod;
      for (auto& [link, entry] : watched_) {
        if (entry.due <= now) {
          JS_RequestInterruptCallback(entry.cx);
          entry.due = now + kWatchdogPeriod;
        }
        next = std::min(next, entry.due);
      }
      planned_ = next;
      wake_.wait_until(lock, next);
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<jseContext_*, Entry> watched_;
  std::thread thread_;
  Clock::time_point planned_ = Clock::time_point::max();  // when the loop wakes next
  bool stop_ = false;
};

// Ends the engine at process exit when no thread still holds a context.
struct EngineShutdown {
  ~EngineShutdown() {
    if (gLiveContexts.load() == 0) {
      JS_ShutDown();  // waits for the background tasks itself
    } else {
      DrainHelperPool();
    }
  }
};

bool InterruptCallback(JSContext*) {
  if (tRunning.empty()) return true;  // a stale request from an earlier run
  jseContext_* link = tRunning.back();
  if (std::any_of(tRunning.begin(), tRunning.end(), [](jseContext_* l) { return l->stopRequested.load(); }))
    link->stopped = true;
  if (link->stopped || link->terminating) return false;
  // The innermost watched link asks; the engine interrupts for its own reasons too.
  auto watched = std::find_if(tRunning.rbegin(), tRunning.rend(), [](jseContext_* l) { return l->queryDue >= 0; });
  if (watched == tRunning.rend()) return true;
  link = *watched;
  if (link->stopped || link->terminating) return false;
  // A debugged link asks at its breakpoints; here an evaluation in a paused frame is held
  // to its limit, and code without statements is asked as undebugged code is.
  if (link->debug && (link->inQuery || !BreakpointsQuiet(link))) return !EvaluationOverdue(link);
  if (!link->params.mayIContinue || link->inQuery) return true;
  link->inQuery = true;
  bool go = true;
  {
    ScopedPool pool(link);
    try {
      go = link->params.mayIContinue(link) != 0;
    } catch (...) {
      go = true;
    }
  }
  link->inQuery = false;
  if (!go) link->stopped = true;
  return go && !link->terminating;
}

// Promise reactions belong to the run that made them: they run at the end of that
// run and are dropped when it fails or its link ends, so no reaction ever runs against
// a link that is gone.
class RunJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (tRunning.empty()) return true;  // no run to belong to
    jobs_.push_back({tRunning.back(), std::make_unique<JS::PersistentRootedObject>(cx, job)});
    return true;
  }

  void runJobs(JSContext*) override {}  // reactions run per link through Run()
  bool empty() const override { return jobs_.empty(); }

  // Answers false when a job failed or the link was stopped.
  bool Run(jseContext_* link) {
    JSContext* cx = link->cx;
    bool ok = true;
    while (ok && !link->terminating && !link->stopped) {
      auto it = std::find_if(jobs_.begin(), jobs_.end(), [link](const Job& j) { return j.link == link; });
      if (it == jobs_.end()) return true;
      JS::RootedObject job(cx, *it->job);
      jobs_.erase(it);
      JS::RootedValue ignored(cx);
      JSAutoRealm realm(cx, job);
      ok = JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored);
      if (!ok && JS_IsExceptionPending(cx) && !link->terminating) ReportPendingException(link);
    }
    Drop(link);
    return false;
  }

  void Drop(jseContext_* link) {
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [link](const Job& j) { return j.link == link; }),
                jobs_.end());
  }

  void Clear() { jobs_.clear(); }

 private:
  struct Job {
    jseContext_* link;
    std::unique_ptr<JS::PersistentRootedObject> job;
  };

  // The debugger saves the queue around every hook it calls (each statement of a debugged
  // run): an empty queue is saved without moving it, since a moved deque allocates anew.
  class Saved final : public SavedJobQueue {
   public:
    Saved(RunJobQueue* queue, std::unique_ptr<std::deque<Job>> jobs) : queue_(queue), jobs_(std::move(jobs)) {}
    ~Saved() override {
      if (jobs_) {
        queue_->jobs_ = std::move(*jobs_);
      } else {
        queue_->jobs_.clear();
      }
    }

   private:
    RunJobQueue* queue_;
    std::unique_ptr<std::deque<Job>> jobs_;
  };

  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    auto held = jobs_.empty() ? nullptr : std::make_unique<std::deque<Job>>(std::move(jobs_));
    jobs_.clear();
    return js::MakeUnique<Saved>(this, std::move(held));
  }

  std::deque<Job> jobs_;
};

// Rejected promises without a handler, per run; a handler added later takes one back off.
void TrackRejection(JSContext* cx, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void*) {
  if (tRunning.empty()) return;
  auto& list = tRunning.back()->rejections;
  if (state == JS::PromiseRejectionHandlingState::Unhandled) {
    list.push_back(std::make_unique<JS::PersistentRootedObject>(cx, promise));
    return;
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->get() == promise.get(); });
  if (it != list.end()) list.erase(it);
}

// Reports each rejection no handler took, like an uncaught exception; answers whether
// there was none.
bool ReportRejections(jseContext_* link) {
  JSContext* cx = link->cx;
  auto list = std::move(link->rejections);
  link->rejections.clear();
  bool none = true;
  for (auto& held : list) {
    if (link->terminating || link->stopped) return false;
    none = false;
    JS::RootedObject promise(cx, held->get());
    JSAutoRealm realm(cx, promise);
    JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
    JS::RootedObject stack(cx);
    if (reason.isObject()) stack = JS::ExceptionStackOrNull(JS::RootedObject(cx, &reason.toObject()));
    if (!stack) stack = JS::GetPromiseResolutionSite(promise);
    JS::ExceptionStack exception(cx, reason, stack);
    ReportException(link, exception);
  }
  return none;
}

// The leak checker of AddressSanitizer builds reads memory the engine holds only through
// its own mapped heap as lost: those builds always take the engine down.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif

// Lets go of the link's global and what it rooted there; the realm is garbage from then on.
void ReleaseGlobal(jseContext_* link) {
  link->ready.clear();
  JS::SetReservedSlot(link->global, kGlobalLinkSlot, JS::UndefinedValue());
  link->global = nullptr;
  link->realm = nullptr;
  link->namedTag = nullptr;
  link->dataTag = nullptr;
  link->errorTag = nullptr;
}

// Takes down a link that never ran anything (a prepared one no run took).
void DiscardUnusedLink(std::unique_ptr<jseContext_> link) {
  if (link) ReleaseGlobal(link.get());
}

struct ThreadEngine {
  JSContext* cx = nullptr;
  std::unique_ptr<RunJobQueue> jobs;
  CompiledScripts compiled;  // belongs to this thread's runtime
  bool failed = false;
  bool leftToProcessEnd = false;
  // The thread prepares each next link between runs (jsePrepareNextLink), which also
  // collects then, so a link's end does not.
  bool prepares = false;
  std::unique_ptr<jseContext_> prepared;  // a fresh link no run has taken yet
  // The kept units the runs since the last preparation ran, in order: the next prepared
  // link gets their scripts made ahead, as a server runs the same ones each time.
  std::vector<RefPtr<JS::Stencil>> ran;
  uint32_t heapAfterCollection = 0;  // the engine's heap bytes after the last collection here
  ~ThreadEngine() {
    if (!cx) return;
    DiscardUnusedLink(std::move(prepared));
    ran.clear();
    compiled.Clear();
    // Only the main thread's engine ends with the process; another thread's would stay
    // behind after the thread for as long as the process runs. Left alone, the context
    // keeps the engine from being shut down as well.
    if (leftToProcessEnd && !kLeaksChecked && gettid() == getpid()) return;
    jobs->Clear();
    JS_DestroyContext(cx);
    --gLiveContexts;
  }
};
thread_local ThreadEngine tEngine;

size_t ThreadStackSize() {
  pthread_attr_t attr;
  size_t size = 1024 * 1024;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

std::wstring Printf(const wchar_t* format, va_list ap) {
  std::wstring buffer(kErrorChars, L'\0');
  int n = vswprintf(buffer.data(), buffer.size(), format, ap);
  if (n < 0) {
    buffer.resize(wcsnlen(buffer.data(), buffer.size() - 1));  // cut at the room's end
  } else {
    buffer.resize(static_cast<size_t>(n));
  }
  return buffer;
}

std::string UnitKey(jseContext_* link, const std::wstring& name) {
  std::string key = ToAsciiKey(name);
  if (link->units.count(key)) key += "#" + std::to_string(++link->unitCounter);
  return key;
}

// Handle cache for native extensions: loaded once per process, kept for its life.
void* OpenExtension(const std::wstring& path, std::wstring& error) {
  static std::mutex mutex;
  static std::map<std::wstring, void*> handles;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = handles.find(path);
  if (it != handles.end()) return it->second;
  void* handle = dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = FromUtf8(why ? why : "unknown error");
    return nullptr;
  }
  handles[path] = handle;
  return handle;
}

std::wstring LinkExtension(jseContext_* link, const std::wstring& name, const std::wstring& path) {
  std::wstring why;
  void* handle = OpenExtension(path, why);
  if (!handle) return L"Could not load link library \"" + name + L"\": " + why;
  using VersionFn = int (*)();
  using LoadFn = int (*)(jseContext);
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, "jseExtensionVer"));
  auto load = reinterpret_cast<LoadFn>(dlsym(handle, "jseLoadExtension"));
  if (!version || !load) return L"Link library \"" + name + L"\" is not a script extension";
  if (!load(link)) return L"Script extension \"" + name + L"\" could not be loaded";
  return L"";
}

AssemblyHooks HooksFor(jseContext_* link) {
  AssemblyHooks hooks;
  hooks.find = [link](const std::wstring& name, bool isLink, std::wstring& path) {
    if (!link->params.findFile) return false;
    std::vector<wchar_t> buffer(kPathChars + 1, L'\0');
    bool found = false;
    try {
      found = link->params.findFile(link, name.c_str(), buffer.data(), kPathChars, isLink ? 1 : 0);
    } catch (...) {
      buffer[0] = L'\0';
    }
    buffer.back() = L'\0';
    path = buffer.data();  // on a miss: where the finder looked, or nothing
    return found;
  };
  hooks.load = [link](const std::wstring& path, std::vector<std::wstring>& lines) {
    jseSourceLoader loader = link->params.loadSource;
    if (!loader) return false;
    jseSourceRecord record{nullptr, path.c_str(), 0, nullptr};
    try {
      if (!loader(link, &record, jseSourceOpen)) return false;
      for (record.lineNumber = 1; loader(link, &record, jseSourceNextLine); ++record.lineNumber)
        lines.emplace_back(record.text ? record.text : L"");
      loader(link, &record, jseSourceClose);
    } catch (...) {
      return false;
    }
    return true;
  };
  hooks.link = [link](const std::wstring& name, const std::wstring& path) { return LinkExtension(link, name, path); };
  return hooks;
}

std::wstring Text(JSContext* cx, JSString* s) { return s ? StringText(cx, s) : std::wstring(); }

Position FramePosition(jseContext_* link, JS::HandleObject frame) {
  JSContext* cx = link->cx;
  JS::RootedString source(cx);
  JS::RootedString function(cx);
  JS::RootedObject parent(cx);
  uint32_t line = 0;
  auto hidden = JS::SavedFrameSelfHosted::Exclude;
  JS::GetSavedFrameSource(cx, nullptr, frame, &source, hidden);
  JS::GetSavedFrameLine(cx, nullptr, frame, &line, hidden);
  JS::GetSavedFrameFunctionDisplayName(cx, nullptr, frame, &function, hidden);
  JS::GetSavedFrameParent(cx, nullptr, frame, &parent, hidden);
  std::u16string file;
  if (source) {
    std::wstring w = Text(cx, source);
    file = ToUtf16(w.data(), w.size());
  }
  Position p = MapPosition(link, file.data(), file.size(), line);
  // Nameless frames: global code is the outermost; an anonymous function has callers.
  p.function = function ? Text(cx, function) : (parent ? L"" : kGlobalFunction);
  return p;
}

JSObject* CaptureStack(jseContext_* link, uint32_t maxFrames) {
  JSContext* cx = link->cx;
  JS::RootedObject stack(cx);
  bool ok = maxFrames ? JS::CaptureCurrentStack(cx, &stack, JS::StackCapture(JS::MaxFrames(maxFrames)))
                      : JS::CaptureCurrentStack(cx, &stack);
  if (!ok) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  return stack;
}

struct StackTexts {
  std::wstring function;
  std::wstring source;
};

// A context with its built-in code, taken from the start cache when there is one, else
// prepared here (and written out when a cache target is set). The engine refuses a
// cache another build wrote; the context is then made again without it.
JSContext* NewPreparedContext(std::unique_ptr<RunJobQueue>& jobs) {
  const JS::SelfHostedWriter writer = StartCacheWriter();
  JS::SelfHostedCache cache = writer ? JS::SelfHostedCache() : StartCache();
  for (;;) {
    JSContext* cx = JS_NewContext(kHeapMaxBytes);
    if (!cx) return nullptr;
    // Leave half the thread's stack as headroom for our own frames and sanitizers.
    JS_SetNativeStackQuota(cx, ThreadStackSize() / 2);
    auto queue = std::make_unique<RunJobQueue>();
    JS::SetJobQueue(cx, queue.get());
    if (JS::InitSelfHostedCode(cx, cache, writer)) {
      jobs = std::move(queue);
      return cx;
    }
    JS_DestroyContext(cx);
    if (cache.size() == 0) return nullptr;
    cache = JS::SelfHostedCache();
  }
}

// Collects once the heap has grown by kCollectionGrowthBytes since the last collection
// made here: a full collection after every link cost a third of a trivial run, while
// one over the garbage of dozens of links costs little more than one over a single
// link's. Normal, not shrinking: a shrinking collection also throws away the compiled
// code that the next runs use again.
void CollectAfterLinks(JSContext* cx) {
  uint32_t heap = JS_GetGCParameter(cx, JSGC_BYTES);
  if (heap < tEngine.heapAfterCollection + kCollectionGrowthBytes) return;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  tEngine.heapAfterCollection = JS_GetGCParameter(cx, JSGC_BYTES);
}

}  // namespace

JSContext* ThreadContext() {
  if (tEngine.cx || tEngine.failed) return tEngine.cx;
  tEngine.failed = true;
  std::unique_ptr<RunJobQueue> jobs;
  JSContext* cx = NewPreparedContext(jobs);
  if (!cx) return nullptr;
  tEngine.jobs = std::move(jobs);
  // Native memory announced by objects counts towards this threshold (MiB); objects that
  // hold whole rasters should not pile up beyond a few dozen before a collection.
  JS_SetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE, kMallocThresholdMiB);
  JS_AddInterruptCallback(cx, InterruptCallback);
  JS::SetPromiseRejectionTrackerCallback(cx, TrackRejection);
  ++gLiveContexts;
  tEngine.cx = cx;
  tEngine.failed = false;
  return cx;
}

void SetApiError(const std::wstring& text) { tApiError = text; }
void ClearApiError() { tApiError.clear(); }

RunGuard::RunGuard(jseContext_* link) : link_(link) {
  if (link_->runDepth++ == 0) {
    link_->stopped = false;
    link_->terminating = false;
    if (link_->queryDue >= 0) ScheduleQuery(link_);
    if (link_->stopRequested.load()) JS_RequestInterruptCallback(link_->cx);
  }
  tRunning.push_back(link_);
}

RunGuard::~RunGuard() {
  tRunning.pop_back();
  if (--link_->runDepth == 0 && link_->queryDue >= 0) Watchdog::Get().Set(link_, link_->cx, -1);
}

void ScheduleQuery(jseContext_* link) { Watchdog::Get().Set(link, link->cx, link->queryDue); }

NativeFrame* InnermostNative(jseContext_* link) {
  for (auto it = link->frames.rbegin(); it != link->frames.rend(); ++it)
    if ((*it)->record) return *it;
  return nullptr;
}

namespace {

// Code made by eval or new Function is named "<file> line <n> > eval" (nested ones add more
// of the same): it stands at line n of the outermost file, which is named here.
std::wstring OutermostName(std::wstring name, unsigned& line) {
  for (size_t at = name.find(L" line "); at != std::wstring::npos; at = name.find(L" line ", at + 1)) {
    size_t digits = at + 6;
    size_t end = digits;
    while (end < name.size() && name[end] >= L'0' && name[end] <= L'9') ++end;
    if (end > digits && name.compare(end, 3, L" > ") == 0) {
      line = static_cast<unsigned>(wcstoul(name.c_str() + digits, nullptr, 10));
      name.resize(at);
      break;
    }
  }
  return name;
}

}  // namespace

bool OwnCode(jseContext_* link, const std::wstring& compiledName) {
  unsigned line = 0;
  const std::string key = ToAsciiKey(OutermostName(compiledName, line));
  return link->units.count(key) != 0 && link->hostUnits.count(key) == 0;
}

Position MapPosition(jseContext_* link, const char16_t* file, size_t fileLength, unsigned line) {
  const std::wstring name = OutermostName(FromUtf16(file, fileLength), line);
  auto unit = link->units.find(ToAsciiKey(name));
  if (unit != link->units.end()) {
    SourcePosition at = unit->second->Locate(line);
    if (at.file) return {*at.file, at.line, L""};
  }
  return {name, line, L""};
}

Position CurrentPosition(jseContext_* link) {
  JS::RootedObject stack(link->cx, CaptureStack(link, 2));
  if (!stack) return {};
  return FramePosition(link, stack);
}

namespace {

// The innermost frame runs the script's own code, not the host's or the debugger's.
bool InOwnCode(jseContext_* link) {
  JSContext* cx = link->cx;
  JS::RootedObject stack(cx, CaptureStack(link, 2));
  JS::RootedString source(cx);
  if (!stack || JS::GetSavedFrameSource(cx, nullptr, stack, &source, JS::SavedFrameSelfHosted::Exclude) !=
                    JS::SavedFrameResult::Ok)
    return false;
  return source && OwnCode(link, Text(cx, source));
}

}  // namespace

void Report(jseContext_* link, const std::wstring& message, const Position& at) {
  ++link->reports;
  if (!link->params.printError) return;
  std::unique_ptr<Position> outer = std::move(link->reportAt);
  link->reportAt = std::make_unique<Position>(at);
  {
    ScopedPool pool(link);
    try {
      link->params.printError(link, message.c_str());
    } catch (...) {
      // the printer is a C edge; nothing may unwind into the engine
    }
  }
  link->reportAt = std::move(outer);
}

void ReportPendingException(jseContext_* link) {
  JSContext* cx = link->cx;
  JS::ExceptionStack exception(cx);
  if (!JS::StealPendingExceptionStack(cx, &exception)) {
    JS_ClearPendingException(cx);
    return;
  }
  ReportException(link, exception);
}

namespace {

// Counts a report being built, so errors raised by code it runs end the script.
class BuildingReport {
 public:
  explicit BuildingReport(jseContext_* link) : link_(link) { ++link_->buildingReport; }
  ~BuildingReport() { --link_->buildingReport; }
  BuildingReport(const BuildingReport&) = delete;
  BuildingReport& operator=(const BuildingReport&) = delete;

 private:
  jseContext_* link_;
};

constexpr wchar_t kRecordSeparator = L'\0';

std::wstring JoinLines(const std::vector<std::wstring>& texts) {
  std::wstring joined;
  for (const std::wstring& text : texts) {
    if (!joined.empty()) joined += L'\n';
    joined += text;
  }
  return joined;
}

// The record a thrown library error carries: function, source, line, then each text,
// separated by NULs (texts come from C strings and hold none).
std::wstring ErrorRecord(const NativeFrame& frame) {
  std::wstring record = frame.errorAt.function + kRecordSeparator + frame.errorAt.source + kRecordSeparator +
                        std::to_wstring(frame.errorAt.line);
  for (const std::wstring& text : frame.errors) record += kRecordSeparator + text;
  return record;
}

std::vector<std::wstring> SplitRecord(const std::wstring& record) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (size_t at = record.find(kRecordSeparator); at != std::wstring::npos; at = record.find(kRecordSeparator, start)) {
    parts.push_back(record.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(record.substr(start));
  return parts;
}

JSString* NewString(JSContext* cx, const std::wstring& text) {
  std::u16string units = ToUtf16(text.data(), text.size());
  return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

// An own data property, read without running script code; answers false when absent.
bool OwnDataString(JSContext* cx, JS::HandleObject obj, JS::HandleId id, std::wstring& out) {
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptorById(cx, obj, id, &desc)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isString()) return false;
  out = StringText(cx, desc->value().toString());
  return true;
}

// An uncaught error that a library call threw is reported as it was raised: each text at
// the call's position. A script that changed its message threw its own error.
bool ReportLibraryErrorRecord(jseContext_* link, JS::HandleValue value) {
  JSContext* cx = link->cx;
  if (!value.isObject() || js::IsProxy(&value.toObject())) return false;
  JS::RootedObject obj(cx, &value.toObject());
  JSAutoRealm realm(cx, obj);
  JS::RootedId tag(cx, JS::PropertyKey::Symbol(link->errorTag));
  std::wstring record;
  std::wstring message;
  if (!OwnDataString(cx, obj, tag, record)) return false;
  JS::RootedString messageName(cx, JS_AtomizeString(cx, "message"));
  JS::RootedId messageId(cx);
  if (!messageName || !JS_StringToId(cx, messageName, &messageId) || !OwnDataString(cx, obj, messageId, message)) {
    JS_ClearPendingException(cx);
    return false;
  }
  std::vector<std::wstring> parts = SplitRecord(record);
  if (parts.size() < 4) return false;
  std::vector<std::wstring> texts(parts.begin() + 3, parts.end());
  if (JoinLines(texts) != message) return false;
  Position at{parts[1], static_cast<unsigned>(wcstoul(parts[2].c_str(), nullptr, 10)), parts[0]};
  for (const std::wstring& text : texts) Report(link, text, at);
  return true;
}

}  // namespace

void ReportException(jseContext_* link, JS::ExceptionStack& exception) {
  JSContext* cx = link->cx;
  BuildingReport building(link);
  JS::RootedValue value(cx, exception.exception());
  if (ReportLibraryErrorRecord(link, value)) return;
  // Building the text may run script code (a toString); an error or a stop raised there
  // is reported by itself, and this report is left out.
  int reportsBefore = link->reports;
  bool endedBefore = link->stopped || link->terminating;
  std::wstring message;
  Position at;
  bool isError = value.isObject() && JS_ErrorFromException(cx, JS::RootedObject(cx, &value.toObject()));
  bool atCaller = false;  // a syntax error of eval text names the eval's caller
  {
    JS::ErrorReportBuilder builder(cx);
    if (builder.init(cx, exception, JS::ErrorReportBuilder::WithSideEffects) && builder.report()) {
      if (isError) message = FromUtf8(builder.toStringResult().c_str());
      JSErrorReport* report = builder.report();
      // Text compiled while a script runs (eval, new Function) has its syntax errors
      // placed in that text; the caller's frame says where the text came from.
      atCaller = report->exnType == JSEXN_SYNTAXERR && exception.stack();
      if (report->filename) {
        std::wstring file = FromUtf8(report->filename);
        std::u16string file16 = ToUtf16(file.data(), file.size());
        at = MapPosition(link, file16.data(), file16.size(), report->lineno);
      }
    }
    JS_ClearPendingException(cx);
  }
  if (!isError && link->reports == reportsBefore && !link->stopped && !link->terminating) {
    JS::RootedString s(cx, JS::ToString(cx, value));
    message = s ? StringText(cx, s) : L"uncaught exception";
    JS_ClearPendingException(cx);
  }
  if (link->reports != reportsBefore || (!endedBefore && (link->stopped || link->terminating))) return;
  if (exception.stack()) {
    Position top = FramePosition(link, exception.stack());
    at.function = top.function;
    if (at.source.empty() || atCaller) at = top;
  }
  if (message.empty()) message = L"uncaught exception";
  Report(link, message, at);
}

void KeepFailure(jseContext_* link) {
  JSContext* cx = link->cx;
  NativeFrame* frame = link->frames.empty() ? nullptr : link->frames.back();
  if (!frame || !frame->record) {
    JS_ClearPendingException(cx);
    return;
  }
  if (!JS_IsExceptionPending(cx)) {
    frame->failed = true;  // a stop: nothing may go on
    return;
  }
  JS::ExceptionStack exception(cx);
  bool stolen = JS::StealPendingExceptionStack(cx, &exception);
  JS_ClearPendingException(cx);
  if (stolen && !frame->exception) {
    frame->exception = std::make_unique<JS::PersistentRooted<JS::Value>>(cx, exception.exception());
    frame->exceptionStack = std::make_unique<JS::PersistentRootedObject>(cx, exception.stack());
  }
}

void RaiseLibraryError(jseContext_* link, const std::wstring& message) {
  NativeFrame* top = link->frames.empty() ? nullptr : link->frames.back();
  if (!top || !top->record || link->inQuery || link->buildingReport > 0 || link->stopped || link->terminating) {
    RaiseFatalLibraryError(link, message);
    return;
  }
  if (top->errors.empty()) {
    Enter enter(link);
    top->errorAt = CurrentPosition(link);
    top->errorAt.function = top->record->name;
  }
  top->errors.push_back(message);
}

void ThrowLibraryErrors(jseContext_* link, NativeFrame& frame) {
  JSContext* cx = link->cx;
  JS::RootedString message(cx, NewString(cx, JoinLines(frame.errors)));
  JS::RootedString file(cx, message ? NewString(cx, frame.errorAt.source) : nullptr);
  JS::RootedString record(cx, file ? NewString(cx, ErrorRecord(frame)) : nullptr);
  JS::RootedObject stack(cx, record ? CaptureStack(link, 0) : nullptr);
  JS::RootedValue error(cx);
  JS::RootedId tag(cx, JS::PropertyKey::Symbol(link->errorTag));
  bool made = stack &&
              JS::CreateError(cx, JSEXN_ERR, stack, file, frame.errorAt.line, 0, nullptr, message,
                              JS::NothingHandleValue, &error) &&
              error.isObject() &&
              JS_DefinePropertyById(cx, JS::RootedObject(cx, &error.toObject()), tag, record,
                                    JSPROP_READONLY | JSPROP_PERMANENT);
  if (!made) {
    // Out of memory: the errors end the script as they would have been reported.
    JS_ClearPendingException(cx);
    for (const std::wstring& text : frame.errors) {
      link->terminating = true;
      Report(link, text, frame.errorAt);
    }
    return;
  }
  JS::SetPendingExceptionStack(cx, JS::ExceptionStack(cx, error, stack));
}

void RaiseFatalLibraryError(jseContext_* link, const std::wstring& message) {
  Enter enter(link);
  Position at = CurrentPosition(link);
  NativeFrame* top = link->frames.empty() ? nullptr : link->frames.back();
  if (top && top->record) {
    at.function = top->record->name;
    top->failed = true;
  }
  link->terminating = true;
  Report(link, message, at);
}

}  // namespace jse

using namespace jse;

jseContext_::jseContext_(JSContext* c)
    : hostTableRef(&kHostTableRef), cx(c), global(c), namedTag(c), dataTag(c), errorTag(c) {}

jseContext_::~jseContext_() = default;

namespace {

// A link over a new global of its own realm: nothing of an earlier link's scripts (their
// globals, changed built-in or library objects) can reach it. Null with the API error set.
std::unique_ptr<jseContext_> NewLink(const wchar_t* globalObjectName) {
  if (!jseInitializeEngine()) {
    SetApiError(L"The script engine could not be started");
    return nullptr;
  }
  JSContext* cx = ThreadContext();
  if (!cx) {
    SetApiError(L"The script engine could not be started on this thread");
    return nullptr;
  }
  auto link = std::make_unique<jseContext_>(cx);
  link->globalName = globalObjectName ? globalObjectName : L"";
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInSystemZone();
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    SetApiError(L"The script engine could not make a global object");
    return nullptr;
  }
  link->global = global;
  link->realm = JS::GetObjectRealmOrNull(global);
  JS::SetReservedSlot(global, kGlobalLinkSlot, JS::PrivateValue(link.get()));
  JSAutoRealm realm(cx, global);
  JS::RootedString named(cx, JS_NewStringCopyZ(cx, "jse named arguments"));
  JS::RootedString data(cx, JS_NewStringCopyZ(cx, "jse object data"));
  JS::RootedString errorName(cx, JS_NewStringCopyZ(cx, "jse library error"));
  link->namedTag = named ? JS::NewSymbol(cx, named) : nullptr;
  link->dataTag = data ? JS::NewSymbol(cx, data) : nullptr;
  link->errorTag = errorName ? JS::NewSymbol(cx, errorName) : nullptr;
  bool ok =
      link->namedTag && link->dataTag && link->errorTag && DefineNamedMarker(link.get()) && GuardJsonParse(link.get());
  if (ok && !link->globalName.empty()) {
    JS::RootedValue self(cx, JS::ObjectValue(*global));
    std::u16string name = ToUtf16(link->globalName.data(), link->globalName.size());
    ok = JS_DefineUCProperty(cx, global, name.data(), name.size(), self, 0);
  }
  if (!ok) {
    JS_ClearPendingException(cx);
    SetApiError(L"The script engine could not prepare its global object");
    DiscardUnusedLink(std::move(link));
    return nullptr;
  }
  return link;
}

// Makes the scripts of the units in the link's realm now, while the thread has nothing else
// to do. Making a script runs nothing of it: the run that takes one finds its global as
// fresh as if the script were made then.
void MakeScriptsAhead(jseContext_* link, const std::vector<RefPtr<JS::Stencil>>& stencils) {
  JSContext* cx = link->cx;
  JSAutoRealm realm(cx, link->global);
  for (const RefPtr<JS::Stencil>& stencil : stencils) {
    JS::CompileOptions options(cx);
    JS::InstantiateOptions instantiate(options);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
    if (!script) {
      JS_ClearPendingException(cx);  // the run makes it again and reports what fails
      continue;
    }
    link->ready.push_back({stencil, std::make_unique<JS::PersistentRootedScript>(cx, script)});
  }
}

}  // namespace

extern "C" {

jsebool jseInitializeEngine(void) {
  std::call_once(gInitOnce, [] {
    gInitOk = JS_Init();
    if (gInitOk) {
      InstallHelperPool();
      InstallEngineBuildId();
      static EngineShutdown shutdown;
    }
  });
  return gInitOk ? 1 : 0;
}

jsebool jseWriteStartCache(const char* path) {
  // A thread's context prepares the code once: one that is made wrote nothing.
  if (!path || !*path || tEngine.cx || !jseInitializeEngine()) return 0;
  SetStartCacheTarget(path);
  JSContext* cx = ThreadContext();
  SetStartCacheTarget(nullptr);
  return cx ? 1 : 0;
}

void jseTerminateEngine(void) {
  // The engine context of the thread stays for the next run: making one is slow.
}

jseContext jseInitializeExternalLink(void* linkData, const jseExternalLinkParameters* params,
                                     const wchar_t* globalObjectName) {
  ClearApiError();
  std::unique_ptr<jseContext_> link = std::move(tEngine.prepared);
  if (link && link->globalName != (globalObjectName ? globalObjectName : L"")) DiscardUnusedLink(std::move(link));
  if (!link) link = NewLink(globalObjectName);
  if (!link) return nullptr;
  link->linkData = linkData;
  if (params) link->params = *params;
  return link.release();
}

void jsePrepareNextLink(const wchar_t* globalObjectName) {
  tEngine.prepares = true;
  if (tEngine.prepared || !jseInitializeEngine()) return;
  JSContext* cx = ThreadContext();
  if (!cx) return;
  CollectAfterLinks(cx);
  tEngine.prepared = NewLink(globalObjectName);
  std::vector<RefPtr<JS::Stencil>> ran = std::move(tEngine.ran);
  tEngine.ran.clear();
  if (tEngine.prepared) MakeScriptsAhead(tEngine.prepared.get(), ran);
  ClearApiError();
}

void jseTerminateExternalLink(jseContext link) {
  if (!link) return;
  JSContext* cx = link->cx;
  if (tEngine.jobs) tEngine.jobs->Drop(link);
  {
    Enter enter(link);
    DrainFinalizers(link);
    while (link->linkPool.head) DestroyVar(link->linkPool.head);
  }
  DetachDebugger(link);
  if (link->queryDue >= 0) Watchdog::Get().Set(link, cx, -1);
  link->rejections.clear();
  for (auto& [name, datum] : link->shared)
    if (datum.cleanup) datum.cleanup(datum.data);
  link->shared.clear();
  link->lazy.clear();
  ReleaseGlobal(link);
  // The data of every object of the run is finalized now, whether or not its object is
  // still in the heap: media, files and locks are given back when the run ends. The
  // objects themselves are garbage that a later collection takes (CollectAfterLinks).
  FinalizeAllCells(link);
  delete link;
  if (!tEngine.leftToProcessEnd && !tEngine.prepares) CollectAfterLinks(cx);
}

void jseLeaveToProcessEnd(void) { tEngine.leftToProcessEnd = true; }

void* jseGetLinkData(jseContext link) { return link ? link->linkData : nullptr; }

const jseExternalLinkParameters* jseGetExternalLinkParameters(jseContext link) {
  return link ? &link->params : nullptr;
}

void* jseGetSharedData(jseContext link, const wchar_t* name) {
  if (!link || !name) return nullptr;
  auto it = link->shared.find(name);
  return it == link->shared.end() ? nullptr : it->second.data;
}

void jseSetSharedData(jseContext link, const wchar_t* name, void* data, jseSharedDataCleanup cleanup) {
  if (!link || !name) return;
  SharedDatum old{};
  auto it = link->shared.find(name);
  if (it != link->shared.end()) old = it->second;
  link->shared[name] = SharedDatum{data, cleanup};
  if (old.cleanup && old.data != data) old.cleanup(old.data);
}

const wchar_t* jseGetLastApiError(void) { return tApiError.c_str(); }

void jseSetContinueQueryDue(jseContext link, double seconds) {
  if (!link) return;
  link->queryDue = seconds >= 0 ? seconds : -1;  // NaN too: never
  if (link->runDepth > 0) Watchdog::Get().Set(link, link->cx, link->queryDue);
}

void jseRequestStop(jseContext link) {
  if (!link) return;
  link->stopRequested.store(true);
  JS_RequestInterruptCallback(link->cx);
}

jsebool jseStopRequested(jseContext link) { return link && link->stopRequested.load() ? 1 : 0; }

jsebool LoadLibrary_All(jseContext link) {
  if (!link) return 0;
  // The global's class resolves each standard class on its first use, which keeps a
  // run's start-up cheap; nothing needs to be made here.
  return 1;
}

namespace {

// Runs a compiled unit in the link's global, with its script made ahead when there is one.
// A debugger sees each script made, so a debugged link makes its own.
bool RunCompiled(jseContext_* link, const std::string& key, JS::Stencil* stencil, JS::MutableHandleValue result) {
  JSContext* cx = link->cx;
  JS::RootedScript script(cx);
  if (!link->debug) {
    auto ready = std::find_if(link->ready.begin(), link->ready.end(),
                              [stencil](const ReadyScript& made) { return made.stencil.get() == stencil; });
    if (ready != link->ready.end()) {
      script = ready->script->get();
      link->ready.erase(ready);  // a unit run twice in one link gets a new script the second time
    }
    constexpr size_t kMaxAhead = 8;
    if (tEngine.ran.size() < kMaxAhead &&
        std::none_of(tEngine.ran.begin(), tEngine.ran.end(),
                     [stencil](const RefPtr<JS::Stencil>& known) { return known.get() == stencil; }))
      tEngine.ran.emplace_back(stencil);
  }
  if (!script) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(key.c_str(), 1);
    JS::InstantiateOptions instantiate(options);
    script = JS::InstantiateGlobalStencil(cx, instantiate, stencil);
  }
  return script && JS_ExecuteScript(cx, script, result);
}

}  // namespace

jsebool jseInterpret(jseContext link, const wchar_t* fileName, const wchar_t* sourceText, const void*, unsigned,
                     unsigned interpretMode, void*, jseVariable* returnVar) {
  if (returnVar) *returnVar = nullptr;
  if (!link || (!sourceText && !fileName)) return 0;
  JSContext* cx = link->cx;
  Enter enter(link);
  if (interpretMode == jseInterpretInPausedFrame && link->debug && link->debug->paused) {
    JS::RootedValue value(cx);
    if (!sourceText || !EvaluateInPausedFrame(link, sourceText, &value)) return 0;
    if (returnVar) *returnVar = NewValueVar(link, value);
    return 1;
  }
  if ((interpretMode & jseInterpretDebug) && !(interpretMode & jseInterpretPlain) && !link->debug &&
      !(DefineAllLazyMembers(link) && AttachDebugger(link))) {
    JS_ClearPendingException(cx);
    SetApiError(L"The script engine could not start its debugger");
    return 0;
  }
  std::wstring name = fileName && *fileName && sourceText ? fileName : L"no filename";
  std::wstring text = sourceText ? std::wstring(sourceText) : L"#include \"" + std::wstring(fileName) + L"\"";
  NativeFrame scriptMarker;
  link->frames.push_back(&scriptMarker);
  RunGuard run(link);

  // What was compiled from the same sources is reused, except under a debugger, which
  // must see every script made.
  StampSource stamp;
  if (link->params.stampSource && !link->debug)
    stamp = [link](const std::wstring& path, Stamp& version) {
      return link->params.stampSource(link, path.c_str(), version.data()) != 0;
    };
  const std::string key = UnitKey(link, name);
  if (interpretMode & jseInterpretHostCode) link->hostUnits.insert(key);
  JS::RootedValue result(cx);
  const CompiledUnit* kept =
      stamp ? tEngine.compiled.Find(text, name, key, link->included, HooksFor(link), stamp) : nullptr;
  bool ok = true;
  bool assembled = true;  // a failed assembly has reported itself and runs nothing
  if (kept) {
    link->included = kept->includedAfter;
    link->units[key] = std::make_unique<SourceMap>(kept->map);
    ok = RunCompiled(link, key, kept->stencil, &result);
  } else {
    std::unique_ptr<CompiledUnit> unit;
    std::unique_ptr<AssemblyRecording> recording;
    if (stamp) {
      unit = std::make_unique<CompiledUnit>();
      unit->includedBefore = link->included;
      recording = std::make_unique<AssemblyRecording>(HooksFor(link), stamp);
    }
    SourceAssembler assembler(recording ? recording->Hooks() : HooksFor(link), link->included);
    std::wstring combined;
    auto map = std::make_unique<SourceMap>();
    AssemblyError failure;
    ok = assembler.Assemble(text, name, combined, *map, failure);
    if (!ok) {
      assembled = false;
      if (!link->terminating) Report(link, failure.message, {failure.file, failure.line, kGlobalFunction});
    } else {
      combined = RewriteNamedArguments(combined, kNamedMarker);
      if (recording && recording->usable) {
        unit->text = text;
        unit->name = name;
        unit->key = key;
        unit->includedAfter = link->included;
        unit->steps = std::move(recording->steps);
        unit->map = *map;
        unit->cost = combined.size() + text.size();
      } else {
        unit.reset();
      }
      link->units[key] = std::move(map);
      std::u16string source = ToUtf16(combined.data(), combined.size());
      JS::CompileOptions options(cx);
      options.setFileAndLine(key.c_str(), 1);
      JS::SourceText<char16_t> sourceBuffer;
      ok = sourceBuffer.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed);
      if (ok && unit) {
        // Every function is compiled now: a kept unit's functions are then ready in each
        // run that instantiates it, instead of being parsed again on their first call.
        options.setForceFullParse();
        unit->stencil = JS::CompileGlobalScriptToStencil(cx, options, sourceBuffer);
        ok = unit->stencil != nullptr;
        if (ok) {
          RefPtr<JS::Stencil> stencil = unit->stencil;
          tEngine.compiled.Keep(std::move(unit));
          ok = RunCompiled(link, key, stencil, &result);
        }
      } else if (ok) {
        ok = JS::Evaluate(cx, options, sourceBuffer, &result);
      }
    }
  }
  if (assembled) {
    if (!ok && JS_IsExceptionPending(cx) && !link->terminating) ReportPendingException(link);
    JS_ClearPendingException(cx);
    if (link->runDepth == 1) {
      if (ok) ok = tEngine.jobs->Run(link);
      tEngine.jobs->Drop(link);
      JS_ClearPendingException(cx);
      if (ok) {
        ok = ReportRejections(link);
      } else {
        link->rejections.clear();  // the run failed: its reactions and rejections die with it
      }
    }
  }
  link->frames.pop_back();
  DrainFinalizers(link);
  if (ok && returnVar) *returnVar = NewValueVar(link, result);
  return ok ? 1 : 0;
}

const wchar_t* jseLocateSource(jseContext link, unsigned* lineNumber) {
  if (lineNumber) *lineNumber = 0;
  if (!link) return nullptr;
  Position at;
  if (link->reportAt) {
    at = *link->reportAt;
  } else if (const Position* paused = PausedPosition(link)) {
    if (lineNumber) *lineNumber = paused->line;
    return paused->source.empty() ? nullptr : paused->source.c_str();
  } else {
    Enter enter(link);
    // The watchdog asks a debugged link's query wherever the run is: a debugger host is
    // told only of the script's own statements.
    if (link->debug && link->inQuery && !InOwnCode(link)) return nullptr;
    at = CurrentPosition(link);
  }
  if (lineNumber) *lineNumber = at.line;
  link->locateText = at.source;
  return link->locateText.empty() ? nullptr : link->locateText.c_str();
}

const wchar_t* jseCurrentFunctionName(jseContext link) {
  if (!link) return nullptr;
  if (link->reportAt) {
    link->functionText = link->reportAt->function;
  } else if (!link->frames.empty() && link->frames.back()->record) {
    link->functionText = link->frames.back()->record->name;
  } else if (link->runDepth > 0) {
    Enter enter(link);
    link->functionText = CurrentPosition(link).function;
  } else {
    link->functionText.clear();
  }
  return link->functionText.c_str();
}

jsebool jseCallStackInfo(jseContext link, jseStackInfo* info, unsigned depth) {
  if (!link || !info || link->runDepth == 0) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  if (link->debug) {
    auto texts = std::make_unique<StackTexts>();
    jseStackInfo filled{};
    if (!PausedStackInfo(link, &filled, depth, texts->function, texts->source)) return 0;
    *info = filled;
    info->functionName = texts->function.c_str();
    info->sourceName = texts->source.c_str();
    info->engineData = texts.release();
    JS::RootedValue global(cx, JS::ObjectValue(*link->global));
    info->globalVariables = NewValueVar(link, global);
    return 1;
  }
  JS::RootedObject frame(cx, CaptureStack(link, 0));
  JS::RootedObject selected(cx);
  JS::RootedObject parent(cx);
  uint32_t count = 0;
  for (; frame; ++count) {
    if (count == depth) selected = frame;
    JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Exclude);
    frame = parent;
  }
  if (!selected) return 0;
  Position at = FramePosition(link, selected);
  auto* texts = new StackTexts{at.function, at.source};
  *info = jseStackInfo{};
  info->functionName = texts->function.c_str();
  info->sourceName = texts->source.c_str();
  info->lineNumber = at.line;
  info->stackDepth = count;
  info->engineData = texts;
  JS::RootedValue global(cx, JS::ObjectValue(*link->global));
  info->globalVariables = NewValueVar(link, global);
  return 1;
}

void jseFreeStackInfo(jseContext link, jseStackInfo* info) {
  if (!info) return;
  delete static_cast<StackTexts*>(info->engineData);
  if (link && info->globalVariables) jseDestroyVariable(link, info->globalVariables);
  if (link && info->function) jseDestroyVariable(link, info->function);
  if (link && info->variableObject) jseDestroyVariable(link, info->variableObject);
  *info = jseStackInfo{};
}

void jseLibErrorPrintf(jseContext link, const wchar_t* format, ...) {
  if (!link || !format) return;
  va_list ap;
  va_start(ap, format);
  std::wstring message = Printf(format, ap);
  va_end(ap);
  RaiseLibraryError(link, message);
}

void jseLibFatalErrorPrintf(jseContext link, const wchar_t* format, ...) {
  if (!link || !format) return;
  va_list ap;
  va_start(ap, format);
  std::wstring message = Printf(format, ap);
  va_end(ap);
  RaiseFatalLibraryError(link, message);
}

void jseLibSetErrorFlag(jseContext link) {
  if (!link) return;
  if (NativeFrame* top = InnermostNative(link)) top->failed = true;
  link->terminating = true;
}

}  // extern "C"
