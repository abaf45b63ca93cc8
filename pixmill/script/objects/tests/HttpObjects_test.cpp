// The request and response script objects run as request scripts: _VL_InitContext binds
// `req` to a request and `resp` to the run's response record.
#include "pixmill/script/objects/HttpRequest.h"
#include "pixmill/script/objects/HttpResponse.h"

#include "pixmill/foundation/vfs/MemFs.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/Response.h"
#include "pixmill/script/ScriptRequestView.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <map>

namespace {

using scripttest::ScriptTestHost;

// A request as the server's record shows it to scripts.
class FakeRequest final : public ScriptRequestView {
public:
    // Runs scripts as request scripts, then checks what `req` reads and what `resp` leaves in the
    // response record. FakeRequest answers from fixed maps, and the HttpObjects fixture writes
    // each script to a file, binds the request and a new Response to the context and runs it.
    // Tests compare the printed text, the error reports and the record's fields. The host and the
    // request last for a whole test while the response is replaced on every run, so results have
    // to be read before the next run.
    const wchar_t* Parameter(const wchar_t* name) const override { return Find(parameters, name); }
    std::vector<std::wstring> ParameterNames() const override { return Names(parameters); }
    bool NotCached() const override { return notCached; }
    const wchar_t* UrlPart(const wchar_t* name) const override { return Find(parts, name); }
    // Header names match without regard to case, unlike the exact lookup used for parameters.
    // Narrowing the names one character at a time is enough for ASCII names.
    const wchar_t* Header(const wchar_t* name) const override
    {
        for (const auto& [key, value] : headers)
            if (strcasecmp(std::string(key.begin(), key.end()).c_str(),
                           std::string(name, name + std::wcslen(name)).c_str()) == 0)
                return value.c_str();
        return nullptr;
    }
    std::vector<std::wstring> HeaderNames() const override { return Names(headers); }
    const wchar_t* FileParam(const wchar_t* name) const override { return Find(files, name); }
    std::vector<std::wstring> FileParamNames() const override { return Names(files); }
    // The job and batch numbers differ, so a getter that returned the wrong one would show.
    int32_t JobId() const override { return 17; }
    int32_t BatchId() const override { return 4; }
    const std::wstring& JobTempDir() const override { return jobTemp; }
    const std::wstring& BatchTempDir() const override { return batchTemp; }

    // The map sorts its keys, so the names come back as src, w although w is listed first. The
    // tests expect that order.
    std::map<std::wstring, std::wstring> parameters{{L"w", L"120"}, {L"src", L"a.ppm"}};
    // The url entry contains a query but there is no separate entry for it, and getQueryString()
    // is expected to be empty: it is not cut out of the URL.
    std::map<std::wstring, std::wstring> parts{{L"url", L"/rhost/x.dct?src=a.ppm&w=120"}, {L"script", L"x.dct"}};
    std::map<std::wstring, std::wstring> headers{{L"Accept", L"image/*"}};
    std::map<std::wstring, std::wstring> files{{L"up", L"/tmp/job/FileParams/up"}};
    std::wstring jobTemp = L"/tmp/job";
    std::wstring batchTemp = L"/tmp/batch";
    bool notCached = false;

private:
    // Returns null for an unknown name. The pointer refers to the string inside the map and is
    // valid only while that entry is unchanged.
    static const wchar_t* Find(const std::map<std::wstring, std::wstring>& map, const wchar_t* name)
    {
        auto found = map.find(name);
        return found == map.end() ? nullptr : found->second.c_str();
    }
    static std::vector<std::wstring> Names(const std::map<std::wstring, std::wstring>& map)
    {
        std::vector<std::wstring> names;
        for (const auto& entry : map)
            names.push_back(entry.first);
        return names;
    }
};

// JSON.stringify puts strings in quotes, so the text "120" can be told from the number 120. It
// returns undefined for undefined, which is why that value is handled first.
const char kShow[] = "function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }\n";

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

// Each test gets a new fixture with its own host, request and response. The context only holds
// pointers to the last two, so they must outlive the run, as members do.
class HttpObjects : public ::testing::Test {
protected:
    // Runs the text as a request run: _VL_InitContext first, as the request runner does.
    scripttest::RunResult RunRequest(const std::string& text)
    {
        // Starts from an empty record, so that output, type or status from an earlier run in the
        // same test cannot make a check pass.
        response = Response(L"/rhost/x.dct");
        host.WriteFile("scripts", "main.dct", std::string(kShow) + "_VL_InitContext();\n" + text);
        // The callback sets both pointers before the script starts, because _VL_InitContext() on
        // the first lines already needs them.
        return host.RunFile(L"main.dct", [this](ScriptContext& context) {
            context.request = &request;
            context.response = &response;
        });
    }

    // Takes the length from the buffer, so the bytes need no terminator, and replaces a null data
    // pointer, which a std::string may not be built from.
    std::string MemoryResult() const
    {
        const auto* data = reinterpret_cast<const char*>(response.memoryResult.GetData());
        return std::string(data ? data : "", static_cast<size_t>(response.memoryResult.GetLength()));
    }

