// Debugging of a link run with a debug hook: a Debugger in a global of its own compartment
// puts a breakpoint at every step start of each script of the run's own code as it is
// compiled, and each hit asks the link's continue query. While the query runs, the hit's
// frame is the paused frame: stack information, variables and evaluation read it. The
// host's own code (jseInterpretHostCode) gets no breakpoint, and its frames are neither
// counted nor shown.
#include <js/Debug.h>

#include <chrono>

#include "platform/jse/Link.h"
#include "platform/jse/TextCodec.h"

namespace jse {
namespace {

// Pauses a script at statement starts and lets the host inspect it from inside its continue query.
// AttachDebugger evaluates the embedded script in a separate global and keeps the object it
// returns as the session's api. New scripts come back through IsOwnCode and MakeHandler, and
// HitBreakpoint then publishes the paused frame for the length of one query. The Paused functions
// and EvaluateInPausedFrame work only in that window: they enter the debugger's realm, call the
// api and wrap what comes back for the link's realm. The constant below is the evaluation limit
// used when the session's own limit is not above zero.
constexpr double kEvaluationSecondsWithoutLimit = 10;

// The default global hooks supply the standard classes the embedded script needs, such as Map,
// WeakMap and Proxy. Debugger itself is not among them and is added by JS_DefineDebuggerObject.
const JSClass kDebugGlobalClass = {"debugger", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                                   nullptr};

// A breakpoint handler: its link and the index of its mapped position.
enum : uint32_t { kHandlerLink, kHandlerStop, kHandlerSlots };
// The address of this class is what HitBreakpoint compares to recognise a handler, so the slots
// are read only from objects MakeHandler built.
const JSClass kHandlerClass = {"breakpoint", JSCLASS_HAS_RESERVED_SLOTS(kHandlerSlots), nullptr, nullptr, nullptr,
                               nullptr};

// Runs in the debugger's global; answers the functions the layer calls. Breakpoints go on
// step starts only: one per statement, not per expression.
const char kDebuggerSource[] = R"JS(
(function (target, makeHandler, isOwnCode) {
  "use strict";
  var dbg = new Debugger();
  var targetObject = dbg.addDebuggee(target);
  var armed = new WeakSet();
  // Whether a script is the run's own code; a name keeps its unit for the link's life.
  var ownNames = new Map();
  function own(script) {
    if (!script) return false;
    var name = script.url || "";
    var known = ownNames.get(name);
    if (known === undefined) {
      known = isOwnCode(name);
      ownNames.set(name, known);
    }
    return known;
  }
  function arm(script) {
    if (armed.has(script)) return;
    armed.add(script);
    var points = script.getPossibleBreakpoints();
    for (var i = 0; i < points.length; i++) {
      if (points[i].isStepStart) script.setBreakpoint(points[i].offset, makeHandler(script.url, points[i].lineNumber));
    }
    var children = script.getChildScripts();
    for (var j = 0; j < children.length; j++) arm(children[j]);
  }
  dbg.onNewScript = function (script) { if (own(script)) arm(script); };
  function plain(v) {
    return v !== null && typeof v === "object" && typeof v.unsafeDereference === "function" ? v.unsafeDereference() : v;
  }
  // Depths count the frames of the run's own code only, the innermost 0.
  function frameAt(frame, depth) {
    for (var f = frame; f; f = f.older) {
      if (own(f.script) && depth-- === 0) return f;
    }
    return null;
  }
  // The frame's own scopes, innermost first: up to the function's scope for a call, up to
  // the global object for global and eval code.
  function scopes(frame) {
    var list = [];
    for (var e = frame.environment; e; e = e.parent) {
      if (e.type !== "declarative") break;
      if (frame.type === "call" && e.parent && e.parent.type === "object") break;
      list.push(e);
      if (frame.type === "call" && e.callee) break;
    }
    return list;
  }
  function bindings(frame) {
    var owner = new Map();
    var names = [];
    var list = scopes(frame);
    for (var i = list.length - 1; i >= 0; i--) {
      var own = list[i].names();
      for (var j = 0; j < own.length; j++) {
        if (own[j] === "arguments") continue;  // read from the frame itself
        if (!owner.has(own[j])) names.push(own[j]);
        owner.set(own[j], list[i]);
      }
    }
    function read(name) {
      var env = owner.get(name);
      if (env) {
        var v = env.getVariable(name);
        return v !== null && typeof v === "object" && (v.optimizedOut || v.missingArguments || v.uninitialized) ? undefined : plain(v);
      }
      if (name === "arguments" && frame.type === "call") return frame.arguments.map(plain);
      return undefined;
    }
    function known(name) { return owner.has(name) || (name === "arguments" && frame.type === "call"); }
    return new Proxy({}, {
      ownKeys: function () { return names.slice(); },
      has: function (t, name) { return typeof name === "string" && known(name); },
      getOwnPropertyDescriptor: function (t, name) {
        if (typeof name !== "string" || !owner.has(name)) return undefined;
        return {value: read(name), writable: true, enumerable: true, configurable: true};
      },
      get: function (t, name) { return typeof name === "string" ? read(name) : undefined; },
      set: function (t, name, value) {
        var env = owner.get(name);
        if (!env) return false;
        env.setVariable(name, value !== null && typeof value === "object" ? targetObject.makeDebuggeeValue(value) : value);
        return true;
      },
      defineProperty: function () { return false; },
      deleteProperty: function () { return false; }
    });
  }
  function functionName(f) {
    if (f.type === "call") return f.callee ? (f.callee.displayName || f.callee.name || "") : "";
    return f.type === "global" ? ":Global Initialization:" : "";
  }
  return {
    depth: function (frame) {
      var n = 0;
      for (var f = frame; f; f = f.older) {
        if (own(f.script)) n++;
      }
      return n;
    },
    info: function (frame, depth) {
      var f = frameAt(frame, depth);
      if (!f) return null;
      var at = f.script.getOffsetLocation(f.offset);
      return [functionName(f), f.script.url || "", at.lineNumber, f.type === "call" && f.callee ? plain(f.callee) : undefined,
              bindings(f)];
    },
    evaluate: function (frame, text) {
      var c = frame.eval(text);
      if (!c) return null;
      return "return" in c ? [true, plain(c["return"])] : [false, plain(c["throw"])];
    },
    find: function (frame, name) {
      var b = bindings(frame);
      return name in b ? b : null;
    },
    stop: function () { dbg.removeAllDebuggees(); dbg.onNewScript = undefined; }
  };
})
)JS";

// Null for a null link as well as for one without a debugger, so callers need a single check.
DebugSession* SessionOf(jseContext_* link) { return link ? link->debug.get() : nullptr; }

// handler.hit(frame): asks the continue query with the frame paused. Answers undefined to
// go on, null to end the run.
bool HitBreakpoint(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Undefined is set first so that the early returns below let the script go on.
  args.rval().setUndefined();
  // The hit function sits on the shared prototype, so `this` could be another object, even the
  // prototype itself. Reading the reserved slots is valid only after the class check.
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kHandlerClass || argc < 1 ||
      !args[0].isObject())
    return true;
  JSObject* handler = &args.thisv().toObject();
  auto* link = static_cast<jseContext_*>(JS::GetReservedSlot(handler, kHandlerLink).toPrivate());
  DebugSession* session = SessionOf(link);
  if (!session) return true;
  // Once the link is stopping, the host is not asked again. Null tells the engine to end the
  // debuggee's execution, which a script's catch block cannot intercept.
  if (link->stopped || link->terminating) {
    args.rval().setNull();
    return true;
  }
  // Evaluation inside the query runs through without asking again.
  if (link->inQuery || !link->params.mayIContinue) return true;
  // Counted only here, past the early returns, so BreakpointsQuiet sees just the hits that reach
  // the query.
  ++session->hits;
  const uint32_t stop = JS::GetReservedSlot(handler, kHandlerStop).toInt32();
  session->paused = &args[0].toObject();
  // The slot holds an index into the session's stops. An index outside them gives a pause without
  // a position rather than a bad read.
  session->pausedAt = stop < session->stops.size() ? &session->stops[stop] : nullptr;
  // Set before the query, because code the host evaluates there can hit breakpoints too. Those
  // hits see the flag and return at once instead of starting a nested query.
  link->inQuery = true;
  bool go = true;
  {
    ScopedPool pool(link);  // handles made during the pause live until the query returns
    try {
      go = link->params.mayIContinue(link) != 0;
    } catch (...) {
      // An exception from the host's callback counts as a yes. It is caught here so that it does
      // not unwind through the engine's frames.
      go = true;
    }
  }
  link->inQuery = false;
  // From here on the stack, evaluation and lookup functions answer that nothing is paused, since
  // the frame is about to run again.
  session->paused = nullptr;
  session->pausedAt = nullptr;
  if (!go) link->stopped = true;
  // Checked apart from the query's answer: the query, or an evaluation made during it, may have
  // stopped the link and still have answered yes.
  if (link->stopped || link->terminating) args.rval().setNull();
  return true;
}

