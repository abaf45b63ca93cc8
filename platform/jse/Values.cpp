// Variables, members, object data and buffers of the jse interface.
#include <js/ArrayBuffer.h>
#include <js/experimental/TypedData.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/jse/Link.h"
#include "platform/jse/TextCodec.h"

namespace jse {
namespace {

// Lets native code hold script values through handles: a handle contains either a value of its own
// or an object and a key, and ReadVar and WriteVar hide that difference from the exported
// functions. Those check their arguments, enter the link, read into a rooted value, then convert
// it, write it back or wrap it in a new handle. New handles go through Adopt into the innermost
// pool, or the link's own when no other is open, and die with it unless destroyed earlier. Texts
// and bytes handed out stay in the handle or the link, so a later read replaces them.
Pool* CurrentPool(jseContext_* link) { return link->pools.empty() ? &link->linkPool : link->pools.back(); }

// Pushes the handle onto the front of the pool's doubly linked list, so that DestroyVar can later
// unlink it from any position without a search.
jseVariable Adopt(jseContext_* link, jseVariable var) {
  Pool* pool = CurrentPool(link);
  var->pool = pool;
  var->next = pool->head;
  if (pool->head) pool->head->prev = var;
  pool->head = var;
  return var;
}

// Other typed arrays, such as Int16Array, do not count as buffers and are treated as plain
// objects.
bool IsBuffer(JSObject* obj) { return JS_IsUint8Array(obj) || JS::IsArrayBufferObject(obj); }

// Functions and arrays answer jseTypeObject. Values with no jse type of their own, such as
// symbols, fall through to undefined.
jseDataType TypeOf(const JS::Value& v) {
  if (v.isUndefined()) return jseTypeUndefined;
  if (v.isNull()) return jseTypeNull;
  if (v.isBoolean()) return jseTypeBoolean;
  if (v.isString()) return jseTypeString;
  if (v.isNumber()) return jseTypeNumber;
  if (v.isObject()) return IsBuffer(&v.toObject()) ? jseTypeBuffer : jseTypeObject;
  return jseTypeUndefined;
}

// Copies the bytes into a new Uint8Array, so the caller keeps ownership of data. On false an
// engine exception is pending, which the caller has to clear or keep.
bool NewBuffer(JSContext* cx, const void* data, size_t length, JS::MutableHandleValue out) {
  JSObject* array = JS_NewUint8Array(cx, length);
  if (!array) return false;
  // With length 0 data may be null, as InitialValue passes it, and memcpy must not be given a null
  // pointer.
  if (length) {
    bool shared = false;
    // The array's storage may move in a collection, so the pointer is fetched and used up while
    // none can happen.
    JS::AutoCheckCannotGC nogc;
    std::memcpy(JS_GetUint8ArrayData(array, &shared, nogc), data, length);
  }
  out.setObject(*array);
  return true;
}

// The value a new variable or a newly created member starts with. Only the buffer and object cases
// allocate and can therefore fail.
bool InitialValue(JSContext* cx, jseDataType type, JS::MutableHandleValue out) {
  switch (type) {
    case jseTypeNull: out.setNull(); return true;
    case jseTypeBoolean: out.setBoolean(false); return true;
    case jseTypeString: out.setString(JS_GetEmptyString(cx)); return true;
    case jseTypeNumber: out.setInt32(0); return true;
    case jseTypeBuffer: return NewBuffer(cx, nullptr, 0, out);
    case jseTypeObject: {
      JSObject* obj = JS_NewPlainObject(cx);
      if (!obj) return false;
      out.setObject(*obj);
      return true;
    }
    default: out.setUndefined(); return true;
  }
}

// Casting a double that is out of range to long is undefined behaviour, so NaN becomes 0 and large
// values stop at the limits: 1e30 gives the greatest long, -2.9 gives -2.
long TruncateToLong(double d) {
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<long>::max())) return std::numeric_limits<long>::max();
  if (d <= static_cast<double>(std::numeric_limits<long>::min())) return std::numeric_limits<long>::min();
  return static_cast<long>(d);
}

// Reads the variable, or its member when a name is given (null variable: the global object).
bool DatumValue(jseContext_* link, jseVariable var, const wchar_t* member, JS::MutableHandleValue out) {
  // With neither a variable nor a name there is nothing to read. The answer is false with no
  // failure kept, and the Datum getters then return their empty or zero default.
  if (!member) return var && ReadVar(link, var, out);
  JS::RootedObject obj(link->cx);
  JS::RootedId id(link->cx);
  // A member of something that is not an object also answers false without raising an error; only
  // an exception thrown along the way is kept.
  if (!ObjectOf(link, var, &obj) || !KeyToId(link->cx, NameKey(member), &id)) return false;
  if (JS_GetPropertyById(link->cx, obj, id, out)) return true;
  KeepFailure(link);
  return false;
}

