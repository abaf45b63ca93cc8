// The deployment document: which component versions should be installed, where their
// archives are and how often to look again. Fetched from the update server of
// Bootwarden.conf, read into a DeploymentInfo and compared with the running one.
#pragma once

#include "Installers/Bootwarden/LauncherConfig.h"
#include "sdk/json/Json.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bootwarden {

constexpr size_t kMaxDeploymentDocument = 8191;
constexpr uint32_t kErrBadNetResponse = 58;     // final status other than 200
constexpr uint32_t kErrUnexpectedNetError = 59; // document too long
constexpr uint32_t kErrInvalidData = 13;        // no update server configured; a refused signature
constexpr const char* kDeploymentPath = "/download/updates/minerdeploy.json";

struct NamedEntry {
    std::wstring text;
    std::array<uint8_t, 16> guid{};
};

struct AppEntry {
    std::wstring name;      // at most 31 characters
    std::wstring configUrl; // at most 1,023; null gives empty
    bool enabled = false;
    std::vector<NamedEntry> runnables;     // each with a new GUID
    std::vector<NamedEntry> downloadables; // zero GUIDs, sorted by text
};

// A value-initialised record means that nothing is known.
struct DeploymentInfo {
    int32_t clientVer = 0;
    int32_t vwsVer = 0;
    std::string hostName;     // at most 63 bytes
    std::string baseUrl;      // at most 255 bytes
    std::string osType;       // at most 31 bytes
    std::wstring minMinerVer; // at most 15 characters
    bool complete = false;
    int32_t checkUpdateInterval = 0;
    std::vector<AppEntry> apps; // sorted by name
};

// Reads a document held in text (rewritten in place by the JSON reader). False when it
// does not parse: info and networkText are then untouched. Otherwise info is replaced
// and networkText holds "lattixVer" (empty when missing).
bool ParseDeploymentDocument(char* text, DeploymentInfo& info, std::wstring& networkText);

// A string member as wide text when its UTF-8 form fits count bytes with a terminator; a
// null member gives an empty text when nullAllowed. Otherwise out is empty and false.
bool GetJsonText(const JsonNode* node, const char* key, std::wstring& out, size_t count, bool nullAllowed);
// The array's element at index as wide text; a missing or non-string element gives an
// empty text and false.
bool GetJsonArrayText(const JsonNode* arrayNode, int32_t index, std::wstring& out);

// GET <UpdateUrl>/download/updates/minerdeploy.json: 0 and the body, or an error code.
// With a public key file (UpdatePublicKey) the document must come with its Ed25519
// signature, minerdeploy.json.sig beside it: a document without one, or with one that
// does not match, is refused with kErrInvalidData (and the reason on standard error).
uint32_t FetchDeploymentDocument(const LauncherConfig& config, const std::string& caFile,
                                 const std::string& publicKeyFile, std::string& body);

// Fetch and parse: the fetch's error, else 0 (also when the body does not parse).
uint32_t ReadDeploymentInfo(const LauncherConfig& config, const std::string& caFile, const std::string& publicKeyFile,
                            DeploymentInfo& info, std::wstring& networkText);

// True when the apps differ (names, flags, config URLs, runnables in order, downloadables
// as sorted sets); GUIDs are not compared.
bool DeploymentChanged(const DeploymentInfo& current, const DeploymentInfo& fetched);

// The components restart on a changed app list, or when both records are complete and a
// version, the download place, the system type or the minimum launcher version differ.
bool RestartNeeded(const DeploymentInfo& current, const DeploymentInfo& fetched);

// True when own is older than minimum: both are dot-separated numbers compared number by
// number (a missing part counts as 0); a part that is not a number compares as text.
bool VersionBelow(const std::wstring& own, const std::wstring& minimum);

} // namespace bootwarden
