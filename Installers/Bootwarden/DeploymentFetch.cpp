// The deployment document's fetch, apart from its reader so the reader stands alone.
#include "Installers/Bootwarden/DeploymentInfo.h"
#include "Installers/Bootwarden/LauncherState.h"
#include "Installers/Bootwarden/PackageCheck.h"

#include "Installers/Fetchwell/Download.h"

#include <vector>

namespace bootwarden {

namespace {

constexpr char kUpdateAgent[] = "Corrin Lattix Tasklets Update Check";
constexpr size_t kSignatureSize = 64;

} // namespace

// On success body holds the document; on any error it is empty, so a caller cannot mistake a
// refused text for a valid one.
uint32_t FetchDeploymentDocument(const LauncherConfig& config, const std::string& caFile,
                                 const std::string& publicKeyFile, std::string& body)
{
    body.clear();
    std::string base = config.Get("UpdateUrl");
    if (base.empty())
        return kErrInvalidData;
    // Trailing slashes go so that joining with kDeploymentPath does not double them: "a/b//"
    // becomes "a/b".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::vector<uint8_t> bytes;
    const int code = fetchwell::FetchSmall(base + kDeploymentPath, caFile, kMaxDeploymentDocument, bytes, 5000,
                                           static_cast<int>(kErrUnexpectedNetError), kUpdateAgent);
    if (code != 0)
        return static_cast<uint32_t>(code);
    body.assign(bytes.begin(), bytes.end());
    if (publicKeyFile.empty())
        return 0;
    // With a key configured the document counts only when signed with it: whoever can
    // answer for the update server could otherwise name any version, host or minimum.
    std::vector<uint8_t> signature;
    // The signature lies beside the document under the same path with ".sig" added, and may take
    // at most 64 bytes.
    const int signatureCode = fetchwell::FetchSmall(base + kDeploymentPath + ".sig", caFile, kSignatureSize, signature,
                                                    5000, static_cast<int>(kErrInvalidData), kUpdateAgent);
    // An empty why means accepted. A signature that cannot be fetched and one that does not match
    // end in the same refusal, so withholding the signature does not get a document through.
    std::string why;
    if (signatureCode != 0)
        why = "the signature could not be fetched (error " + std::to_string(signatureCode) + ")";
    else
        why = VerifyDocumentSignature(body, std::string(signature.begin(), signature.end()), publicKeyFile);
    if (why.empty())
        return 0;
    body.clear();
    ShowMessage("Lattix Miner Error", "Deployment document refused: " + why);
    return kErrInvalidData;
}

// On a fetch error info and networkText stay as they were. The return value speaks for the fetch
// and the signature, not for the parsing.
uint32_t ReadDeploymentInfo(const LauncherConfig& config, const std::string& caFile, const std::string& publicKeyFile,
                            DeploymentInfo& info, std::wstring& networkText)
{
    std::string body;
    const uint32_t code = FetchDeploymentDocument(config, caFile, publicKeyFile, body);
    if (code != 0)
        return code;
    ParseDeploymentDocument(body.data(), info, networkText);
    return 0;
}

} // namespace bootwarden
