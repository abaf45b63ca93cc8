// Library functions bound from function-description rows, and calls in both
// directions between scripts and library functions.
#include <js/GlobalObject.h>

#include <cwchar>

#include "platform/jse/Link.h"
#include "platform/jse/TextCodec.h"

namespace jse {
namespace {

std::wstring Format(const wchar_t* format, const std::wstring& name, int count, unsigned argc) {
  wchar_t buffer[512];
  swprintf(buffer, 512, format, name.c_str(), count, argc);
  return buffer;
}

// Argument counts are checked before the call, so a library function never sees fewer
// arguments than its row promises.
bool ArgumentCountFits(jseContext_* link, const FunctionRecord& rec, unsigned argc) {
  if (static_cast<int>(argc) < rec.minArgs) {
    RaiseLibraryError(link, Format(L"%ls() needs at least %d argument(s), got %u.", rec.name, rec.minArgs, argc));
    return false;
  }
  if (rec.maxArgs >= 0 && static_cast<int>(argc) > rec.maxArgs) {
    RaiseLibraryError(link, Format(L"%ls() takes at most %d argument(s), got %u.", rec.name, rec.maxArgs, argc));
    return false;
  }
  return true;
}

JSObject* NewThisObject(JSContext* cx, JS::CallArgs& args) {
  if (args.isConstructing()) return JS_NewObjectForConstructor(cx, &kObjectClass, args);
  // Called without `new`: the class still makes its object.
  JS::RootedObject callee(cx, &args.callee());
  JS::RootedValue proto(cx);
  if (!JS_GetProperty(cx, callee, "prototype", &proto)) return nullptr;
  JS::RootedObject protoObj(cx, proto.isObject() ? &proto.toObject() : nullptr);
  return JS_NewObjectWithGivenProto(cx, &kObjectClass, protoObj);
}

bool NativeCall(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* rec = static_cast<FunctionRecord*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  jseContext_* link = rec->link;
  if (link->terminating) return false;
  JS::RootedObject self(cx);
  if (rec->constructor && !(self = NewThisObject(cx, args))) return false;
  JS::RootedValue thisValue(cx, self ? JS::ObjectValue(*self) : args.thisv());

  ScopedPool pool(link);
  std::vector<jseVariable> argv(argc);
  for (unsigned i = 0; i < argc; ++i) argv[i] = NewValueVar(link, args[i]);
  NativeFrame frame;
  frame.record = rec;
  frame.argc = argc;
  frame.argv = argv.data();
  frame.thisVar = NewValueVar(link, thisValue);
  link->frames.push_back(&frame);
  jseVariable result = nullptr;
  if (ArgumentCountFits(link, *rec, argc)) {
    try {
      result = rec->function(link, argc, argv.data());
    } catch (...) {
      RaiseLibraryError(link, L"Unexpected exception in " + rec->name + L"()");
    }
  }
  link->frames.pop_back();
  JS::RootedValue rv(cx);
  if (result) ReadVar(link, result, &rv);
  DrainFinalizers(link);
  // A stop asked for during the call ends the script here: nothing after the call runs.
  if (link->stopRequested.load()) link->stopped = true;
  if (frame.failed || link->terminating || link->stopped) {
    JS_ClearPendingException(cx);  // a stop or a fatal error ends the script; nothing may catch it
    return false;
  }
  if (frame.exception) {
    // An argument's conversion threw: the call fails with that exception.
    JS::RootedValue thrown(cx, *frame.exception);
    JS::RootedObject stack(cx, *frame.exceptionStack);
    JS::SetPendingExceptionStack(cx, JS::ExceptionStack(cx, thrown, stack));
    return false;
  }
  if (JS_IsExceptionPending(cx)) return false;
  if (!frame.errors.empty()) {
    ThrowLibraryErrors(link, frame);  // the script may catch it
    return false;
  }
  if (rec->constructor && !rv.isObject()) rv.setObject(*self);
  args.rval().set(rv);
  return true;
}

bool MarkNamed(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* link = static_cast<jseContext_*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  if (args.get(0).isObject()) {
    JS::RootedObject obj(cx, &args[0].toObject());
    JS::RootedId id(cx, JS::PropertyKey::Symbol(link->namedTag));
    if (!JS_DefinePropertyById(cx, obj, id, JS::TrueHandleValue, 0)) return false;
  }
  args.rval().set(args.get(0));
  return true;
}

JSObject* MakeFunction(jseContext_* link, const jseFunctionDescription& row, void* libraryData, bool constructor,
                       JS::HandleId id) {
  JSContext* cx = link->cx;
  JSFunction* fn = js::NewFunctionByIdWithReserved(cx, NativeCall, row.minArgs > 0 ? row.minArgs : 0,
                                                   constructor ? JSFUN_CONSTRUCTOR : 0, id);
  if (!fn) return nullptr;
  FunctionRecord& rec = link->functions.emplace_back();
  rec.function = row.action.function;
  rec.libraryData = libraryData;
  rec.name = row.name;
  rec.minArgs = row.minArgs;
  rec.maxArgs = row.maxArgs;
  rec.constructor = constructor;
  rec.link = link;
  JSObject* obj = JS_GetFunctionObject(fn);
  js::SetFunctionNativeReserved(obj, 0, JS::PrivateValue(&rec));
  return obj;
}

// Members defined on the global object stay writable and configurable whatever the
// row says, so a script may still declare a function of the same name.
unsigned PropertyFlags(uint8_t attributes, bool onGlobal) {
  unsigned flags = attributes & jseDontEnum ? 0 : JSPROP_ENUMERATE;
  if (onGlobal) return flags;
  if (attributes & jseReadOnly) flags |= JSPROP_READONLY;
  if (attributes & jseDontDelete) flags |= JSPROP_PERMANENT;
  return flags;
}

bool Define(jseContext_* link, JS::HandleObject target, JS::HandleId id, JS::HandleValue value, uint8_t attributes) {
  return JS_DefinePropertyById(link->cx, target, id, value, PropertyFlags(attributes, target == link->global));
}

bool FindOrMakeObject(jseContext_* link, const wchar_t* name, JS::MutableHandleObject out) {
  JSContext* cx = link->cx;
  JS::RootedId id(cx);
  JS::RootedValue v(cx);
  if (!KeyToId(cx, NameKey(name), &id) || !JS_GetPropertyById(cx, link->global, id, &v)) return false;
  if (v.isObject()) {
    out.set(&v.toObject());
    return true;
  }
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  v.setObject(*obj);
  out.set(obj);
  return JS_DefinePropertyById(cx, link->global, id, v, 0);
}

bool PrototypeOf(JSContext* cx, JS::HandleObject ctor, JS::MutableHandleObject proto) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, ctor, "prototype", &v)) return false;
  if (v.isObject()) {
    proto.set(&v.toObject());
    return true;
  }
  proto.set(JS_NewPlainObject(cx));
  if (!proto) return false;
  JS::RootedValue pv(cx, JS::ObjectValue(*proto));
  JS::RootedValue cv(cx, JS::ObjectValue(*ctor));
  return JS_DefineProperty(cx, ctor, "prototype", pv, JSPROP_PERMANENT) &&
         JS_DefineProperty(cx, proto, "constructor", cv, 0);
}

