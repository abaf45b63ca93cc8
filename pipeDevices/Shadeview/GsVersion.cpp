#include "pipeDevices/Shadeview/GsVersion.h"

#include "pipeDevices/Shadeview/GsDocument.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace shadeview {

namespace {

// Asking a program for its version never takes this long; a hung one must not hold a read.
constexpr int kVersionSeconds = 30;

// Held by the thread that asks, so the others wait for its answer.
std::mutex g_lock;
// Set once the question has had its answer (or failed) since the load; read without the lock
// on every rendering, written under it.
std::atomic<bool> g_asked{false};

std::wstring PropertyText(const wchar_t* key)
{
    const wchar_t* text = oxsdk::GetPropertyString(key);
    return text ? text : L"";
}

void AskVersion(const std::wstring& program)
{
    try {
        Util::ChildProcessPosix child(program, std::vector<std::wstring>{L"-v"});
        if (child.Wait(kVersionSeconds) != 0)
            return;
        std::string output;
        char block[4096];
        for (size_t got; output.size() < 65536 && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
            output.append(block, got);
        const std::wstring version = ParseGhostscriptVersion(output);
        if (!version.empty())
            oxsdk::CallVoid(&OxSDK_PropertiesSuite::ForceValue, static_cast<OxSDK_PropertyTable*>(nullptr),
                            L"local.ghostscript.version", version.c_str());
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"CuExec-exception: '%ls'", e.GetMessageText());
    }
}

} // namespace

void CollectVersion()
{
    if (g_asked.load(std::memory_order_acquire))
        return;
    std::lock_guard guard(g_lock);
    if (g_asked.load(std::memory_order_relaxed))
        return;
    const std::wstring program = PropertyText(L"paths.ghostscript.execpath");
    if (PropertyText(L"local.ghostscript.version").empty() && !program.empty())
        AskVersion(program);
    g_asked.store(true, std::memory_order_release);
}

void DropVersionQuery()
{
    std::lock_guard guard(g_lock);
    g_asked.store(false, std::memory_order_release);
}

} // namespace shadeview
