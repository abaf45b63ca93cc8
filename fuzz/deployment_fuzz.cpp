// The launcher's deployment document reader: any bytes give a record or leave the old one
// alone, every text fits its field, apps are sorted, and a record compares equal to
// itself.
#include "FuzzInput.h"

#include "Installers/Bootwarden/DeploymentInfo.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + std::min(size, bootwarden::kMaxDeploymentDocument));
    text.push_back('\0');
    bootwarden::DeploymentInfo info;
    info.clientVer = -77;
    std::wstring network = L"kept";
    if (!bootwarden::ParseDeploymentDocument(text.data(), info, network)) {
        fuzz::Check(info.clientVer == -77 && network == L"kept", "a failed parse leaves the record alone");
        return 0;
    }
    fuzz::Check(info.hostName.size() <= 63 && info.baseUrl.size() <= 255 && info.osType.size() <= 31,
                "texts fit their fields");
    fuzz::Check(info.minMinerVer.size() <= 15 && network.size() <= 31, "wide texts fit their fields");
    fuzz::Check(std::is_sorted(info.apps.begin(), info.apps.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }),
                "apps are sorted");
    fuzz::Check(!bootwarden::RestartNeeded(info, info), "a record equals itself");
    bootwarden::VersionBelow(L"2.10.0.0", info.minMinerVer);
    return 0;
}