// makeHandler(url, line): a handler whose hit knows its mapped position.
bool MakeHandler(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  JS::RootedValue linkValue(cx, js::GetFunctionNativeReserved(callee, 0));
  auto* link = static_cast<jseContext_*>(linkValue.toPrivate());
  DebugSession* session = SessionOf(link);
  // The reported error becomes an exception in the debugger's script, so arming that script breaks
  // off there.
  if (!session || argc < 2 || !args[0].isString() || !args[1].isNumber()) {
    JS_ReportErrorASCII(cx, "bad breakpoint");
    return false;
  }
  std::wstring url = StringText(cx, args[0].toString());
  std::u16string url16 = ToUtf16(url.data(), url.size());
  // The compiled line is mapped once, when the breakpoint is made, so a hit only has to look its
  // position up by index.
  session->stops.push_back(MapPosition(link, url16.data(), url16.size(), static_cast<unsigned>(args[1].toNumber())));
  JS::RootedObject proto(cx, session->handlerProto);
  JS::RootedObject handler(cx, JS_NewObjectWithGivenProto(cx, &kHandlerClass, proto));
  if (!handler) return false;
  JS::SetReservedSlot(handler, kHandlerLink, JS::PrivateValue(link));
  // The index of the position just appended: with two stops present, the new one is the third and
  // its handler stores 2. Handlers keep these indexes, so entries must not be removed or reordered
  // while the session lives.
  JS::SetReservedSlot(handler, kHandlerStop, JS::Int32Value(static_cast<int32_t>(session->stops.size() - 1)));
  args.rval().setObject(*handler);
  return true;
}

