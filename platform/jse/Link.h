// Internal to the engine layer: one engine link (jseContext_) over a SpiderMonkey
// global, and the variables handed out through the jse interface.
#pragma once

#include <atomic>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/SourceText.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <mozilla/Maybe.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/jse/SourceAssembly.h"
#include "platform/jse/jse.h"

namespace jse {

struct Pool;
struct DataCell;
struct DebugSession;

// A member is named by an index or a text. A member handle keeps the id it was found by
// (rooted with the handle), so reading it again costs no text conversion or atom lookup.
struct MemberKey {
  bool isIndex = false;
  uint32_t index = 0;
  std::u16string name;
};

using KeyList = std::vector<MemberKey>;

struct FunctionRecord {
  jseLibraryFunction function = nullptr;
  void* libraryData = nullptr;
  std::wstring name;
  int minArgs = 0;
  int maxArgs = -1;
  bool constructor = false;
  jseContext_* link = nullptr;
};

// One running library function: its handles are released when it returns.
// Where a report happened; set while the error printer runs.
struct Position {
  std::wstring source;
  unsigned line = 0;
  std::wstring function;
};

struct NativeFrame {
  const FunctionRecord* record = nullptr;
  unsigned argc = 0;
  jseVariable* argv = nullptr;
  jseVariable thisVar = nullptr;
  bool failed = false;
  // The first exception a conversion raised inside the call; the call fails with it.
  std::unique_ptr<JS::PersistentRooted<JS::Value>> exception;
  std::unique_ptr<JS::PersistentRootedObject> exceptionStack;
  // Errors the library function raised; the call throws them when it returns.
  std::vector<std::wstring> errors;
  Position errorAt;
};

// Owns its handles, which point back at it: never copied.
struct Pool {
  _seAPIVar* head = nullptr;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
};

}  // namespace jse

enum class VarKind { Value, Member, Finalized };

struct _seAPIVar {
  VarKind kind = VarKind::Value;
  JS::PersistentRooted<JS::Value> value;  // Value: the value; Member: the object
  jse::MemberKey key;                     // Member
  JS::PersistentRooted<jsid> id;          // Member: key's id, made on first use
  void* finalizedData = nullptr;          // Finalized
  std::wstring text;                      // texts handed out
  std::wstring name;                      // member name in a walk
  std::string bytes;                      // buffers handed out
  std::shared_ptr<jse::KeyList> walk;     // member walk snapshot
  size_t walkIndex = 0;
  jse::Pool* pool = nullptr;
  _seAPIVar* prev = nullptr;
  _seAPIVar* next = nullptr;
};

struct SharedDatum {
  void* data = nullptr;
  jseSharedDataCleanup cleanup = nullptr;
};

namespace jse {

// A library table kept for members defined on first use: its rows with their own copies
// of the names and constants, so the caller's table need not outlive the call.
struct LazyTable {
  std::vector<jseFunctionDescription> rows;
  std::vector<wchar_t> names;
  std::vector<double> constants;
  void* libraryData = nullptr;
};

// One step of defining a global member on its first lookup, in the order the library
// calls made them: rows of a table, a text to interpret (table null), or the host's call
// that defines the member (define set).
struct LazyStep {
  const LazyTable* table = nullptr;
  size_t first = 0;
  size_t end = 0;
  bool onMember = false;  // the rows go to the member (a table named after it); else they make it
  std::wstring text;
  jseLazyGlobalDefiner define = nullptr;
  void* defineData = nullptr;
};

// A kept unit's script made in a link's realm before its run asked for it (Engine.cpp).
struct ReadyScript {
  RefPtr<JS::Stencil> stencil;  // held, so that no other unit's stencil takes its address
  std::unique_ptr<JS::PersistentRootedScript> script;
};

}  // namespace jse

struct jseStack_ {
  std::vector<std::pair<jseVariable, bool>> items;
};

