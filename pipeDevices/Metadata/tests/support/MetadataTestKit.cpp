/*
 * Test support that brings up the media engine in-process, runs external tools, and handles files
 * and metadata documents. StartEngine does the global setup, including the script host that the
 * XML suite and text helpers are reached through, so tests call it before touching documents.
 * RunTool works in a separate process and returns what the tool printed.
 */
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace metadata_test {

namespace {

// ---- The engine and the tools -----------------------------------------------------------

class Engine {
public:
    Engine()
    {
        m_buffer = MakeCounted<Log::LogBuffer>();
        // The logger goes in before the init calls below, so it is already the global one while
        // they run.
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        Props::SetGlobalRootSource([] { return &Root(); });
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        // The schema the documents name lives in the source tree's Sys, as in an installation.
        VirtualFileSystem::mountNative(L"sys", oxsdk::FromUtf8(VELUMI_SOURCE_DIR "/Sys").c_str(), false, false);
    }
    static Props::PropertyTable& Root()
    {
        static Props::PropertyTable root;
        return root;
    }

private:
    CountedPtr<Log::LogBuffer> m_buffer;
};

} // namespace

void StartEngine()
{
    // A function-local static runs the constructor on the first call only; later calls do nothing.
    static Engine engine;
    (void)engine;
}

// Captures standard output only. argv must be non-empty and argv[0] a path, since execv does not
// search PATH. The status is the raw wait value: a failed exec exits with 127 and arrives as 32512
// (127 * 256), so decode it with WEXITSTATUS.
std::string RunTool(const std::vector<std::string>& argv, int* status)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the static destructors and stdio flushing inherited from the test process.
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file and the loop would hang.
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(got));
    close(out[0]);
    int code = 0;
    // Waiting comes after draining, because a tool that fills the pipe blocks until someone reads.
    waitpid(pid, &code, 0);
    if (status)
        *status = code;
    return text;
}

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TempFolder::TempFolder()
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char name[] = "/tmp/metadata_test_XXXXXX";
    m_path = mkdtemp(name);
}

TempFolder::~TempFolder() { fs::remove_all(m_path); }

// ---- Documents --------------------------------------------------------------------------

const OxSDK_XMLMetadataDocSuite& Xml() { return *oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>(); }

Doc::~Doc()
{
    if (doc)
        Xml().Destroy(doc);
}

std::string DocText(XmlDocument* doc)
{
    wchar_t* text = nullptr;
    // A failure is recorded but does not stop the test; null text becomes an empty string.
    EXPECT_EQ(Xml().ToText(doc, &text), 0);
    std::string utf8 = oxsdk::ToUtf8(text ? text : L"");
    oxsdk::FreeHostMemory(text);
    return utf8;
}

} // namespace metadata_test