// isOwnCode(name): code compiled under the name is the run's own, not the host's.
bool IsOwnCode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  auto* link = static_cast<jseContext_*>(js::GetFunctionNativeReserved(callee, 0).toPrivate());
  // A missing or non-string name counts as not the run's own, so its script gets no breakpoints.
  // The embedded script caches the answer per name, which means a name must not change sides
  // later.
  args.rval().setBoolean(argc >= 1 && args[0].isString() && OwnCode(link, StringText(cx, args[0].toString())));
  return true;
}

// A native of the debugger's script that knows its link.
JSObject* LinkFunction(jseContext_* link, JSNative native, unsigned nargs, const char* name) {
  // The function belongs to the realm that is current, so the caller enters the debugger's realm
  // first. The result is not rooted here; the caller has to root it before anything else
  // allocates.
  JSFunction* function = js::NewFunctionWithReserved(link->cx, native, nargs, 0, name);
  if (!function) return nullptr;
  JSObject* object = JS_GetFunctionObject(function);
  js::SetFunctionNativeReserved(object, 0, JS::PrivateValue(link));
  return object;
}

// Calls api[name](args...) in the debugger's realm; the answer stays there.
bool CallApi(jseContext_* link, const char* name, const JS::HandleValueArray& args, JS::MutableHandleValue out) {
  // Needs an attached session, the debugger's realm entered and arguments that belong to that
  // realm. A throw or a termination inside the api is cleared and shows only as false, so it
  // cannot leak into the debugged script.
  JSContext* cx = link->cx;
  DebugSession* session = SessionOf(link);
  JS::RootedObject api(cx, session->api);
  JS::RootedValue fn(cx);
  if (!JS_GetProperty(cx, api, name, &fn) || !JS_CallFunctionValue(cx, api, fn, args, out)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

// Element index of a debugger-realm array, wrapped into the link's realm.
bool Element(jseContext_* link, JS::HandleObject array, uint32_t index, JS::MutableHandleValue out) {
  JSContext* cx = link->cx;
  {
    JSAutoRealm inDebugger(cx, array);
    if (!JS_GetElement(cx, array, index, out)) {
      JS_ClearPendingException(cx);
      return false;
    }
  }
  // Wrapping comes after the inner realm is left, because it targets the current compartment.
  // Wrapped any earlier, the value would still belong to the debugger's side.
  if (JS_WrapValue(cx, out)) return true;
  JS_ClearPendingException(cx);
  return false;
}

}  // namespace

DebugSession::DebugSession(JSContext* cx) : global(cx), api(cx), handlerProto(cx), paused(cx) {}

bool AttachDebugger(jseContext_* link) {
  // Attaching twice keeps the first session, with its stops and time limit.
  if (link->debug) return true;
  JSContext* cx = link->cx;
  auto session = std::make_unique<DebugSession>(cx);
  JS::RealmOptions options;
  // A Debugger cannot watch a global of its own compartment, so this global needs a separate one.
  options.creationOptions().setNewCompartmentAndZone();
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kDebugGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    return false;
  }
  session->global = global;
  link->ready.clear();  // made before the debugger watched: never run
  // Stored before the setup script runs, since the natives it receives find their session through
  // the link. A failed setup takes it away again below, but the cleared ready list stays empty.
  link->debug = std::move(session);
  bool ok = false;
  {
    JSAutoRealm realm(cx, global);
    JS::RootedObject proto(cx, JS_NewPlainObject(cx));
    JS::RootedObject make(cx, LinkFunction(link, MakeHandler, 2, "makeHandler"));
    JS::RootedObject isOwn(cx, LinkFunction(link, IsOwnCode, 1, "isOwnCode"));
    JS::RootedValue setup(cx);
    JS::RootedValue answer(cx);
    JS::RootedValue target(cx, JS::ObjectValue(*link->global));
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("debugger", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    // The chain stops at the first failure. The terminating zero is left out of the source length,
    // and the text can be borrowed because it is static. The link's global has to be wrapped for
    // this compartment before it can be passed as an argument.
    ok = proto && make && isOwn && JS_DefineDebuggerObject(cx, global) &&
         JS_DefineFunction(cx, proto, "hit", HitBreakpoint, 1, 0) &&
         source.init(cx, kDebuggerSource, sizeof(kDebuggerSource) - 1, JS::SourceOwnership::Borrowed) &&
         JS::Evaluate(cx, compile, source, &setup) && JS_WrapValue(cx, &target);
    if (ok) {
      link->debug->handlerProto = proto;
      // The order must match the parameters of the embedded function: target, makeHandler,
      // isOwnCode.
      JS::RootedValueArray<3> args(cx);
      args[0].set(target);
      args[1].setObject(*make);
      args[2].setObject(*isOwn);
      // Evaluating the source only yields a function. This call runs it, which starts the watching
      // and returns the api object.
      ok = JS_CallFunctionValue(cx, nullptr, setup, args, &answer) && answer.isObject();
    }
    if (ok) link->debug->api = &answer.toObject();
    JS_ClearPendingException(cx);
  }
  if (!ok) link->debug.reset();
  return ok;
}

void DetachDebugger(jseContext_* link) {
  if (!link->debug) return;
  JSContext* cx = link->cx;
  {
    JSAutoRealm realm(cx, link->debug->global);
    JS::RootedValue ignored(cx);
    // The debuggee is released while the api can still be reached; resetting the session first
    // would leave nothing to call. The answer does not matter, as the session goes either way.
    CallApi(link, "stop", JS::HandleValueArray::empty(), &ignored);
  }
  link->debug.reset();
}

bool IsDebugged(jseContext_* link) { return link->debug != nullptr; }

const Position* PausedPosition(jseContext_* link) {
  DebugSession* session = SessionOf(link);
  // The pointer refers to the session's list of stops, so use it only during the pause.
  return session && session->paused ? session->pausedAt : nullptr;
}

// With three frames of own code, depths 0 to 2 succeed and 3 returns false, because the api
// answers null. The output parameters are written only after the checks have passed, so a false
// return leaves them untouched.
bool PausedStackInfo(jseContext_* link, jseStackInfo* info, unsigned depth, std::wstring& function,
                     std::wstring& source) {
  DebugSession* session = SessionOf(link);
  if (!session || !session->paused) return false;
  JSContext* cx = link->cx;
  JS::RootedValue answer(cx);
  JS::RootedValue count(cx);
  {
    JSAutoRealm realm(cx, session->global);
    JS::RootedValueArray<2> args(cx);
    args[0].setObject(*session->paused);
    args[1].setNumber(static_cast<double>(depth));
    if (!CallApi(link, "info", args, &answer) || !answer.isObject()) return false;
    // Only the paused frame is passed, so the count covers the whole stack whichever depth was
    // asked for.
    if (!CallApi(link, "depth", JS::HandleValueArray::subarray(args, 0, 1), &count) || !count.isNumber()) return false;
  }
  JS::RootedObject array(cx, &answer.toObject());
  JS::RootedValue name(cx);
  JS::RootedValue url(cx);
  JS::RootedValue line(cx);
  JS::RootedValue callee(cx);
  JS::RootedValue scope(cx);
  // The indexes follow the array built by the api's info function: name, url, line, callee,
  // bindings.
  if (!Element(link, array, 0, &name) || !Element(link, array, 1, &url) || !Element(link, array, 2, &line) ||
      !Element(link, array, 3, &callee) || !Element(link, array, 4, &scope) || !name.isString() || !url.isString())
    return false;
  std::wstring file = StringText(cx, url.toString());
  std::u16string file16 = ToUtf16(file.data(), file.size());
  Position at = MapPosition(link, file16.data(), file16.size(), line.isNumber() ? line.toNumber() : 0);
  function = StringText(cx, name.toString());
  source = at.source;
  info->lineNumber = at.line;
  info->stackDepth = static_cast<uint32_t>(count.toNumber());
  // Global and eval frames have no callee, and the host gets null for them. These handles fall
  // under the pool opened in HitBreakpoint and end with the query.
  info->function = callee.isObject() ? NewValueVar(link, callee) : nullptr;
  // The bindings object is a live proxy: reading or setting a member goes to the frame's own
  // variables, not to a copy.
  info->variableObject = scope.isObject() ? NewValueVar(link, scope) : nullptr;
  return true;
}

// Evaluates text in the paused frame; the result (or thrown value) in out, wrapped into
// the link's realm. 1 when it returned, 0 when it threw or was stopped.
bool EvaluateInPausedFrame(jseContext_* link, const wchar_t* text, JS::MutableHandleValue out) {
  DebugSession* session = SessionOf(link);
  out.setUndefined();
  if (!session || !session->paused || !text) return false;
  JSContext* cx = link->cx;
  const double seconds = session->evaluationSeconds > 0 ? session->evaluationSeconds : kEvaluationSecondsWithoutLimit;
  // A steady clock keeps the limit right when the system time is changed during an evaluation.
  session->evaluationDeadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  session->evaluating = true;
  // The watchdog must interrupt the evaluation even where nobody asked for the query.
  const double queryDue = link->queryDue;
  // A negative due time means no query was requested. It becomes 0 for the evaluation and goes
  // back to -1 afterwards, while a value of 0 or more is left alone.
  if (queryDue < 0) jseSetContinueQueryDue(link, 0);
  JS::RootedValue answer(cx);
  bool called = false;
  {
    JSAutoRealm realm(cx, session->global);
    std::u16string source = ToUtf16(text, wcslen(text));
    JS::RootedString code(cx, JS_NewUCStringCopyN(cx, source.data(), source.size()));
    JS::RootedValueArray<2> args(cx);
    args[0].setObject(*session->paused);
    args[1].setString(code);
    called = code && CallApi(link, "evaluate", args, &answer);
  }
  session->evaluating = false;
  if (queryDue < 0) jseSetContinueQueryDue(link, -1);
  // An evaluation that was terminated answers null instead of an array, so out stays undefined and
  // the result is false.
  if (!called || !answer.isObject()) return false;
  JS::RootedObject array(cx, &answer.toObject());
  JS::RootedValue returned(cx);
  // Text `1 + 1` answers [true, 2]: out is 2 and the function returns true. Text `throw 5` answers
  // [false, 5]: out is 5 and it returns false.
  if (!Element(link, array, 0, &returned) || !Element(link, array, 1, out)) return false;
  return returned.isTrue();
}

bool EvaluationOverdue(jseContext_* link) {
  DebugSession* session = SessionOf(link);
  // False outside an evaluation, so a deadline left over from an earlier one has no effect.
  return session && session->evaluating && std::chrono::steady_clock::now() >= session->evaluationDeadline;
}

bool BreakpointsQuiet(jseContext_* link) {
  DebugSession* session = SessionOf(link);
  if (!session) return false;
  // Tells whether no hit reached the query since the previous call. After three hits the first
  // call returns false and remembers them; a second call with no new hit returns true. Each call
  // uses up the answer, so two independent callers would disturb each other.
  const bool quiet = session->hits == session->hitsSeen;
  session->hitsSeen = session->hits;
  return quiet;
}

// Looks in the paused frame itself, not in its callers. The object handed out holds all of that
// frame's bindings, so the caller reads or sets the name through it. `arguments` is found only
// when the frame is a function call.
bool PausedBindingsHolding(jseContext_* link, const wchar_t* name, JS::MutableHandleObject out) {
  DebugSession* session = SessionOf(link);
  if (!session || !session->paused || !name) return false;
  JSContext* cx = link->cx;
  JS::RootedValue answer(cx);
  {
    JSAutoRealm realm(cx, session->global);
    std::u16string text = ToUtf16(name, wcslen(name));
    JS::RootedString code(cx, JS_NewUCStringCopyN(cx, text.data(), text.size()));
    JS::RootedValueArray<2> args(cx);
    args[0].setObject(*session->paused);
    args[1].setString(code);
    if (!code || !CallApi(link, "find", args, &answer) || !answer.isObject()) return false;
  }
  // Done once the debugger's realm is left, so the wrapper belongs to the caller's realm.
  if (!JS_WrapValue(cx, &answer)) {
    JS_ClearPendingException(cx);
    return false;
  }
  out.set(&answer.toObject());
  return true;
}

}  // namespace jse

extern "C" void jseSetEvaluationTimeLimit(jseContext link, double seconds) {
  // The limit lives in the session: set before attaching it is dropped, and detaching loses it.
  // Zero or a negative number brings back the 10 seconds.
  if (jse::DebugSession* session = jse::SessionOf(link)) session->evaluationSeconds = seconds;
}