bool AddRow(jseContext_* link, const jseFunctionDescription& row, void* libraryData, JS::HandleObject target,
            JS::MutableHandleObject classCtor, JS::MutableHandleObject classProto) {
  JSContext* cx = link->cx;
  unsigned kind = row.funcAttributes;
  JS::RootedObject home(cx, classCtor ? classCtor.get() : target.get());
  JS::RootedValue value(cx);
  // The name is made an id once, for the function and for its member.
  JS::RootedId id(cx);
  if (!KeyToId(cx, NameKey(row.name), &id)) return false;
  if ((kind & 0x60) == 0) {  // a constant
    value.setNumber(row.action.constant ? *row.action.constant : 0.0);
    return Define(link, home, id, value, row.varAttributes);
  }
  bool isClass = (kind & 0x3) == 1;
  JS::RootedObject fn(cx, MakeFunction(link, row, libraryData, isClass, id));
  if (!fn) return false;
  value.setObject(*fn);
  if (isClass) {
    classCtor.set(fn);
    if (!PrototypeOf(cx, fn, classProto)) return false;
    return Define(link, target, id, value, row.varAttributes);
  }
  if ((kind & 0x3) == 3 && classProto) home = classProto;
  return Define(link, home, id, value, row.varAttributes);
}

// Adds rows [first, end) of a table as the rows of one library call: to the global object,
// or to the member objectName of it (made when missing; a class's rows go to its
// constructor and prototype).
bool AddRows(jseContext_* link, const wchar_t* objectName, const jseFunctionDescription* first,
             const jseFunctionDescription* end, void* libraryData) {
  JSContext* cx = link->cx;
  JS::RootedObject target(cx, link->global);
  JS::RootedObject classCtor(cx);
  JS::RootedObject classProto(cx);
  bool ok = true;
  if (objectName) {
    ok = FindOrMakeObject(link, objectName, &target);
    if (ok && JS_ObjectIsFunction(target)) {
      classCtor = target;
      ok = PrototypeOf(cx, classCtor, &classProto);
    }
  }
  for (const jseFunctionDescription* row = first; ok && row != end; ++row) {
    if (row->name) ok = AddRow(link, *row, libraryData, target, &classCtor, &classProto);
  }
  return ok;
}

