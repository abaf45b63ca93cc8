// One file over HTTP or HTTPS into a local path: redirects followed (at most 10, never
// from https to http), certificates always verified, the bytes written to "<target>.part"
// and renamed over the target only when all of them arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fetchwell {

// Error codes of the download, as the launcher and its users know them.
constexpr int kErrWriteFault = 29;
constexpr int kErrBadNetResponse = 58;
constexpr int kErrCannotConnect = 12029;  // also a final status other than 200
constexpr int kErrBrokenTransfer = 12152; // cut short, or an answer the engine refused
constexpr int kErrHeaderNotFound = 12153; // no content length

constexpr const char* kAgent = "Corrin Lattix Tasklets Download Utility/1.0";

// "http://host/path" or "https://host/path"; host may carry ":port".
std::string MakeUrl(const std::string& host, const std::string& path, bool https);

struct DownloadRequest {
    std::string url;
    std::string target;
    std::string caFile; // extra authorities beside the system's
    int32_t timeoutMs = 30000;
    // Every download is bounded: an announced length above maxBytes is refused, a body
    // longer than its announced length breaks off, and so does a transfer that takes
    // longer than totalTimeoutMs (the stall timer alone lets a trickle run for ever).
    uint64_t maxBytes = uint64_t{4} << 30;
    int32_t totalTimeoutMs = 4 * 3600 * 1000;
};

// Called with the bytes so far and the announced length.
using ProgressSink = std::function<void(uint64_t received, uint64_t total)>;

// 0 or one of the codes above; the missing folders of the target are made first.
int DownloadFile(const DownloadRequest& request, const ProgressSink& progress);

// A synchronous GET of at most limit bytes: a longer reply is cut there, or fails with
// overflowCode when that is not 0. 0 or an error code (kErrBadNetResponse for a final
// status other than 200).
int FetchSmall(const std::string& url, const std::string& caFile, size_t limit, std::vector<uint8_t>& reply,
               int32_t timeoutMs = 30000, int overflowCode = 0, const char* agent = kAgent);

// The indirect mode's reply: a GET of at most 2,046 bytes from host and path.
int FetchIndirectTarget(const std::string& host, const std::string& path, bool https, const std::string& caFile,
                        std::vector<uint8_t>& reply);

// "Downloaded %d MB of %d MB of <title>" in whole MiB.
std::string ProgressText(uint64_t received, uint64_t total, const std::string& title);

// Makes every missing folder above path (mode 0755 under the umask); false on failure.
bool MakeParentFolders(const std::string& path);

} // namespace fetchwell