// Where jseGetStringDatum keeps its text. Reading two members through the same object handle uses
// the same slot, so the first text must be copied before the second read; reads of globals through
// a null handle share the link's slot in the same way.
std::wstring& TextSlot(jseContext_* link, jseVariable var) { return var ? var->text : link->datumText; }

// One character per byte. The loop variable is unsigned so that byte 0xE9 becomes character 0xE9
// and not a negative value.
std::wstring BufferText(const std::string& bytes) {
  std::wstring text;
  for (unsigned char b : bytes) text.push_back(b);
  return text;
}

// Fills out from a string or a buffer and answers false, with out empty, for anything else.
// Strings give the low byte of each character: 0x20AC is stored as 0xAC.
bool ReadBytes(JSContext* cx, JS::HandleValue v, std::string& out) {
  out.clear();
  if (v.isString()) {
    std::wstring s = StringText(cx, v.toString());
    for (wchar_t c : s) out.push_back(static_cast<char>(c & 0xFF));
    return true;
  }
  if (!v.isObject()) return false;
  JSObject* obj = &v.toObject();
  bool shared = false;
  // The data pointers below are valid only as long as no collection runs, hence the immediate copy
  // into out.
  JS::AutoCheckCannotGC nogc;
  if (JS_IsUint8Array(obj)) {
    const uint8_t* data = JS_GetUint8ArrayData(obj, &shared, nogc);
    out.assign(reinterpret_cast<const char*>(data), JS_GetTypedArrayLength(obj));
    return true;
  }
  if (JS::IsArrayBufferObject(obj)) {
    const uint8_t* data = JS::GetArrayBufferData(obj, &shared, nogc);
    out.assign(reinterpret_cast<const char*>(data), JS::GetArrayBufferByteLength(obj));
    return true;
  }
  return false;
}

// Writes the converted value to out. On false an exception is normally pending, since converting
// an object may run script code that throws; jseCreateConvertedVariable passes it to KeepFailure.
bool Convert(JSContext* cx, JS::HandleValue in, jseConversionTarget target, JS::MutableHandleValue out) {
  switch (target) {
    case jseToBoolean: out.setBoolean(JS::ToBoolean(in)); return true;
    case jseToNumber: {
      double d;
      if (!JS::ToNumber(cx, in, &d)) return false;
      out.setNumber(d);
      return true;
    }
    case jseToInteger: {
      double d;
      if (!JS::ToNumber(cx, in, &d)) return false;
      // Drops the fraction toward zero without limiting the range: -3.7 gives -3, NaN gives 0, and
      // infinity stays infinity.
      out.setNumber(std::isnan(d) ? 0.0 : std::trunc(d));
      return true;
    }
    case jseToInt32: {
      int32_t i;
      if (!JS::ToInt32(cx, in, &i)) return false;
      // Wraps modulo 2^32 as the script operators do, so 4294967295 becomes -1 here and stays
      // 4294967295 under jseToUint32.
      out.setInt32(i);
      return true;
    }
    case jseToUint32: {
      uint32_t u;
      if (!JS::ToUint32(cx, in, &u)) return false;
      // Not setInt32: values above 2147483647 do not fit a signed 32-bit integer and have to be
      // stored as a double.
      out.setNumber(u);
      return true;
    }
    case jseToUint16: {
      uint16_t u;
      if (!JS::ToUint16(cx, in, &u)) return false;
      out.setInt32(u);
      return true;
    }
    case jseToString: {
      JSString* s = JS::ToString(cx, in);
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case jseToObject: {
      JS::RootedObject obj(cx);
      if (!JS_ValueToObject(cx, in, &obj) || !obj) return false;
      out.setObject(*obj);
      return true;
    }
    case jseToBuffer: {
      std::string bytes;
      // Values that are neither string nor buffer go through their text: the number 12 becomes the
      // two bytes 0x31 and 0x32. The second ReadBytes gets a string and so cannot fail.
      if (!ReadBytes(cx, in, bytes)) {
        JS::RootedString s(cx, JS::ToString(cx, in));
        if (!s) return false;
        JS::RootedValue sv(cx, JS::StringValue(s));
        ReadBytes(cx, sv, bytes);
      }
      return NewBuffer(cx, bytes.data(), bytes.size(), out);
    }
    default:
      // Conversion to a primitive: primitives pass unchanged, while objects are asked without a
      // preferred type, so the object itself decides between its text and its number.
      if (!in.isObject()) {
        out.set(in);
        return true;
      }
      out.set(in);
      return JS_WrapValue(cx, out) && JS::ToPrimitive(cx, JS::RootedObject(cx, &in.toObject()), JSTYPE_UNDEFINED, out);
  }
}

// Takes the list of enumerable keys once, so that members added or deleted during a walk cannot
// shift its positions. If the enumeration throws, the list is empty and the walk ends at once.
std::shared_ptr<KeyList> Snapshot(JSContext* cx, JS::HandleObject obj) {
  auto keys = std::make_shared<KeyList>();
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) {
    JS_ClearPendingException(cx);
    return keys;
  }
  for (size_t i = 0; i < ids.length(); ++i) {
    JS::PropertyKey id = ids[i];
    // Integer keys are kept as numbers, which spares the conversion to text and back; KeyName
    // makes the text when the walk hands out the name.
    if (id.isInt()) {
      keys->push_back({true, static_cast<uint32_t>(id.toInt()), {}});
    } else if (id.isString()) {
      std::wstring name = StringText(cx, JS::RootedString(cx, id.toString()));
      keys->push_back({false, 0, ToUtf16(name.data(), name.size())});
    }
  }
  return keys;
}