bool IsClassRow(const jseFunctionDescription& row) {
  return (row.funcAttributes & 0x60) && (row.funcAttributes & 0x3) == 1;
}

// Rows up to the table's end row.
size_t RowCount(const jseFunctionDescription* table) {
  size_t count = 0;
  while (table[count].name || table[count].action.function) ++count;
  return count;
}

LazyTable* KeepTable(jseContext_* link, const jseFunctionDescription* table, size_t count, void* libraryData) {
  auto kept = std::make_unique<LazyTable>();
  kept->rows.assign(table, table + count);
  kept->libraryData = libraryData;
  size_t chars = 0;
  for (const jseFunctionDescription& row : kept->rows)
    if (row.name) chars += wcslen(row.name) + 1;
  kept->names.resize(chars);
  kept->constants.reserve(count);
  wchar_t* at = kept->names.data();
  for (jseFunctionDescription& row : kept->rows) {
    if (row.name) {
      size_t length = wcslen(row.name) + 1;
      wmemcpy(at, row.name, length);
      row.name = at;
      at += length;
    }
    if ((row.funcAttributes & 0x60) == 0) {  // a constant: its value, not the caller's pointer
      kept->constants.push_back(row.action.constant ? *row.action.constant : 0.0);
      row.action.constant = &kept->constants.back();
    }
  }
  link->lazyTables.push_back(std::move(kept));
  return link->lazyTables.back().get();
}

// A library's text is the host's code: a debugger neither stops in it nor shows it.
constexpr unsigned kLibraryTextMode = jseInterpretPlain | jseInterpretDebug | jseInterpretHostCode;

// A member name an atom stands for (an index-like name is looked up by number instead).
bool LazyName(const std::u16string& name) { return !name.empty() && !(name[0] >= u'0' && name[0] <= u'9'); }

