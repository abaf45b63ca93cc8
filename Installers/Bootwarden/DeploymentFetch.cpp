// The deployment document's fetch, apart from its reader so the reader stands alone.
#include "Installers/Bootwarden/DeploymentInfo.h"

#include "Installers/Fetchwell/Download.h"

#include <vector>

namespace bootwarden {

namespace {

constexpr char kUpdateAgent[] = "Corrin Lattix Tasklets Update Check";

} // namespace

uint32_t FetchDeploymentDocument(const LauncherConfig& config, const std::string& caFile, std::string& body)
{
    body.clear();
    std::string base = config.Get("UpdateUrl");
    if (base.empty())
        return kErrInvalidData;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::vector<uint8_t> bytes;
    const int code = fetchwell::FetchSmall(base + kDeploymentPath, caFile, kMaxDeploymentDocument, bytes, 5000,
                                           static_cast<int>(kErrUnexpectedNetError), kUpdateAgent);
    if (code != 0)
        return static_cast<uint32_t>(code);
    body.assign(bytes.begin(), bytes.end());
    return 0;
}

uint32_t ReadDeploymentInfo(const LauncherConfig& config, const std::string& caFile, DeploymentInfo& info,
                            std::wstring& networkText)
{
    std::string body;
    const uint32_t code = FetchDeploymentDocument(config, caFile, body);
    if (code != 0)
        return code;
    ParseDeploymentDocument(body.data(), info, networkText);
    return 0;
}

} // namespace bootwarden
