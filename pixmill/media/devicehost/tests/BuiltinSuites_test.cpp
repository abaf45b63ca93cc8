// The media layer's built-in suites walked slot by slot against the slot tables of the
// interface (count, order, version), then called with bad arguments and at the edge
// cases the tables name.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/SuiteSlotTable.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// clang-format off
const std::vector<SuiteRow>& SuiteTable()
{
    // Built on the first call and kept. Each row holds the header, the record size, the name, the
    // version and the slots in their expected order. A slot's place in its row, counted from 0, is
    // the number that kSameFunction and the reserved check use, so a slot inserted in the middle
    // shifts those numbers too.
    static const std::vector<SuiteRow> table = {
        {&UtilSuite().header, sizeof(OxSDK_UtilSuite), L"Util", 3, {
            SLOT(OxSDK_UtilSuite, Malloc), SLOT(OxSDK_UtilSuite, Calloc), SLOT(OxSDK_UtilSuite, Realloc),
            SLOT(OxSDK_UtilSuite, Free), SLOT(OxSDK_UtilSuite, FreeAndNull), SLOT(OxSDK_UtilSuite, LogV),
            SLOT(OxSDK_UtilSuite, DictionaryFind), SLOT(OxSDK_UtilSuite, StrDup),
            SLOT(OxSDK_UtilSuite, StringListCount), SLOT(OxSDK_UtilSuite, StringListGet),
            SLOT(OxSDK_UtilSuite, NewDictionary), SLOT(OxSDK_UtilSuite, FreeDictionary),
            SLOT(OxSDK_UtilSuite, DictionarySet), SLOT(OxSDK_UtilSuite, DictionarySetInt),
            SLOT(OxSDK_UtilSuite, DictionarySetDouble), SLOT(OxSDK_UtilSuite, CloneDictionary),
            SLOT(OxSDK_UtilSuite, NewS32List), SLOT(OxSDK_UtilSuite, CopyS32List), SLOT(OxSDK_UtilSuite, Free2),
            SLOT(OxSDK_UtilSuite, DictionaryContains), SLOT(OxSDK_UtilSuite, DictionaryGet),
            SLOT(OxSDK_UtilSuite, DictionaryGetBool), SLOT(OxSDK_UtilSuite, DictionarySetBool),
            SLOT(OxSDK_UtilSuite, DictionaryGetInt), SLOT(OxSDK_UtilSuite, DictionaryGetDouble),
            SLOT(OxSDK_UtilSuite, LogToFileV)}},
        {&LogSuite().header, sizeof(OxSDK_LogSuite), L"Log", 3, {
            SLOT(OxSDK_LogSuite, CaptureToBuffer), SLOT(OxSDK_LogSuite, GetBufferText),
            SLOT(OxSDK_LogSuite, ClearBuffer), SLOT(OxSDK_LogSuite, EnableBuffer), SLOT(OxSDK_LogSuite, EnablePass)}},
        {&PropertiesSuite().header, sizeof(OxSDK_PropertiesSuite), L"Properties", 3, {
            SLOT(OxSDK_PropertiesSuite, GetString), SLOT(OxSDK_PropertiesSuite, GetHelp),
            SLOT(OxSDK_PropertiesSuite, GetType), SLOT(OxSDK_PropertiesSuite, GetInt),
            SLOT(OxSDK_PropertiesSuite, GetDouble), SLOT(OxSDK_PropertiesSuite, GetBool),
            SLOT(OxSDK_PropertiesSuite, GetTable), SLOT(OxSDK_PropertiesSuite, IterateBegin),
            SLOT(OxSDK_PropertiesSuite, IterateNext), SLOT(OxSDK_PropertiesSuite, IterateEnd),
            SLOT(OxSDK_PropertiesSuite, ForceValue), SLOT(OxSDK_PropertiesSuite, DeleteValue)}},
        {&PipeCmdSuite().header, sizeof(OxSDK_PipeCmdSuite), L"PipeCmd", 3, {
            SLOT(OxSDK_PipeCmdSuite, Validate), SLOT(OxSDK_PipeCmdSuite, DeclareParams),
            SLOT(OxSDK_PipeCmdSuite, GetBool), SLOT(OxSDK_PipeCmdSuite, GetInt), SLOT(OxSDK_PipeCmdSuite, GetFloat),
            SLOT(OxSDK_PipeCmdSuite, GetFloatRelative), SLOT(OxSDK_PipeCmdSuite, GetFloatEx),
            SLOT(OxSDK_PipeCmdSuite, GetInt2), SLOT(OxSDK_PipeCmdSuite, GetIntRelative),
            SLOT(OxSDK_PipeCmdSuite, GetIntEx), SLOT(OxSDK_PipeCmdSuite, GetText), SLOT(OxSDK_PipeCmdSuite, HasParam),
            SLOT(OxSDK_PipeCmdSuite, IsPercent), SLOT(OxSDK_PipeCmdSuite, New), SLOT(OxSDK_PipeCmdSuite, Dispose),
            SLOT(OxSDK_PipeCmdSuite, Copy), SLOT(OxSDK_PipeCmdSuite, SetText), SLOT(OxSDK_PipeCmdSuite, SetBool),
            SLOT(OxSDK_PipeCmdSuite, SetFloat), SLOT(OxSDK_PipeCmdSuite, SetInt), SLOT(OxSDK_PipeCmdSuite, SetString),
            SLOT(OxSDK_PipeCmdSuite, RemoveParam), SLOT(OxSDK_PipeCmdSuite, AttachToObject),
            SLOT(OxSDK_PipeCmdSuite, GetSelf), SLOT(OxSDK_PipeCmdSuite, SetName), SLOT(OxSDK_PipeCmdSuite, ToText),
            SLOT(OxSDK_PipeCmdSuite, DeclareSelectionParams), SLOT(OxSDK_PipeCmdSuite, DeclarePlacementParams),
            SLOT(OxSDK_PipeCmdSuite, GetInt64), SLOT(OxSDK_PipeCmdSuite, GetInt64Relative),
            SLOT(OxSDK_PipeCmdSuite, GetColor), SLOT(OxSDK_PipeCmdSuite, GetRasterType),
            SLOT(OxSDK_PipeCmdSuite, GetIntList), SLOT(OxSDK_PipeCmdSuite, SetInt64),
            SLOT(OxSDK_PipeCmdSuite, SetColor)}},
        {&PipeSuite().header, sizeof(OxSDK_PipeSuite), L"Pipe", 3, {
            SLOT(OxSDK_PipeSuite, AddFilter), SLOT(OxSDK_PipeSuite, RemoveFilter), SLOT(OxSDK_PipeSuite, AddFileFormat),
            SLOT(OxSDK_PipeSuite, RemoveFileFormat), SLOT(OxSDK_PipeSuite, AddCommand),
            SLOT(OxSDK_PipeSuite, RemoveCommand), SLOT(OxSDK_PipeSuite, AddErrorTable),
            SLOT(OxSDK_PipeSuite, RemoveErrorTable), SLOT(OxSDK_PipeSuite, Select), SLOT(OxSDK_PipeSuite, AddSuite),
            SLOT(OxSDK_PipeSuite, RemoveSuite), SLOT(OxSDK_PipeSuite, Load), SLOT(OxSDK_PipeSuite, Save),
            SLOT(OxSDK_PipeSuite, Execute), SLOT(OxSDK_PipeSuite, ExecuteContext)}},
        {&PipeContextSuite().header, sizeof(OxSDK_PipeContextSuite), L"PipeContext", 3, {
            SLOT(OxSDK_PipeContextSuite, New), SLOT(OxSDK_PipeContextSuite, SetError),
            SLOT(OxSDK_PipeContextSuite, ReturnBool), SLOT(OxSDK_PipeContextSuite, ReturnInt),
            SLOT(OxSDK_PipeContextSuite, ReturnDouble), SLOT(OxSDK_PipeContextSuite, ReturnString),
            SLOT(OxSDK_PipeContextSuite, ReturnPipeObj), SLOT(OxSDK_PipeContextSuite, Clone),
            SLOT(OxSDK_PipeContextSuite, Dispose), SLOT(OxSDK_PipeContextSuite, ReturnDict),
            SLOT(OxSDK_PipeContextSuite, ReturnIntList)}},
        {&ModulesSuite().header, sizeof(OxSDK_ModulesSuite), L"Modules", 3, {
            SLOT(OxSDK_ModulesSuite, AddListener), SLOT(OxSDK_ModulesSuite, AddCrossModuleListener),
            SLOT(OxSDK_ModulesSuite, RemoveListener), SLOT(OxSDK_ModulesSuite, RemoveListener2),
            SLOT(OxSDK_ModulesSuite, Broadcast), SLOT(OxSDK_ModulesSuite, Reserved),
            SLOT(OxSDK_ModulesSuite, GetHostGlobals)}},
    };
    return table;
}