// An exception during the check is cleared and counts as not found, so the walk skips that key.
bool HasOwn(JSContext* cx, JS::HandleObject obj, const MemberKey& key) {
  JS::RootedId id(cx);
  bool found = false;
  if (!KeyToId(cx, key, &id) || !JS_HasOwnPropertyById(cx, obj, id, &found)) JS_ClearPendingException(cx);
  return found;
}

std::wstring KeyName(const MemberKey& key) {
  return key.isIndex ? std::to_wstring(key.index) : FromUtf16(key.name.data(), key.name.size());
}

// Shared by the lookups by name and by index. It answers a handle that refers to the member, not a
// copy of its value, so later reads and writes reach the object. Null means not an object, not
// found with jseDontCreateMember set, or an engine failure, whose exception is cleared.
jseVariable MemberFor(jseContext_* link, jseVariable object, const MemberKey& key, jseDataType type, unsigned flags) {
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx);
  JS::RootedId id(cx);
  if (!ObjectOf(link, object, &obj) || !KeyToId(cx, key, &id)) return nullptr;
  bool found = false;
  // Without jseDontSearchPrototype an inherited member counts as found, and none is created on the
  // object itself.
  bool ok = (flags & jseDontSearchPrototype) ? JS_HasOwnPropertyById(cx, obj, id, &found)
                                             : JS_HasPropertyById(cx, obj, id, &found);
  if (!ok) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  if (!found) {
    if (flags & jseDontCreateMember) return nullptr;
    // The type matters only here, for a member that has to be created; an existing one keeps its
    // value whatever type was asked for.
    JS::RootedValue init(cx);
    if (!InitialValue(cx, type, &init) || !JS_DefinePropertyById(cx, obj, id, init, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
      return nullptr;
    }
  }
  // The handle takes over the id already worked out here, so its first read or write need not
  // convert the key again.
  return NewMemberVar(link, obj, key, id);
}

// The member's id, made once per handle.
bool MemberId(jseContext_* link, jseVariable var, JS::MutableHandleId id) {
  // The id is rooted in the handle, since it may refer to an engine string that the collector
  // would otherwise free or move.
  if (var->id.initialized()) {
    id.set(var->id);
    return true;
  }
  if (!KeyToId(link->cx, var->key, id)) return false;
  var->id.init(link->cx, id);
  return true;
}

}  // namespace

// Turns a handle into its object, with null standing for the global. Answers false for a value
// that is not an object; no wrapper object is made for a string or number.
bool ObjectOf(jseContext_* link, jseVariable var, JS::MutableHandleObject out) {
  if (!var) {
    out.set(link->global);
    return true;
  }
  JS::RootedValue v(link->cx);
  if (!ReadVar(link, var, &v) || !v.isObject()) return false;
  out.set(&v.toObject());
  return true;
}

// DestroyVar moves head on to the next handle, which is what ends this loop. Handles put in by
// Adopt have their pool set, so none is skipped.
Pool::~Pool() {
  while (head) DestroyVar(head);
}

