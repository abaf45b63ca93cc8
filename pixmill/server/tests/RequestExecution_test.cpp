// Request URLs run in this process as scripts, through the shipped system script: shared
// results, "nc=1", error responses, the ProcessVRL buffer and the request objects.
#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/script/Response.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/InProcessRequest.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/ServerLayer.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestScript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// A 2 x 2 picture the scripts load.
const std::string kPicture = std::string("P6\n2 2\n255\n") + std::string(12, '\x80');

// Appends one byte per run to write:/runs.txt, then answers with the loaded picture.
const char kCountingScript[] = "var runs = new File('write:/runs.txt'); runs.write('x'); runs.close();\n"
                               "var m = new Media(); m.load(name: req.getParameter('src'));\n"
                               "resp.setMedia(m); resp.setSaveParameters(type: 'bmp');\n";

// Every test drives the real request path against folders the host owns, and judges it by traces
// left on disk: /runs.txt counts script runs, and the .tag and .bmp files under results show what
// was stored. A new test can register its own script with WriteFile and call Execute or RunScript.
class RequestExecutionTest : public ::testing::Test {
protected:
    RequestExecutionTest()
    {
        InitMediaModel();
        InitImageOps();
        InitServerLayer();
        StartInProcessRequests();
        // URLs in these tests begin with this root; what follows it names a script, so
        // /rhost/none.dct is looked for as scripts:/none.dct.
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        results = host.Root() + "/results";
        std::filesystem::create_directories(results);
        // Mounting results: on a plain folder lets ResultFiles walk with std::filesystem the same
        // files the server writes through its virtual paths.
        VirtualFileSystem::mountNative(L"results", scripttest::Wide(results).c_str(), true, false);
        // The system script comes from the source tree, so a change to it shows up in these tests
        // without a copied fixture to update.
        std::ifstream system(std::string(VELUMI_SOURCE_DIR) + "/Sys/executeScript.dct", std::ios::binary);
        host.WriteFile("sys", "executeScript.dct", std::string(std::istreambuf_iterator<char>(system), {}));
        host.WriteFile("media", "in.ppm", kPicture);
        host.WriteFile("scripts", "count.dct", kCountingScript);
    }
    // A destructor body runs before the members are destroyed, so the mount is cleared while host,
    // which owns the folder behind it, still exists.
    ~RequestExecutionTest() override { VirtualFileSystem::mountNative(L"results", nullptr, true, false); }

    // The size of runs.txt is the number of runs, because kCountingScript writes exactly one byte
    // each time.
    size_t Runs() const
    {
        std::error_code ignored;
        // Before the first run there is no file, and file_size with an error code would then give
        // the largest value instead of 0, hence the separate existence check.
        return std::filesystem::exists(host.Folder("write") + "/runs.txt")
                   ? static_cast<size_t>(std::filesystem::file_size(host.Folder("write") + "/runs.txt", ignored))
                   : 0;
    }

    // Directory iteration has no defined order, so callers should rely on the count, or on an
    // element only after asserting that there is just one.
    std::vector<std::string> ResultFiles(const char* extension) const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(results))
            if (entry.is_regular_file() && entry.path().extension() == extension)
                found.push_back(entry.path().string());
        return found;
    }

    struct Outcome {
        int result;
        std::wstring path;
        std::wstring error;
    };
    // Runs the URL with the shared results in use, which the final true selects; passing false
    // makes the script run even when a result is stored.
    Outcome Execute(const std::wstring& url)
    {
        Outcome out;
        out.result = ExecuteVRLInProcess(url.c_str(), out.path, out.error, true);
        return out;
    }

    // Runs a parsed URL through RunRequestScript and answers its response.
    std::unique_ptr<Response> RunScript(const wchar_t* url)
    {
        // The request dies when this helper returns. A test can therefore look only at what the
        // script left in the response.
        Request request;
        request.requestUrl = std::make_unique<Util::VRL>(url);
        auto response = std::make_unique<Response>(url);
        RunRequestScript(request, *response, nullptr);
        return response;
    }

    // Declared before results, whose path lies under host.Root().
    scripttest::ScriptTestHost host;
    std::string results;
};

} // namespace

