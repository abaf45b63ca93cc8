/*
 * Drives the command registry through its public calls: registering, finding, running, listing and
 * removing commands, then the built-in rows and the info sections. Small executors play the
 * commands; the scaling one records what it was given in g_seen, which the fixture clears before a
 * test. Control runs from a command line or parameter set through declaration and validation to
 * the executor, whose code, message and target come back to the caller. The registry outlives a
 * single test, so tests take out the commands they add by hand, and removal works only with the
 * executor, version and subIndex used for adding.
 */
#include "pixmill/media/commands/PipeCommandRegistry.h"

#include "pixmill/foundation/tests/support/LogCapture.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/BuiltinCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PipeObjRegistry.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The media start as a process kind runs it: the layer's init, then the pipeline.
void StartMedia()
{
    InitMediaModel();
    InitPipe();
}

// What the test commands saw, reset by every test.
struct Seen {
    // Stays 0 when a command is refused before its executor runs, which is how the refusal tests
    // prove that nothing was executed.
    int calls = 0;
    int xs = 0;
    int ys = 0;
    uint16_t subIndex = 0;
};
Seen g_seen;

// The exclamation mark makes Xs required, and its value must lie in 0 to 1000, so 5000 is refused.
// Ys falls back to 5 when it is not given; its two zero limits set no range, since the tests pass
// 20. The list is ended by the kParamTypeEnd entry.
constexpr ParamTableEntry kScaleParams[] = {
    {kParamTypeInt, L"!Xs", 0, 0, 1000, nullptr, nullptr, 0},
    {kParamTypeInt, L"Ys", 5, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Puts the table's declarations on the context's set, so that the values are validated before
// ScaleExecute runs.
int ScaleDeclare(uint16_t, PipeContext* context) { return DeclareParameters(context->params, kScaleParams); }

// Returns 100 + Xs + Ys, so the result alone shows which values arrived: Xs=10 and Ys=20 give 130,
// and Xs=1 with the default Ys gives 106.
int ScaleExecute(uint16_t subIndex, PipeContext* context)
{
    ++g_seen.calls;
    g_seen.subIndex = subIndex;
    g_seen.xs = context->params->getInt(L"xs");
    g_seen.ys = context->params->getInt(L"ys");
    // A result of its own and a message with a percent sign that must stay as it is.
    return PipeContextSetErrorText(context, 100 + g_seen.xs + g_seen.ys, L"scaled 100%");
}

// Succeeds without touching g_seen, the target or the message. Tests use it where only the
// registration matters, or as a second executor that can be told from ScaleExecute.
int OtherExecute(uint16_t, PipeContext*) { return 0; }

// Succeeds whether or not a Verdict was given and hands the text back only as the returned string.
// A nonzero result in the test of "equal" therefore comes from the code that runs the command, not
// from here.
int VerdictExecute(uint16_t, PipeContext* context)
{
    if (context->params->has(L"Verdict"))
        PipeContextReturnString(context, context->params->getText(L"Verdict"));
    return 0;
}

int ThrowingExecute(uint16_t, PipeContext* context)
{
    // Replace the object first: the caller must still get the new one back.
    PipeObjDisposeAndClear(&context->target);
    context->target = new Raster(3, 3, kRasterTypeRGBA32);
    throw std::runtime_error("boom");
}

// Replaces the target raster with a copy of itself, reading its pixels.
int CopyExecute(uint16_t, PipeContext* context)
{
    // The copy must be made before the target is disposed, because it reads the target's pixels.
    // This read is also what triggers a fill that was deferred. The cast requires that the target
    // is a Raster.
    auto* copy = new Raster(*static_cast<Raster*>(context->target), 0, 0);
    PipeObjDisposeAndClear(&context->target);
    context->target = copy;
    return 0;
}

// A stand-in for the load command: the object named by "name", or its failure code.
int FakeLoadExecute(uint16_t, PipeContext* context)
{
    // On failure the target is left alone, so the caller's handling of an error without an object
    // is what gets tested.
    if (CuCompareNoCase(context->params->getText(L"name"), L"missing") == 0)
        return kErrFileNotFound;
    // The width comes from the "w" parameter, so a test can see that the caller's parameters
    // reached the load command.
    context->target = new Raster(context->params->getInt(L"w"), 2, kRasterTypeRGBA32);
    return 0;
}

class PipeCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = {};
        // The arguments are flags, version, subIndex, name, executor and declare function; the
        // last one is true to add and false to remove. The subIndex 4 is passed on to the
        // executor, where a test checks it.
        RegisterPipeCommand(0, 1, 4, L"tcScale", ScaleExecute, ScaleDeclare, true);
    }
    // Executor, version and subIndex must repeat those of SetUp, or the command would stay
    // registered.
    void TearDown() override { RegisterPipeCommand(0, 1, 4, L"tcScale", ScaleExecute, ScaleDeclare, false); }

    std::wstring logged() const { return m_log.Text(); }

    // The test framework builds a new fixture object for each test, so each test has a capture of
    // its own.
    TestSupport::LogCapture m_log;
};