// The handle holds the value itself: later writes to it change the handle only, though an object
// inside it is still shared with the script.
jseVariable NewValueVar(jseContext_* link, JS::HandleValue v) {
  auto* var = new _seAPIVar;
  var->value.init(link->cx, v);
  return Adopt(link, var);
}

// Leaves the id unset; MemberId works it out at the first read or write. Creating the handle does
// not check that the member exists.
jseVariable NewMemberVar(jseContext_* link, JS::HandleObject obj, const MemberKey& key) {
  auto* var = new _seAPIVar;
  var->kind = VarKind::Member;
  // For a member handle, value is the object that holds the member, never the member's own value.
  // ReadVar and WriteVar rely on it being an object and convert it without a check.
  var->value.init(link->cx, JS::ObjectValue(*obj));
  var->key = key;
  return Adopt(link, var);
}

jseVariable NewMemberVar(jseContext_* link, JS::HandleObject obj, const MemberKey& key, JS::HandleId id) {
  jseVariable var = NewMemberVar(link, obj, key);
  var->id.init(link->cx, id);
  return var;
}

void DestroyVar(jseVariable var) {
  if (!var || !var->pool) return;  // not ours to free (a finaliser's object)
  // Unlinks from both neighbours before the delete; head moves only when this was the first
  // handle.
  if (var->prev) var->prev->next = var->next;
  if (var->next) var->next->prev = var->prev;
  if (var->pool->head == var) var->pool->head = var->next;
  delete var;
}

// Copies the characters out of the engine, so the result outlives the string. A failed copy gives
// an empty text and leaves no exception pending.
std::wstring StringText(JSContext* cx, JSString* s) {
  size_t length = JS_GetStringLength(s);
  std::u16string buffer(length, u'\0');
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(buffer.data(), length), s)) {
    JS_ClearPendingException(cx);
    return {};
  }
  return FromUtf16(buffer.data(), length);
}

// JS_StringToId turns a name that spells an index into the integer id, so the name \"5\" and the
// index 5 reach the same member.
bool KeyToId(JSContext* cx, const MemberKey& key, JS::MutableHandleId id) {
  if (key.isIndex) return JS_IndexToId(cx, key.index, id);
  JS::RootedString s(cx, JS_AtomizeUCStringN(cx, key.name.data(), key.name.size()));
  return s && JS_StringToId(cx, s, id);
}

JSString* NewWideString(JSContext* cx, const wchar_t* text, size_t length) {
  // Looks for the first character above 0xFF. The cast to unsigned matters where wchar_t is
  // signed: a negative value would otherwise pass as small.
  size_t i = 0;
  while (i < length && static_cast<uint32_t>(text[i]) <= 0xFF) ++i;
  if (i < length) {
    std::u16string wide = ToUtf16(text, length);
    return JS_NewUCStringCopyN(cx, wide.data(), wide.size());
  }
  // The engine keeps such text one byte a character anyway.
  char small[256];
  std::string large;
  char* bytes = small;
  // Up to 256 characters are narrowed on the stack; from 257 on the heap buffer is used. The
  // engine copies the bytes, so neither has to outlive the call.
  if (length > sizeof small) {
    large.resize(length);
    bytes = large.data();
  }
  for (i = 0; i < length; ++i) bytes[i] = static_cast<char>(text[i]);
  return JS_NewStringCopyN(cx, bytes, length);
}

MemberKey NameKey(const wchar_t* name) {
  MemberKey key;
  if (name) key.name = ToUtf16(name, wcslen(name));
  return key;
}

// On failure out is set to undefined, which is why many callers ignore the result and carry on
// with the value. A finalized handle reads as undefined and answers true; a null one answers
// false.
bool ReadVar(jseContext_* link, jseVariable var, JS::MutableHandleValue out) {
  if (!var || var->kind == VarKind::Finalized) {
    out.setUndefined();
    return var != nullptr;
  }
  if (var->kind == VarKind::Value) {
    out.set(var->value);
    return true;
  }
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx, &var->value.get().toObject());
  JS::RootedId id(cx);
  // Reading a member may run a getter, and so script code that throws. The exception goes to
  // KeepFailure and is not left pending.
  if (MemberId(link, var, &id) && JS_GetPropertyById(cx, obj, id, out)) return true;
  KeepFailure(link);
  out.setUndefined();
  return false;
}