TEST_F(RequestExecutionTest, SecondRunAnswersFromTheSharedResultWithoutTheScript)
{
    const Outcome first = Execute(L"/rhost/count.dct?src=in.ppm");
    ASSERT_EQ(first.result, 0) << first.error;
    // The script saves as bmp, and the path handed back is a native one with forward slashes, so
    // it can go straight to other tools.
    EXPECT_TRUE(first.path.ends_with(L"-0000.bmp")) << first.path;
    EXPECT_EQ(first.path.find(L'\\'), std::wstring::npos);
    const Outcome second = Execute(L"/rhost/count.dct?src=in.ppm");
    ASSERT_EQ(second.result, 0) << second.error;
    EXPECT_EQ(second.path, first.path);
    // Equal paths alone could come from a second run that wrote the same name; the count of one
    // shows that the script was skipped.
    EXPECT_EQ(Runs(), 1u);

    // The tag names the whole result, and the result is a BMP other tools read.
    const std::vector<std::string> tags = ResultFiles(".tag");
    ASSERT_EQ(tags.size(), 1u);
    // The first line of the tag should read like "1 results:/...-0000.bmp", a virtual path, while
    // first.path is the native one.
    std::ifstream tag(tags[0]);
    std::string line;
    std::getline(tag, line);
    EXPECT_TRUE(line.starts_with("1 results:/")) << line;
    EXPECT_TRUE(line.ends_with("-0000.bmp")) << line;
    // Needs a Python 3 with Pillow at this fixed path. The 2 x 2 size matches kPicture, so a wrong
    // header or a truncated file shows in the printed text.
    const std::string command = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" +
                                CuWideToUtf8String(first.path) + "'); print(im.format, im.size)\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char printed[128] = {};
    // A null here means Python printed nothing on standard output, for example because the import
    // failed; popen does not capture its error output.
    ASSERT_NE(std::fgets(printed, sizeof printed, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_STREQ(printed, "BMP (2, 2)\n");

    // Without the cache the script runs again.
    std::wstring path, error;
    EXPECT_EQ(ExecuteVRLInProcess(L"/rhost/count.dct?src=in.ppm", path, error, false), 0) << error;
    EXPECT_EQ(Runs(), 2u);
}

TEST_F(RequestExecutionTest, NotCachedRequestsRunEveryTimeAndWriteNoTag)
{
    const Outcome first = Execute(L"/rhost/count.dct?src=in.ppm&nc=1");
    const Outcome second = Execute(L"/rhost/count.dct?src=in.ppm&nc=1");
    ASSERT_EQ(first.result, 0) << first.error;
    ASSERT_EQ(second.result, 0) << second.error;
    // Each run has to produce its own result: two runs, two different paths and two .bmp files,
    // with no tag that a later request could be answered from.
    EXPECT_EQ(Runs(), 2u);
    EXPECT_NE(first.path, second.path);
    EXPECT_TRUE(ResultFiles(".tag").empty());
    EXPECT_EQ(ResultFiles(".bmp").size(), 2u);
}

TEST_F(RequestExecutionTest, FailuresAnswerWithTheErrorText)
{
    // Three ways to fail inside a script: loading a file that does not exist, answering with an
    // object that is no Media, and replacing resp with a foreign object before a save needs it.
    host.WriteFile("scripts", "fails.dct", "var m = new Media(); m.load(name: 'missing.ppm');\n");
    host.WriteFile("scripts", "notmedia.dct", "resp.setObject({});\n");
    host.WriteFile("scripts", "fakeresp.dct",
                   "var resp = {className: 'Other'};\n"
                   "var m = new Media(); m.load(name: 'in.ppm'); m.save(type: 'bmp');\n");
    struct Case {
        const wchar_t* url;
        const wchar_t* error;
    };
    // The last URL shows that the path check works on decoded text: ..%2F..%2F becomes ../../ and
    // is refused, although the raw URL holds no such sequence.
    const Case cases[] = {
        {L"/rhost/fails.dct", L"File Not Found"},
        {L"/rhost/notmedia.dct", L"The response object is not a Media object"},
        {L"/rhost/fakeresp.dct", L"Invalid resp variable for SetResponseContent()"},
        {L"/rhost/none.dct", L"Request script not found: scripts:/none.dct"},
        {L"/rhost/sub/..%2F..%2Fx.dct", L"Illegal script path in request: sub/../../x.dct"},
    };
    for (const Case& c : cases) {
        const Outcome out = Execute(c.url);
        EXPECT_EQ(out.result, kRequestFailed) << c.url;
        EXPECT_EQ(out.path, L"") << c.url;
        // The expected text is searched for rather than compared, since the error may carry more
        // than this phrase.
        EXPECT_NE(out.error.find(c.error), std::wstring::npos) << c.url << "\n" << out.error;
    }
    EXPECT_TRUE(ResultFiles(".tag").empty());
}

TEST_F(RequestExecutionTest, ResponseKindsComeFromWhatTheScriptLeft)
{
    // Four scripts, four routes to a response: written text becomes a blob, a bare m.save a path,
    // setObject with 2 a file stream, and setPath a path to an existing file.
    host.WriteFile("scripts", "text.dct", "resp.writeLine('a'); resp.writeLine('b');\n");
    host.WriteFile("scripts", "saved.dct", "var m = new Media(); m.load(name: 'in.ppm'); m.save(type: 'bmp');\n");
    host.WriteFile("scripts", "bytes.dct", "var m = new Media(); m.load(name: 'in.ppm'); resp.setObject(m, 2);\n");
    host.WriteFile("media", "page.html", "<p>");
    host.WriteFile("scripts", "path.dct", "resp.setPath('read:/page.html');\n");

    auto text = RunScript(L"/rhost/text.dct");
    EXPECT_EQ(text->type, ResponseTypeBlob);
    // Two writeLine calls give exactly four bytes, "a\nb\n"; the length is passed because the
    // buffer need not end with a null.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->memoryResult.GetData()), 4), "a\nb\n");

    auto saved = RunScript(L"/rhost/saved.dct?x=1");
    EXPECT_EQ(saved->type, ResponseTypePath) << saved->errorText;
    EXPECT_TRUE(std::filesystem::exists(CuWideToUtf8String(saved->resultPath)));
    // The script sets no header itself, so the content type has to follow from the bmp save.
    EXPECT_STREQ(saved->GetHeader(L"content-type"), L"image/bmp");

    auto bytes = RunScript(L"/rhost/bytes.dct");
    ASSERT_EQ(bytes->type, ResponseTypeFile) << CuWideToUtf8String(bytes->errorText);
    EXPECT_TRUE(bytes->GetStreamFilePath().starts_with(L"results:/")) << bytes->GetStreamFilePath();

    auto path = RunScript(L"/rhost/path.dct");
    EXPECT_EQ(path->type, ResponseTypePath) << path->errorText;
    // read:/page.html has to come back as the native path of the file in the media folder.
    EXPECT_EQ(path->resultPath, scripttest::Wide(host.Folder("media")) + L"/page.html");
}

TEST_F(RequestExecutionTest, ScriptsSeeTheRequestAndItsCacheName)
{
    // The cache name is reduced to a length test that prints true, so the expected text does not
    // depend on the name itself.
    host.WriteFile("scripts", "show.dct",
                   "resp.write([req.getScriptPath(), req.getParameter('w'), req.getNotCached(),"
                   " System.getCacheFileName().length > 5].join(' '));\n");
    auto response = RunScript(L"/rhost/show.dct?w=7");
    const auto* data = reinterpret_cast<const char*>(response->memoryResult.GetData());
    ASSERT_NE(data, nullptr) << response->errorText;
    EXPECT_EQ(std::string(data, static_cast<size_t>(response->memoryResult.GetLength())), "show.dct 7 false true");
}

TEST_F(RequestExecutionTest, ProcessVRLCutsThePathToItsBufferAndFailsQuietly)
{
    // Ten characters hold nine of the path and the terminator, which is why the comparison below
    // uses substr(0, 9).
    wchar_t small[10];
    ASSERT_EQ(ProcessVRL(L"/rhost/count.dct?src=in.ppm", small, 10), 0);
    std::wstring whole, error;
    // Asking for the same URL with shared results on gives the same path again, so it can serve as
    // the uncut reference.
    ASSERT_EQ(ExecuteVRLInProcess(L"/rhost/count.dct?src=in.ppm", whole, error, true), 0);
    EXPECT_EQ(std::wstring(small), whole.substr(0, 9));
    // With room for one character only the terminator fits; the call still succeeds, and the x
    // shows that it was overwritten.
    wchar_t one[1] = {L'x'};
    EXPECT_EQ(ProcessVRL(L"/rhost/count.dct?src=in.ppm", one, 1), 0);
    EXPECT_EQ(one[0], L'\0');

    // The preset text proves that a failure clears the path buffer instead of leaving old content
    // that a caller could take for a result.
    wchar_t path[64] = L"untouched";
    wchar_t text[256] = L"";
    // The parameter x has no equals sign, so parsing the URL fails before a script is chosen. The
    // reason reaches both the caller's text buffer and the log.
    EXPECT_EQ(ProcessVRLWithError(L"/rhost/a.dct?x", path, 64, text, 256), kRequestFailed);
    EXPECT_STREQ(path, L"");
    EXPECT_NE(std::wstring(text).find(L"Missing value"), std::wstring::npos) << text;
    EXPECT_NE(host.LogText().find(L"Process VRL failed because Missing value"), std::wstring::npos) << host.LogText();
    EXPECT_EQ(ProcessVRL(nullptr, path, 64), kRequestFailed);
}

TEST_F(RequestExecutionTest, WorkerDispatchIsNeededForAWorkerRun)
{
    Request request;
    request.requestUrl = std::make_unique<Util::VRL>(L"/rhost/count.dct?src=in.ppm&nc=1");
    Response response;
    auto* info = reinterpret_cast<WorkerDispatchInfo*>(&request); // only its presence matters
    SetWorkerDispatch(nullptr); // as in a process whose server layer has no worker pool
    // Without a dispatch function the call must throw rather than fall back to running the script
    // in this process, which the zero run count confirms.
    EXPECT_THROW(request.Execute(response, info), Util::BaseException);
    EXPECT_EQ(Runs(), 0u);
}