TEST_F(PipeCommandTest, CommandLineSpacingAndCommaVariantsRunTheSameCommand)
{
    // The four spellings differ in blanks before and inside the parentheses, in letter case, in
    // the comma between parameters and in having parentheses at all. Each must give 100 + 10 + 20
    // = 130.
    const wchar_t* lines[] = {
        L"tcScale(Xs=10,Ys=20)",
        L"tcScale (Xs=10, Ys=20)",
        L"TCSCALE  (  xs=10 ys=20)",
        L"tcscale Xs=10,Ys=20",
    };
    for (const wchar_t* line : lines) {
        SCOPED_TRACE(testing::Message() << line);
        // Reset for each line, so that a call count of 1 belongs to this line and is not a running
        // total.
        g_seen = {};
        std::wstring message;
        EXPECT_EQ(ExecuteCommandLine(nullptr, line, &message), 130);
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.xs, 10);
        EXPECT_EQ(g_seen.ys, 20);
        EXPECT_EQ(g_seen.subIndex, 4);
        EXPECT_EQ(message, L"scaled 100%");
    }
}

TEST_F(PipeCommandTest, CommandLineRefusesUnknownAndNamelessCommands)
{
    Raster raster(2, 2, kRasterTypeRGBA32);
    PipeObj* target = &raster;
    std::wstring message = L"untouched";
    // An unknown name, an empty name before the parenthesis, and a known name behind a leading
    // blank. The last shows that blanks are accepted after the name but not skipped in front of
    // it.
    const wchar_t* lines[] = {L"tcNoSuch(Xs=1)", L"(tcScale Xs=1)", L" tcScale(Xs=1)"};
    for (const wchar_t* line : lines) {
        EXPECT_EQ(ExecuteCommandLine(&target, line, &message), kErrCommandNotFound) << line;
        EXPECT_EQ(target, &raster);
        EXPECT_EQ(message, L"untouched");
    }
    // A name of 200 characters is longer than the registry accepts, yet it must end as an ordinary
    // unknown command.
    EXPECT_EQ(ExecuteCommandLine(&target, (std::wstring(200, L'a') + L"(x=1)").c_str(), &message), kErrCommandNotFound);
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(PipeCommandTest, ValidationFailureStopsBeforeExecuteAndReportsMessage)
{
    std::wstring message;
    // Ys is valid here, but the required Xs is absent; the message must name the parameter. The
    // second line gives Xs, but 5000 is above its limit of 1000.
    EXPECT_EQ(ExecuteCommandLine(nullptr, L"tcScale(Ys=3)", &message), kErrParameterMissing);
    EXPECT_NE(message.find(L"Xs"), std::wstring::npos);
    EXPECT_EQ(ExecuteCommandLine(nullptr, L"tcScale(Xs=5000)", &message), kErrParameterBad);
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(PipeCommandTest, ParaminfoLogsUsageAndRunsNothing)
{
    // The required Xs is missing and the result is still 0: paraminfo asks for the usage text,
    // which takes the place of validation and execution.
    EXPECT_EQ(ExecuteCommandLine(nullptr, L"tcScale(paraminfo=true)", nullptr), 0);
    EXPECT_EQ(g_seen.calls, 0);
    // The expected text is built from the same table, so the test does not depend on how the usage
    // is worded.
    std::wstring usage;
    ParamSet set;
    DeclareParameters(&set, kScaleParams);
    set.printUsage(usage);
    ASSERT_FALSE(usage.empty());
    EXPECT_NE(logged().find(usage), std::wstring::npos) << testing::PrintToString(logged());
}

TEST_F(PipeCommandTest, CallerSetKeepsValuesButLosesDeclarations)
{
    ParamSet params;
    // With no command line, the name of the set selects the command.
    params.setName(L"tcScale");
    params.setText(L"Xs", L"1");
    // A declaration left over in the caller's set, here the one for Ys. It must be gone after the
    // call, while the caller's values remain.
    params.declarations().push_back(&kScaleParams[1]);
    // Xs is 1 and Ys takes its default of 5, so the result is 100 + 1 + 5 = 106.
    EXPECT_EQ(ExecuteCommand(nullptr, &params, nullptr), 106);
    EXPECT_TRUE(params.declarations().empty());
    ASSERT_TRUE(params.has(L"Xs"));
    EXPECT_STREQ(params.getText(L"Xs"), L"1");
    // The command worked on a copy: the caller's value is still unvalidated text.
    EXPECT_EQ(params.find(L"Xs")->type, 0u);
}

TEST_F(PipeCommandTest, NewerVersionReplacesWholeRecordAndEqualOrOlderDoesNot)
{
    ASSERT_EQ(RegisterPipeCommand(0, 2, 0, L"tcVer", ScaleExecute, nullptr, true), 0);
    // Version 2 again, and then version 1, with every other field changed. Neither may alter the
    // record, not even the spelling of its name.
    RegisterPipeCommand(7, 2, 9, L"TCVER", OtherExecute, ScaleDeclare, true);
    RegisterPipeCommand(7, 1, 9, L"tcver", OtherExecute, ScaleDeclare, true);
    const PipeCommandRecord* record = FindPipeCommand(L"TcVeR");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->execute, ScaleExecute);
    EXPECT_STREQ(record->name, L"tcVer");
    EXPECT_EQ(record->flags, 0u);

    // Version 3 is higher, so all fields are taken over together: flags, subIndex, both functions
    // and the new spelling of the name.
    RegisterPipeCommand(7, 3, 9, L"TCVER", OtherExecute, ScaleDeclare, true);
    record = FindPipeCommand(L"tcVer");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->execute, OtherExecute);
    EXPECT_EQ(record->declare, ScaleDeclare);
    EXPECT_EQ(record->version, 3);
    EXPECT_EQ(record->subIndex, 9);
    EXPECT_EQ(record->flags, 7u);
    EXPECT_STREQ(record->name, L"TCVER");
    RegisterPipeCommand(7, 3, 9, L"tcVer", OtherExecute, nullptr, false);
}

