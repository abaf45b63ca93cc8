// Native data and callbacks of script objects: one pointer per object, a finaliser
// that runs once (at the latest when the link ends), and a default-value conversion.
#include <js/MemoryFunctions.h>

#include "platform/jse/Link.h"

namespace jse {
namespace {

// Memory must be added and removed under this same use, or the engine's accounting for the object
// no longer balances.
constexpr JS::MemoryUse kMemoryUse = JS::MemoryUse::Embedding1;

// Runs during a collection. An object that never received data has an empty slot and is skipped.
void FinalizeObject(JS::GCContext*, JSObject* obj) {
  auto* cell = JS::GetMaybePtrFromReservedSlot<DataCell>(obj, 0);
  if (!cell) return;
  if (cell->memory) JS::RemoveAssociatedMemory(obj, cell->memory, kMemoryUse);
  cell->memory = 0;
  if (!cell->link) {  // its link already finalised the data; the cell was left to us
    delete cell;
    return;
  }
  jseContext_* link = cell->link;
  // Erasing here keeps a cell out of link->cells once it is queued, so FinalizeAllCells can't run
  // the same callback again after DrainFinalizers.
  link->cells.erase(cell);
  if (cell->callbacks && cell->callbacks->finalize) {
    link->pendingFinalizers.push_back(cell);  // the engine may not be called during a collection
  } else {
    delete cell;
  }
}

const JSClassOps kObjectOps = {nullptr, nullptr,        nullptr, nullptr, nullptr,
                               nullptr, FinalizeObject, nullptr, nullptr, nullptr};

// Backs the Symbol.toPrimitive method installed by DefineToPrimitive, which also puts the link in
// reserved slot 0. The callback's answer counts only if it is a primitive. With no callback, no
// result or an object as result, the engine's ordinary conversion decides.
bool ToPrimitiveNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* link = static_cast<jseContext_*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  if (!args.thisv().isObject()) {
    args.rval().setUndefined();
    return true;
  }
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedString hintText(cx, args.get(0).isString() ? args.get(0).toString() : nullptr);
  // A missing or non-string hint counts as "default", which reaches the callback as type 0.
  std::wstring hint = hintText ? StringText(cx, hintText) : L"default";
  JSType type = hint == L"string" ? JSTYPE_STRING : hint == L"number" ? JSTYPE_NUMBER : JSTYPE_UNDEFINED;
  DataCell* cell = CellOf(link, self, false);
  if (cell && cell->callbacks && cell->callbacks->defaultValue) {
    ScopedPool pool(link);
    JS::RootedValue thisValue(cx, args.thisv());
    jseVariable result = nullptr;
    try {
      result = cell->callbacks->defaultValue(link, NewValueVar(link, thisValue),
                                             type == JSTYPE_STRING   ? jseTypeString
                                             : type == JSTYPE_NUMBER ? jseTypeNumber
                                                                     : 0);
    } catch (...) {
      // A C++ exception must not unwind through the engine's frames, so it ends here and result
      // stays null.
      RaiseFatalLibraryError(link, L"Unexpected exception in a default-value conversion");
    }
    // Returning false tells the engine that the call failed, so no fallback conversion runs on a
    // terminating link.
    if (link->terminating) return false;
    JS::RootedValue v(cx);
    if (result && ReadVar(link, result, &v) && !v.isObject()) {
      args.rval().set(v);
      return true;
    }
  }
  return JS::OrdinaryToPrimitive(cx, self, type, args.rval());
}

}  // namespace

// The single slot holds the DataCell pointer. Foreground finalisation keeps FinalizeObject on the
// engine's own thread, which it needs because it changes link->cells and pendingFinalizers without
// a lock.
const JSClass kObjectClass = {
    "Object", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kObjectOps, nullptr, nullptr, nullptr};

// Finds the cell of any object and reports in carrier the object whose slot holds it: obj itself
// for kObjectClass, otherwise its hidden holder. The holder is of kObjectClass, so the recursive
// call ends after one step. Without a cell and without create the answer is null.
DataCell* CellOf(jseContext_* link, JS::HandleObject obj, bool create, JS::MutableHandleObject carrier) {
  JSContext* cx = link->cx;
  if (JS::GetClass(obj) == &kObjectClass) {
    carrier.set(obj);
    auto* cell = JS::GetMaybePtrFromReservedSlot<DataCell>(obj, 0);
    if (!cell && create) {
      cell = new DataCell{nullptr, nullptr, link};
      JS::SetReservedSlot(obj, 0, JS::PrivateValue(cell));
      // Registration lets FinalizeAllCells reach cells whose objects are still alive when the link
      // ends.
      link->cells.insert(cell);
    }
    return cell;
  }
  // Any other object keeps its data in a holder behind a hidden symbol.
  JS::RootedId id(cx, JS::PropertyKey::Symbol(link->dataTag));
  JS::RootedValue holder(cx);
  bool found = false;
  // Only an own property counts; an inherited holder would make an object share its prototype's
  // data. A failed lookup is treated as not found.
  if (!JS_HasOwnPropertyById(cx, obj, id, &found)) JS_ClearPendingException(cx);
  if (found && JS_GetPropertyById(cx, obj, id, &holder) && holder.isObject() &&
      JS::GetClass(&holder.toObject()) == &kObjectClass) {
    JS::RootedObject h(cx, &holder.toObject());
    return CellOf(link, h, create, carrier);
  }
  if (!create) return nullptr;
  JS::RootedObject h(cx, JS_NewObject(cx, &kObjectClass));
  // Script can neither overwrite nor delete the holder, and the property keeps it alive as long as
  // obj. Defining fails on a non-extensible object, for example; the exception is then dropped and
  // the caller gets null.
  if (!h || !JS_DefinePropertyById(cx, obj, id, h, JSPROP_READONLY | JSPROP_PERMANENT)) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  return CellOf(link, h, true, carrier);
}