// Defines every step of a waiting member, first taking it off the list: lookups of the
// name made by the steps find what the earlier steps defined.
bool DefinePending(jseContext_* link, const std::u16string& key) {
  auto it = link->lazy.find(key);
  if (it == link->lazy.end()) return true;
  std::vector<LazyStep> steps = std::move(it->second);
  link->lazy.erase(it);
  if (link->lazy.empty()) link->lazyOrder.clear();
  const std::wstring name = FromUtf16(key.data(), key.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const LazyStep& step = steps[i];
    if (step.define) {
      if (!step.define(link, name.c_str(), step.defineData) || link->stopped) return false;
      // What the call added under the name comes first, then the steps that followed it.
      auto made = link->lazy.find(key);
      if (made == link->lazy.end()) {
        if (i + 1 == steps.size()) return true;
        made = link->lazy.emplace(key, std::vector<LazyStep>()).first;
      }
      made->second.insert(made->second.end(), std::make_move_iterator(steps.begin() + i + 1),
                          std::make_move_iterator(steps.end()));
      return DefinePending(link, key);
    }
    if (!step.table) {
      jseInterpret(link, nullptr, step.text.c_str(), nullptr, 0, kLibraryTextMode, nullptr, nullptr);
      if (link->stopped) return false;  // the stop goes on to end the run
      continue;
    }
    const jseFunctionDescription* rows = step.table->rows.data();
    if (!AddRows(link, step.onMember ? name.c_str() : nullptr, rows + step.first, rows + step.end,
                 step.table->libraryData))
      return false;
  }
  return true;
}

// A global member the rows define waits for its first lookup when nothing else is defined
// under its name now, and when it is left out of enumerations (as the system's members
// are): the enumeration order of the global object stays as if it were made at once.
bool AddLibraryLazily(jseContext_* link, const wchar_t* objectName, const jseFunctionDescription* table,
                      void* libraryData) {
  JSContext* cx = link->cx;
  const size_t count = RowCount(table);
  LazyTable* kept = nullptr;
  if (objectName) {
    auto it = link->lazy.find(NameKey(objectName).name);
    if (it == link->lazy.end()) return AddRows(link, objectName, table, table + count, libraryData);
    kept = KeepTable(link, table, count, libraryData);
    it->second.push_back(LazyStep{kept, 0, count, true, {}});
    return true;
  }
  // One member per group of rows: a class row with the rows that follow it up to the next
  // class row, or a row of its own before the first class.
  bool inClass = false;
  for (size_t first = 0, end = 0; first < count; first = end) {
    inClass = inClass || IsClassRow(table[first]);
    end = first + 1;
    if (inClass)
      while (end < count && !IsClassRow(table[end])) ++end;
    if (!table[first].name) continue;
    std::u16string name = NameKey(table[first].name).name;
    auto it = link->lazy.find(name);
    const bool hidden = (table[first].varAttributes & jseDontEnum) != 0;
    if (hidden && it != link->lazy.end()) {
      if (!kept) kept = KeepTable(link, table, count, libraryData);
      it->second.push_back(LazyStep{kept, first, end, false, {}});
      continue;
    }
    bool present = false;
    JS::RootedId id(cx);
    if (hidden && LazyName(name) && KeyToId(cx, NameKey(table[first].name), &id) &&
        JS_AlreadyHasOwnPropertyById(cx, link->global, id, &present) && !present) {
      if (!kept) kept = KeepTable(link, table, count, libraryData);
      link->lazy[name].push_back(LazyStep{kept, first, end, false, {}});
      link->lazyOrder.push_back(std::move(name));
      continue;
    }
    // Made now: after whatever waits under the name, as the calls came.
    if (!DefinePending(link, name) || !AddRows(link, nullptr, table + first, table + end, libraryData)) return false;
  }
  return true;
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  JS::Value slot = JS::GetReservedSlot(obj, kGlobalLinkSlot);
  auto* link = slot.isUndefined() ? nullptr : static_cast<jseContext_*>(slot.toPrivate());
  if (link && !link->lazy.empty() && id.isAtom()) {
    JSLinearString* text = JS::AtomToLinearString(id.toAtom());
    std::u16string name(JS::GetLinearStringLength(text), u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = JS::GetLinearStringCharAt(text, i);
    if (link->lazy.count(name)) {
      if (!DefinePending(link, name)) return false;
      return JS_AlreadyHasOwnPropertyById(cx, obj, id, resolved);
    }
  }
  return JS_ResolveStandardClass(cx, obj, id, resolved);
}

bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeObj) {
  if (JS_MayResolveStandardClass(names, id, maybeObj)) return true;
  if (!id.isAtom()) return false;
  if (!maybeObj) return true;
  JS::Value slot = JS::GetReservedSlot(maybeObj, kGlobalLinkSlot);
  return !slot.isUndefined() && !static_cast<jseContext_*>(slot.toPrivate())->lazy.empty();
}