TEST_F(PipeCommandTest, RemovalNeedsSameExecutorVersionAndSubIndex)
{
    struct Case {
        PipeCommandExecute execute;
        uint16_t version;
        uint16_t subIndex;
        bool removed;
    };
    // The first three cases each get one field wrong: executor, version, subIndex. The full match
    // must come last because it takes the command away.
    const Case cases[] = {
        {OtherExecute, 2, 5, false},
        {ScaleExecute, 1, 5, false},
        {ScaleExecute, 2, 4, false},
        {ScaleExecute, 2, 5, true},
    };
    RegisterPipeCommand(1, 2, 5, L"tcGone", ScaleExecute, ScaleDeclare, true);
    for (const Case& c : cases) {
        // Flags, name case and declaration are not compared.
        EXPECT_EQ(RegisterPipeCommand(99, c.version, c.subIndex, L"TCGONE", c.execute, nullptr, false), 0);
        EXPECT_EQ(FindPipeCommand(L"tcGone") == nullptr, c.removed);
    }
    // Removing a command that is no longer there also returns 0, as the mismatched removals did,
    // so the return value does not tell whether something was removed.
    EXPECT_EQ(RegisterPipeCommand(0, 1, 0, L"tcGone", ScaleExecute, nullptr, false), 0);
}

