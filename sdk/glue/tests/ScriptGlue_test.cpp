// The script-class glue against a host table made here: which tables an extension
// accepts, how it finds the host object, and the resource texts.
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

// What the fake engine saw and what it answers.
struct Engine {
    // Formatted texts in the order reported, so a test can compare the whole list and catch an
    // extra report as well as a wrong one.
    std::vector<std::wstring> errors;
    int added = 0;
    bool libraryFunction = true;
    std::wstring mainInterfaceText;
    // Data by name with the cleanup that came with it; the cleanup may be null, which TearDown
    // checks before calling.
    std::map<std::wstring, std::pair<void*, jseSharedDataCleanup>> shared;
    // Zeroed, so getResourceText starts as null and the glue has to take the text from the message
    // itself.
    jseExternalLinkParameters params{};
};
Engine g_engine;

// Made-up addresses that serve as identities: the fakes compare or hand them out but don't read
// through them.
_seAPIVar* const kFunction = reinterpret_cast<_seAPIVar*>(0x10);
_seAPIVar* const kResult = reinterpret_cast<_seAPIVar*>(0x20);

void LibError(jseContext, const wchar_t* format, ...)
{
    // Room for 511 characters and the terminator; the result of vswprintf isn't checked, so a
    // message under test has to fit.
    wchar_t text[512];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, 512, format, args);
    va_end(args);
    g_engine.errors.emplace_back(text);
}

jsebool AddLibrary(jseContext, const wchar_t*, const jseFunctionDescription*, void*, void*, void*)
{
    ++g_engine.added;
    return 1;
}

jseVariable GetFunction(jseContext, jseVariable, const wchar_t* name, jsebool)
{
    return std::wcscmp(name, L"oxsdkMainInterface") == 0 ? kFunction : nullptr;
}

jsebool IsLibraryFunction(jseContext, jseVariable var) { return var == kFunction && g_engine.libraryFunction; }

// Hands out kResult whatever was called; GetString then ignores which variable it is asked about,
// so mainInterfaceText stands for the function's result.
jsebool CallFunction(jseContext, jseVariable, jseStack, jseVariable* result, jseVariable, unsigned)
{
    *result = kResult;
    return 1;
}

const wchar_t* GetString(jseContext, jseVariable, size_t* length)
{
    // The length counts characters, not bytes, and a caller may pass null for it. The returned
    // pointer holds until mainInterfaceText changes.
    if (length)
        *length = g_engine.mainInterfaceText.size();
    return g_engine.mainInterfaceText.c_str();
}

void* GetShared(jseContext, const wchar_t* name)
{
    auto found = g_engine.shared.find(name);
    return found == g_engine.shared.end() ? nullptr : found->second.first;
}

void SetShared(jseContext, const wchar_t* name, void* data, jseSharedDataCleanup cleanup)
{
    // A second call with the same name replaces the entry without running the earlier cleanup.
    g_engine.shared[name] = {data, cleanup};
}

const jseExternalLinkParameters* LinkParameters(jseContext) { return &g_engine.params; }

// Size and version are whatever the test claims, while the struct itself stays the real one.
// Entries not set below are null, so a glue function that starts to use another host call needs a
// fake for it here.
ScriptHostTable Table(uint32_t size, uint32_t version)
{
    ScriptHostTable table{};
    table.size = size;
    table.version = version;
    table.jseLibErrorPrintf = LibError;
    table.jseAddLibrary = AddLibrary;
    table.jseGetFunction = GetFunction;
    table.jseIsLibraryFunction = IsLibraryFunction;
    table.jseCallFunctionEx = CallFunction;
    table.jseGetString = GetString;
    table.jseGetSharedData = GetShared;
    table.jseSetSharedData = SetShared;
    table.jseGetExternalLinkParameters = LinkParameters;
    return table;
}

// An engine link as the glue sees it: its first word leads to a word that points to the table.
struct LinkRecord {
    // Holds the address of a pointer variable, not of the table: reading ref gives the pointer,
    // and reading that gives the table.
    const void* ref;
};

class ScriptGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_engine = Engine{};
        // Module state outlives a test, so without this a host object adopted by an earlier test
        // could still be there.
        oxsdk::ResetModuleState();
    }
    void TearDown() override
    {
        // Plays the engine's shutdown: each cleanup gets back the data it was stored with, before
        // the entries are dropped.
        for (auto& [name, datum] : g_engine.shared)
            if (datum.second)
                datum.second(datum.first);
        g_engine.shared.clear();
        oxsdk::ResetModuleState();
    }

    // Loads the table through an engine link whose first word leads to it.
    int Load(const ScriptHostTable& table)
    {
        const ScriptHostTable* pointer = &table;
        LinkRecord link{&pointer};
        return oxsdk::LoadScriptExtension(reinterpret_cast<jseContext>(&link), kRows);
    }
    // The returned pointer leads into m_text and holds until the next call.
    const wchar_t* Resource(const wchar_t* message)
    {
        ScriptHostTable table = Table(jseHostTableSize, jseHostTableVersion);
        const ScriptHostTable* pointer = &table;
        LinkRecord link{&pointer};
        m_text = oxsdk::ExtGetResourceText(reinterpret_cast<jseContext>(&link), message);
        return m_text.c_str();
    }

    // The fake AddLibrary counts calls and doesn't read the rows, so one empty row is enough.
    static constexpr jseFunctionDescription kRows[] = {{nullptr, {nullptr}, 0, 0, 0, 0}};
    std::wstring m_text;
};