// Only a listing of every own name needs the waiting members: they are never enumerable.
bool EnumerateGlobal(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties, bool enumerableOnly) {
  JS::Value slot = JS::GetReservedSlot(obj, kGlobalLinkSlot);
  if (!enumerableOnly && !slot.isUndefined() && !DefineAllLazyMembers(static_cast<jseContext_*>(slot.toPrivate())))
    return false;
  return JS_NewEnumerateStandardClasses(cx, obj, properties, enumerableOnly);
}

}  // namespace

const JSClassOps kGlobalOps = {nullptr,          nullptr, nullptr, EnumerateGlobal, ResolveGlobal,
                               MayResolveGlobal, nullptr, nullptr, nullptr,         JS_GlobalObjectTraceHook};

bool DefineAllLazyMembers(jseContext_* link) {
  std::vector<std::u16string> order = std::move(link->lazyOrder);
  link->lazyOrder.clear();
  for (const std::u16string& name : order)
    if (!DefinePending(link, name)) return false;
  return true;
}

bool IsLibraryFunctionObject(JSObject* obj) { return JS_IsNativeFunction(obj, NativeCall); }

bool DefineNamedMarker(jseContext_* link) {
  JSContext* cx = link->cx;
  JSFunction* fn =
      js::DefineFunctionWithReserved(cx, link->global, "__jseNamed", MarkNamed, 1, JSPROP_READONLY | JSPROP_PERMANENT);
  if (!fn) return false;
  js::SetFunctionNativeReserved(JS_GetFunctionObject(fn), 0, JS::PrivateValue(link));
  return true;
}

}  // namespace jse

using namespace jse;