TEST_F(PipeCommandTest, NamesThatDoNotFitOrNullExecutorsAreRefused)
{
    std::wstring longName(128, L'n');
    EXPECT_EQ(RegisterPipeCommand(0, 1, 0, longName.c_str(), OtherExecute, nullptr, true), kErrNameTooLong);
    // Looks for the first 127 characters to prove that the long name was refused as a whole and
    // not cut to fit. 127 is the longest length accepted, as the last part of the test shows.
    EXPECT_EQ(FindPipeCommand(longName.substr(0, 127).c_str()), nullptr);
    EXPECT_EQ(RegisterPipeCommand(0, 1, 0, L"tcNull", nullptr, nullptr, true), kErrParameterBad);
    EXPECT_EQ(FindPipeCommand(L"tcNull"), nullptr);
    std::wstring longest(127, L'n');
    EXPECT_EQ(RegisterPipeCommand(0, 1, 0, longest.c_str(), OtherExecute, nullptr, true), 0);
    EXPECT_NE(FindPipeCommand(longest.c_str()), nullptr);
    RegisterPipeCommand(0, 1, 0, longest.c_str(), OtherExecute, nullptr, false);
}

TEST_F(PipeCommandTest, DescriptorRegistersAndRemoves)
{
    // The values 3 and 1 must turn up as the record's subIndex and flags. The same descriptor
    // serves for adding and removing, which keeps the fields compared on removal equal.
    PipeCommandDescriptor descriptor{sizeof(PipeCommandDescriptor), 2, 3, 1, 0, L"tcDesc", OtherExecute, nullptr};
    EXPECT_EQ(RegisterPipeCommandDescriptor(&descriptor, true), 0);
    const PipeCommandRecord* record = FindPipeCommand(L"tcdesc");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->subIndex, 3);
    EXPECT_EQ(record->flags, 1u);
    EXPECT_EQ(RegisterPipeCommandDescriptor(&descriptor, false), 0);
    EXPECT_EQ(FindPipeCommand(L"tcdesc"), nullptr);
}

TEST_F(PipeCommandTest, ListingIsInCaseInsensitiveNameOrder)
{
    // Added out of order and in mixed case: a comparison by character code would put TcC first and
    // tcB before tca.
    RegisterPipeCommand(0, 1, 0, L"tcB", OtherExecute, nullptr, true);
    RegisterPipeCommand(0, 3, 0, L"tca", OtherExecute, nullptr, true);
    RegisterPipeCommand(0, 1, 0, L"TcC", OtherExecute, nullptr, true);
    // The text that is already there must survive, since the listing is appended to it after a
    // line break.
    std::wstring text = L"head";
    ListPipeCommands(text, false);
    EXPECT_EQ(text.rfind(L"head\nActive Pipe Commands\n", 0), 0u);
    size_t a = text.find(L" tca (v3)\n");
    size_t b = text.find(L" tcB (v1)\n");
    size_t c = text.find(L" TcC (v1)\n");
    size_t s = text.find(L" tcScale (v1)\n");
    // Only the first and last positions need a check against npos. If tcB or TcC were missing, its
    // npos would fail the comparison with the next position.
    ASSERT_NE(a, std::wstring::npos);
    ASSERT_NE(s, std::wstring::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, s);
    // Removal compares the version, so tca has to be taken out as version 3 and the other two as
    // version 1.
    for (const wchar_t* name : {L"tcB", L"tca", L"TcC"})
        RegisterPipeCommand(0, name == std::wstring(L"tca") ? 3 : 1, 0, name, OtherExecute, nullptr, false);
}

TEST_F(PipeCommandTest, ListingWithParametersLogsUsageTexts)
{
    std::wstring text;
    // tcScale has a declare function, so its usage, which names Xs, is among the texts written.
    ListPipeCommands(text, true);
    EXPECT_EQ(text.find(L"Xs"), std::wstring::npos); // usage goes to the log only
    EXPECT_NE(logged().find(L"Xs"), std::wstring::npos);
}

TEST_F(PipeCommandTest, EqualTurnsDifferentVerdictInto25)
{
    RegisterPipeCommand(0, 1, 0, L"equal", VerdictExecute, nullptr, true);
    struct Case {
        const wchar_t* line;
        int result;
    };
    // The returned string is compared with "No Error" regardless of case. Another text, or no
    // string at all as in the last case, turns the executor's 0 into kErrDifferentContents.
    const Case cases[] = {
        {L"equal(Verdict=\"No Error\")", 0},
        {L"EQUAL(Verdict=\"no error\")", 0},
        {L"equal(Verdict=\"Objects have different dimensions\")", kErrDifferentContents},
        {L"equal()", kErrDifferentContents},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExecuteCommandLine(nullptr, c.line, nullptr), c.result) << c.line;
    RegisterPipeCommand(0, 1, 0, L"equal", VerdictExecute, nullptr, false);
}