// Slots that hold the same function, and the one slot that holds none.
const struct { const wchar_t* suite; int first; int second; } kSameFunction[] = {
    {L"Util", 3, 18}, {L"PipeCmd", 3, 7}, {L"Modules", 2, 3},
};
// clang-format on

TEST(BuiltinSuitesTest, EverySuiteHasThePartsSlotsInOrder)
{
    InitMediaModel();
    // The lookups by name further down need the suites registered first.
    ASSERT_NE(InitSuites(), nullptr);
    // Allows one empty slot: number 5 of Modules, which is Reserved when counting from 0.
    auto reserved = [](const wchar_t* name, size_t n) { return std::wcscmp(name, L"Modules") == 0 && n == 5; };
    for (const SuiteRow& suite : SuiteTable())
        ExpectSuiteLayout(suite, reserved);
    // The pairs are Free and Free2 in Util (3 and 18), GetInt and GetInt2 in PipeCmd (3 and 7),
    // and RemoveListener and RemoveListener2 in Modules (2 and 3).
    for (const auto& pair : kSameFunction) {
        // Fetched by name instead of through the accessor, so the test also shows that the suite
        // can be found the way a device finds it.
        const SuiteHeader* record = OxSDK_MainGetSuite(pair.suite);
        ASSERT_NE(record, nullptr) << pair.suite;
        // Compares the function pointers themselves; two functions that merely behave alike would
        // not pass.
        EXPECT_EQ(OXSDK_SUITE_SLOT(record, pair.first), OXSDK_SUITE_SLOT(record, pair.second));
    }
}