    ScriptTestHost host;
    FakeRequest request;
    Response response;
};

} // namespace

// Parameter names are case-sensitive, so 'W' finds nothing, while 'ACCEPT' finds the Accept
// header. An unbound request answers null even for the query string, where a bound one answers an
// empty string.
TEST_F(HttpObjects, RequestGettersReadTheBoundRequest)
{
    struct Case {
        const char* expression;
        const wchar_t* printed;
    };
    // clang-format off
    const Case cases[] = {
        {"req.getType()",                    L"\"HttpRequest\""},
        {"req.getParameter('w')",            L"\"120\""},
        {"req.getParameter('W')",            L"null"},
        {"req.getParameterNames()",          L"[\"src\",\"w\"]"},
        {"req.getNotCached()",               L"false"},
        {"req.getHeader('ACCEPT')",          L"\"image/*\""},
        {"req.getHeader('Missing')",         L"null"},
        {"req.getHeaderNames()",             L"[\"Accept\"]"},
        {"req.getFileParamNames()",          L"[\"up\"]"},
        {"req.getFileParamPath('up')",       L"\"/tmp/job/FileParams/up\""},
        {"req.getFileParamPath('other')",    L"null"},
        {"req.getRequestURL()",              L"\"/rhost/x.dct?src=a.ppm&w=120\""},
        {"req.getQueryString()",             L"\"\""},
        {"req.getScriptPath()",              L"\"x.dct\""},
        {"req.getJobId()",                   L"17"},
        {"req.getBatchId()",                 L"4"},
        {"req.getJobTempDir()",              L"\"/tmp/job\""},
        {"req.getBatchTempDir()",            L"\"/tmp/batch\""},
        {"resp.getType()",                   L"\"HttpResponse\""},
        {"resp.className",                   L"\"HttpResponse\""},
        // One a script makes itself is bound to nothing.
        {"new HttpRequest().getParameter('w')", L"null"},
        {"new HttpRequest().getQueryString()",  L"null"},
        {"new HttpRequest().getJobId()",        L"null"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto run = RunRequest(std::string("print(show(") + c.expression + "));\n");
        EXPECT_EQ(run.printed, c.printed) << c.expression;
        EXPECT_TRUE(run.reports.empty()) << c.expression << "\n" << (run.reports.empty() ? L"" : run.reports[0]);
    }
}

// The object and the path exclude each other and the later call wins. Save parameters are
// independent of both: in the fifth row setPath() drops the object but keeps them, and turns the
// number 7 into the text "7". The last row passes a named argument instead of an object literal.
TEST_F(HttpObjects, HiddenMembersReplaceEachOther)
{
    struct Case {
        const char* calls;
        const wchar_t* printed; // object?, path, type, has save parameters
    };
    // Prints the four facts separated by spaces, in the order of the printed column. The != null
    // test treats null and undefined alike.
    const char kState[] = "print([resp.getObject() != null, show(resp.getPath()), show(resp.getResponseType()),"
                          " resp.getSaveParameters() != null].join(' '));\n";
    // clang-format off
    const Case cases[] = {
        {"resp.setMedia(m); resp.setPath('a.bmp');",               L"false \"a.bmp\" null false"},
        {"resp.setPath('a.bmp'); resp.setMedia(m);",               L"true null null false"},
        {"resp.setObject(m, 2);",                                  L"true null 2 false"},
        {"resp.setSaveParameters({type: 'bmp'}); resp.setObject(m, 'x');", L"true null \"x\" true"},
        {"resp.setObject(m, 1, {type: 'bmp'}); resp.setPath(7, 2);", L"false \"7\" 2 true"},
        {"resp.setSaveParameters(type: 'bmp');",                   L"false null null true"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto run = RunRequest(std::string("var m = new Media();\n") + c.calls + "\n" + kState);
        EXPECT_EQ(run.printed, c.printed) << c.calls;
        EXPECT_TRUE(run.reports.empty()) << c.calls << "\n" << (run.reports.empty() ? L"" : run.reports[0]);
    }
    // Scripts cannot overwrite them.
    auto run = RunRequest("resp.setPath('a'); resp._VL_respPath = 'b'; print(resp.getPath());\n");
    EXPECT_EQ(run.printed, L"a");
}

// Covers the ways a script can fill the record: text in memory, a streamed file and a file sent by
// path, each of which sets its own response type.
TEST_F(HttpObjects, ResponseCallsFillTheRecord)
{
    // writeLine() ends each line with "\n" and the status 404.9 is cut to 404. The header is set
    // in lower case and found again as Content-Type, so the record ignores case too.
    auto run = RunRequest("resp.writeLine('a'); resp.writeLine('b');\n"
                          "resp.setHeader('content-type', 'text/plain'); print(resp.getMimeType());\n"
                          "resp.setStatusCode(404.9); print(resp.getStatusCode());\n"
                          "print(show(resp.getHeader('X-None')));\n");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    EXPECT_EQ(run.printed, L"text/plain404null");
    EXPECT_EQ(MemoryResult(), "a\nb\n");
    EXPECT_EQ(response.type, ResponseTypeBlob);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_STREQ(response.GetHeader(L"Content-Type"), L"text/plain");

    // write() adds no line end and stores the character as its two UTF-8 bytes. A status of -1 is
    // kept with all bits set rather than refused.
    run = RunRequest("resp.write('\\u00e9'); resp.setStatusCode(-1);\n");
    EXPECT_EQ(MemoryResult(), "\xC3\xA9");
    EXPECT_EQ(static_cast<uint32_t>(response.statusCode), 0xFFFFFFFFu);

    // The path is stored as the virtual path it was given as. No such file was created, so the
    // call does not need one to exist.
    run = RunRequest("resp._VL_streamFile('results:/a-0000.bmp');\n");
    EXPECT_EQ(response.type, ResponseTypeFile);
    EXPECT_EQ(response.GetStreamFilePath(), L"results:/a-0000.bmp");

    // Here the path is resolved to the native file in the media folder, which is where read:
    // points. The file must be written first, since a missing one is an error.
    host.WriteFile("media", "answer.bmp", "BM");
    run = RunRequest("resp._VL_sendFilePath('read:/answer.bmp');\n");
    EXPECT_EQ(response.type, ResponseTypePath);
    EXPECT_EQ(response.resultPath, scripttest::Wide(host.Folder("media")) + L"/answer.bmp");
}

TEST_F(HttpObjects, MemoryFilesMoveIntoTheResultOnlyFromTheMemMount)
{
    PiffHandle* handle = nullptr;
    // Creates the file through the virtual file system, outside any script, and closes it before a
    // script consumes it.
    ASSERT_EQ(VirtualFileSystem::open(&handle, L"mem:/answer.txt", L"w"), 0);
    VirtualFileSystem::writeItems("12345", 1, 5, handle, false);
    VirtualFileSystem::close(handle);
    // The mount name is compared exactly, so 'Mem:' with a capital is refused. The refusal leaves
    // the file in place, as the next run shows.
    auto run = RunRequest("resp._VL_consumeMemFile('Mem:/answer.txt');\n");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(Body(run.reports[0]).find(L"non-mem filesystem path 'Mem:/answer.txt'"), std::wstring::npos)
        << run.reports[0];
    run = RunRequest("resp._VL_consumeMemFile('mem:/answer.txt');\n");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    EXPECT_EQ(MemoryResult(), "12345");
    EXPECT_EQ(response.type, ResponseTypeBlob);
    // The first successful call moved the contents out and the file is gone, so the same call now
    // reports that it cannot find it.
    run = RunRequest("resp._VL_consumeMemFile('mem:/answer.txt');\n");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"Could not find file 'mem:/answer.txt'."), std::wstring::npos);
}