// A value handle just takes the new value; a member handle sets the property on its object, which
// may run a setter. Null and finalized handles refuse the write.
bool WriteVar(jseContext_* link, jseVariable var, JS::HandleValue v) {
  if (!var || var->kind == VarKind::Finalized) return false;
  if (var->kind == VarKind::Value) {
    var->value = v;
    return true;
  }
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx, &var->value.get().toObject());
  JS::RootedId id(cx);
  if (MemberId(link, var, &id) && JS_SetPropertyById(cx, obj, id, v)) return true;
  KeepFailure(link);
  return false;
}

}  // namespace jse

using namespace jse;

extern "C" {

jseVariable jseCreateVariable(jseContext link, jseDataType type) {
  if (!link) return nullptr;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  if (!InitialValue(link->cx, type, &v)) {
    JS_ClearPendingException(link->cx);
    return nullptr;
  }
  return NewValueVar(link, v);
}

// Script numbers are doubles, so a long beyond 2^53 may lose its last digits: 9007199254740993 is
// stored as 9007199254740992.
jseVariable jseCreateLongVariable(jseContext link, long value) {
  if (!link) return nullptr;
  Enter enter(link);
  JS::RootedValue v(link->cx, JS::NumberValue(static_cast<double>(value)));
  return NewValueVar(link, v);
}

// The new handle holds the current value, also when var refers to a member. Writing to the sibling
// therefore leaves the member unchanged.
jseVariable jseCreateSiblingVariable(jseContext link, jseVariable var) {
  if (!link || !var) return nullptr;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  return NewValueVar(link, v);
}

// Anything that is not a function, or whose source text cannot be produced, gives an empty string
// variable and not null.
jseVariable jseCreateFunctionTextVariable(jseContext link, jseVariable function) {
  if (!link || !function) return nullptr;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue v(cx);
  ReadVar(link, function, &v);
  JS::RootedValue text(cx, JS::StringValue(JS_GetEmptyString(cx)));
  if (v.isObject() && JS_ObjectIsFunction(&v.toObject())) {
    JS::RootedFunction fn(cx, JS_ValueToFunction(cx, v));
    JSString* s = fn ? JS_DecompileFunction(cx, fn) : nullptr;
    if (s) text.setString(s);
    JS_ClearPendingException(cx);
  }
  return NewValueVar(link, text);
}

jseVariable jseCreateConvertedVariable(jseContext link, jseVariable var, jseConversionTarget target) {
  if (!link || !var) return nullptr;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue v(cx);
  JS::RootedValue out(cx);
  ReadVar(link, var, &v);
  if (!Convert(cx, v, target, &out)) {
    KeepFailure(link);
    return nullptr;
  }
  return NewValueVar(link, out);
}

void jseDestroyVariable(jseContext, jseVariable var) { DestroyVar(var); }

jseDataType jseGetType(jseContext link, jseVariable var) {
  if (!link || !var) return jseTypeUndefined;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  return TypeOf(v);
}

// The explicit length lets the text contain zero characters. A null text is stored as an empty
// string whatever length says, and if the string cannot be made the variable keeps its old value.
void jsePutStringLength(jseContext link, jseVariable var, const wchar_t* text, size_t length) {
  if (!link || !var) return;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  JSString* str = NewWideString(link->cx, text ? text : L"", text ? length : 0);
  if (!str) {
    JS_ClearPendingException(link->cx);
    return;
  }
  v.setString(str);
  WriteVar(link, var, v);
}

void jsePutString(jseContext link, jseVariable var, const wchar_t* text) {
  jsePutStringLength(link, var, text, text ? wcslen(text) : 0);
}

void jsePutNumber(jseContext link, jseVariable var, double value) {
  if (!link || !var) return;
  Enter enter(link);
  JS::RootedValue v(link->cx, JS::NumberValue(value));
  WriteVar(link, var, v);
}

void jsePutLong(jseContext link, jseVariable var, long value) { jsePutNumber(link, var, static_cast<double>(value)); }

void jsePutBoolean(jseContext link, jseVariable var, jsebool value) {
  if (!link || !var) return;
  Enter enter(link);
  JS::RootedValue v(link->cx, JS::BooleanValue(value != 0));
  WriteVar(link, var, v);
}

// Stores a copy as a new Uint8Array, so the caller may free data afterwards. Null data gives an
// empty buffer.
void jsePutBuffer(jseContext link, jseVariable var, const void* data, size_t length) {
  if (!link || !var) return;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  if (!NewBuffer(link->cx, data, data ? length : 0, &v)) {
    JS_ClearPendingException(link->cx);
    return;
  }
  WriteVar(link, var, v);
}

// length and slot are reset before anything can fail, so a failed conversion yields an empty text
// with length 0. Objects are converted by their own toString, which may run script code.
const wchar_t* jseGetStringDatum(jseContext link, jseVariable var, const wchar_t* memberName, size_t* length) {
  if (length) *length = 0;
  if (!link) return L"";
  Enter enter(link);
  JSContext* cx = link->cx;
  std::wstring& slot = TextSlot(link, var);
  slot.clear();
  JS::RootedValue v(cx);
  if (DatumValue(link, var, memberName, &v)) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (s)
      slot = StringText(cx, s);
    else
      KeepFailure(link);
  }
  if (length) *length = slot.size();
  return slot.c_str();
}

