#include "pipeDevices/Shadeview/GsVersion.h"

#include "pipeDevices/Shadeview/GsDocument.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <memory>
#include <mutex>
#include <vector>

namespace shadeview {

namespace {

// Asking a program for its version never takes this long; a hung one must not hold a read.
constexpr int kVersionSeconds = 30;

std::mutex g_lock;
std::unique_ptr<Util::ChildProcess> g_query; // g_lock

} // namespace

void StartVersionQuery(const std::wstring& program)
{
    const wchar_t* known = oxsdk::GetPropertyString(L"local.ghostscript.version");
    if (known && *known)
        return;
    try {
        auto child = std::make_unique<Util::ChildProcessPosix>(program, std::vector<std::wstring>{L"-v"});
        std::lock_guard guard(g_lock);
        g_query = std::move(child);
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"CuExec-exception: '%ls'", e.GetMessageText());
    }
}

void CollectVersion()
{
    std::lock_guard guard(g_lock);
    if (!g_query)
        return;
    const std::unique_ptr<Util::ChildProcess> child = std::move(g_query);
    try {
        if (child->Wait(kVersionSeconds) != 0)
            return;
        std::string output;
        char block[4096];
        for (size_t got; output.size() < 65536 && (got = child->GetStdOut()->Read(block, sizeof block)) > 0;)
            output.append(block, got);
        const std::wstring version = ParseGhostscriptVersion(output);
        if (!version.empty())
            oxsdk::CallVoid(&OxSDK_PropertiesSuite::ForceValue, static_cast<OxSDK_PropertyTable*>(nullptr),
                            L"local.ghostscript.version", version.c_str());
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"CuExec-exception: '%ls'", e.GetMessageText());
    }
}

void DropVersionQuery()
{
    std::lock_guard guard(g_lock);
    g_query.reset();
}

} // namespace shadeview