// Each call must give exactly one report. The last two rows separate a known mount whose file is
// missing from a mount that does not exist, which have different messages.
TEST_F(HttpObjects, WrongArgumentsAreScriptErrors)
{
    struct Case {
        const char* call;
        const wchar_t* message;
    };
    // clang-format off
    const Case cases[] = {
        {"resp.setObject('text')",                 L"Argument 1 for setObject() is not an object."},
        {"resp.setObject(new Media(), 1, 'x')",    L"Argument 3 to setObject() is not an object."},
        {"resp.setMedia({})",                      L"Argument to setMedia() is not a Media object"},
        {"resp.setSaveParameters('bmp')",          L"Illegal argument to setSaveParameters()"},
        {"resp._VL_sendFilePath('read:/none.bmp')", L"Response file 'read:/none.bmp' does not exist."},
        {"resp._VL_sendFilePath('nomount:/a')",    L"Response file path 'nomount:/a' could not be resolved to a file."},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto run = RunRequest(std::string(c.call) + ";\n");
        ASSERT_EQ(run.reports.size(), 1u) << c.call;
        EXPECT_NE(run.reports[0].find(c.message), std::wstring::npos) << c.call << "\n" << run.reports[0];
    }
}

// No callback is passed, so the context has neither request nor response. _VL_InitContext() then
// defines no globals and raises no error, and the script goes on to print. A response the script
// makes itself can be constructed, but writing to it is an error.
TEST_F(HttpObjects, RunsWithoutARequestHaveNeitherGlobalNorResponse)
{
    host.WriteFile("scripts", "plain.dct",
                   std::string(kShow) + "_VL_InitContext(); print(typeof req + ' ' + typeof resp);\n"
                                        "var r = new HttpResponse(); r.writeLine('x');\n");
    auto run = host.RunFile(L"plain.dct");
    EXPECT_EQ(run.printed, L"undefined undefined");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"serves no request"), std::wstring::npos) << run.reports[0];
}
