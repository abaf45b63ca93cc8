// Libraries from function-description rows, values, objects, object data, finalisers
// and calls between scripts and library functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/jse/Link.h"  // the engine heap's size
#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;
using jsetest::Lines;

namespace {

// Shared by all tests in this program, so a test that reads the count resets it first.
int gCalls = 0;
// Names in the order in which their objects were finalised. It outlives the links, which lets
// tests look at it after a harness is gone.
std::vector<std::wstring> gFinalised;

// Passes no length, so a text with a NUL inside needs jsePutStringLength instead.
jseVariable Text(jseContext cx, const std::wstring& s) {
  jseVariable v = jseCreateVariable(cx, jseTypeString);
  jsePutString(cx, v, s.c_str());
  return v;
}

jseVariable CountCall(jseContext, unsigned, jseVariable*) {
  ++gCalls;
  return nullptr;
}

// Returns the name under which the script called it, so one C++ function can serve several rows
// and still tell them apart.
jseVariable WhoAmI(jseContext cx, unsigned, jseVariable*) { return Text(cx, jseCurrentFunctionName(cx)); }

// Treats the library's data pointer as a wide string. It may be called only where the table was
// added with such a text; a null pointer cannot be made into a std::wstring.
jseVariable LibraryData(jseContext cx, unsigned, jseVariable*) {
  return Text(cx, static_cast<const wchar_t*>(jseLibraryData(cx)));
}

// Ends the ownership that CounterNew began: the name is copied to gFinalised before its string is
// deleted. The pointer is used without a null check, which relies on the object having its data
// before it gets these callbacks.
void FinaliseCounter(jseContext cx, jseVariable object) {
  auto* name = static_cast<std::wstring*>(jseGetObjectData(cx, object));
  gFinalised.push_back(*name);
  delete name;
}

// Answers the engine's request for a primitive value. A number hint gives the text "7", which
// arithmetic then converts; other hints give "counter " and the name.
jseVariable CounterValue(jseContext cx, jseVariable object, int hint) {
  auto* name = static_cast<std::wstring*>(jseGetObjectData(cx, object));
  return Text(cx, hint == jseTypeNumber ? L"7" : L"counter " + (name ? *name : L"?"));
}

const jseObjectCallbacks kCounterCallbacks = {nullptr, nullptr, nullptr, nullptr, FinaliseCounter, CounterValue, {}};

// Fills in the object that the engine supplies as this, and returns no other value. The script
// gets that object whether it writes new Counter(...) or just Counter(...).
jseVariable CounterNew(jseContext cx, unsigned argc, jseVariable* argv) {
  jseVariable self = jseGetCurrentThisVariable(cx);
  // The row allows zero arguments, so argv[0] may be read only after argc is checked.
  std::wstring name = argc ? jseGetStringDatum(cx, argv[0], nullptr, nullptr) : L"anon";
  // The data goes in before the callbacks, so that FinaliseCounter finds a string whenever it
  // runs. The object owns this string from here on.
  jseSetObjectData(cx, self, new std::wstring(name));
  jseSetObjectCallbacks(cx, self, &kCounterCallbacks);
  jseVariable className = jseMemberInternal(cx, self, L"className", jseTypeString, 0);
  jsePutString(cx, className, L"Counter");
  // The attributes are set last, after the text has been stored in the member that they make
  // read-only. They also keep className out of Object.keys.
  jseSetAttributes(cx, className, jseReadOnly | jseDontEnum | jseDontDelete);
  return nullptr;
}

jseVariable CounterName(jseContext cx, unsigned, jseVariable*) {
  // The data is null when this is an object that CounterNew did not set up, so the pointer is
  // checked before use.
  auto* name = static_cast<std::wstring*>(jseGetObjectData(cx, jseGetCurrentThisVariable(cx)));
  return Text(cx, name ? *name : L"<none>");
}

// The constant's row holds a pointer to the value and not the value itself, so the number needs an
// address of its own.
const double kLimit = 99.5;

// The class row comes first and the rows after it belong to that class: methods are reached
// through its instances, statics and constants through Counter itself.
const jseFunctionDescription kCounter[] = {
    {L"Counter", {CounterNew}, 0, 1, 7, jseFuncClass},
    {L"name", {CounterName}, 0, 0, 7, jseFuncMethod},
    {L"describe", {WhoAmI}, 0, -1, 7, jseFuncStatic},
    {L"LIMIT", {.constant = &kLimit}, 0, 0, 7, jseFuncConstant},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

const jseFunctionDescription kGlobals[] = {
    {L"two", {CountCall}, 2, 3, 7, jseFuncStatic},
    {L"alpha", {WhoAmI}, 0, -1, 7, jseFuncStatic},
    {L"beta", {WhoAmI}, 0, -1, 7, jseFuncStatic},
    {L"data", {LibraryData}, 0, 0, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

// Has no class row of its own. The class it extends is named in the jseAddLibrary call.
const jseFunctionDescription kCounterExtras[] = {
    {L"shout", {WhoAmI}, 0, 0, 7, jseFuncMethod},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

// Calls its first argument (a script function) with the rest and returns the result.
jseVariable CallBack(jseContext cx, unsigned argc, jseVariable* argv) {
  jseStack stack = jseCreateStack(cx);
  // Starts at 1 because argv[0] is the function to call. The last argument of jsePush is 0 here,
  // for the caller's own arguments, and 1 elsewhere, for variables made just for the call.
  for (unsigned i = 1; i < argc; ++i) jsePush(cx, stack, argv[i], 0);
  jseVariable result = nullptr;
  bool ok = jseCallFunctionEx(cx, argv[0], stack, &result, nullptr, 0);
  // The stack is given back whether or not the call succeeded, and the result is still used
  // afterwards.
  jseDestroyStack(cx, stack);
  // After a failed call there is no result to hand on. Returning null does not hide the exception,
  // which goes on to the script that called this function.
  return ok ? result : nullptr;
}

// Builds an Array through the global constructor, as the runtime's helpers do.
jseVariable MakeArray(jseContext cx, unsigned, jseVariable*) {
  jseVariable ctor = jseMemberInternal(cx, jseGlobalObjectEx(cx), L"Array", jseTypeUndefined, 40);
  jseStack stack = jseCreateStack(cx);
  jseVariable zero = jseCreateLongVariable(cx, 0);
  jsePush(cx, stack, zero, 1);
  jseVariable array = nullptr;
  // The construct flag makes this the equivalent of new Array(0), not a plain call of the
  // constructor.
  bool ok = jseCallFunctionEx(cx, ctor, stack, &array, nullptr, jseFuncConstruct | jseFuncTrapErrors);
  jseDestroyStack(cx, stack);
  if (!ok) return nullptr;
  // Writing beyond the current length creates the elements. The values are strings, "0", "1" and
  // "4", so a join gives 0|1|4.
  for (long i = 0; i < 3; ++i)
    jsePutString(cx, jseIndexMemberEx(cx, array, i, jseTypeString, 0), std::to_wstring(i * i).c_str());
  return array;
}

// Works in both directions: with an argument it lists the bytes and the type code of a buffer,
// without one it makes a buffer for the script.
jseVariable Bytes(jseContext cx, unsigned argc, jseVariable* argv) {
  if (argc) {
    size_t n = 0;
    auto* p = static_cast<const unsigned char*>(jseGetBuffer(cx, argv[0], &n));
    std::wstring s;
    for (size_t i = 0; i < n; ++i) s += std::to_wstring(p[i]) + L",";
    return Text(cx, s + L" type " + std::to_wstring(jseGetType(cx, argv[0])));
  }
  // A zero at the start and values above 127 would show data cut at a NUL or changed by a text
  // conversion.
  const unsigned char data[] = {0, 1, 254, 255};
  jseVariable v = jseCreateVariable(cx, jseTypeBuffer);
  jsePutBuffer(cx, v, data, sizeof data);
  return v;
}

jseVariable IsLib(jseContext cx, unsigned, jseVariable* argv) {
  jseVariable v = jseCreateVariable(cx, jseTypeBoolean);
  jsePutBoolean(cx, v, jseIsLibraryFunction(cx, argv[0]));
  return v;
}

const jseFunctionDescription kCalls[] = {
    {L"callBack", {CallBack}, 1, -1, 7, jseFuncStatic},
    {L"makeArray", {MakeArray}, 0, 0, 7, jseFuncStatic},
    {L"bytes", {Bytes}, 0, 1, 7, jseFuncStatic},
    {L"isLib", {IsLib}, 1, 1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

// The row for two allows two or three arguments. With one or four, gCalls stays 0, because the
// check fails the call before the function is entered, and the report names the function that was
// called.
TEST(JseLibrary, ArgumentCountsAreCheckedBeforeTheCall) {
  struct Case {
    const wchar_t* call;
    bool runs;
  } cases[] = {{L"two(1)", false}, {L"two(1, 2)", true}, {L"two(1, 2, 3)", true}, {L"two(1, 2, 3, 4)", false}};
  for (const auto& c : cases) {
    Harness h;
    h.AddLibrary(kGlobals);
    gCalls = 0;
    EXPECT_EQ(h.Run(std::wstring(c.call) + L";"), c.runs) << c.call;
    EXPECT_EQ(gCalls, c.runs ? 1 : 0) << c.call;
    EXPECT_EQ(h.reports.size(), c.runs ? 0u : 1u) << c.call;
    if (!c.runs && !h.reports.empty()) {
      EXPECT_EQ(h.reports[0].function, L"two");
    }
    // Like every library error, a wrong count is the call's exception, which a script may catch.
    Harness caught;
    // A second link keeps this check apart from the report the first one may hold. With a
    // permitted count the try simply completes, so both kinds of case must succeed here.
    caught.AddLibrary(kGlobals);
    EXPECT_TRUE(caught.Run(std::wstring(L"try { ") + c.call + L"; } catch (e) { print(e.message); }")) << c.call;
    EXPECT_TRUE(caught.reports.empty()) << c.call;
  }
}

TEST(JseLibrary, OneFunctionBoundUnderManyNamesKnowsItsName) {
  Harness h;
  h.AddLibrary(kGlobals);
  EXPECT_EQ(h.Eval(L"alpha() + ' ' + beta()"), L"alpha beta");
}

// The data pointer is given once for the whole table and reaches its functions through
// jseLibraryData.
TEST(JseLibrary, LibraryDataReachesTheFunctions) {
  Harness h;
  static const wchar_t kData[] = L"the run";
  jseAddLibrary(h.cx, nullptr, kGlobals, const_cast<wchar_t*>(kData), nullptr, nullptr);
  EXPECT_EQ(h.Eval(L"data()"), L"the run");
}

TEST(JseLibrary, ClassRowsMakeConstructorMethodsStaticsAndConstants) {
  Harness h;
  h.AddLibrary(kCounter);
  // The variable c stays in the link's global object, and the checks below go on using it.
  EXPECT_EQ(h.Eval(L"var c = new Counter('first'); c.name()"), L"first");
  EXPECT_EQ(h.Eval(L"Counter('second').name()"), L"second");
  EXPECT_EQ(h.Eval(L"Counter.describe() + ' ' + Counter.LIMIT"), L"describe 99.5");
  EXPECT_EQ(h.Eval(L"c instanceof Counter"), L"true");
  EXPECT_EQ(h.Eval(L"c.className + ' ' + Object.keys(c).length"), L"Counter 0");
  // Writing to the constant is ignored without an exception, so the script goes on and reads the
  // old value.
  EXPECT_EQ(h.Eval(L"Counter.LIMIT = 1; Counter.LIMIT"), L"99.5");  // read-only
  // Rows added later to the object of that name.
  jseAddLibrary(h.cx, L"Counter", kCounterExtras, nullptr, nullptr, nullptr);
  EXPECT_EQ(h.Eval(L"c.shout()"), L"shout");
}

TEST(JseLibrary, LibraryMembersMadeOnFirstUseBehaveAsIfMadeAtOnce) {
  {
    Harness h;
    // Rows of a table the caller takes back at once, rows added to the class and a text to
    // run once it is made: all wait for the class's first use.
    std::vector<std::wstring> names = {L"Counter", L"name", L"describe"};
    // The table and three of its names live in vectors so that they can be overwritten while the
    // class still waits to be made.
    std::vector<jseFunctionDescription> table = {
        {names[0].c_str(), {CounterNew}, 0, 1, 7, jseFuncClass},
        {names[1].c_str(), {CounterName}, 0, 0, 7, jseFuncMethod},
        {names[2].c_str(), {WhoAmI}, 0, -1, 7, jseFuncStatic},
        {L"LIMIT", {.constant = &kLimit}, 0, 0, 7, jseFuncConstant},
        {nullptr, {nullptr}, 0, 0, 0, 0},
    };
    jseAddLibrary(h.cx, nullptr, table.data(), nullptr, nullptr, nullptr);
    jseAddLibrary(h.cx, L"Counter", kCounterExtras, nullptr, nullptr, nullptr);
    // Success here means that the text was accepted, not that it has run: madeTimes is still
    // undefined until Counter is first used.
    EXPECT_TRUE(jseInterpretWhenDefined(h.cx, L"Counter", L"this.madeTimes = (this.madeTimes || 0) + 1;"));
    // Replaces the names, and the next line clears the rows. A library that had kept only the
    // caller's pointers would now find wrong names or empty rows.
    names = {L"x", L"y", L"z"};
    table.assign(table.size(), jseFunctionDescription{});
    EXPECT_EQ(h.Eval(L"typeof madeTimes"), L"undefined");
    // This first use has to make the class, add the later rows and then run the waiting text once,
    // so madeTimes is 1.
    EXPECT_EQ(h.Eval(L"var c = new Counter('late'); c.name() + ' ' + c.shout() + ' ' + Counter.describe() + ' ' + "
                     L"Counter.LIMIT + ' ' + madeTimes"),
              L"late shout describe 99.5 1");
    // Using the class again must not run the text a second time.
    EXPECT_EQ(h.Eval(L"Counter.name; madeTimes"), L"1");
    // A member that is made already runs the text at once.
    EXPECT_TRUE(jseInterpretWhenDefined(h.cx, L"Counter", L"madeTimes += 10;"));
    EXPECT_EQ(h.Eval(L"madeTimes"), L"11");
  }
  struct Case {
    const wchar_t* script;
    const wchar_t* result;
  } cases[] = {
      // a script's declarations meet the library member as they would have
      {L"var Counter; typeof Counter", L"function"},
      {L"function alpha() { return 'mine'; } alpha()", L"mine"},
      {L"var beta = 3; beta", L"3"},
      {L"Object.defineProperty(this, 'alpha', {value: 5}); alpha", L"5"},
      {L"delete beta; typeof beta", L"undefined"},
      {L"'Counter' in this && this.hasOwnProperty('two')", L"true"},
      {L"typeof Global.alpha + ' ' + typeof Math.max", L"function function"},
      // every own name is listed; the hidden members are never enumerated
      {L"var names = Object.getOwnPropertyNames(this); names.indexOf('Counter') >= 0 && names.indexOf('data') >= 0",
       L"true"},
      {L"var seen = []; for (var k in this) seen.push(k); seen.indexOf('Counter') + ' ' + seen.indexOf('seen')",
       L"-1 0"},
  };
  for (const Case& c : cases) {
    // Each case gets its own link, since the scripts replace, redefine or delete the global
    // members.
    Harness h;
    h.AddLibrary(kCounter);
    h.AddLibrary(kGlobals);
    EXPECT_EQ(h.Eval(c.script), c.result) << c.script;
    EXPECT_TRUE(h.reports.empty()) << c.script;
  }
}

// What a host's lazy global does when first looked up: counts the call, then adds the
// class table (or nothing, for the name "Absent").
int gDefines = 0;
// The last argument given to jseAddLazyGlobal arrives here as the table. "Absent" is registered
// with a null one, so it must return before the table is used. Returning success without adding
// anything leaves the name undefined.
jsebool DefineCounterLater(jseContext cx, const wchar_t* name, void* table) {
  ++gDefines;
  if (std::wstring(name) == L"Absent") return 1;
  return jseAddLibrary(cx, nullptr, static_cast<const jseFunctionDescription*>(table), nullptr, nullptr, nullptr);
}

// The definer runs at most once for a name, however often the script uses it: the first case looks
// up Counter several times and counts 1. Listing all own names needs both globals and counts 2,
// while Object.keys leaves them alone and counts 0.
TEST(JseLibrary, HostGlobalsAreDefinedAtTheirFirstLookupAsIfMadeAtOnce) {
  struct Case {
    const wchar_t* script;
    const wchar_t* result;
    int defines;  // calls of the host's definer during the script
  } cases[] = {
      {L"typeof Counter + ' ' + new Counter('a').name() + ' ' + (new Counter() instanceof Counter)", L"function a true",
       1},
      {L"Counter.describe() + ' ' + Counter.LIMIT + ' ' + typeof Absent", L"describe 99.5 undefined", 2},
      {L"try { Absent } catch (e) { e.name }", L"ReferenceError", 1},
      {L"'Counter' in this", L"true", 1},
      {L"Object.keys(this).indexOf('Counter')", L"-1", 0},
      {L"var n = Object.getOwnPropertyNames(this); n.indexOf('Counter') > n.indexOf('data')", L"true", 2},
      {L"var Counter; typeof Counter", L"function", 1},
      {L"1 + 1", L"2", 0},
  };
  for (const Case& c : cases) {
    // This link gets the same tables at once and serves as the reference: a script must give the
    // same result on both links.
    Harness eager;
    eager.AddLibrary(kGlobals);
    eager.AddLibrary(kCounter);
    Harness h;
    h.AddLibrary(kGlobals);
    ASSERT_TRUE(jseAddLazyGlobal(h.cx, L"Counter", DefineCounterLater, const_cast<jseFunctionDescription*>(kCounter)));
    ASSERT_TRUE(jseAddLazyGlobal(h.cx, L"Absent", DefineCounterLater, nullptr));
    std::vector<std::wstring> waiting;
    // The callback receives the vector through its untyped pointer, as a function without captures
    // has no other way to reach it.
    jseWaitingGlobalNames(
        h.cx, [](const wchar_t* name, void* names) { static_cast<std::vector<std::wstring>*>(names)->push_back(name); },
        &waiting);
    EXPECT_NE(std::find(waiting.begin(), waiting.end(), L"Absent"), waiting.end());
    // Reset just before the script runs, so that definitions made during the set-up would not be
    // counted.
    gDefines = 0;
    EXPECT_EQ(h.Eval(c.script), c.result) << c.script;
    EXPECT_EQ(gDefines, c.defines) << c.script;
    // "Absent" is known only to the link with lazy globals, so scripts that mention it are not
    // compared with the reference.
    if (std::wstring(c.script).find(L"Absent") == std::wstring::npos)
      EXPECT_EQ(eager.Eval(c.script), c.result) << c.script;
  }
}

// Each link must have its own constructor and prototype, even with the same table on the same
// thread. Changes made in a may show neither in b, which lives beside it, nor in c, which is made
// after a has ended.
TEST(JseLibrary, LinksOfOneThreadKeepTheirLibraryMembersApart) {
  Harness a;
  a.AddLibrary(kCounter);
  Harness b;
  b.AddLibrary(kCounter);
  EXPECT_EQ(a.Eval(L"Counter.prototype.mine = 1; Counter.mark = 'a'; typeof new Counter().mine"), L"number");
  EXPECT_EQ(b.Eval(L"typeof new Counter().mine + ' ' + typeof Counter.mark"), L"undefined undefined");
  a.Terminate();
  Harness c;
  c.AddLibrary(kCounter);
  EXPECT_EQ(c.Eval(L"typeof Counter.mark + ' ' + new Counter('c').name()"), L"undefined c");
}

// A row with attribute value 0 can be enumerated, while one with 7 is hidden. The visible ones
// must keep the order of the table and come before a variable declared later by a script.
TEST(JseLibrary, EnumerableRowsAreMadeAtOnceInTheirOrder) {
  static const jseFunctionDescription kShown[] = {
      {L"shownFirst", {WhoAmI}, 0, -1, 0, jseFuncStatic},
      {L"hidden", {WhoAmI}, 0, -1, 7, jseFuncStatic},
      {L"shownLast", {WhoAmI}, 0, -1, 0, jseFuncStatic},
      {nullptr, {nullptr}, 0, 0, 0, 0},
  };
  Harness h;
  h.AddLibrary(kShown);
  ASSERT_TRUE(h.Run(L"var own = 1;"));
  std::wstring walked;
  const wchar_t* name = nullptr;
  // A null object stands for the global object. Each step passes in the member returned last,
  // starting from null, and a null result ends the walk.
  for (jseVariable m = jseGetNextMemberEx(h.cx, nullptr, nullptr, &name); m;
       m = jseGetNextMemberEx(h.cx, nullptr, m, &name))
    walked += std::wstring(name) + L" ";
  EXPECT_EQ(walked, L"shownFirst shownLast own ");
  EXPECT_EQ(h.Eval(L"Object.keys(this).join(' ') + ' ' + hidden()"), L"shownFirst shownLast own hidden");
}

TEST(JseLibrary, DefaultValueConversionIsAsked) {
  Harness h;
  h.AddLibrary(kCounter);
  // String(c) asks with a string hint and gives "counter x". The multiplication asks with a number
  // hint, gets "7" and yields 14.
  EXPECT_EQ(h.Eval(L"var c = new Counter('x'); String(c) + '|' + (c * 2)"), L"counter x|14");
}

TEST(JseLibrary, EveryFinaliserRunsByTheEndOfTheRun) {
  gFinalised.clear();
  {
    Harness h;
    h.AddLibrary(kCounter);
    EXPECT_TRUE(
        h.Run(L"var keep = new Counter('kept');\n"
              L"for (var i = 0; i < 50; i++) new Counter('temp' + i);"));
    jseGarbageCollect(h.cx, 0);
    size_t early = gFinalised.size();
    // No exact number is required, since a collection need not find all 50 temporary objects at
    // once. The kept one is still reachable through its variable and may not be among them.
    EXPECT_GE(early, 1u);  // unreachable objects go at a collection
    EXPECT_EQ(std::count(gFinalised.begin(), gFinalised.end(), L"kept"), 0);
  }
  // With the link gone, the 50 temporary objects and the kept one make 51, each finalised once.
  EXPECT_EQ(gFinalised.size(), 51u);
  EXPECT_EQ(std::count(gFinalised.begin(), gFinalised.end(), L"kept"), 1);
}

// A link's end finalises the data of all its objects at once; the objects themselves are
// left to a later collection, which comes before the engine's heap grows far.
TEST(JseLibrary, EndedLinksGiveTheirDataBackAtOnceAndTheirObjectsLater) {
  gFinalised.clear();
  uint32_t largest = 0;
  constexpr int kLinks = 200;
  for (int i = 0; i < kLinks; ++i) {
    Harness h;
    h.AddLibrary(kCounter);
    // About 1.5 MB of objects and strings per link.
    ASSERT_TRUE(
        h.Run(L"var keep = new Counter('kept');\n"
              L"var junk = []; for (var j = 0; j < 20000; j++) junk.push({n: j, s: 'item ' + j});"));
    // Ends the link while the harness still exists. Each round adds one Counter, so the total must
    // be i + 1 right here, without waiting for a collection.
    h.Terminate();
    ASSERT_EQ(gFinalised.size(), static_cast<size_t>(i + 1));
    // The links share their thread's engine heap, so the largest size seen shows whether the
    // objects of ended links pile up.
    largest = std::max(largest, JS_GetGCParameter(jse::ThreadContext(), JSGC_BYTES));
  }
  // At about 1.5 MB for each of the 200 links, a heap that was never collected would reach some
  // 300 MB, far above this bound of 64 MiB.
  EXPECT_LT(largest, 64u << 20);
}

TEST(JseLibrary, DataOnPlainObjectsAndMemberWalkOrder) {
  Harness h;
  ASSERT_TRUE(h.Run(L"var o = {zeta: 1, alpha: 2, 10: 'ten', 2: 'two', mid: true}; o.last = null;"));
  // With jseDontCreateMember the lookup returns null for a missing name instead of creating the
  // member.
  jseVariable o = jseMemberInternal(h.cx, nullptr, L"o", jseTypeUndefined, jseDontCreateMember);
  ASSERT_NE(o, nullptr);
  std::wstring walked;
  const wchar_t* name = nullptr;
  for (jseVariable m = jseGetNextMemberEx(h.cx, o, nullptr, &name); m; m = jseGetNextMemberEx(h.cx, o, m, &name))
    walked += std::wstring(name) + L":" + std::to_wstring(jseGetType(h.cx, m)) + L" ";
  // Names that are array indexes come first in rising order, so 2 precedes 10; the others follow
  // in the order of their creation. The number after each colon is the type code of the value: 4
  // for the strings, 5 for the numbers, 2 for true and 1 for null.
  EXPECT_EQ(walked, L"2:4 10:4 zeta:5 alpha:5 mid:2 last:1 ");

  int marker = 0;
  // Only the address is compared. The object has no callbacks of its own, so no finaliser of the
  // test will use the pointer to this local variable.
  jseSetObjectData(h.cx, o, &marker);
  EXPECT_EQ(jseGetObjectData(h.cx, o), &marker);
  // The hidden holder is not a member.
  EXPECT_EQ(h.Eval(L"Object.keys(o).join(',')"), L"2,10,zeta,alpha,mid,last");

  jseDeleteMember(h.cx, o, L"zeta");
  EXPECT_EQ(h.Eval(L"'zeta' in o"), L"false");
  EXPECT_EQ(jseMemberInternal(h.cx, o, L"zeta", jseTypeUndefined, jseDontCreateMember), nullptr);
  // Without the jseDontCreateMember flag a missing member is created with the type asked for, here
  // an empty object.
  jseVariable made = jseMemberInternal(h.cx, o, L"fresh", jseTypeObject, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(jseGetType(h.cx, made), jseTypeObject);
  jseSetAttributes(h.cx, made, jseDontEnum);
  EXPECT_EQ(jseGetAttributes(h.cx, made), static_cast<unsigned>(jseDontEnum));
  EXPECT_EQ(h.Eval(L"typeof o.fresh + ' ' + Object.keys(o).indexOf('fresh')"), L"object -1");
}

TEST(JseLibrary, ValuesConvertAndKeepTheirTypes) {
  Harness h;
  jseVariable s = jseMemberInternal(h.cx, nullptr, L"s", jseTypeString, 0);
  jsePutString(h.cx, s, L"12.75 \x20AC \U0001F600");
  EXPECT_EQ(jseGetType(h.cx, s), jseTypeString);
  EXPECT_STREQ(jseGetString(h.cx, s, nullptr), L"12.75 \x20AC \U0001F600");
  // The units are five for "12.75", one each for the two spaces and the euro sign, and two for the
  // emoji, which makes 10.
  EXPECT_EQ(h.Eval(L"s.length"), L"10");                // the emoji is two UTF-16 units
  EXPECT_EQ(jseGetInt32Datum(h.cx, nullptr, L"s"), 0);  // not a number as a whole
  jsePutString(h.cx, s, L"12.75");
  // The Datum calls convert a copy of the value: the text "12.75" gives 12 with its fraction cut
  // off, and the variable stays a string.
  EXPECT_EQ(jseGetInt32Datum(h.cx, s, nullptr), 12);
  EXPECT_EQ(jseGetUint32Datum(h.cx, nullptr, L"s"), 12u);
  EXPECT_TRUE(std::isnan(jseGetNumber(h.cx, s)));  // no conversion
  jsePutLong(h.cx, s, -5);
  EXPECT_EQ(jseGetLong(h.cx, s), -5);
  // A negative number wraps round modulo 2^32: 4294967296 - 5 = 4294967291.
  EXPECT_EQ(jseGetUint32Datum(h.cx, s, nullptr), 4294967291u);
  EXPECT_STREQ(jseGetStringDatum(h.cx, s, nullptr, nullptr), L"-5");
  jsePutBoolean(h.cx, s, 1);
  EXPECT_EQ(jseGetType(h.cx, s), jseTypeBoolean);
  EXPECT_EQ(h.Eval(L"s === true"), L"true");

  jseVariable copy = jseCreateVariable(h.cx, jseTypeNumber);
  // Assignment takes over the type as well as the value, so the variable created as a number now
  // holds a boolean.
  jseAssign(h.cx, copy, s);
  EXPECT_TRUE(jseGetBoolean(h.cx, copy));
  jseVariable converted = jseCreateConvertedVariable(h.cx, copy, jseToString);
  EXPECT_STREQ(jseGetString(h.cx, converted, nullptr), L"true");
  EXPECT_EQ(jseFindVariable(h.cx, L"nothingHere", 0), nullptr);
  ASSERT_TRUE(h.Run(L"var arr = [1, 2, 3, 4];"));
  jseVariable arr = jseFindVariable(h.cx, L"arr", 0);
  EXPECT_EQ(jseGetArrayLength(h.cx, arr), 4u);
  // Shortening the array drops the elements beyond the new length, as setting length in a script
  // does.
  jseSetArrayLength(h.cx, arr, 2);
  EXPECT_EQ(h.Eval(L"arr.join()"), L"1,2");
  EXPECT_EQ(jseGetLong(h.cx, jseIndexMemberEx(h.cx, arr, 1, jseTypeUndefined, jseDontCreateMember)), 2);
}

// A handle stands for the name within its object and not for the value found at first. It must
// therefore read the new value after an assignment, and even the getter's result after the member
// was deleted and defined anew.
TEST(JseLibrary, MemberHandlesFollowTheirMemberAcrossChanges) {
  Harness h;
  // The member is made by assignment to this, because one declared with var could not be deleted
  // further down.
  ASSERT_TRUE(h.Run(L"this.v = 'first'; var o = {}; o[7] = 'seven';"));
  jseVariable v = jseMemberInternal(h.cx, nullptr, L"v", jseTypeUndefined, jseDontCreateMember);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(jseGetString(h.cx, v, nullptr), L"first");
  ASSERT_TRUE(h.Run(L"v = 'second';"));
  EXPECT_STREQ(jseGetString(h.cx, v, nullptr), L"second");
  ASSERT_TRUE(
      h.Run(L"delete this.v; Object.defineProperty(this, 'v', {get: function () { return 'got'; }, "
            L"configurable: true});"));
  EXPECT_STREQ(jseGetString(h.cx, v, nullptr), L"got");
  // A name that reads as an index names the element.
  jseVariable o = jseFindVariable(h.cx, L"o", 0);
  jseVariable seven = jseMemberInternal(h.cx, o, L"7", jseTypeUndefined, jseDontCreateMember);
  ASSERT_NE(seven, nullptr);
  EXPECT_STREQ(jseGetString(h.cx, seven, nullptr), L"seven");
  // Writes through the handle into the existing element, so the object still has a single key
  // afterwards.
  jsePutString(h.cx, seven, L"put");
  EXPECT_EQ(h.Eval(L"o[7] + ' ' + Object.keys(o).length"), L"put 1");
}

TEST(JseLibrary, TextsKeepEveryCharacterWhateverTheirRange) {
  Harness h;
  const std::wstring cases[] = {
      L"",
      std::wstring(L"a\0b", 3),  // a NUL inside
      L"plain ASCII",
      L"Latin-1 \u00e9\u00ff",
      std::wstring(300, L'\u00e0'),  // longer than the short-text buffer
      L"past Latin-1 \u0100",
      L"\u20AC and \U0001F600",
      std::wstring(300, L'x') + L"\u4e2d",
  };
  jseVariable t = jseMemberInternal(h.cx, nullptr, L"t", jseTypeString, 0);
  for (const std::wstring& text : cases) {
    // The length is given explicitly and read back with the text; otherwise the case with a NUL
    // inside would end after its first character.
    jsePutStringLength(h.cx, t, text.data(), text.size());
    size_t length = 0;
    const wchar_t* back = jseGetString(h.cx, t, &length);
    EXPECT_EQ(std::wstring(back, length), text);
    // Script strings count UTF-16 units, and a character above 0xFFFF takes two. The euro and
    // emoji case has 7 characters and so 8 units.
    const size_t units = text.size() + std::count_if(text.begin(), text.end(), [](wchar_t c) { return c > 0xFFFF; });
    EXPECT_EQ(h.Eval(L"t.length"), std::to_wstring(units));
  }
}

TEST(JseLibrary, ArgumentStacksAreReusedWithoutTheirOldArguments) {
  Harness h;
  ASSERT_TRUE(h.Run(L"function count() { return arguments.length + ':' + Array.prototype.join.call(arguments); }"));
  jseVariable count = jseGetFunction(h.cx, nullptr, L"count", 0);
  // Short argument lists follow longer ones on purpose: if a reused stack kept old entries, the
  // call with none after the one with three would report a length other than 0.
  for (long n : {3L, 0L, 1L, 70L, 2L}) {
    jseStack stack = jseCreateStack(h.cx);
    std::wstring expected = std::to_wstring(n) + L":";
    for (long i = 0; i < n; ++i) {
      jsePush(h.cx, stack, jseCreateLongVariable(h.cx, i), 1);
      expected += (i ? L"," : L"") + std::to_wstring(i);
    }
    jseVariable result = nullptr;
    ASSERT_TRUE(jseCallFunctionEx(h.cx, count, stack, &result, nullptr, 0));
    jseDestroyStack(h.cx, stack);
    EXPECT_STREQ(jseGetString(h.cx, result, nullptr), expected.c_str());
  }
}

TEST(JseLibrary, BuffersCarryBinaryData) {
  Harness h;
  h.AddLibrary(kCalls);
  // The element at index 2 reads as 254, so the script sees unsigned bytes.
  EXPECT_EQ(h.Eval(L"var b = bytes(); b.length + ':' + b[2]"), L"4:254");
  EXPECT_EQ(h.Eval(L"bytes(b)"), L"0,1,254,255, type 6");
  EXPECT_EQ(h.Eval(L"bytes(new Uint8Array([9, 8]))"), L"9,8, type 6");
}

TEST(JseLibrary, LibraryFunctionsCallBackIntoScripts) {
  Harness h;
  h.AddLibrary(kCalls);
  h.AddLibrary(kGlobals);
  // The script function called by callBack calls callBack again before it returns, so calls must
  // nest: 2 + 3 + 1 gives 6.
  EXPECT_EQ(h.Eval(L"callBack(function (a, b) { return a + b + callBack(function () { return 1; }); }, 2, 3)"), L"6");
  EXPECT_EQ(h.Eval(L"makeArray().join('|')"), L"0|1|4");
  // The harness's own print counts as a library function too; a function written in a script does
  // not.
  EXPECT_EQ(h.Eval(L"isLib(alpha) + ' ' + isLib(function () {}) + ' ' + isLib(print)"), L"true false true");
  // An exception thrown by the called script goes on through the library function.
  EXPECT_EQ(h.Eval(L"try { callBack(function () { throw 'inner'; }); 'no' } catch (e) { 'caught ' + e }"),
            L"caught inner");
  EXPECT_TRUE(h.reports.empty());
}

TEST(JseLibrary, HostCallsScriptFunctions) {
  Harness h;
  ASSERT_TRUE(h.Run(L"function add(a, b) { return a + b; } function bad() { throw new Error('nope'); }"));
  jseVariable add = jseGetFunction(h.cx, nullptr, L"add", 0);
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(jseIsFunction(h.cx, add));
  EXPECT_FALSE(jseIsLibraryFunction(h.cx, add));
  jseStack stack = jseCreateStack(h.cx);
  jsePush(h.cx, stack, jseCreateLongVariable(h.cx, 40), 1);
  jsePush(h.cx, stack, jseCreateLongVariable(h.cx, 2), 1);
  jseVariable result = nullptr;
  EXPECT_TRUE(jseCallFunctionEx(h.cx, add, stack, &result, nullptr, 0));
  jseDestroyStack(h.cx, stack);
  EXPECT_EQ(jseGetLong(h.cx, result), 42);
  EXPECT_EQ(jseGetFunction(h.cx, nullptr, L"missing", 0), nullptr);
  // Uncaught in a call from the host: reported once.
  EXPECT_FALSE(jseCallFunctionEx(h.cx, jseGetFunction(h.cx, nullptr, L"bad", 0), nullptr, &result, nullptr, 0));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Error: nope");
}

TEST(JseLibrary, CallStackInfoNamesFramesSourcesAndLines) {
  struct Frame {
    std::wstring function, source;
    unsigned line;
  };
  // Static, because the library function below is a lambda without captures and can reach only
  // such variables.
  static std::vector<Frame> frames;
  frames.clear();
  static const jseFunctionDescription kStack[] = {
      {L"where",
       {[](jseContext cx, unsigned, jseVariable*) -> jseVariable {
         jseStackInfo info{};
         // Depth 0 is the innermost script frame; the library function itself is not listed. The
         // loop ends when there is no frame at the next depth.
         for (unsigned d = 0; jseCallStackInfo(cx, &info, d); ++d) {
           // The names are copied into strings here, before jseFreeStackInfo gives the information
           // back.
           frames.push_back({info.functionName, info.sourceName, info.lineNumber});
           EXPECT_NE(info.globalVariables, nullptr);
           jseFreeStackInfo(cx, &info);
         }
         return nullptr;
       }},
       0,
       0,
       7,
       jseFuncStatic},
      {nullptr, {nullptr}, 0, 0, 0, 0},
  };
  Harness h;
  h.AddLibrary(kStack);
  h.files[L"deep.dct"] = Lines({L"function deep() {", L"  where();", L"}"});
  ASSERT_TRUE(h.Run(Lines({L"#include \"deep.dct\"", L"function mid() { deep(); }", L"mid();"})));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].function, L"deep");
  EXPECT_EQ(frames[0].source, L"scripts:/deep.dct");
  EXPECT_EQ(frames[0].line, 2u);
  EXPECT_EQ(frames[1].function, L"mid");
  EXPECT_EQ(frames[1].line, 2u);
  EXPECT_EQ(frames[2].function, L":Global Initialization:");
  EXPECT_EQ(frames[2].source, L"no filename");
  EXPECT_EQ(frames[2].line, 3u);
}

namespace {

constexpr size_t kRasterBytes = 1024 * 1024;
int gLiveRasters = 0;
int gMostLiveRasters = 0;

// Frees the pixels as the char array that MakeRaster allocated, and lowers the live count by which
// the tests see that every raster was given back.
void FreeRaster(jseContext cx, jseVariable object) {
  delete[] static_cast<char*>(jseGetObjectData(cx, object));
  --gLiveRasters;
}

const jseObjectCallbacks kRasterCallbacks = {nullptr,    nullptr, nullptr,           nullptr,
                                             FreeRaster, nullptr, {nullptr, nullptr}};

// Makes an object that holds a mebibyte of native memory, as a loaded image would; the
// second argument says whether the engine is told about it.
jseVariable MakeRaster(jseContext cx, unsigned, jseVariable* argv) {
  jseVariable object = jseCreateVariable(cx, jseTypeObject);
  auto* pixels = new char[kRasterBytes];
  jseSetObjectData(cx, object, pixels);
  jseSetObjectCallbacks(cx, object, &kRasterCallbacks);
  // The engine cannot see memory taken with new. Unless told, it would weigh this object as a
  // small one and have little reason to collect.
  if (jseGetBooleanDatum(cx, argv[0], nullptr)) jseSetObjectMemory(cx, object, kRasterBytes);
  // The live count is raised before the comparison, so the peak includes the raster just made.
  gMostLiveRasters = std::max(gMostLiveRasters, ++gLiveRasters);
  return object;
}

const jseFunctionDescription kRasterTable[] = {
    {L"makeRaster", {MakeRaster}, 1, 1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

// Each turn overwrites r, which leaves the previous raster unreachable. The loop allocates 300 MiB
// in all, so staying within 64 live rasters requires collections during the run, without an
// explicit call.
TEST(JseLibrary, NativeMemoryLetsTheCollectorFreeObjectsInALoop) {
  Harness h;
  h.AddLibrary(kRasterTable);
  gLiveRasters = gMostLiveRasters = 0;
  EXPECT_TRUE(h.Run(L"for (var i = 0; i < 300; i++) { var r = makeRaster(true); }"));
  // At most a few dozen mebibytes stay alive at once.
  EXPECT_LE(gMostLiveRasters, 64);
  // The raster still held by r is freed only when the link ends, so the count can be checked for 0
  // only after this.
  h.Terminate();
  EXPECT_EQ(gLiveRasters, 0);
}

TEST(JseLibrary, NativeMemoryCanBeAnnouncedAgainAndOnPlainObjects) {
  Harness h;
  h.AddLibrary(kRasterTable);
  gLiveRasters = gMostLiveRasters = 0;
  // Announcing again replaces the count; a finalised object gives its count back.
  EXPECT_TRUE(h.Run(L"var keep = makeRaster(true); for (var i = 0; i < 200; i++) makeRaster(true);"));
  jseVariable keep = jseFindVariable(h.cx, L"keep", 0);
  ASSERT_NE(keep, nullptr);
  // Doubles the announced size and then takes it back to nothing; the pixels themselves are
  // unchanged, and their finaliser still has to run later.
  jseSetObjectMemory(h.cx, keep, 2 * kRasterBytes);
  jseSetObjectMemory(h.cx, keep, 0);
  jseDestroyVariable(h.cx, keep);
  jseVariable plain = jseCreateVariable(h.cx, jseTypeObject);
  // This object has neither data nor callbacks, so announcing memory must work without a finaliser
  // to go with it.
  jseSetObjectMemory(h.cx, plain, kRasterBytes);
  jseDestroyVariable(h.cx, plain);
  EXPECT_LE(gMostLiveRasters, 64);
  h.Terminate();
  EXPECT_EQ(gLiveRasters, 0);
}