TEST_F(ScriptGlue, OnlyATableOfTheKnownSizeAndVersionIsUsed)
{
    struct Case {
        uint32_t size;
        uint32_t version;
        int loaded;
    };
    // The size must match exactly, 823 and 825 both being refused, while the version is a minimum:
    // 441 loads and 439 doesn't.
    const Case cases[] = {{824, 440, 1}, {824, 441, 1}, {824, 439, 0}, {823, 440, 0}, {825, 440, 0}};
    for (const Case& c : cases) {
        g_engine = Engine{};
        ScriptHostTable table = Table(c.size, c.version);
        EXPECT_EQ(Load(table), c.loaded) << c.size << " " << c.version;
        // A refused table must not have been used to add the library either: the count stays 0,
        // and is exactly 1 after a load.
        EXPECT_EQ(g_engine.added, c.loaded) << c.size << " " << c.version;
        if (c.loaded)
            EXPECT_TRUE(g_engine.errors.empty());
        else
            EXPECT_EQ(g_engine.errors,
                      std::vector<std::wstring>{L"!InternalError 5101: This is an outdated ScriptEase host"});
    }
    EXPECT_EQ(oxsdk::LoadScriptExtension(nullptr, kRows), 0);
}

TEST_F(ScriptGlue, HostObjectComesOnlyFromTheEnginesOwnFunction)
{
    static const OxSDK_MainSuite main{{2, {0, 0, 0}, L"Main"},
                                      [](const wchar_t*) -> const SuiteHeader* { return nullptr; }};
    const SuiteHeader* host = &main.header;
    char address[32];
    // Sixteen uppercase hex digits padded with zeros, so 0x7F00 would become 0000000000007F00;
    // with the terminator that takes 17 of the 32 bytes.
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(host)));
    struct Case {
        bool libraryFunction;
        std::wstring text;
        const SuiteHeader* adopted;
    };
    const Case cases[] = {
        {true, std::wstring(address, address + std::strlen(address)), host},
        {false, std::wstring(address, address + std::strlen(address)), nullptr}, // a script's own function
        {true, L"", nullptr},
        {true, L"12zz", nullptr},
        {true, L"1", nullptr}, // another library function's text (versionPipe)
    };
    for (const Case& c : cases) {
        // The first case adopts a host; the reset keeps it from being mistaken for the answer of a
        // later case that expects null.
        oxsdk::ResetModuleState();
        g_engine.libraryFunction = c.libraryFunction;
        g_engine.mainInterfaceText = c.text;
        ScriptHostTable table = Table(jseHostTableSize, jseHostTableVersion);
        // Loading succeeds in every case: a missing or refused host object doesn't make the
        // extension fail.
        EXPECT_EQ(Load(table), 1);
        EXPECT_EQ(oxsdk::Host(), c.adopted) << c.libraryFunction;
    }
}

TEST_F(ScriptGlue, ResourceTextsKeepCategoryAndNumber)
{
    struct Case {
        const wchar_t* message;
        const wchar_t* text;
    };
    // A positive number stays in the text, while 0 and -4 are dropped with their colon and blank.
    // An empty category loses its "! " but keeps the number after it, and "12:" with no words
    // behind it comes back whole.
    const Case cases[] = {
        {L"!TypeError 6306: 'this' variable must be a %ls object.",
         L"!TypeError 6306: 'this' variable must be a %ls object."},
        {L"17: words after a number", L"17: words after a number"},
        {L"0: words after a number", L"words after a number"},
        {L"-4: words", L"words"},
        {L"plain words", L"plain words"},
        {L"!NoBlank", L"!NoBlank"},
        {L"! 12: short category", L"12: short category"},
        {L"12:", L"12:"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Resource(c.message), c.text) << c.message;

    // A resource callback writes the text after the prefix; the number is handed to it.
    g_engine.params.getResourceText = [](jseContext, int number, wchar_t* buffer, unsigned length) -> jsebool {
        // For the message below, number is 4021, which gives "text 4021"; the glue puts
        // "!RangeError 4021: " before it, and the message's own word "unused" is gone.
        std::swprintf(buffer, length, L"text %d", number);
        return 1;
    };
    EXPECT_STREQ(Resource(L"!RangeError 4021: unused"), L"!RangeError 4021: text 4021");

    // A long message is cut at the buffer's 1,024 characters.
    g_engine.params.getResourceText = nullptr;
    std::wstring longText(5000, L'x');
    // All 1,024 characters are text, with none given up for a terminator. Wrapping the result in a
    // wstring compares contents rather than pointers.
    EXPECT_EQ(std::wstring(Resource(longText.c_str())), std::wstring(1024, L'x'));
}

} // namespace