struct jseContext_ {
  // First word: leads to the host table that script extensions reach.
  const void* hostTableRef;
  void* linkData = nullptr;
  jseExternalLinkParameters params{};
  std::wstring globalName;
  JSContext* cx = nullptr;
  JS::PersistentRootedObject global;
  JS::Realm* realm = nullptr;  // global's; while the context is in it, nothing need be entered
  JS::PersistentRooted<JS::Symbol*> namedTag;
  JS::PersistentRooted<JS::Symbol*> dataTag;
  JS::PersistentRooted<JS::Symbol*> errorTag;  // marks an Error a library call threw
  std::deque<jse::FunctionRecord> functions;   // a deque: records stay where the functions point
  std::vector<jse::NativeFrame*> frames;
  std::vector<jse::Pool*> pools;  // handles go to the innermost
  jse::Pool linkPool;
  std::unordered_map<std::string, std::unique_ptr<jse::SourceMap>> units;
  std::unordered_set<std::string> hostUnits;  // units of the host's own code (jseInterpretHostCode)
  unsigned unitCounter = 0;
  std::set<std::wstring> included;  // files included by any interpretation of the link
  std::unordered_set<jse::DataCell*> cells;
  std::vector<jse::DataCell*> pendingFinalizers;
  std::unique_ptr<jse::Position> reportAt;
  std::wstring locateText;
  std::wstring functionText;
  int runDepth = 0;
  bool terminating = false;                // a library error or a stop ends the script
  bool stopped = false;                    // the continue query answered false
  std::atomic<bool> stopRequested{false};  // jseRequestStop: another thread ends the run
  bool inQuery = false;                    // the continue query is running
  int reports = 0;                         // reports made so far
  int buildingReport = 0;                  // a report's text is being built (it may run script code)
  double queryDue = -1;                    // seconds until the continue query is first asked; < 0: never
  std::vector<std::unique_ptr<JS::PersistentRootedObject>> rejections;  // not yet handled
  std::wstring datumText;                                               // texts read from the global object
  std::map<std::wstring, SharedDatum> shared;                           // jseSetSharedData
  std::unique_ptr<jse::DebugSession> debug;                             // runs with a debug hook: Debugger.cpp
  // Argument stacks destroyed, kept for the next call: extensions make one per call.
  std::vector<std::unique_ptr<jseStack_>> spareStacks;
  // Library members of the global object not defined yet (Calls.cpp): a run looks up a
  // few of the hundreds of functions the libraries bring, so each is made on first use.
  std::vector<std::unique_ptr<jse::LazyTable>> lazyTables;
  std::unordered_map<std::u16string, std::vector<jse::LazyStep>> lazy;
  std::vector<std::u16string> lazyOrder;  // names in the order the libraries added them
  // Scripts of kept units made while the thread waited for the run; a run takes the one
  // of the unit it runs instead of making it then.
  std::vector<jse::ReadyScript> ready;

  explicit jseContext_(JSContext* c);
  ~jseContext_();
};

namespace jse {

extern const JSClass kObjectClass;

// Every operation enters the link's realm first; a library function runs in it already,
// and entering costs more than the short operations an extension makes per call.
class Enter {
 public:
  explicit Enter(jseContext_* link) {
    if (js::GetContextRealm(link->cx) != link->realm || !link->realm) realm_.emplace(link->cx, link->global);
  }

 private:
  mozilla::Maybe<JSAutoRealm> realm_;
};

// Handles made while this lives go to its pool and are released with it.
class ScopedPool {
 public:
  explicit ScopedPool(jseContext_* link) : link_(link) { link_->pools.push_back(&pool_); }
  ~ScopedPool() { link_->pools.pop_back(); }