// Wraps like the script's >>> 0: -1 reads as 4294967295, and a missing member, being undefined,
// reads as 0.
uint32_t jseGetUint32Datum(jseContext link, jseVariable var, const wchar_t* memberName) {
  if (!link) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  uint32_t out = 0;
  if (DatumValue(link, var, memberName, &v) && !JS::ToUint32(link->cx, v, &out)) KeepFailure(link);
  return out;
}

int32_t jseGetInt32Datum(jseContext link, jseVariable var, const wchar_t* memberName) {
  if (!link) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  int32_t out = 0;
  if (DatumValue(link, var, memberName, &v) && !JS::ToInt32(link->cx, v, &out)) KeepFailure(link);
  return out;
}

long jseGetIntegerDatum(jseContext link, jseVariable var, const wchar_t* memberName) {
  if (!link) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  double d = 0;
  if (DatumValue(link, var, memberName, &v) && !JS::ToNumber(link->cx, v, &d)) KeepFailure(link);
  return TruncateToLong(d);
}

jsebool jseGetBooleanDatum(jseContext link, jseVariable var, const wchar_t* memberName) {
  if (!link) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  // Converting to a boolean runs no script code and cannot fail, so the only failure to keep is
  // the one DatumValue has already dealt with.
  return DatumValue(link, var, memberName, &v) && JS::ToBoolean(v) ? 1 : 0;
}

// Never runs an object's toString: buffers give one character per byte, other objects and symbols
// an empty text. Remaining primitives are converted, so the number 5 reads as \"5\" and undefined
// as \"undefined\".
const wchar_t* jseGetString(jseContext link, jseVariable var, size_t* length) {
  if (length) *length = 0;
  if (!link || !var) return L"";
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue v(cx);
  ReadVar(link, var, &v);
  var->text.clear();
  if (v.isString()) {
    var->text = StringText(cx, v.toString());
  } else if (v.isObject() && IsBuffer(&v.toObject())) {
    std::string bytes;
    ReadBytes(cx, v, bytes);
    var->text = BufferText(bytes);
  } else if (!v.isObject() && !v.isSymbol()) {
    JS::RootedString s(cx, JS::ToString(cx, v));  // primitives convert without side effects
    if (s) var->text = StringText(cx, s);
    JS_ClearPendingException(cx);
  }
  if (length) *length = var->text.size();
  return var->text.c_str();
}

// Numbers are truncated and booleans give 0 or 1. A string is not parsed: \"5\" reads as 0, where
// jseGetIntegerDatum would give 5.
long jseGetLong(jseContext link, jseVariable var) {
  if (!link || !var) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  if (v.isNumber()) return TruncateToLong(v.toNumber());
  if (v.isBoolean()) return v.toBoolean() ? 1 : 0;
  return 0;
}

double jseGetNumber(jseContext link, jseVariable var) {
  if (!link || !var) return std::numeric_limits<double>::quiet_NaN();
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  if (v.isNumber()) return v.toNumber();
  if (v.isBoolean()) return v.toBoolean() ? 1 : 0;
  return std::numeric_limits<double>::quiet_NaN();
}

jsebool jseGetBoolean(jseContext link, jseVariable var) {
  if (!link || !var) return 0;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  return JS::ToBoolean(v) ? 1 : 0;
}

// Answers a copy held by the handle, so writing to the script's buffer later does not change it,
// and the pointer is good until the handle is read this way again or released.
const void* jseGetBuffer(jseContext link, jseVariable var, size_t* length) {
  if (length) *length = 0;
  if (!link || !var) return nullptr;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, var, &v);
  var->bytes.clear();
  ReadBytes(link->cx, v, var->bytes);
  if (length) *length = var->bytes.size();
  return var->bytes.data();
}

// A read that fails still leads to a write: dest then becomes undefined.
void jseAssign(jseContext link, jseVariable dest, jseVariable src) {
  if (!link || !dest || !src) return;
  Enter enter(link);
  JS::RootedValue v(link->cx);
  ReadVar(link, src, &v);
  WriteVar(link, dest, v);
}

