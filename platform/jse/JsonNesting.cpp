// JSON.parse behind a nesting check. The engine's parser never asks the continue query,
// so a text of a million nested brackets would outlast any time limit; no document
// nests that deep, so such a text is refused before the parser sees it.
#include <js/String.h>

#include "platform/jse/Link.h"

namespace jse {
namespace {

// The original JSON.parse, kept in the replacement's reserved slot.
constexpr size_t kOriginalSlot = 0;

// The deepest nesting of arrays and objects in the text, outside strings; stops counting
// once past the limit.
template <typename Char>
size_t NestingDepth(const Char* chars, size_t length) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const Char c = chars[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > kJsonMaxNesting) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool TextNestsTooDeep(JSContext* cx, JS::HandleString text, bool* tooDeep) {
  JSLinearString* linear = JS_EnsureLinearString(cx, text);
  if (!linear) return false;
  JS::AutoCheckCannotGC nogc;
  const size_t length = JS::GetLinearStringLength(linear);
  if (JS::LinearStringHasLatin1Chars(linear))
    *tooDeep = NestingDepth(JS::GetLatin1LinearStringChars(nogc, linear), length) > kJsonMaxNesting;
  else
    *tooDeep = NestingDepth(JS::GetTwoByteLinearStringChars(nogc, linear), length) > kJsonMaxNesting;
  return true;
}

bool GuardedParse(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString text(cx, JS::ToString(cx, args.get(0)));
  if (!text) return false;
  bool tooDeep = false;
  if (!TextNestsTooDeep(cx, text, &tooDeep)) return false;
  if (tooDeep) {
    JS_ReportErrorASCII(cx, "JSON.parse: arrays and objects nested more than %u deep", unsigned(kJsonMaxNesting));
    return false;
  }
  JS::RootedValue original(cx, js::GetFunctionNativeReserved(&args.callee(), kOriginalSlot));
  JS::RootedValueArray<2> forwarded(cx);
  forwarded[0].setString(text);
  forwarded[1].set(args.get(1));
  JS::RootedValue self(cx, args.thisv());
  return JS::Call(cx, self, original, JS::HandleValueArray::subarray(forwarded, 0, argc > 1 ? 2 : 1), args.rval());
}

}  // namespace

bool GuardJsonParse(jseContext_* link) {
  JSContext* cx = link->cx;
  JS::RootedValue json(cx);
  if (!JS_GetProperty(cx, link->global, "JSON", &json) || !json.isObject()) return false;
  JS::RootedObject jsonObject(cx, &json.toObject());
  JS::RootedValue original(cx);
  if (!JS_GetProperty(cx, jsonObject, "parse", &original) || !original.isObject()) return false;
  JSFunction* guarded = js::DefineFunctionWithReserved(cx, jsonObject, "parse", GuardedParse, 2, 0);
  if (!guarded) return false;
  js::SetFunctionNativeReserved(JS_GetFunctionObject(guarded), kOriginalSlot, original);
  return true;
}

}  // namespace jse
