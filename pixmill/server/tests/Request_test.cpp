/*
 * Checks the request record from its sources to its transfer: built from a parsed message or by
 * hand, given temporary folders, written as a blob and read back, here and in a child process.
 * Blob tests compare both the bytes and a text dump, so a field lost in either direction shows up.
 * FixedRequest is tied to a checked-in fixture, and changing one calls for changing the other. The
 * folder tests work on real directories and symbolic links under the host's temp folder, because
 * the rules they hold concern the file system itself.
 */
#include "pixmill/server/requests/Request.h"

#include "child/RequestDump.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

// Handed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace {

using Bytes = std::string;

// The root and the two temp properties set here are the source of the temp:/JobTemp/... and
// temp:/BatchTemp/... paths the tests expect.
class RequestTest : public ::testing::Test {
protected:
    RequestTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        host.SetProperty(L"local.JobTempPath", L"temp:/JobTemp");
        host.SetProperty(L"local.BatchTempPath", L"temp:/BatchTemp");
    }

    // A message read as the server reads one, file parameters landing in folder.
    std::unique_ptr<Util::MessageSink> Message(const Bytes& text, const std::wstring& folder)
    {
        // The sink that is returned reads through stream and buffer, which the fixture keeps
        // alive. A second call replaces both, so finish with one message before asking for the
        // next.
        stream = std::make_unique<Util::MemStream>(Util::MemStream::ModeReadWrite, Util::TypeText);
        stream->Write(text.data(), text.size());
        stream->Seek(0, Util::SeekBegin);
        buffer = std::make_unique<Util::StreamBuffer>(stream.get());
        return std::make_unique<Util::MessageSink>(buffer.get(), folder.c_str());
    }

    // Gives the native path for something under temp:, so that a test can inspect it without going
    // through the virtual file system.
    std::string TempFolderNative(const std::string& rest) const { return host.Folder("temp") + "/" + rest; }

    scripttest::ScriptTestHost host;
    // Declared before buffer, which reads from it; members are destroyed in reverse order, so the
    // buffer goes first.
    std::unique_ptr<Util::MemStream> stream;
    std::unique_ptr<Util::StreamBuffer> buffer;
};

Bytes BlobOf(const Request& request)
{
    Util::MemStream out;
    WriteRequestBlob(out, request);
    return Bytes(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
}

std::unique_ptr<Request> ReadBlob(const Bytes& bytes)
{
    Util::MemStream in(bytes.data(), bytes.size());
    return ReadRequestBlob(in);
}

// A file that cannot be opened reads as empty, so callers need a check of their own where that
// matters.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lets a test compare the message of a BaseException directly. Other exception types pass through
// and fail the test, and the text for no failure matches none of the expected messages.
std::wstring FailureOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"(no failure)";
}

// The fixed request of the checked-in blob (fixtures/make_request_blob.py).
std::unique_ptr<Request> FixedRequest()
{
    // The values cover what is hard to carry: a surrogate pair written as %u escapes, a euro sign
    // as UTF-8 percent escapes, a non-ASCII file name and a header character outside the 16-bit
    // range.
    auto request = std::make_unique<Request>();
    request->requestUrl = std::make_unique<Util::VRL>(L"/rhost/a.dct?s=%uD83D%uDE00&e=%E2%82%AC");
    request->jobNumber = 7;
    request->batchNumber = 3;
    request->jobTempFolder = L"temp:/JobTemp/12";
    request->batchTempFolder = L"temp:/BatchTemp/3";
    request->AddFileParam(L"pic \u20AC.jpg", L"temp:/JobTemp/12/FileParams/pic \u20AC.jpg");
    request->ParseHeaders(L"X-Emoji:\U0001F600\nHost:example");
    return request;
}

} // namespace

