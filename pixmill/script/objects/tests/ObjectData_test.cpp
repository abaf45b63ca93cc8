// Methods called with an object of another class as `this` find no data of theirs and
// never read the other class's data as their own.
#include "pixmill/script/objects/ObjectData.h"

#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

TEST(ObjectData, MethodsIgnoreObjectsOfOtherClasses)
{
    scripttest::ScriptTestHost host;
    struct Case {
        const wchar_t* source;
        const wchar_t* printed;
    };
    // clang-format off
    const Case cases[] = {
        {L"Crypto.prototype.ingestString.call(new FileSpec('a'), 'x'); print('ok');", L"ok"},
        {L"print('[' + Crypto.prototype.getResultAsString.call(System) + ']');", L"[undefined]"},
        {L"MutexHandle.prototype.acquire.call(new Crypto(1)); MutexHandle.prototype.release.call(System); print('ok');",
         L"ok"},
        {L"print('[' + FileSpec.prototype.getSpec.call(new MutexHandle('m')) + ']');", L"[]"},
        {L"FileSpec.prototype.appendPathComponent.call({}, 'x'); print('ok');", L"ok"},
        {L"print('[' + new Batch().getJobId.call(new File('a.txt')) + ']');", L"[undefined]"},
        // A class called on another object still makes its own.
        {L"var m = MutexHandle.call(System, 'x'); print(typeof System.getOSName, m instanceof MutexHandle);",
         L"functiontrue"},
        {L"var c = Crypto.call(new MutexHandle('q'), 1); c.ingestString('abc'); print(c.getResultAsString());",
         L"kAFQmDzST7DWlj99KOF/cg=="},
    };
    // clang-format on
    for (const Case& c : cases) {
        scripttest::RunResult run = host.Run(c.source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, c.printed) << c.source;
        EXPECT_TRUE(run.reports.empty()) << c.source << L"\n" << (run.reports.empty() ? L"" : run.reports[0]);
    }
    // An object that only claims to be a Media by its class name holds none.
    scripttest::RunResult run =
        host.Run(L"var f = new File('b.txt'); f.className = 'Media'; new Media().getWidth.call(f); print('read');");
    EXPECT_EQ(run.printed, L"");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"No media for function"), std::wstring::npos) << run.reports[0];
}

TEST(ObjectData, OnlyAttachedDataHasAKind)
{
    int plain = 0;
    EXPECT_EQ(ObjectData::KindOf(&plain), nullptr);
    ObjectData::Remember(&plain, typeid(int));
    ASSERT_NE(ObjectData::KindOf(&plain), nullptr);
    EXPECT_EQ(*ObjectData::KindOf(&plain), typeid(int));
    ObjectData::Forget(&plain);
    EXPECT_EQ(ObjectData::KindOf(&plain), nullptr);
}