jseVariable jseFindVariable(jseContext link, const wchar_t* name, unsigned flags) {
  if (!link || !name) return nullptr;
  Enter enter(link);
  JS::RootedObject frame(link->cx);
  // The paused frame's bindings come first, so a local hides a global of the same name. The handle
  // refers to the binding, and writing to it changes the paused frame.
  if ((flags & 1) && PausedBindingsHolding(link, name, &frame)) return NewMemberVar(link, frame, NameKey(name));
  return MemberFor(link, nullptr, NameKey(name), jseTypeUndefined, jseDontCreateMember);
}

// Strings count UTF-16 units and buffers count bytes. Other objects answer their length property,
// or 0 when it is missing or reading it throws.
size_t jseGetArrayLength(jseContext link, jseVariable var) {
  if (!link || !var) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue v(cx);
  ReadVar(link, var, &v);
  if (v.isString()) return JS_GetStringLength(v.toString());
  if (!v.isObject()) return 0;
  JS::RootedObject obj(cx, &v.toObject());
  if (JS_IsUint8Array(obj)) return JS_GetTypedArrayLength(obj);
  if (JS::IsArrayBufferObject(obj)) return JS::GetArrayBufferByteLength(obj);
  JS::RootedValue length(cx);
  uint32_t n = 0;
  if (!JS_GetProperty(cx, obj, "length", &length) || !JS::ToUint32(cx, length, &n)) JS_ClearPendingException(cx);
  return n;
}

void jseSetArrayLength(jseContext link, jseVariable var, size_t length) {
  if (!link || !var) return;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue v(cx);
  ReadVar(link, var, &v);
  // A buffer is replaced, not resized in place: its bytes are cut or filled up with zeros and
  // stored as a new Uint8Array. Script code holding the old buffer keeps the old length, and an
  // ArrayBuffer turns into a Uint8Array.
  if (v.isObject() && IsBuffer(&v.toObject())) {
    std::string bytes;
    ReadBytes(cx, v, bytes);
    bytes.resize(length, '\0');
    JS::RootedValue resized(cx);
    if (NewBuffer(cx, bytes.data(), bytes.size(), &resized)) WriteVar(link, var, resized);
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    // Setting length on an array drops the elements past the new end; on any other object it just
    // sets a property of that name.
    JS::RootedValue n(cx, JS::NumberValue(static_cast<double>(length)));
    if (!JS_SetProperty(cx, obj, "length", n)) JS_ClearPendingException(cx);
  }
  JS_ClearPendingException(cx);
}

jseVariable jseMemberInternal(jseContext link, jseVariable object, const wchar_t* name, jseDataType type,
                              unsigned flags) {
  if (!link || !name) return nullptr;
  Enter enter(link);
  return MemberFor(link, object, NameKey(name), type, flags);
}

jseVariable jseIndexMemberEx(jseContext link, jseVariable object, long index, jseDataType type, unsigned flags) {
  // The upper limit, 4294967294, is the greatest array index a script knows; 4294967295 would be
  // an ordinary property name.
  if (!link || index < 0 || index > static_cast<long>(UINT32_MAX - 1)) return nullptr;
  Enter enter(link);
  MemberKey key;
  key.isIndex = true;
  key.index = static_cast<uint32_t>(index);
  return MemberFor(link, object, key, type, flags);
}

// Each handle carries the key list and its own position, so passing it back as prev is all the
// state a walk needs. The list is shared, so prev may be destroyed once the next member has been
// fetched, but not before. A prev that did not come from a walk starts a new one.
jseVariable jseGetNextMemberEx(jseContext link, jseVariable object, jseVariable prev, const wchar_t** name) {
  if (name) *name = nullptr;
  if (!link) return nullptr;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx);
  if (!ObjectOf(link, object, &obj)) return nullptr;
  std::shared_ptr<KeyList> keys = prev && prev->walk ? prev->walk : Snapshot(cx, obj);
  size_t i = prev && prev->walk ? prev->walkIndex + 1 : 0;
  while (i < keys->size() && !HasOwn(cx, obj, (*keys)[i])) ++i;  // deleted since the walk began
  if (i >= keys->size()) return nullptr;
  jseVariable member = NewMemberVar(link, obj, (*keys)[i]);
  member->walk = keys;
  member->walkIndex = i;
  member->name = KeyName((*keys)[i]);
  // The name is stored in the returned handle and is gone when that handle is destroyed.
  if (name) *name = member->name.c_str();
  return member;
}

