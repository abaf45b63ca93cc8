// The host call stubs and holders against a host object made here: what each stub passes
// to its slot, what it answers when the suite is missing or too old, and what the holders
// give back and when.
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TempNames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The unnamed namespace gives this map internal linkage, so it does not clash with the one of the
// same name in the other test file when both are linked into one program.
std::map<std::wstring, const SuiteHeader*> g_offered;

const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    auto found = g_offered.find(name);
    return found == g_offered.end() ? nullptr : found->second;
}

const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

// What the fake suites were called with.
struct Calls {
    // Entries are kept in call order, so a test can check not only what was released but also in
    // which sequence.
    std::vector<std::wstring> seen;
    size_t itemSize = 0;
    std::wstring mode;
    std::wstring message;
    // Starts at 0, which none of the log stubs passes, so 0 afterwards means that nothing was
    // logged.
    int level = 0;
    int start = 0;
    int duration = 0;
    const ParamTableEntry* table = nullptr;
} g_calls;

// A suite record of up to 40 slots, every one filled by the test that needs it.
struct FakeSuite {
    SuiteHeader header;
    // Laid over a real suite record: the header is followed by function pointers, so an index here
    // is the slot's position in that record. The entries are untyped, and a fake with the wrong
    // signature or index would compile and then be called wrongly.
    void* slots[40];
};

// Slots start out null, so a test has to fill each one its stubs will reach. The name is kept as a
// pointer, which suits the string literals passed here.
FakeSuite Suite(const wchar_t* name, int16_t version)
{
    FakeSuite suite{};
    suite.header = SuiteHeader{version, {0, 0, 0}, name};
    return suite;
}

int PiffOpen(PiffHandle** out, const wchar_t* path, const wchar_t* mode)
{
    // The handle given out is the made-up address 0x10. It is only passed around and logged, never
    // dereferenced by these fakes.
    g_calls.seen.push_back(std::wstring(L"open ") + path);
    g_calls.mode = mode;
    *out = reinterpret_cast<PiffHandle*>(0x10);
    return 0;
}
int PiffClose(PiffHandle* handle)
{
    // Addresses are logged in decimal, so closing the handle 0x10 appears as "close 16".
    g_calls.seen.push_back(L"close " + std::to_wstring(reinterpret_cast<uintptr_t>(handle)));
    return 0;
}
size_t PiffWrite(const void*, size_t itemSize, size_t count, PiffHandle*)
{
    g_calls.itemSize = itemSize;
    // Answers the number of items, not bytes, as fwrite does. The stub's result is a byte count
    // only if it passes an item size of 1.
    return count;
}
int PiffRemove(const wchar_t* path) { return g_calls.seen.push_back(std::wstring(L"remove ") + path), 0; }
int PiffOpenNative(PiffHandle** out, const wchar_t* path, const wchar_t* mode)
{
    g_calls.mode = mode;
    return PiffOpen(out, path, mode);
}

// Expands the format for real, so a message handed over as the format itself would have its
// percent signs interpreted.
int SetError(PipeContext*, int code, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    wchar_t text[256] = {};
    if (format)
        std::vswprintf(text, 256, format, args);
    va_end(args);
    // A null format gets a marker of its own, which keeps it apart from an empty message.
    g_calls.message = format ? text : L"<deleted>";
    return code;
}

// Takes a va_list, so the variadic log stubs have to collect their arguments before calling this
// slot.
void LogV(int level, const wchar_t* format, va_list args)
{
    wchar_t text[256] = {};
    std::vswprintf(text, 256, format, args);
    g_calls.level = level;
    g_calls.message = text;
}

void Free(void* block) { g_calls.seen.push_back(L"free " + std::to_wstring(reinterpret_cast<uintptr_t>(block))); }
int RasterDispose(Raster* raster)
{
    return g_calls.seen.push_back(L"raster " + std::to_wstring(reinterpret_cast<uintptr_t>(raster))), 0;
}
int SegDispose(RasterSeg* seg)
{
    return g_calls.seen.push_back(L"seg " + std::to_wstring(reinterpret_cast<uintptr_t>(seg))), 0;
}
int AddFrame(Track*, PipeObj*, int start, int duration)
{
    g_calls.start = start;
    g_calls.duration = duration;
    return 0;
}
int DeclareParams(ParamSet*, const ParamTableEntry* table)
{
    g_calls.table = table;
    return 0;
}

class HostCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oxsdk::ResetModuleState();
        // No suite is offered while the device loads. Tests offer theirs afterwards, which works
        // because a failed lookup is not remembered.
        g_offered.clear();
        g_calls = Calls{};
        ApplicationInfo app{L"Scriv", kApplicationScriptRunner};
        oxsdk::DeviceDefinition device{L"1", L"stubs", L"none"};
        oxsdk::DeviceEntry(device, kDeviceLoad, const_cast<OxSDK_MainSuite*>(&kHost), &app);
    }
    void TearDown() override
    {
        // The parameter tables are set through a call of their own, so they are taken back
        // explicitly and do not reach the next test.
        oxsdk::SetParamTables(nullptr);
        oxsdk::ResetModuleState();
    }
    // Stores the address of the caller's record, which must outlive its use. A later change of its
    // version or slots is therefore seen by the stubs.
    void Offer(FakeSuite& suite) { g_offered[suite.header.name] = &suite.header; }
};

// ---- missing suites -----------------------------------------------------------------------

struct MissingCase {
    const char* stub;
    std::function<long long()> call;
    // Wide enough to compare error codes and byte counts in one table. Stubs that answer a pointer
    // are mapped to 0 for null and 1 for anything else.
    long long expected;
};

// DeclareCommandParams is the exception among the codes: with no tables set it answers a bad
// parameter, not a missing suite. WriteVirtualFile returns the error code in place of a byte
// count, so a nonzero answer alone does not prove that anything was written.
TEST_F(HostCallsTest, EveryStubAnswersItsValueWhenTheSuiteIsMissing)
{
    PiffHandle* handle = nullptr;
    PipeObj* object = nullptr;
    PipeContext context{};
    // clang-format off
    const MissingCase cases[] = {
        {"DeclareCommandParams", [&] { return oxsdk::DeclareCommandParams(0, &context); }, kErrParameterBad},
        {"OpenVirtualFile", [&] { return oxsdk::OpenVirtualFile(&handle, L"mem:/a", L"r"); }, kErrInterfaceNotAvailable},
        {"WriteVirtualFile", [&] { return static_cast<long long>(oxsdk::WriteVirtualFile("ab", 2, handle)); },
         kErrInterfaceNotAvailable},
        {"DeleteVirtualFile", [&] { return oxsdk::DeleteVirtualFile(L"mem:/a"); }, kErrInterfaceNotAvailable},
        {"OpenNativeFileForWrite", [&] { return oxsdk::OpenNativeFileForWrite(&handle, L"/tmp/a"); },
         kErrInterfaceNotAvailable},
        {"GetPropertyString", [&] { return oxsdk::GetPropertyString(L"a.b") == nullptr ? 0 : 1; }, 0},
        {"ExecutePipeCommand", [&] { return oxsdk::ExecutePipeCommand(&object, L"info"); }, kErrInterfaceNotAvailable},
        {"DisposePipeObject", [&] { return oxsdk::DisposePipeObject(&object); }, kErrInterfaceNotAvailable},
        {"SetContextError", [&] { return oxsdk::SetContextError(&context, 13, L"bad"); }, kErrInterfaceNotAvailable},
        {"ReturnContextString", [&] { return oxsdk::ReturnContextString(&context, L"x"); }, kErrInterfaceNotAvailable},
        {"AppendTrackFrame", [&] { return oxsdk::AppendTrackFrame(nullptr, object); }, kErrInterfaceNotAvailable},
        {"HostStrDup", [&] { return oxsdk::HostStrDup(L"x") == nullptr ? 0 : 1; }, 0},
    };
    // clang-format on
    for (const MissingCase& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.stub;
    oxsdk::LogInfof(L"nothing %d", 1);
    // The address is made up; with no Util suite the stub has to leave the block alone.
    oxsdk::FreeHostMemory(reinterpret_cast<void*>(0x20));
    EXPECT_TRUE(g_calls.seen.empty());
}

TEST_F(HostCallsTest, VersionGatesSkipOldSuites)
{
    FakeSuite piff = Suite(L"Piff", 2);
    piff.slots[0] = reinterpret_cast<void*>(PiffOpen);
    piff.slots[29] = reinterpret_cast<void*>(PiffOpenNative);
    Offer(piff);
    PiffHandle* handle = nullptr;
    EXPECT_EQ(oxsdk::OpenNativeFileForWrite(&handle, L"/tmp/a"), static_cast<int>(kErrInterfaceNotAvailable))
        << "the native open came with version 3";
    EXPECT_EQ(oxsdk::OpenVirtualFile(&handle, L"mem:/a", L"r"), 0);
    // Changing the version in place is enough, although the record has already been looked up: the
    // gate reads the header at each call. The same native open that was refused at version 2 now
    // goes through.
    piff.header.version = 3;
    EXPECT_EQ(oxsdk::OpenNativeFileForWrite(&handle, L"/tmp/a"), 0);
    EXPECT_EQ(g_calls.mode, L"w");

    // A log stub with a suite of version 1 logs nothing and does not fail.
    FakeSuite util = Suite(L"Util", 1);
    util.slots[5] = reinterpret_cast<void*>(LogV);
    Offer(util);
    // Had the slot been called, the level would now be 4.
    oxsdk::LogErrorf(L"lost %d", 1);
    EXPECT_EQ(g_calls.level, 0);
}

// ---- what the stubs pass ------------------------------------------------------------------

TEST_F(HostCallsTest, StubsPassTheirFixedArguments)
{
    FakeSuite piff = Suite(L"Piff", 3);
    piff.slots[3] = reinterpret_cast<void*>(PiffWrite);
    piff.slots[9] = reinterpret_cast<void*>(PiffRemove);
    Offer(piff);
    // Item size 1 and count 4 make the answer 4 the number of bytes. One item of size 4 would have
    // written the same data but answered 1.
    EXPECT_EQ(oxsdk::WriteVirtualFile("abcd", 4, nullptr), 4u);
    EXPECT_EQ(g_calls.itemSize, 1u);
    EXPECT_EQ(oxsdk::DeleteVirtualFile(L"mem:/x"), 0);
    EXPECT_EQ(g_calls.seen.back(), L"remove mem:/x");

    FakeSuite track = Suite(L"Track", 2);
    track.slots[1] = reinterpret_cast<void*>(AddFrame);
    Offer(track);
    EXPECT_EQ(oxsdk::AppendTrackFrame(nullptr, nullptr), 0);
    // The fields start at 0, so -1 in both shows that the stub supplied these arguments itself;
    // its caller passes neither.
    EXPECT_EQ(g_calls.start, -1);
    EXPECT_EQ(g_calls.duration, -1);

    // SetContextError answers the code it was given; the message is stored as it is.
    FakeSuite context = Suite(L"PipeContext", 3);
    context.slots[1] = reinterpret_cast<void*>(SetError);
    Offer(context);
    PipeContext record{};
    // The text contains "%ls" but no argument comes with it. Used as the format, it would make
    // SetError read an argument that does not exist, so the stub has to pass the message as data.
    EXPECT_EQ(oxsdk::SetContextError(&record, 13, L"bad 100%ls x"), 13);
    EXPECT_EQ(g_calls.message, L"bad 100%ls x");
    // Null has to arrive as a null format and not be wrapped like a normal message, or the marker
    // would not be recorded.
    EXPECT_EQ(oxsdk::SetContextError(&record, 0, nullptr), 0);
    EXPECT_EQ(g_calls.message, L"<deleted>");

    FakeSuite util = Suite(L"Util", 3);
    util.slots[5] = reinterpret_cast<void*>(LogV);
    Offer(util);
    // clang-format off
    const struct { void (*log)(const wchar_t*, ...); int level; } levels[] = {
        {oxsdk::LogDebugf, 64}, {oxsdk::LogInfof, 32}, {oxsdk::LogWarningf, 16}, {oxsdk::LogErrorf, 4},
        {oxsdk::LogSeveref, 2},
    };
    // clang-format on
    for (const auto& row : levels) {
        // Each stub has to forward both the format and its arguments: 7 and "x" turn into "n=7 x".
        // The level falls from 64 for debug to 2 for severe, so a smaller number means a graver
        // message.
        row.log(L"n=%d %ls", 7, L"x");
        EXPECT_EQ(g_calls.level, row.level);
        EXPECT_EQ(g_calls.message, L"n=7 x");
    }
}

TEST_F(HostCallsTest, DeclareStubsPickTheTableOfTheSubIndex)
{
    // clang-format off
    static const ParamTableEntry kA[] = {{kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}};
    // The tables have equal contents on purpose; the checks compare addresses, so only the right
    // choice of table passes.
    static const ParamTableEntry kB[] = {{kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}};
    static const ParamTableEntry kC[] = {{kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}};
    // clang-format on
    static const ParamTableEntry* const kCommands[] = {kA, kB};
    static const ParamTableEntry* const kReading[] = {kA, kB};
    static const ParamTableEntry* const kWriting[] = {kC, nullptr};
    // Static, so the registered pointer stays valid until TearDown clears it. The first 2 counts
    // the commands; the second 2 covers both the reading and the writing list, which share one
    // index.
    static const oxsdk::ParamTables kTables = {kCommands, 2, kReading, kWriting, 2};
    oxsdk::SetParamTables(&kTables);
    PipeContext context{};
    // The index is valid and a table exists, so the missing PipeCmd suite now decides the answer.
    EXPECT_EQ(oxsdk::DeclareCommandParams(1, &context), static_cast<int>(kErrInterfaceNotAvailable));
    FakeSuite cmd = Suite(L"PipeCmd", 3);
    cmd.slots[1] = reinterpret_cast<void*>(DeclareParams);
    Offer(cmd);
    EXPECT_EQ(oxsdk::DeclareCommandParams(1, &context), 0);
    EXPECT_EQ(g_calls.table, kB);
    // With two commands the valid indexes are 0 and 1; an index equal to the count is already
    // refused.
    EXPECT_EQ(oxsdk::DeclareCommandParams(2, &context), static_cast<int>(kErrParameterBad));
    // The last argument picks the list: false takes the writing tables, giving kC for index 0, and
    // true takes the reading ones.
    EXPECT_EQ(oxsdk::DeclareFormatParams(0, &context, false), 0);
    EXPECT_EQ(g_calls.table, kC);
    // Cleared because kC from the call before would otherwise hide whether DeclareParams ran
    // again.
    g_calls.table = nullptr;
    EXPECT_EQ(oxsdk::DeclareFormatParams(1, &context, false), 0) << "a format that only reads";
    EXPECT_EQ(g_calls.table, nullptr) << "no call was made";
    EXPECT_EQ(oxsdk::DeclareFormatParams(1, &context, true), 0);
    EXPECT_EQ(g_calls.table, kB);
}

// ---- holders ------------------------------------------------------------------------------

TEST_F(HostCallsTest, HoldersGiveObjectsBackThroughTheirSuiteOnce)
{
    FakeSuite piff = Suite(L"Piff", 3);
    piff.slots[0] = reinterpret_cast<void*>(PiffOpen);
    piff.slots[1] = reinterpret_cast<void*>(PiffClose);
    FakeSuite util = Suite(L"Util", 3);
    util.slots[3] = reinterpret_cast<void*>(Free);
    FakeSuite raster = Suite(L"Raster", 3);
    raster.slots[1] = reinterpret_cast<void*>(RasterDispose);
    raster.slots[11] = reinterpret_cast<void*>(SegDispose);
    Offer(piff);
    Offer(util);
    Offer(raster);
    {
        oxsdk::PiffFileHolder file;
        oxsdk::HostMemory memory(reinterpret_cast<void*>(0x30));
        oxsdk::RasterHolder image(reinterpret_cast<Raster*>(0x40));
        oxsdk::RasterSegHolder segment(reinterpret_cast<RasterSeg*>(0x50));
        // Resetting an empty holder does nothing and still answers the holder.
        EXPECT_EQ(std::addressof(file.reset()), std::addressof(file));
        EXPECT_TRUE(g_calls.seen.empty());
        ASSERT_EQ(oxsdk::OpenVirtualFile(&file.reset(), L"mem:/a", L"r"), 0);
        // The reset runs while the arguments are evaluated, before the stub is entered. The old
        // handle is thus closed before the second open overwrites it, giving the order open,
        // close, open.
        ASSERT_EQ(oxsdk::OpenVirtualFile(&file.reset(), L"mem:/b", L"r"), 0) << "the first is closed on the way";
        // Release gives up ownership, so no "raster 64" entry may appear when the scope ends.
        EXPECT_EQ(image.release(), reinterpret_cast<Raster*>(0x40));
    }
    // Locals are destroyed in reverse order: the segment 0x50 (80), the released image with no
    // entry, the memory 0x30 (48), then the second file 0x10 (16).
    EXPECT_EQ(g_calls.seen, (std::vector<std::wstring>{L"open mem:/a", L"close 16", L"open mem:/b", L"seg 80",
                                                       L"free 48", L"close 16"}));

    // Without the suite an object is left alone.
    g_offered.clear();
    // Emptying the map is not enough: the Raster suite may be cached from the block above and
    // would still be found.
    oxsdk::ResetModuleState();
    g_calls.seen.clear();
    {
        oxsdk::RasterHolder image(reinterpret_cast<Raster*>(0x40));
        // The holder lets go of its pointer even though nothing could be disposed, so its
        // destructor does not try a second time.
        image.reset();
        EXPECT_EQ(image.get(), nullptr);
    }
    EXPECT_TRUE(g_calls.seen.empty());
}

// ---- temporary names ----------------------------------------------------------------------

TEST_F(HostCallsTest, TempNamesCountUpAndCarryThreadProcessNamespaceLettersAndSuffix)
{
    const std::wstring first = oxsdk::MakeTempName(L".jpg");
    const std::wstring second = oxsdk::MakeTempName(nullptr);
    unsigned n1 = 0, n2 = 0, thread = 0, process = 0;
    unsigned long long pidNamespace = 0;
    // Room for the eight letters or the fifteen suffix characters that the scan allows, each with
    // a terminator.
    wchar_t letters[16] = {}, rest[16] = {};
    // Six conversions must succeed: count, thread, process, namespace, letters and suffix. The
    // width 8 stops the letters before the suffix, even if that began with a letter or digit.
    ASSERT_EQ(swscanf(first.c_str(), L"temp:/T%u_%u_%u_%llu_%8l[a-z0-9]%15ls", &n1, &thread, &process, &pidNamespace,
                      letters, rest),
              6)
        << first;
    EXPECT_EQ(process, static_cast<unsigned>(getpid()));
    EXPECT_EQ(pidNamespace, oxsdk::OwnPidNamespaceId());
    EXPECT_NE(pidNamespace, 0u);
    EXPECT_EQ(std::wcslen(letters), 8u);
    EXPECT_EQ(std::wstring(rest), L".jpg");
    ASSERT_EQ(swscanf(second.c_str(), L"temp:/T%u_", &n2), 1) << second;
    // Compares the difference and not a fixed number, since names made earlier in the same process
    // have already moved the count.
    EXPECT_EQ(n2, n1 + 1);
    // A null suffix adds nothing, so the second name ends in its eight letters. In the first they
    // stand before the four characters of ".jpg" and therefore start 12 from the end.
    EXPECT_EQ(second.find(L'.'), std::wstring::npos);
    // Another instance with the same ids and count (a container of its own) would still
    // draw other letters.
    EXPECT_NE(first.substr(first.size() - 12, 8), second.substr(second.size() - 8));
}

} // namespace
