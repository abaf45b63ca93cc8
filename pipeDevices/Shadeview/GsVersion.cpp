#include "pipeDevices/Shadeview/GsVersion.h"

#include "pipeDevices/Shadeview/GsDocument.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The program file as the kept answer knows it: its path, size, change time and file
// identity. A new installation or an update in place gives another key; empty when the
// file cannot be looked at.
std::string ProgramKey(const std::wstring& program)
{
    struct stat facts {};
    const std::string path = oxsdk::ToUtf8(program);
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode))
        return {};
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%lld %lld.%09ld %llu %llu", static_cast<long long>(facts.st_size),
                  static_cast<long long>(facts.st_mtim.tv_sec), facts.st_mtim.tv_nsec,
                  static_cast<unsigned long long>(facts.st_dev), static_cast<unsigned long long>(facts.st_ino));
    return std::string(numbers) + " " + path;
}

// The native file that keeps the answer between processes: in temp:, which the runners and
// workers of one installation share, so gs -v runs once per installation, not per process.
std::string KeptAnswerPath()
{
    const std::wstring virtualPath = L"temp:/ghostscript-version";
    wchar_t* native = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath.c_str());
    const std::string path = native ? oxsdk::ToUtf8(native) : std::string();
    oxsdk::FreeHostMemory(native);
    return path;
}

// The kept version for this key: the file holds the key on its first line and the version
// on its second; anything else (another program, a changed one, a damaged file) is empty.
std::wstring KeptVersion(const std::string& file, const std::string& key)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    char block[8192];
    const ssize_t got = ::read(fd, block, sizeof block);
    ::close(fd);
    if (got <= 0)
        return {};
    const std::string text(block, size_t(got));
    const size_t end = text.find('\n');
    if (end == std::string::npos || text.compare(0, end, key) != 0)
        return {};
    // The version line is read as the -v output is: two numbers joined by a point.
    return ParseGhostscriptVersion(" " + text.substr(end + 1));
}

// Replaces the kept answer in one step (a reader sees the old file or the new one).
void KeepVersion(const std::string& file, const std::string& key, const std::wstring& version)
{
    if (file.empty() || key.empty() || key.find('\n') != std::string::npos)
        return;
    const std::string aside = file + "." + std::to_string(::getpid()) + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = key + "\n" + oxsdk::ToUtf8(version) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!written || std::rename(aside.c_str(), file.c_str()) != 0)
        ::unlink(aside.c_str());
}

void StoreVersion(const std::wstring& version)
{
    oxsdk::CallVoid(&OxSDK_PropertiesSuite::ForceValue, static_cast<OxSDK_PropertyTable*>(nullptr),
                    L"local.ghostscript.version", version.c_str());
}

std::wstring AskVersion(const std::wstring& program)
{
    try {
        Util::ChildProcessPosix child(program, std::vector<std::wstring>{L"-v"});
        if (child.Wait(kVersionSeconds) != 0)
            return {};
        std::string output;
        char block[4096];
        for (size_t got; output.size() < 65536 && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
            output.append(block, got);
        return ParseGhostscriptVersion(output);
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"CuExec-exception: '%ls'", e.GetMessageText());
    }
    return {};
}

// The version from the kept answer when the program file is the one it was asked of, else
// from gs -v, kept for the next process.
void FindVersion(const std::wstring& program)
{
    const std::string key = ProgramKey(program);
    const std::string file = key.empty() ? std::string() : KeptAnswerPath();
    if (!file.empty()) {
        const std::wstring kept = KeptVersion(file, key);
        if (!kept.empty()) {
            StoreVersion(kept);
            return;
        }
    }
    const std::wstring version = AskVersion(program);
    if (version.empty())
        return;
    StoreVersion(version);
    KeepVersion(file, key, version);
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
        FindVersion(program);
    g_asked.store(true, std::memory_order_release);
}

void DropVersionQuery()
{
    std::lock_guard guard(g_lock);
    g_asked.store(false, std::memory_order_release);
}

} // namespace shadeview