void jseDeleteMember(jseContext link, jseVariable object, const wchar_t* name) {
  if (!link || !name) return;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx);
  JS::RootedId id(cx);
  // The three-argument form is declared but not exported by the Debian library.
  JS::ObjectOpResult result;
  // The outcome in result is not looked at: a member that may not be deleted stays, and the caller
  // is not told.
  if (!ObjectOf(link, object, &obj) || !KeyToId(cx, NameKey(name), &id) || !JS_DeletePropertyById(cx, obj, id, result))
    JS_ClearPendingException(cx);
}

void jseSetAttributes(jseContext link, jseVariable member, unsigned attributes) {
  if (!link || !member || member->kind != VarKind::Member) return;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx, &member->value.get().toObject());
  JS::RootedId id(cx);
  JS::RootedValue v(cx);
  // Replaces all three attributes and does not add to them: 0 makes the member enumerable,
  // writable and deletable again. The engine's enumerable flag has the opposite sense of
  // jseDontEnum, hence the swapped branches.
  unsigned flags = (attributes & jseDontEnum ? 0 : JSPROP_ENUMERATE) |
                   (attributes & jseReadOnly ? JSPROP_READONLY : 0) |
                   (attributes & jseDontDelete ? JSPROP_PERMANENT : 0);
  // The current value is read first because defining the property again needs one. The engine
  // refuses this for many changes to a permanent member, and the refusal is cleared.
  if (!KeyToId(cx, member->key, &id) || !JS_GetPropertyById(cx, obj, id, &v) ||
      !JS_DefinePropertyById(cx, obj, id, v, flags))
    JS_ClearPendingException(cx);
}

unsigned jseGetAttributes(jseContext link, jseVariable member) {
  if (!link || !member || member->kind != VarKind::Member) return 0;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedObject obj(cx, &member->value.get().toObject());
  JS::RootedId id(cx);
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  // Looks at the object's own property only, so an inherited or missing member answers 0, the same
  // as one without special attributes.
  if (!KeyToId(cx, member->key, &id) || !JS_GetOwnPropertyDescriptorById(cx, obj, id, &desc) || desc.isNothing()) {
    JS_ClearPendingException(cx);
    return 0;
  }
  unsigned attributes = 0;
  if (!desc->enumerable()) attributes |= jseDontEnum;
  if (!desc->configurable()) attributes |= jseDontDelete;
  // A getter or setter property has no writable field, so hasWritable has to be asked before
  // writable.
  if (desc->hasWritable() && !desc->writable()) attributes |= jseReadOnly;
  return attributes;
}

jseVariable jseGlobalObjectEx(jseContext link) {
  if (!link) return nullptr;
  Enter enter(link);
  JS::RootedValue v(link->cx, JS::ObjectValue(*link->global));
  return NewValueVar(link, v);
}

jseVariable jseGetCurrentThisVariable(jseContext link) {
  if (!link) return nullptr;
  NativeFrame* frame = InnermostNative(link);
  // A fresh handle each time, so a caller that destroys it harms no one else.
  return frame ? jseCreateSiblingVariable(link, frame->thisVar) : jseGlobalObjectEx(link);
}

// Answers the running call's first argument if that object carries the link's namedTag symbol as
// its own property. Since the mark is a symbol, no member name a script chooses can be mistaken
// for it. Null when there is no call, no argument or no mark.
jseVariable jseNamedParamObject(jseContext link) {
  if (!link) return nullptr;
  NativeFrame* frame = InnermostNative(link);
  if (!frame || frame->argc == 0) return nullptr;
  Enter enter(link);
  JSContext* cx = link->cx;
  JS::RootedValue first(cx);
  ReadVar(link, frame->argv[0], &first);
  if (!first.isObject()) return nullptr;
  JS::RootedObject obj(cx, &first.toObject());
  JS::RootedId id(cx, JS::PropertyKey::Symbol(link->namedTag));
  bool named = false;
  if (!JS_HasOwnPropertyById(cx, obj, id, &named)) JS_ClearPendingException(cx);
  return named ? NewValueVar(link, first) : nullptr;
}

void jseGarbageCollect(jseContext link, int action) {
  if (!link) return;
  Enter enter(link);
  // Action 1 is the frequent "collect if worthwhile"; anything else collects now.
  if (action == 1) {
    JS_MaybeGC(link->cx);
  } else {
    JS_GC(link->cx);
  }
  DrainFinalizers(link);
}

}  // extern "C"