extern "C" {

jsebool jseAddLibrary(jseContext link, const wchar_t* objectName, const jseFunctionDescription* table,
                      void* libraryData, void*, void*) {
  if (!link || !table) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  // A debugged link makes everything at once: its debugger sees every script made later.
  const bool ok = link->debug ? AddRows(link, objectName, table, table + RowCount(table), libraryData)
                              : AddLibraryLazily(link, objectName, table, libraryData);
  if (!ok) {
    JS_ClearPendingException(cx);
    SetApiError(L"A script library could not be added");
    return 0;
  }
  return 1;
}

jsebool jseInterpretWhenDefined(jseContext link, const wchar_t* memberName, const wchar_t* sourceText) {
  if (!link || !memberName || !sourceText) return 0;
  auto it = link->debug ? link->lazy.end() : link->lazy.find(NameKey(memberName).name);
  if (it == link->lazy.end())
    return jseInterpret(link, nullptr, sourceText, nullptr, 0, kLibraryTextMode, nullptr, nullptr);
  it->second.push_back(LazyStep{nullptr, 0, 0, false, sourceText});
  return 1;
}

jsebool jseAddLazyGlobal(jseContext link, const wchar_t* name, jseLazyGlobalDefiner define, void* data) {
  if (!link || !name || !define) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  std::u16string key = NameKey(name).name;
  auto it = link->lazy.find(key);
  if (it != link->lazy.end()) {
    it->second.push_back(LazyStep{nullptr, 0, 0, false, {}, define, data});
    return 1;
  }
  bool present = true;
  JS::RootedId id(cx);
  if (!link->debug && LazyName(key) && KeyToId(cx, NameKey(name), &id) &&
      JS_AlreadyHasOwnPropertyById(cx, link->global, id, &present) && !present) {
    link->lazy[key].push_back(LazyStep{nullptr, 0, 0, false, {}, define, data});
    link->lazyOrder.push_back(std::move(key));
    return 1;
  }
  JS_ClearPendingException(cx);
  return define(link, name, data);
}

size_t jseWaitingGlobalNames(jseContext link, void (*each)(const wchar_t* name, void* data), void* data) {
  if (!link) return 0;
  size_t count = 0;
  for (const std::u16string& key : link->lazyOrder) {
    if (!link->lazy.count(key)) continue;
    ++count;
    if (each) each(FromUtf16(key.data(), key.size()).c_str(), data);
  }
  return count;
}

void* jseLibraryData(jseContext link) {
  if (!link) return nullptr;
  NativeFrame* frame = InnermostNative(link);
  return frame ? frame->record->libraryData : nullptr;
}

jseStack jseCreateStack(jseContext link) {
  if (!link || link->spareStacks.empty()) return new jseStack_;
  jseStack stack = link->spareStacks.back().release();
  link->spareStacks.pop_back();
  return stack;
}

void jsePush(jseContext, jseStack stack, jseVariable var, jsebool deleteWhenFinished) {
  if (stack && var) stack->items.emplace_back(var, deleteWhenFinished != 0);
}

void jseDestroyStack(jseContext link, jseStack stack) {
  if (!stack) return;
  for (auto& [var, owned] : stack->items)
    if (owned) DestroyVar(var);
  constexpr size_t kSpareStacks = 8;
  constexpr size_t kLargestSpare = 64;  // arguments; a larger one gives its memory back
  if (link && link->spareStacks.size() < kSpareStacks && stack->items.capacity() <= kLargestSpare) {
    stack->items.clear();
    link->spareStacks.emplace_back(stack);
  } else {
    delete stack;
  }
}

jsebool jseCallFunctionEx(jseContext link, jseVariable function, jseStack stack, jseVariable* returnVar,
                          jseVariable thisVar, unsigned flags) {
  if (returnVar) *returnVar = nullptr;
  if (!link || !function || (link->runDepth > 0 && link->terminating)) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue fn(cx);
  ReadVar(link, function, &fn);
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return 0;
  JS::RootedValueVector args(cx);
  JS::RootedValue arg(cx);
  if (stack) {
    if (!args.reserve(stack->items.size())) return 0;
    for (auto& item : stack->items) {
      ReadVar(link, item.first, &arg);
      args.infallibleAppend(arg);
    }
  }
  JS::RootedValue self(cx);
  if (thisVar) ReadVar(link, thisVar, &self);
  JS::RootedValue result(cx);
  bool ok;
  {
    NativeFrame scriptMarker;
    link->frames.push_back(&scriptMarker);
    RunGuard run(link);
    if (flags & jseFuncConstruct) {
      JS::RootedObject made(cx);
      ok = JS::Construct(cx, fn, JS::HandleValueArray(args), &made);
      if (ok) result.setObject(*made);
    } else {
      ok = JS::Call(cx, self, fn, JS::HandleValueArray(args), &result);
    }
    link->frames.pop_back();
  }
  if (!ok) {
    if (JS_IsExceptionPending(cx)) {
      if (flags & jseFuncTrapErrors) {
        JS_ClearPendingException(cx);
      } else if (!InnermostNative(link)) {
        ReportPendingException(link);  // no script above us to hand the exception to
      }
      // otherwise it stays pending: the library function's return carries it on
    }
    return 0;
  }
  if (returnVar) *returnVar = NewValueVar(link, result);
  return 1;
}

jseVariable jseGetFunction(jseContext link, jseVariable object, const wchar_t* name, jsebool errorIfNotFound) {
  if (!link || !name) return nullptr;
  jseVariable member =
      jseMemberInternal(link, object, name, jseTypeUndefined, jseDontCreateMember | jseCheckHasProperty);
  if (member && jseIsFunction(link, member)) return member;
  if (member) DestroyVar(member);
  if (errorIfNotFound) jseLibErrorPrintf(link, L"Function '%ls' not found", name);
  return nullptr;
}

jsebool jseIsFunction(jseContext link, jseVariable var) {
  if (!link || !var) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  return v.isObject() && JS::IsCallable(&v.toObject()) ? 1 : 0;
}

jsebool jseIsLibraryFunction(jseContext link, jseVariable var) {
  if (!link || !var) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  return v.isObject() && IsLibraryFunctionObject(&v.toObject()) ? 1 : 0;
}

}  // extern "C"
