// Fetchwell: downloads one file for the launcher.
//   Fetchwell <title | INDIRECT> <host[:port]> <path> <target> [S...]
// A fifth argument starting with "S" selects https. In the indirect mode host and path
// name a reply saying which title, host and path to download. Over plain http the
// detached signature "<url>.sig" is fetched beside the target as "<target>.sig", for the
// launcher to check. Progress goes to standard error at most once a second; the exit
// code is the error code modulo 256 (the message carries it whole).
#include "Installers/Bootwarden/LauncherConfig.h"
#include "Installers/Fetchwell/Download.h"
#include "Installers/Fetchwell/IndirectReply.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kErrTooFewArguments = -2;
// A detached signature is 64 bytes; room for a little more, never for a flood.
constexpr uint64_t kMaxSignature = 4096;

void ShowDownloadProgress(const std::string& title, uint64_t received, uint64_t total)
{
    fprintf(stderr, "%s\n", fetchwell::ProgressText(received, total, title).c_str());
}

int ExitCode(int code)
{
    const int low = code & 0xff;
    return code != 0 && low == 0 ? 1 : low;
}

// At most one line a second, and the last one always.
class ProgressLine {
public:
    explicit ProgressLine(std::string title) : m_title(std::move(title)) {}

    void operator()(uint64_t received, uint64_t total)
    {
        const auto now = std::chrono::steady_clock::now();
        if (received != total && now - m_last < std::chrono::seconds(1))
            return;
        m_last = now;
        ShowDownloadProgress(m_title, received, total);
    }

private:
    std::string m_title;
    std::chrono::steady_clock::time_point m_last{};
};

int Fail(int code)
{
    fprintf(stderr, "Fetchwell: Download failed; error code was %d.\n", code);
    return ExitCode(code);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return ExitCode(kErrTooFewArguments);
    bootwarden::LauncherConfig config;
    const std::string folder = bootwarden::OwnFolder();
    config.Load(folder + "/Bootwarden.conf");
    const std::string caFile = bootwarden::FileInFolder(folder, config.Get("CaFile"));
    const bool https = argc > 5 && argv[5][0] == 'S';

    fetchwell::IndirectTarget target{argv[1], argv[2], argv[3]};
    if (strcmp(argv[1], "INDIRECT") == 0) {
        std::vector<uint8_t> reply;
        int code = fetchwell::FetchIndirectTarget(argv[2], argv[3], https, caFile, reply);
        if (code == 0)
            code = fetchwell::ParseIndirectReply(reply.data(), reply.size(), target);
        if (code != 0)
            return Fail(code);
    }

    fetchwell::DownloadRequest request;
    request.url = fetchwell::MakeUrl(target.host, target.path, https);
    request.target = argv[4];
    request.caFile = caFile;
    ProgressLine progress(target.title);
    const int code = fetchwell::DownloadFile(request, std::ref(progress));
    if (code != 0)
        return Fail(code);
    if (!https) {
        const std::string signature = request.target + ".sig";
        unlink(signature.c_str());
        request.url += ".sig";
        request.target = signature;
        request.maxBytes = kMaxSignature;
        request.totalTimeoutMs = 2 * request.timeoutMs;
        if (fetchwell::DownloadFile(request, {}) != 0)
            fprintf(stderr, "Fetchwell: no signature at %s\n", request.url.c_str());
    }
    return 0;
}