 private:
  jseContext_* link_;
  Pool pool_;
};

struct DataCell {
  void* data = nullptr;
  const jseObjectCallbacks* callbacks = nullptr;
  jseContext_* link = nullptr;
  size_t memory = 0;  // native bytes announced to the collector for this object
};

// Marks a script run on this thread: the watchdog asks the continue query while it lives.
class RunGuard {
 public:
  explicit RunGuard(jseContext_* link);
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  jseContext_* link_;
};

NativeFrame* InnermostNative(jseContext_* link);

// Engine.cpp
JSContext* ThreadContext();
void SetApiError(const std::wstring& text);
void ClearApiError();
void Report(jseContext_* link, const std::wstring& message, const Position& at);
Position CurrentPosition(jseContext_* link);
Position MapPosition(jseContext_* link, const char16_t* file, size_t fileLength, unsigned line);
// Code compiled under that name (eval text too) is the script's own: a unit of the link
// that is not the host's. The debugger's own code is neither.
bool OwnCode(jseContext_* link, const std::wstring& compiledName);
void ReportPendingException(jseContext_* link);
void ReportException(jseContext_* link, JS::ExceptionStack& exception);
// Keeps a failure of an engine call made for a library function: the call fails with the
// first exception, or ends the script when the failure was a stop. Outside a library call
// the exception is dropped.
void KeepFailure(jseContext_* link);
// Tells the watchdog when the link's continue query is next due.
void ScheduleQuery(jseContext_* link);
// Inside a library call: kept for the call to throw (ThrowLibraryErrors); elsewhere as
// RaiseFatalLibraryError.
void RaiseLibraryError(jseContext_* link, const std::wstring& message);
// Reports at once and ends the script.
void RaiseFatalLibraryError(jseContext_* link, const std::wstring& message);
// Makes the frame's errors the pending exception: a tagged Error that reports itself as
// the texts at the call's position when no script catches it.
void ThrowLibraryErrors(jseContext_* link, NativeFrame& frame);

// Values.cpp
jseVariable NewValueVar(jseContext_* link, JS::HandleValue v);
jseVariable NewMemberVar(jseContext_* link, JS::HandleObject obj, const MemberKey& key);
// Also keeps the id the member was found by.
jseVariable NewMemberVar(jseContext_* link, JS::HandleObject obj, const MemberKey& key, JS::HandleId id);
bool ReadVar(jseContext_* link, jseVariable var, JS::MutableHandleValue out);
bool WriteVar(jseContext_* link, jseVariable var, JS::HandleValue v);
void DestroyVar(jseVariable var);
// The object a variable holds; a null variable is the global object.
bool ObjectOf(jseContext_* link, jseVariable var, JS::MutableHandleObject out);
std::wstring StringText(JSContext* cx, JSString* s);
bool KeyToId(JSContext* cx, const MemberKey& key, JS::MutableHandleId id);
// A string of the text; text that fits Latin-1 is stored so without a UTF-16 copy.
JSString* NewWideString(JSContext* cx, const wchar_t* text, size_t length);
MemberKey NameKey(const wchar_t* name);

// ObjectData.cpp
DataCell* CellOf(jseContext_* link, JS::HandleObject obj, bool create);
// Also hands back the object that carries the cell (the object itself or its holder).
DataCell* CellOf(jseContext_* link, JS::HandleObject obj, bool create, JS::MutableHandleObject carrier);
void DrainFinalizers(jseContext_* link);
void FinalizeAllCells(jseContext_* link);
bool DefineToPrimitive(jseContext_* link, JS::HandleObject obj);

// Debugger.cpp: the debugger of a link run with a debug hook.
struct DebugSession {
  explicit DebugSession(JSContext* cx);
  JS::PersistentRootedObject global;        // the debugger's own, in a compartment of its own
  JS::PersistentRootedObject api;           // the functions of the debugger's script
  JS::PersistentRootedObject handlerProto;  // carries the breakpoint handlers' hit
  JS::PersistentRootedObject paused;        // the Debugger.Frame of the hit being asked
  std::deque<Position> stops;               // mapped position of each breakpoint handler
  const Position* pausedAt = nullptr;
  double evaluationSeconds = 0;  // 0: the default limit
  bool evaluating = false;
  uint64_t hits = 0;      // breakpoints hit
  uint64_t hitsSeen = 0;  // hits when the watchdog last looked
  std::chrono::steady_clock::time_point evaluationDeadline;
};
bool AttachDebugger(jseContext_* link);
void DetachDebugger(jseContext_* link);
// The position of the statement whose breakpoint is being asked, or null.
const Position* PausedPosition(jseContext_* link);
// Stack information of the paused frame's stack; false when not paused or no such depth.
bool PausedStackInfo(jseContext_* link, jseStackInfo* info, unsigned depth, std::wstring& function,
                     std::wstring& source);
bool EvaluateInPausedFrame(jseContext_* link, const wchar_t* text, JS::MutableHandleValue out);
// No breakpoint was hit since the last call: the script runs code without statements
// (an empty loop), and the watchdog's interrupt asks the query instead.
bool BreakpointsQuiet(jseContext_* link);
// An evaluation in the paused frame has run past its limit.
bool EvaluationOverdue(jseContext_* link);
// The variable object of the paused frame when it binds name.
bool PausedBindingsHolding(jseContext_* link, const wchar_t* name, JS::MutableHandleObject out);

// Calls.cpp
bool IsLibraryFunctionObject(JSObject* obj);
bool DefineNamedMarker(jseContext_* link);
// The global object's class: its library members and the standard classes are defined
// on their first lookup, and all of them before the own names are listed. The link is in
// the global's reserved slot kGlobalLinkSlot.
extern const JSClassOps kGlobalOps;
constexpr uint32_t kGlobalLinkSlot = 0;
// Defines every library member still waiting (before a debugger sees the link's scripts).
bool DefineAllLazyMembers(jseContext_* link);

// JsonNesting.cpp: JSON.parse refuses texts whose arrays and objects nest deeper than
// this, since the engine's parser cannot be interrupted by the time limit.
constexpr size_t kJsonMaxNesting = 10000;
bool GuardJsonParse(jseContext_* link);

}  // namespace jse