TEST_F(RequestTest, HeaderLinesKeepTheirFirstValueUnderAnyCase)
{
    Request request;
    // Lines split at the first colon, so C keeps "x:y". The space after a colon and a trailing \r
    // stay in the value, the third line is ignored because A is already there, and the final
    // newline does not count as an empty line.
    request.ParseHeaders(L"A: 1\nb:2\na:3\nC:x:y\r\n");
    EXPECT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(request.headers.at(L"a"), L" 1");
    EXPECT_EQ(request.headers.at(L"B"), L"2");
    EXPECT_EQ(request.headers.at(L"c"), L"x:y\r");
    // A null text is accepted and leaves the headers as they were. The cast picks the pointer
    // overload.
    request.ParseHeaders(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(request.headers.size(), 3u);

    // Refused are an empty line between headers, a line without a colon, and a text that is just
    // an empty line.
    for (const wchar_t* bad : {L"A:1\n\nB:2", L"A:1\nno colon", L"\n"}) {
        Request other;
        EXPECT_EQ(FailureOf([&] { other.ParseHeaders(bad); }), L"Bad http headers for VRL");
    }
}

TEST_F(RequestTest, MessageGivesUrlHeadersFileParametersAndFolders)
{
    // The native form of the folder that the request will name temp:/JobTemp/12/FileParams, so the
    // uploads the sink writes are found later through the virtual path.
    const std::wstring uploads = scripttest::Wide(TempFolderNative("JobTemp/12/FileParams"));
    const Bytes headers = "Host: a\nX-Euro:\xE2\x82\xAC";
    // A block gives its byte count after @, and the next field starts right behind those bytes
    // with no separator: "abc" is directly followed by the next FileParam. The count is in bytes,
    // so the euro sign adds three.
    auto message =
        Message("OMSG3.0 ParsedVRL 1.0\nurl:/rhost/a.dct?w=1\nHttpHeaders@" + std::to_string(headers.size()) + "\n" +
                    headers + "FileParam@3@x y.jpg\nabcFileParam@1@b.png\nzOtherParam@1@c.png\nq:\n",
                uploads);
    // The first argument, 12, names the job folder, while the second, 5, becomes the job number;
    // the two are independent.
    Request request(12, 5, 0, false, *message);
    ASSERT_TRUE(request.requestUrl);
    EXPECT_EQ(std::wstring(request.requestUrl->GetParam(L"w")), L"1");
    EXPECT_EQ(request.jobNumber, 5);
    EXPECT_EQ(request.batchNumber, 0u);
    EXPECT_EQ(request.jobTempFolder, L"temp:/JobTemp/12");
    EXPECT_EQ(request.batchTempFolder, L"temp:/BatchTemp/0");
    EXPECT_EQ(request.headers.at(L"host"), L" a");
    EXPECT_EQ(request.headers.at(L"x-euro"), L"\u20AC");
    std::vector<std::wstring> names;
    request.GetFileParamNames(names);
    // Names come back sorted, not in message order. The block called OtherParam carries a file too
    // but is not a file parameter, so c.png is missing here and gives null below.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"b.png", L"x y.jpg"}));
    EXPECT_EQ(std::wstring(request.GetFileParamPath(L"x y.jpg")), L"temp:/JobTemp/12/FileParams/x y.jpg");
    EXPECT_EQ(request.GetFileParamPath(L"c.png"), nullptr);
    EXPECT_TRUE(VirtualFileSystem::exists(request.GetFileParamPath(L"x y.jpg")));
    ASSERT_TRUE(request.tempFolder);
    EXPECT_EQ(request.tempFolder->path, L"temp:/JobTemp/12");

    std::wstring jobFolder, fileFolder;
    MakeRequestTempPaths(12, jobFolder, fileFolder);
    EXPECT_EQ(fileFolder, L"temp:/JobTemp/12/FileParams");
}

TEST_F(RequestTest, HeadersOnlyFromABlockAndTheUrlIsRequired)
{
    const std::wstring uploads = scripttest::Wide(TempFolderNative("in"));
    // The same header text as an ordinary field, not a counted block, is ignored without an error.
    auto asText = Message("OMSG3.0 ParsedVRL 1.0\nurl:/rhost/a.dct\nHttpHeaders:Host: a\n:\n", uploads);
    Request request(1, 1, 9, true, *asText);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(request.batchTempFolder, L"temp:/BatchTemp/9");

    // The three bytes are "A:" and 0xFF, which cannot occur in UTF-8. Undecodable headers are
    // dropped and the request is still built, whereas readable but malformed ones, as in the last
    // case, make the constructor throw.
    auto badUtf8 = Message("OMSG3.0 ParsedVRL 1.0\nurl:/rhost/a.dct\nHttpHeaders@3\nA:\xFF:\n", uploads);
    EXPECT_TRUE(Request(1, 1, 0, true, *badUtf8).headers.empty());

    auto noUrl = Message("OMSG3.0 ParsedVRL 1.0\nx:1\n:\n", uploads);
    EXPECT_EQ(FailureOf([&] { Request r(1, 1, 0, false, *noUrl); }), L"NULL VRL in constructor");
    auto badHeaders = Message("OMSG3.0 ParsedVRL 1.0\nurl:/rhost/a.dct\nHttpHeaders@4\nA\n\nB:\n", uploads);
    EXPECT_EQ(FailureOf([&] { Request r(1, 1, 0, false, *badHeaders); }), L"Bad http headers for VRL");
}

TEST_F(RequestTest, TempFolderIsPrivateAndItsRemovalDoesNotFollowLinks)
{
    const std::string outside = host.Root() + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/precious") << "keep";
    {
        // A second argument of 0 has the folder removed when the object goes out of scope; the
        // later case with 1 shows it being kept.
        TempFolder folder(L"temp:/JobTemp/3", 0);
        ASSERT_EQ(MakeTempFolder(L"temp:/JobTemp/3/FileParams"), 0);
        struct stat record {};
        // One call made the whole chain, and each level has to be open to its owner only, the
        // shared JobTemp included.
        for (const char* made : {"JobTemp", "JobTemp/3", "JobTemp/3/FileParams"}) {
            ASSERT_EQ(::stat(TempFolderNative(made).c_str(), &record), 0);
            EXPECT_EQ(record.st_mode & 0777, 0700u) << made;
        }
        std::ofstream(TempFolderNative("JobTemp/3/FileParams/a.jpg")) << "x";
        // One link leads to a directory and one to a file, since a recursive removal could go
        // wrong differently for each. The links must vanish while what they point to stays.
        ASSERT_EQ(::symlink(outside.c_str(), TempFolderNative("JobTemp/3/FileParams/link").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/precious").c_str(), TempFolderNative("JobTemp/3/file-link").c_str()), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(TempFolderNative("JobTemp/3")));
    // Just the folder of this request goes; the parent is shared with others and has to remain.
    EXPECT_TRUE(std::filesystem::exists(TempFolderNative("JobTemp")));
    EXPECT_EQ(ReadFile(outside + "/precious"), "keep");

    ASSERT_EQ(MakeTempFolder(L"temp:/JobTemp/4"), 0);
    {
        TempFolder kept(L"temp:/JobTemp/4", 1);
    }
    EXPECT_TRUE(std::filesystem::is_directory(TempFolderNative("JobTemp/4")));
}

// Most requests never make their folder; one made while the request ran (an upload, a
// script's file) goes with it, and a link put in its place leads the removal nowhere.
TEST_F(RequestTest, TempFolderGoesWhetherMadeLateOrNeverAndALinkInItsPlaceIsNotFollowed)
{
    const std::string outside = host.Root() + "/outside-late";
    std::filesystem::create_directories(outside + "/inner");
    std::ofstream(outside + "/inner/precious") << "keep";
    // The parent must exist beforehand, because create_symlink in the last case does not create
    // missing directories.
    ASSERT_EQ(MakeTempFolder(L"temp:/JobTemp"), 0);
    struct Case {
        const char* folder;
        std::function<void()> during;
        bool leftAfter;
    };
    // The folder is never made, made with nested content while the object lives, or replaced by a
    // link. In the last case the link itself stays, as leftAfter says.
    const Case cases[] = {
        {"JobTemp/20", [] {}, false},
        {"JobTemp/21",
         [&] {
             std::filesystem::create_directories(TempFolderNative("JobTemp/21/deep"));
             std::ofstream(TempFolderNative("JobTemp/21/deep/out.jpg")) << "x";
         },
         false},
        {"JobTemp/22", [&] { std::filesystem::create_symlink(outside + "/inner", TempFolderNative("JobTemp/22")); },
         true},
    };
    for (const Case& c : cases) {
        {
            TempFolder folder(L"temp:/" + scripttest::Wide(c.folder), 0);
            c.during();
        }
        // symlink_status looks at the link itself. A plain exists would follow it and report false
        // for a link whose target had been deleted.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(TempFolderNative(c.folder))), c.leftAfter)
            << c.folder;
        EXPECT_EQ(ReadFile(outside + "/inner/precious"), "keep") << c.folder;
    }
    EXPECT_TRUE(std::filesystem::is_directory(TempFolderNative("JobTemp")));
}

TEST_F(RequestTest, BlobOfTheFixedRequestEqualsTheCheckedInBytes)
{
    const Bytes fixture = ReadFile(std::string(VELUMI_TEST_FIXTURES) + "/request.blob");
    // Without this check a missing fixture would read as empty and show up below as a confusing
    // difference.
    ASSERT_FALSE(fixture.empty());
    auto request = FixedRequest();
    EXPECT_EQ(BlobOf(*request), fixture);
    auto read = ReadBlob(fixture);
    EXPECT_EQ(requesttest::DumpRequest(*read), requesttest::DumpRequest(*FixedRequest()));
    // Writing the record again must give the same bytes, so the order of the maps and each field
    // survive a round trip.
    EXPECT_EQ(BlobOf(*read), fixture);
}

TEST_F(RequestTest, BlobReadInAChildProcessGivesTheSameRecord)
{
    auto request = FixedRequest();
    // Half of a surrogate pair on its own is not valid Unicode, so a blob that converted its texts
    // strictly would lose it.
    request->requestUrl->SetParam(L"lone", std::wstring(1, L'\xDC00'));
    request->requestUrl->dataCenter = 1;
    request->requestUrl->noCache = 1;
    request->requestUrl->useCache = 0;
    request->jobNumber = -2;
    // Above 2147483647, so a reader that took the number as signed 32-bit would print a negative
    // one.
    request->batchNumber = 4000000000u;
    request->ParseHeaders(L"Content-Type:image/jpeg\nx-euro:\u20AC\u20AC");
    const Bytes blob = BlobOf(*request);

    const std::string folder = host.Root();
    const std::string in = folder + "/in.blob", dump = folder + "/dump.txt", again = folder + "/again.blob";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << blob;
    std::vector<std::string> args{REQUEST_BLOB_READER, in, dump, again};
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number itself, so 0 is the only success.
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string readThere = ReadFile(dump);
    EXPECT_EQ(readThere, requesttest::DumpRequest(*request));
    // The dump prints names and values as hexadecimal units: 0065 is the parameter e, 0073 is s,
    // and 006c 006f 006e 0065 spells lone.
    EXPECT_NE(readThere.find("param [ 0065 ] = [ 20ac ]"), std::string::npos) << readThere;
    EXPECT_NE(readThere.find("param [ 0073 ] = [ d83d de00 ]"), std::string::npos);
    EXPECT_NE(readThere.find("param [ 006c 006f 006e 0065 ] = [ dc00 ]"), std::string::npos);
    EXPECT_NE(readThere.find("job -2 batch 4000000000"), std::string::npos);
    EXPECT_EQ(ReadFile(again), blob);
}

TEST_F(RequestTest, CutOrInflatedBlobsAreRefused)
{
    const Bytes blob = BlobOf(*FixedRequest());
    // Tries each proper prefix, from empty to one byte short, so a cut inside any field has to be
    // noticed.
    for (size_t size = 0; size < blob.size(); ++size) {
        const Bytes cut = blob.substr(0, size);
        EXPECT_THROW(ReadBlob(cut), Util::BaseException) << size;
    }
    // The parts map's count (after the flags) and the first text's count, made huge.
    for (size_t at : {size_t{4}, size_t{12}}) {
        Bytes inflated = blob;
        // Changes bytes 10 and 18, inside the two counts. The reader has to refuse such a count
        // with its own message; an attempt to allocate that much would throw a type FailureOf does
        // not catch.
        inflated[at + 6] = '\x7F';
        EXPECT_EQ(FailureOf([&] { ReadBlob(inflated); }).rfind(L"Request blob refused", 0), 0u) << at;
    }
    // Invalid UTF-8 in a text reads as U+FFFF, without reading past the text.
    Bytes bad = blob;
    const size_t script = bad.find("a.dct\x03");
    ASSERT_NE(script, Bytes::npos);
    // One byte replaces one byte, so the stored lengths stay right and only the decoding is put to
    // the test: the a of a.dct becomes U+FFFF and ".dct" survives.
    bad[script] = '\xFF';
    auto read = ReadBlob(bad);
    EXPECT_EQ(std::wstring(read->requestUrl->GetPart(L"script")), L"\xFFFF.dct");
}