// A device names a suite by its record type; the glue must ask for the name the engine
// gave that record, exactly.
template <class Record>
void ExpectGlueName(const Record& record)
{
    // Compares the text with case, which is stricter than the lookup through the hook, where PIPE
    // finds Pipe.
    EXPECT_STREQ(oxsdk::kSuiteName<Record>, record.header.name);
}

// The fold over the comma runs ExpectGlueName once per record, from left to right, and deduces the
// record type from each argument.
template <class... Records>
void ExpectGlueNames(const Records&... records)
{
    (ExpectGlueName(records), ...);
}

TEST(BuiltinSuitesTest, GlueNamesEveryRecordAsTheEngineDoes)
{
    // This list is kept by hand: a new suite is checked against the glue only once its accessor is
    // added here.
    ExpectGlueNames(UtilSuite(), LogSuite(), PropertiesSuite(), ModulesSuite(), PipeCmdSuite(), PipeSuite(),
                    PipeContextSuite(), PipeObjSuite(), MediaSuite(), TrackSuite(), RasterSuite(), PixelFillSuite(),
                    PipeIterSuite(), ImagePalSuite(), FXFSuite(), PackbitsSuite(), PiffSuite(), FileSysSuite(),
                    CacheSuite(), PixmillSuite(), MetadataLoaderSuite(), XMLMetadataDocSuite());
}

TEST(BuiltinSuitesTest, MediaStartHandsSuitesOverInRegistryOrderAndFillsHooks)
{
    // Started twice on purpose: if the second start added the suites again, the list of names
    // below would be too long and the comparison would fail.
    InitMediaModel();
    InitMediaModel();
    std::vector<std::wstring> names;
    for (const SuiteHeader* suite : BuiltinSuites())
        names.emplace_back(suite->name);
    // Comparing whole vectors checks count and order together, so a suite that is missing, doubled
    // or moved fails the test.
    EXPECT_EQ(names,
              (std::vector<std::wstring>{L"Piff",           L"ImagePal",  L"FXF",     L"Util",     L"Log",
                                         L"Properties",     L"PipeCmd",   L"Pipe",    L"PipeObj",  L"PipeContext",
                                         L"Raster",         L"PixelFill", L"Media",   L"Packbits", L"Track",
                                         L"PipeIter",       L"FileSys",   L"Modules", L"Cache",    L"MetadataLoader",
                                         L"XMLMetadataDoc", L"Pixmill"}));
    ASSERT_NE(InitSuites(), nullptr);
    // The lookup ignores case but matches the whole name: PIPE gives Pipe, not PipeCmd or PipeObj,
    // which begin with the same letters.
    EXPECT_EQ(Util::FindSuiteThroughHook(L"PIPE"), &PipeSuite().header);
    // An unknown name gives null, not an error.
    EXPECT_EQ(Util::FindSuiteThroughHook(L"emailer"), nullptr);
}

// ---- bad arguments ----------------------------------------------------------------------

int ThrowingExecute(uint16_t, PipeContext*) { throw Util::BaseException(L"not a code"); }
// Throws a plain code, the counterpart of ThrowingExecute, whose exception object carries only
// text.
int ThrowingCodeExecute(uint16_t, PipeContext*) { throw kErrParameterMissing; }