TEST_F(PipeCommandTest, ExceptionPassesThroughAfterObjectIsHandedBack)
{
    RegisterPipeCommand(0, 1, 0, L"tcThrow", ThrowingExecute, nullptr, true);
    PipeObj* target = new Raster(2, 2, kRasterTypeRGBA32);
    // The exception reaches the caller, but target must already hold the 3 by 3 raster by then.
    // Otherwise it would still point to the 2 by 2 one that the command disposed of.
    EXPECT_THROW(ExecuteCommandLine(&target, L"tcThrow()", nullptr), std::runtime_error);
    ASSERT_NE(target, nullptr);
    // The size tells the new object from the old: the new one may take the old's address.
    EXPECT_EQ(target->width, 3);
    DeletePipeObj(target);
    RegisterPipeCommand(0, 1, 0, L"tcThrow", ThrowingExecute, nullptr, false);
}

// Pixels left to a fill are made when a command first reads them; when the fill fails, the
// command that read them, and every later one reading them or a copy, answers with its code.
TEST_F(PipeCommandTest, CommandsReadingPixelsWhoseFillFailedAnswerTheFailure)
{
    RegisterPipeCommand(0, 1, 0, L"tcCopy", CopyExecute, nullptr, true);
    RegisterPipeCommand(0, 1, 0, L"tcNothing", OtherExecute, nullptr, true);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing fill" : "fill");
        PipeObj* target = new Raster(5, 4, kRasterTypeRGB24);
        // The user pointer carries the flag: null for a fill that succeeds, non-null for one that
        // fails. The callback writes 0x33 over all four rows in both cases, which needs a positive
        // step.
        RasterPixelFill fill{reinterpret_cast<void*>(uintptr_t{fails}),
                             [](void* user, uint8_t* first, ptrdiff_t step) {
                                 std::memset(first, 0x33, size_t(step) * 4);
                                 return user ? int(kErrInsufficientMemory) : 0;
                             },
                             nullptr};
        ASSERT_EQ(static_cast<Raster*>(target)->deferPixels(fill), kErrNone);
        std::wstring message;
        // Not read: no failure yet.
        EXPECT_EQ(ExecuteCommandLine(&target, L"tcNothing()", &message), kErrNone);
        const int expected = fails ? kErrInsufficientMemory : kErrNone;
        EXPECT_EQ(ExecuteCommandLine(&target, L"tcCopy()", &message), expected);
        EXPECT_EQ(message.empty(), !fails);
        // The target is now the raster made by the first copy, so this call shows that the failure
        // travels with a copy.
        EXPECT_EQ(ExecuteCommandLine(&target, L"tcCopy()", &message), expected) << "the copy";
        ASSERT_NE(target, nullptr);
        // After a failed fill the pixel reads 0, although the callback had written 0x33 before it
        // returned its error.
        EXPECT_EQ(static_cast<Raster*>(target)->pixels[0], fails ? 0 : 0x33);
        DeletePipeObj(target);
    }
    RegisterPipeCommand(0, 1, 0, L"tcCopy", CopyExecute, nullptr, false);
    RegisterPipeCommand(0, 1, 0, L"tcNothing", OtherExecute, nullptr, false);
}