DataCell* CellOf(jseContext_* link, JS::HandleObject obj, bool create) {
  JS::RootedObject carrier(link->cx);
  return CellOf(link, obj, create, &carrier);
}

// Runs the callbacks that FinalizeObject had to postpone, so it must be called outside a
// collection. The script object is already gone; the callback gets a temporary variable that
// carries just the data pointer and is valid only during the call.
void DrainFinalizers(jseContext_* link) {
  while (!link->pendingFinalizers.empty()) {
    DataCell* cell = link->pendingFinalizers.back();
    // The cell leaves the queue before its callback runs, so a callback that causes more cells to
    // be queued doesn't disturb the loop.
    link->pendingFinalizers.pop_back();
    _seAPIVar object;
    object.kind = VarKind::Finalized;
    object.finalizedData = cell->data;
    try {
      cell->callbacks->finalize(link, &object);
    } catch (...) {
      // a finaliser is a C edge
    }
    delete cell;
  }
}

void FinalizeAllCells(jseContext_* link) {
  // The loop works on a copy because a callback may change link->cells. Cells already in
  // pendingFinalizers are not in this set and still need DrainFinalizers.
  std::vector<DataCell*> left(link->cells.begin(), link->cells.end());
  link->cells.clear();
  for (DataCell* cell : left) {
    if (cell->callbacks && cell->callbacks->finalize) {
      _seAPIVar object;
      object.kind = VarKind::Finalized;
      object.finalizedData = cell->data;
      try {
        cell->callbacks->finalize(link, &object);
      } catch (...) {
      }
    }
    cell->link = nullptr;  // the object outlives its link: its own finaliser deletes the cell
  }
}

bool DefineToPrimitive(jseContext_* link, JS::HandleObject obj) {
  JSContext* cx = link->cx;
  JS::RootedId id(cx, JS::GetWellKnownSymbolKey(cx, JS::SymbolCode::toPrimitive));
  JSFunction* fn = js::NewFunctionByIdWithReserved(cx, ToPrimitiveNative, 1, 0, id);
  if (!fn) return false;
  JS::RootedObject fnObj(cx, JS_GetFunctionObject(fn));
  // ToPrimitiveNative reads the link back from this slot; the two must agree on its number and
  // type.
  js::SetFunctionNativeReserved(fnObj, 0, JS::PrivateValue(link));
  return JS_DefinePropertyById(cx, obj, id, fnObj, 0);
}

}  // namespace jse

using namespace jse;

extern "C" {

// Stores the pointer without taking ownership: a replaced pointer is just overwritten, and the
// finalize callback sees the last one set.
void jseSetObjectData(jseContext link, jseVariable object, void* data) {
  if (!link || !object) return;
  Enter enter(link);
  JS::RootedObject obj(link->cx);
  if (!ObjectOf(link, object, &obj)) return;
  if (DataCell* cell = CellOf(link, obj, true)) cell->data = data;
}

void* jseGetObjectData(jseContext link, jseVariable object) {
  if (!object) return nullptr;
  // Must come before any use of the link or engine: inside a finalize callback there is no script
  // object left to look up.
  if (object->kind == VarKind::Finalized) return object->finalizedData;
  if (!link) return nullptr;
  Enter enter(link);
  JS::RootedObject obj(link->cx);
  if (!ObjectOf(link, object, &obj)) return nullptr;
  DataCell* cell = CellOf(link, obj, false);
  return cell ? cell->data : nullptr;
}

void jseSetObjectCallbacks(jseContext link, jseVariable object, const jseObjectCallbacks* callbacks) {
  if (!link || !object) return;
  Enter enter(link);
  JS::RootedObject obj(link->cx);
  if (!ObjectOf(link, object, &obj)) return;
  DataCell* cell = CellOf(link, obj, true);
  if (!cell) return;
  // The struct is kept by pointer, not copied, so it must outlive every object that uses it. If a
  // later set has no defaultValue, the installed method stays and falls back to the ordinary
  // conversion.
  cell->callbacks = callbacks;
  if (callbacks && callbacks->defaultValue && !DefineToPrimitive(link, obj)) JS_ClearPendingException(link->cx);
}

void jseSetObjectMemory(jseContext link, jseVariable object, size_t bytes) {
  if (!link || !object) return;
  Enter enter(link);
  JS::RootedObject obj(link->cx);
  JS::RootedObject carrier(link->cx);
  if (!ObjectOf(link, object, &obj)) return;
  DataCell* cell = CellOf(link, obj, true, &carrier);
  if (!cell || !carrier) return;
  // The count belongs to the object that carries the cell: its finaliser gives it back.
  if (cell->memory) JS::RemoveAssociatedMemory(carrier, cell->memory, kMemoryUse);
  // The size replaces the earlier one rather than adding to it: 1000 followed by 300 gives back
  // 1000 and counts 300. FinalizeObject later removes exactly this amount.
  cell->memory = bytes;
  if (bytes) JS::AddAssociatedMemory(carrier, bytes, kMemoryUse);
}

}  // extern "C"