TEST(BuiltinSuitesTest, SlotsAnswerTheirCodeForBadArguments)
{
    InitMediaModel();
    const OxSDK_PipeCmdSuite& cmd = PipeCmdSuite();
    const OxSDK_PipeSuite& pipe = PipeSuite();
    const OxSDK_PipeContextSuite& context = PipeContextSuite();
    // The number getters have no separate way to report an error: the code comes back converted to
    // the slot's return type, as uint8_t, double or int64_t. A caller can't tell it from a stored
    // value of the same size.
    EXPECT_EQ(cmd.GetInt(nullptr, L"x"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(cmd.GetBool(nullptr, L"x"), static_cast<uint8_t>(kErrParameterBad));
    EXPECT_EQ(cmd.GetFloat(nullptr, L"x"), static_cast<double>(kErrParameterBad));
    EXPECT_EQ(cmd.GetInt64(nullptr, L"x"), static_cast<int64_t>(kErrParameterBad));
    // Slots that return a pointer answer null here, so the code itself is lost.
    EXPECT_EQ(cmd.GetText(nullptr, L"x"), nullptr);
    // The colour getter answers -1 instead of the code.
    EXPECT_EQ(cmd.GetColor(nullptr, L"x"), -1);
    EXPECT_EQ(cmd.ToText(nullptr), nullptr);
    EXPECT_EQ(cmd.GetIntList(nullptr, L"x"), nullptr);
    EXPECT_EQ(cmd.New(nullptr), static_cast<int>(kErrParameterBad));
    // Disposing of nothing counts as success, so a caller may clean up without checking first.
    EXPECT_EQ(cmd.Dispose(nullptr), 0);
    EXPECT_EQ(cmd.SetText(nullptr, L"a", L"b"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.AddCommand(nullptr), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.AddFilter(nullptr), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.Execute(nullptr, L"info"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.ExecuteContext(nullptr), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.Load(nullptr), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.Save(nullptr), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.Select(nullptr, nullptr), nullptr);
    // Removing a null suite is also a success, while adding one, on the next line, gives null.
    EXPECT_EQ(pipe.RemoveSuite(nullptr), 0);
    EXPECT_EQ(pipe.AddSuite(nullptr), nullptr);
    EXPECT_EQ(context.ReturnString(nullptr, L"x"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(context.SetError(nullptr, 13, L"x"), static_cast<int>(kErrParameterBad));
    // Has no result to compare; the check is that the call returns.
    context.Dispose(nullptr);

    // A command name longer than the 128-character field is refused, not cut.
    ParamSet* set = nullptr;
    ASSERT_EQ(cmd.New(&set), 0);
    // 128 characters and the terminator need 129 places, one more than the field has. Dropping the
    // first character below leaves 127, which fits with its terminator.
    std::wstring longName(128, L'n');
    EXPECT_EQ(cmd.SetName(set, longName.c_str()), static_cast<int>(kErrNameTooLong));
    EXPECT_EQ(cmd.SetName(set, longName.substr(1).c_str()), 0);
    EXPECT_EQ(cmd.GetSelf(set), set);
    cmd.Dispose(set);

    // What a command throws: a code is the result, anything else is 48.
    PipeObj* object = new Raster(2, 2, kRasterTypeRGB24);
    // The last argument true adds the command; the same call with false takes it out again below.
    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"suiteThrows", ThrowingExecute, nullptr, true), 0);
    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"suiteThrowsCode", ThrowingCodeExecute, nullptr, true), 0);
    // Execute gets the address of the object pointer, so the delete further down applies to
    // whatever the pointer holds after these calls.
    EXPECT_EQ(pipe.Execute(&object, L"suiteThrows"), static_cast<int>(kErrUnknownException));
    EXPECT_EQ(pipe.Execute(&object, L"suiteThrowsCode"), static_cast<int>(kErrParameterMissing));
    // An unknown command has a code of its own, distinct from a command that was found and then
    // failed.
    EXPECT_EQ(pipe.Execute(&object, L"noSuchCommandAnywhere"), static_cast<int>(kErrCommandNotFound));
    // The registry outlives this test, so both commands are taken out, or later tests would still
    // find them.
    RegisterPipeCommand(0, 1, 0, L"suiteThrows", ThrowingExecute, nullptr, false);
    RegisterPipeCommand(0, 1, 0, L"suiteThrowsCode", ThrowingCodeExecute, nullptr, false);
    delete object;
    // Until the image operations hand their table over, the placement slot has nothing to declare.
    ParamSet* placement = nullptr;
    ASSERT_EQ(cmd.New(&placement), 0);
    // Clears the declarer explicitly, so the result doesn't depend on whether something set one
    // earlier in the process.
    SetPlacementDeclarer(nullptr);
    EXPECT_EQ(cmd.DeclarePlacementParams(placement), static_cast<int>(kErrInterfaceNotAvailable));
    cmd.Dispose(placement);
}

// ---- edge cases of the slot tables ---------------------------------------------------------

TEST(BuiltinSuitesTest, PipeCmdReadsValuesAsTheTableSays)
{
    const OxSDK_PipeCmdSuite& cmd = PipeCmdSuite();
    ParamSet* set = nullptr;
    ASSERT_EQ(cmd.New(&set), 0);
    // Hex isn't declared in any table, yet it can be set and read: the number is parsed from the
    // text, and 0x10 is 1 * 16 + 0 = 16.
    ASSERT_EQ(cmd.SetText(set, L"Hex", L"0x10"), 0);
    EXPECT_EQ(cmd.GetInt64(set, L"Hex"), 16);
    // The list of entries stops at kParamTypeEnd; no count is passed along, so a table without
    // that entry would be read past its end.
    const ParamTableEntry table[] = {
        {kParamTypeFloat, L"Ratio", 2.9, 0, 0, nullptr, nullptr, 0},
        {kParamTypeIntList, L"List", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    ASSERT_EQ(cmd.DeclareParams(set, table), 0);
    // Ratio has no text of its own, so the read falls back to 2.9. Rounding would give 3; the
    // expected 2 shows that the fraction is cut off.
    EXPECT_EQ(cmd.GetInt64(set, L"Ratio"), 2) << "the declared default, truncated";
    ASSERT_EQ(cmd.SetText(set, L"List", L"1,2,3"), 0);
    // Setting the text doesn't build the list. It appears after Validate, so code that reads a
    // list must validate first.
    EXPECT_EQ(cmd.GetIntList(set, L"List"), nullptr) << "not validated yet";
    // Starts as true so that the check for false proves Validate wrote to it.
    bool info = true;
    ASSERT_EQ(cmd.Validate(set, &info), 0);
    EXPECT_FALSE(info);
    // The same call that gave null before Validate now gives the three numbers from 1,2,3.
    const IntListValue* list = cmd.GetIntList(set, L"List");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 3);
    // Names ignore case: the value set as List is found as LIST and removed as list.
    EXPECT_EQ(cmd.HasParam(set, L"LIST"), 1);
    EXPECT_EQ(cmd.RemoveParam(set, L"list"), 0);
    EXPECT_EQ(cmd.HasParam(set, L"List"), 0);
    const ParamTableEntry nameless[] = {
        {kParamTypeInt, nullptr, 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    // The entry without a name comes before the end entry, so it is a real parameter with a
    // missing name and not the end of the table.
    EXPECT_EQ(cmd.DeclareParams(set, nameless), static_cast<int>(kErrParameterNameMissing));
    cmd.Dispose(set);
}

TEST(BuiltinSuitesTest, PipeContextStoresFormattedErrorsAndClones)
{
    const OxSDK_PipeContextSuite& suite = PipeContextSuite();
    PipeContext* context = suite.New();
    ASSERT_NE(context, nullptr);
    // The slot returns the code it was given, so a command can store the error and return it in
    // one statement. The message is formatted with the arguments, and %ls takes the wide string x.
    EXPECT_EQ(suite.SetError(context, 13, L"bad %ls", L"x"), 13);
    EXPECT_EQ(context->errorCode, 13);
    EXPECT_STREQ(context->errorMessage, L"bad x");
    // Code 0 with a null format clears the error: the old message goes as well, leaving a null
    // pointer and not an empty string.
    EXPECT_EQ(suite.SetError(context, 0, nullptr), 0);
    EXPECT_EQ(context->errorCode, 0);
    EXPECT_EQ(context->errorMessage, nullptr);
    // Gives the context a return value before it is cloned; without it, the check that the clone
    // has none would prove nothing.
    EXPECT_EQ(suite.ReturnString(context, L"kept"), 0);
    // Written directly to the field, to have a value that the clone must carry over.
    context->reserved1 = 7;
    PipeContext* clone = suite.Clone(context);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->reserved1, 7u);
    EXPECT_EQ(clone->returnType, nullptr) << "never the return value";
    S32List* list = UtilSuite().NewS32List(2);
    // After this hand-over the test doesn't free the list itself; it just disposes of the clone
    // that received it.
    EXPECT_EQ(suite.ReturnIntList(clone, list), 0);
    suite.Dispose(clone);
    suite.Dispose(context);
    // Cloning null gives a new context, which has to be disposed of like any other.
    PipeContext* empty = suite.Clone(nullptr);
    ASSERT_NE(empty, nullptr);
    suite.Dispose(empty);
}

TEST(BuiltinSuitesTest, PipeSelectPicksIndexesByNumberAndName)
{
    // Laid out as a count followed directly by the name pointers, because the cast below reads
    // this local struct as a NameList. The count has to match the number of names.
    struct {
        uint64_t count;
        const wchar_t* name[3];
    } names = {3, {L"sky", L"tree", L"sea"}};
    // The terms are worked through in order and their hits appended. 2 picks index 2, and s* then
    // matches sky at 0 and sea at 2, which gives 2, 0, 2. An index hit by two terms therefore
    // appears twice.
    S32List* picked = PipeSuite().Select(L"2,s*", reinterpret_cast<const NameList*>(&names));
    ASSERT_NE(picked, nullptr);
    ASSERT_EQ(picked->count, 3u);
    EXPECT_EQ(picked->values[0], 2);
    EXPECT_EQ(picked->values[1], 0);
    EXPECT_EQ(picked->values[2], 2);
    // The list comes from the engine's heap and goes back through the suite's Free, not through
    // delete.
    UtilSuite().Free(picked);
}

TEST(BuiltinSuitesTest, UtilHeapListsAndDictionaries)
{
    const OxSDK_UtilSuite& util = UtilSuite();
    void* block = util.Malloc(16);
    ASSERT_NE(block, nullptr);
    // Realloc takes the address of the pointer and updates it. Its result is 0 when a block is
    // there afterwards and 1 when there is none, so 1 after a size of 0 isn't a failure.
    EXPECT_EQ(util.Realloc(&block, 0), 1) << "n 0 frees the block";
    EXPECT_EQ(block, nullptr);
    // Starting from a null pointer, Realloc works as a fresh allocation.
    EXPECT_EQ(util.Realloc(&block, 8), 0);
    util.FreeAndNull(&block);
    EXPECT_EQ(block, nullptr);
    // Here the address itself is null, not the pointer it leads to; the call has to return without
    // touching anything.
    util.FreeAndNull(nullptr);
    // With no place to store a block, the answer is again 1.
    EXPECT_EQ(util.Realloc(nullptr, 8), 1);

    // Null is copied as an empty string. It is a real allocation, so it must be freed too.
    wchar_t* copy = util.StrDup(nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, L"");
    util.Free(copy);

    StringList list{{L"a", L"b"}};
    // Two entries have the indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(util.StringListCount(&list), 2u);
    EXPECT_STREQ(util.StringListGet(&list, 1), L"b");
    EXPECT_EQ(util.StringListGet(&list, 2), nullptr) << "an index equal to the count";

    StringDict* dict = util.NewDictionary(1);
    // The typed setters store text, which is why DictionaryFind can read any of the values back as
    // a string.
    util.DictionarySetInt(dict, L"Int", -12);
    util.DictionarySetDouble(dict, L"Real", 0.5);
    // Any nonzero flag should be stored as 1: the 7 given here reads back as the text 1.
    util.DictionarySetBool(dict, L"Flag", 7);
    util.DictionarySet(dict, L"Hex", L"0x1F");
    // Set as Int and found as int: keys ignore case.
    EXPECT_STREQ(util.DictionaryFind(dict, L"int"), L"-12");
    EXPECT_STREQ(util.DictionaryFind(dict, L"Flag"), L"1");
    // The text is parsed with its 0x prefix: 1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(util.DictionaryGetInt(dict, L"hex", 0), 31);
    // The last argument is what a missing key answers; DictionaryGetDouble and DictionaryGet take
    // a default in the same way.
    EXPECT_EQ(util.DictionaryGetInt(dict, L"missing", 9), 9);
    EXPECT_EQ(util.DictionaryGetDouble(dict, L"Real", 0), 0.5);
    EXPECT_EQ(util.DictionaryContains(dict, L"REAL"), 1);
    EXPECT_STREQ(util.DictionaryGet(dict, L"none", L"dflt"), L"dflt");
    EXPECT_EQ(util.DictionaryFind(nullptr, L"x"), nullptr);
    // The clone is a dictionary of its own and needs its own FreeDictionary.
    StringDict* clone = util.CloneDictionary(dict);
    EXPECT_STREQ(util.DictionaryFind(clone, L"Int"), L"-12");
    util.FreeDictionary(clone);
    util.FreeDictionary(dict);

    S32List* ints = util.NewS32List(3);
    ASSERT_NE(ints, nullptr);
    // Writes the last of the three elements, so a copy that stopped one short would miss the 5.
    ints->values[2] = 5;
    S32List* intsCopy = util.CopyS32List(ints);
    ASSERT_NE(intsCopy, nullptr);
    EXPECT_EQ(intsCopy->values[2], 5);
    // Free2 and Free are the same function, so either one may release a list.
    util.Free2(intsCopy);
    util.Free(ints);
    // A negative count gives null instead of being turned into a huge size.
    EXPECT_EQ(util.NewS32List(-1), nullptr);
}

// At namespace scope, so that the lambda in SetUp can return its address without capturing
// anything.
Props::PropertyTable g_root;

class PropertiesSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table outlives the fixture, so values left by an earlier test have to go first.
        g_root.entries.clear();
        Props::SetGlobalRootSource([] { return &g_root; });
        Props::SetValue(&g_root, L"local.Flag", L"TRUE", true, true);
        Props::SetValue(&g_root, L"local.Word", L"yes", true, true);
        Props::SetValue(&g_root, L"local.Number", L"42", true, true);
    }
    // Unhooks the table, so tests outside this fixture don't read its values.
    void TearDown() override { Props::SetGlobalRootSource(nullptr); }
};

TEST_F(PropertiesSuiteTest, ReadsFollowTheStore)
{
    const OxSDK_PropertiesSuite& props = PropertiesSuite();
    // A null table means the global root, and dots in the name step down through its tables.
    EXPECT_STREQ(props.GetString(nullptr, L"local.Number"), L"42");
    EXPECT_STREQ(props.GetString(nullptr, L"local"), L"") << "a table has no text";
    EXPECT_STREQ(props.GetString(nullptr, L"local.Missing"), L"");
    EXPECT_STREQ(props.GetString(nullptr, nullptr), L"");
    // True comes back as -1, not 1, so callers should compare against 0.
    EXPECT_EQ(props.GetBool(nullptr, L"local.Flag", 0), -1);
    // The value exists but its text yes doesn't count as true. The answer is 0 although the
    // default is 1: the default applies to a missing value, not to an unknown word.
    EXPECT_EQ(props.GetBool(nullptr, L"local.Word", 1), 0);
    // The default goes through the same conversion, so 1 also comes back as -1.
    EXPECT_EQ(props.GetBool(nullptr, L"local.Missing", 1), -1);
    EXPECT_EQ(props.GetInt(nullptr, L"local.Number", 0), 42);
    EXPECT_EQ(props.GetDouble(nullptr, L"local.Missing", 2.5), 2.5);
    OxSDK_PropertyTable* local = props.GetTable(nullptr, L"local");
    ASSERT_NE(local, nullptr);
    // Names are relative to the table passed in, so Number is found here without the local prefix.
    EXPECT_STREQ(props.GetString(local, L"Number"), L"42");
    // Number is a value, not a table, so there is nothing to return.
    EXPECT_EQ(props.GetTable(nullptr, L"local.Number"), nullptr);

    OxSDK_PropertyIterator* iterator = nullptr;
    ASSERT_EQ(props.IterateBegin(&iterator, nullptr, L"local"), 0);
    std::vector<std::wstring> names;
    bool isTable = true;
    // Null ends the walk. Each name is copied into a string at once, so the list doesn't depend on
    // how long the returned pointer stays valid.
    while (const wchar_t* name = props.IterateNext(iterator, &isTable))
        names.emplace_back(name);
    props.IterateEnd(iterator);
    // SetUp stored Flag, Word, Number; the walk gives Flag, Number, Word, so the order is by name
    // and not by insertion.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Flag", L"Number", L"Word"}));
    // A single value can't be walked. The call answers 16, and no IterateEnd follows it.
    EXPECT_EQ(props.IterateBegin(&iterator, nullptr, L"local.Number"), 16);
    EXPECT_EQ(props.IterateBegin(nullptr, nullptr, L"local"), static_cast<int>(kErrParameterBad));
}

TEST_F(PropertiesSuiteTest, ChangesForceReadOnlyValuesAndSwallowAMissingStore)
{
    const OxSDK_PropertiesSuite& props = PropertiesSuite();
    // The table local.New doesn't exist yet; forcing a value creates it on the way to Key.
    props.ForceValue(nullptr, L"local.New.Key", L"v");
    EXPECT_STREQ(props.GetString(nullptr, L"local.New.Key"), L"v");
    props.DeleteValue(nullptr, L"local.New.Key");
    EXPECT_STREQ(props.GetString(nullptr, L"local.New.Key"), L"");
    // From here on there is no root. The two changes must return without effect, and the read
    // gives the same empty text as a missing value.
    Props::SetGlobalRootSource(nullptr);
    props.ForceValue(nullptr, L"local.Key", L"v");
    props.DeleteValue(nullptr, L"local.Key");
    EXPECT_STREQ(props.GetString(nullptr, L"local.Key"), L"");
}

TEST(BuiltinSuitesTest, LogCaptureStopsAndResumesTheEngineLog)
{
    // Plays the part of the engine's log: it is the sink of the global logger, and the test keeps
    // a reference to look inside.
    auto file = MakeCounted<Log::LogBuffer>();
    Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(file)));
    const OxSDK_LogSuite& log = LogSuite();
    // With 1 and 0, messages go into the capture buffer and aren't passed on to the engine's sink,
    // as the two checks after the first warning show.
    OxSDK_LogBroadcaster* capture = log.CaptureToBuffer(1, 0);
    ASSERT_NE(capture, nullptr);
    Log::Warning(L"first %d", 1);
    // Searches instead of comparing the whole text, so anything a log line holds besides the
    // message doesn't matter.
    EXPECT_NE(std::wstring(log.GetBufferText(capture)).find(L"first 1"), std::wstring::npos);
    EXPECT_EQ(file->GetText().find(L"first"), std::wstring::npos);
    log.EnablePass(capture, 1);
    // Without this the buffer would still hold the first message, and the check for an empty text
    // would fail even with buffering switched off.
    log.ClearBuffer(capture);
    log.EnableBuffer(capture, 0);
    // Passing is now on and buffering off, so this message must take the opposite way to the
    // first.
    Log::Warning(L"second");
    EXPECT_STREQ(log.GetBufferText(capture), L"");
    EXPECT_NE(file->GetText().find(L"second"), std::wstring::npos);
    // A null capture reads as empty text, and switching its passing on below does nothing.
    EXPECT_STREQ(log.GetBufferText(nullptr), L"");
    log.EnablePass(nullptr, 1);
    // The logger is global, so it is reset to keep later tests from writing into this buffer.
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
}