TEST_F(PipeCommandTest, MediaRegistersItsOwnBuiltinRowsAndNoOthers)
{
    StartMedia();
    struct Row {
        const wchar_t* name;
        uint32_t flags;
        bool declares;
    };
    const Row rows[] = {
        {L"load", kPipeCmdIdentityA, true},
        {L"save", kPipeCmdIdentityA, true},
        {L"discard", 0, false},
        {L"info", 0, true},
        {L"objInfo", kPipeCmdUndocumented, false},
    };
    for (const Row& row : rows) {
        const PipeCommandRecord* record = FindPipeCommand(row.name);
        ASSERT_NE(record, nullptr) << row.name;
        EXPECT_STREQ(record->name, row.name);
        EXPECT_EQ(record->flags, row.flags) << row.name;
        EXPECT_EQ(record->version, 1) << row.name;
        EXPECT_EQ(record->subIndex, 0) << row.name;
        EXPECT_NE(record->execute, nullptr) << row.name;
        EXPECT_EQ(record->declare != nullptr, row.declares) << row.name;
    }
    // The image operations register their own rows from their layer; tcScale is the
    // fixture's.
    std::wstring listing;
    // The whole listing is compared, so a command left behind by an earlier test in the same
    // process would make this fail.
    ListPipeCommands(listing, false);
    EXPECT_EQ(listing, L"\nActive Pipe Commands\n discard (v1)\n info (v1)\n load (v1)\n objInfo (v1)\n save (v1)\n"
                       L" tcScale (v1)\n");
}

// Shared by both registrars and cleared by the test, so the total tells how often the two ran
// together.
int g_aboveCalls = 0;
void RegisterAboveEarly()
{
    ++g_aboveCalls;
    RegisterPipeCommand(kPipeCmdRefusesCmyk, 1, 0, L"tcAboveEarly", OtherExecute, nullptr, true);
}
void RegisterAboveLate()
{
    ++g_aboveCalls;
    RegisterPipeCommand(0, 1, 0, L"tcAboveLate", OtherExecute, nullptr, true);
}

TEST_F(PipeCommandTest, LayerAboveRegistersItsCommandsThroughARegistrar)
{
    g_aboveCalls = 0;
    AddBuiltinCommandRegistrar(RegisterAboveEarly);
    // A null registrar is accepted and must have no effect.
    AddBuiltinCommandRegistrar(nullptr);
    StartMedia();
    const PipeCommandRecord* early = FindPipeCommand(L"tcaboveearly");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->flags, uint32_t{kPipeCmdRefusesCmyk});
    // The count is 1 on either path: the start runs the registrar, or, if an earlier test has
    // already registered the built-ins, adding it ran it at once.
    EXPECT_EQ(g_aboveCalls, 1);

    // Added after the built-ins were registered: it runs at once, and only once.
    AddBuiltinCommandRegistrar(RegisterAboveLate);
    EXPECT_NE(FindPipeCommand(L"tcAboveLate"), nullptr);
    // Adding the same function again and starting again must not run it again; the total of 2 is
    // one call for each registrar.
    AddBuiltinCommandRegistrar(RegisterAboveLate);
    StartMedia();
    EXPECT_EQ(g_aboveCalls, 2);

    RegisterPipeCommand(0, 1, 0, L"tcAboveEarly", OtherExecute, nullptr, false);
    RegisterPipeCommand(0, 1, 0, L"tcAboveLate", OtherExecute, nullptr, false);
}

// The two functions append different texts, so the output shows which one a section name kept.
void AppendProbeSection(std::wstring& text, const ParamSet&) { text += L"[probe]"; }
void AppendOtherSection(std::wstring& text, const ParamSet&) { text += L"[other]"; }

std::wstring EngineInfo(const wchar_t* switches)
{
    PipeContext* made = nullptr;
    EXPECT_EQ(PipeContextCreate(&made, switches), 0);
    // Takes ownership before anything is printed, so the context is released when the function
    // returns.
    PipeContextPtr context(made);
    std::wstring text;
    PrintEngineInfo(text, context.get());
    return text;
}