std::vector<uint64_t> g_heard;
void Heard(uint64_t code, void* context, void*, void*)
{
    // Adds the context to the code, so one number proves that both arrived: code 5 with context
    // 100 gives 105.
    g_heard.push_back(code + reinterpret_cast<uintptr_t>(context));
}
// Used for removing a listener that was not registered, which must leave Heard in place.
void NeverAdded(uint64_t, void*, void*, void*) {}

TEST(BuiltinSuitesTest, ModulesListenersAndHostGlobals)
{
    const OxSDK_ModulesSuite& modules = ModulesSuite();
    g_heard.clear();
    // Listens for code 5 alone. The 100 is a plain number in a pointer's clothing and isn't
    // followed.
    modules.AddListener(Heard, 5, reinterpret_cast<void*>(100));
    modules.RemoveListener(NeverAdded);
    // Code 4 is ignored and the first 5 is heard. The second 5 comes after the removal, so exactly
    // one 105 may remain.
    modules.Broadcast(4, nullptr, nullptr, 0);
    modules.Broadcast(5, nullptr, nullptr, 0);
    modules.RemoveListener2(Heard);
    modules.Broadcast(5, nullptr, nullptr, 0);
    EXPECT_EQ(g_heard, std::vector<uint64_t>{105});
    // This kind of listener isn't tied to a code. Its null context adds 0, so the entries are the
    // bare codes.
    modules.AddCrossModuleListener(Heard, nullptr);
    // The last argument decides: the broadcast of 6 with 0 doesn't reach the listener, that of 7
    // with 1 does, and the list becomes 105, 7.
    modules.Broadcast(6, nullptr, nullptr, 0);
    modules.Broadcast(7, nullptr, nullptr, 1);
    // The same removal works for this kind of listener; left registered, Heard would go on adding
    // to g_heard after the test.
    modules.RemoveListener(Heard);
    EXPECT_EQ(g_heard, (std::vector<uint64_t>{105, 7}));
    HostGlobals* globals = modules.GetHostGlobals();
    ASSERT_NE(globals, nullptr);
    // A second call must return the same object, so a device can keep the pointer it got first.
    EXPECT_EQ(modules.GetHostGlobals(), globals);
}

} // namespace