TEST_F(PipeCommandTest, AddedInfoSectionsFollowTheOwnOnesAndKeepTheirFirstFunction)
{
    StartMedia(); // the device host adds "Devices"
    // The first function given for a name stays. The next two calls reuse the name, once in
    // capitals, and change nothing; a null name or a null function adds no section.
    AddEngineInfoSection(L"tcProbe", AppendProbeSection);
    AddEngineInfoSection(L"TCPROBE", AppendOtherSection);
    AddEngineInfoSection(L"tcProbe", AppendOtherSection);
    AddEngineInfoSection(nullptr, AppendOtherSection);
    AddEngineInfoSection(L"tcNothing", nullptr);
    EXPECT_EQ(EngineInfo(L"tcProbe=true"), L"[probe]");
    EXPECT_EQ(EngineInfo(L"Devices=true"), L"\nNo Active OxSDK Devices\n");
    EXPECT_EQ(EngineInfo(L"tcNothing=true"), L"");
    // All prints the sections one after another, so positions in the text show their order:
    // commands, then devices, then the added section.
    const std::wstring all = EngineInfo(L"All=true");
    const size_t commands = all.find(L"Active Pipe Commands");
    const size_t devices = all.find(L"No Active OxSDK Devices");
    ASSERT_NE(devices, std::wstring::npos);
    EXPECT_LT(commands, devices);
    EXPECT_LT(devices, all.find(L"[probe]"));
    EXPECT_EQ(all.find(L"[other]"), std::wstring::npos);
}

TEST_F(PipeCommandTest, BuiltinInfoObjInfoAndDiscard)
{
    StartMedia();
    StartMedia(); // a second start changes nothing
    const PipeCommandRecord* objInfo = FindPipeCommand(L"objinfo");
    ASSERT_NE(objInfo, nullptr);
    EXPECT_EQ(objInfo->flags, 1u);
    EXPECT_EQ(objInfo->declare, nullptr);
    ASSERT_NE(FindPipeCommand(L"info"), nullptr);
    ASSERT_NE(FindPipeCommand(L"discard"), nullptr);

    PipeObj* target = nullptr;
    // objInfo and discard need an object and fail without one, whereas info accepts a null target
    // and logs it as NULL.
    EXPECT_EQ(ExecuteCommandLine(&target, L"objInfo()", nullptr), kErrNoMedia);
    EXPECT_EQ(ExecuteCommandLine(&target, L"discard()", nullptr), kErrNoMedia);

    // Cleared before each command because the log text is then compared as a whole.
    m_log.Clear();
    EXPECT_EQ(ExecuteCommandLine(&target, L"info(Object=true)", nullptr), 0);
    EXPECT_EQ(logged(), L"NULL\n");

    m_log.Clear();
    EXPECT_EQ(ExecuteCommandLine(&target, L"info(Commands=true)", nullptr), 0);
    EXPECT_NE(logged().find(L" objInfo (v1)\n"), std::wstring::npos);

    target = new Raster(5, 6, kRasterTypeRGBA32);
    m_log.Clear();
    EXPECT_EQ(ExecuteCommandLine(&target, L"objInfo(Brief=true)", nullptr), 0);
    std::wstring brief;
    target->dump(brief, kDumpBrief, 0);
    EXPECT_EQ(logged(), brief + L"\n");

    // Keeps the address of the object that discard deletes. It serves only as a key for the
    // registry lookup and must not be dereferenced afterwards.
    PipeObj* discarded = target;
    EXPECT_EQ(ExecuteCommandLine(&target, L"discard", nullptr), 0);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(PipeObjRegistry::find(reinterpret_cast<uintptr_t>(discarded)), nullptr);
}

TEST_F(PipeCommandTest, ObjectByNameLoadsThroughTheLoadCommand)
{
    StartMedia();
    // Version 2 is higher than the built-in's 1, so this executor takes over the name "load".
    RegisterPipeCommand(0, 2, 0, L"load", FakeLoadExecute, nullptr, true); // over the built-in load
    ParamSet params;
    // Written as Name and W but read by the executor as "name" and "w": parameter names are
    // matched without regard to case.
    params.setText(L"Name", L"picture");
    params.setText(L"W", L"7");
    PipeObj* object = nullptr;
    bool loaded = false;
    // The set holds only a name, so the object has to come from the load command. The flag reports
    // this, and the test then owns the object and deletes it.
    ASSERT_EQ(ObjectFromSourceOrName(&object, &params, &loaded), 0);
    EXPECT_TRUE(loaded);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->width, 7);
    DeletePipeObj(object);

    params.setText(L"Name", L"missing");
    // The load command's own code must come through unchanged, with a null object beside it.
    EXPECT_EQ(ObjectFromSourceOrName(&object, &params, &loaded), kErrFileNotFound);
    EXPECT_EQ(object, nullptr);
    RegisterPipeCommand(0, 2, 0, L"load", FakeLoadExecute, nullptr, false);
}

} // namespace
