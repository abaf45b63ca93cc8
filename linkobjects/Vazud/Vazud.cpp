// The Vazud script extension (Vazud.xdv, `#link "Vazud"`): the class Vazud, whose static
// functions give shared access signature URLs and queries for the storage account that
// local.Vazud.ConnectionString (the companion file local.properties_vazud) names.
//
//   Vazud.getEndPoint()                                      "https://acct.blob.suffix"
//   Vazud.createBlobAccountSASFullURL(path, seconds, perms)  blob URL with an account SAS
//   Vazud.createBlobAccountSASQueryString(seconds, perms)    "?sv=...&sig=..."
//   Vazud.createBlobServiceSASURL(path, seconds, perms)      blob URL with a service SAS
#include "linkobjects/Vazud/ConnectionString.h"
#include "linkobjects/Vazud/VazudSas.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <ctime>
#include <memory>
#include <string>

namespace {

using oxsdk::ExtGetNumber;
using oxsdk::ExtGetString;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

constexpr const wchar_t* kMissingConfiguration =
    L"Vazud storage endpoint connection string not found or incomplete in local.properties_vazud file. Go to the "
    L"Vazud Dashboard and copy and paste the connection string from there into that file (create it if necessary) "
    L"following the text Vazud.ConnectionString=";

// ---- Settings ---------------------------------------------------------------------------

std::wstring Setting(const wchar_t* key)
{
    // A setting that is absent and one that is empty look the same to callers, and ReadAccount
    // treats both as missing.
    const wchar_t* value = oxsdk::GetPropertyString(key);
    return value ? value : L"";
}

// At every link: the connection string's pairs become settings of their own.
void SplitConnectionSetting()
{
    const std::wstring text = Setting(L"local.Vazud.ConnectionString");
    // Without this host function, or without a connection string, nothing is split and no error is
    // raised here; a missing field shows up when ReadAccount runs.
    auto force = oxsdk::SuiteFunction(&OxSDK_PropertiesSuite::ForceValue);
    if (text.empty() || !force)
        return;
    // The pair AccountName=acct becomes local.Vazud.AccountName with the value acct, which is the
    // name ReadAccount asks for. If a name occurs twice, the later pair is set last.
    for (const vazud::Setting& setting : vazud::SplitConnectionString(text))
        force(nullptr, (L"local.Vazud." + setting.first).c_str(), setting.second.c_str());
}

// Runs on each script call instead of at link time, so a script can link the extension with
// incomplete settings and gets the error when it first calls a function.
vazud::Account ReadAccount()
{
    // The values must follow the field order of Account: all four are strings, so a swap would
    // still compile.
    vazud::Account account{Setting(L"local.Vazud.DefaultEndpointsProtocol"), Setting(L"local.Vazud.AccountName"),
                           Setting(L"local.Vazud.AccountKey"), Setting(L"local.Vazud.EndpointSuffix")};
    if (account.protocol.empty() || account.name.empty() || account.key.empty() || account.suffix.empty())
        throw ScriptFailure(L"%ls", kMissingConfiguration);
    return account;
}

// ---- Arguments and results --------------------------------------------------------------

std::wstring PathArgument(jseContext cx, jseVariable var)
{
    // The explicit length keeps characters behind a NUL, so "c/b\0.txt" arrives whole and the
    // search below can find the NUL.
    size_t length = 0;
    const wchar_t* text = ExtGetString(cx, var, &length);
    std::wstring path(text, length);
    // A NUL would end the path early in whatever reads the URL.
    if (path.find(L'\0') != std::wstring::npos)
        throw ScriptFailure(L"Vazud: the blob path holds a NUL character");
    return path;
}

// Permissions are letters (r, rw, racwdl ...); anything else would add to the query.
std::wstring PermissionsArgument(jseContext cx, jseVariable var)
{
    size_t length = 0;
    const wchar_t* text = ExtGetString(cx, var, &length);
    std::wstring permissions(text, length);
    // BuildSas puts the permissions into the query unescaped, so they are checked here:
    // "r&sig=forged" would otherwise add a parameter. An empty text passes.
    for (wchar_t c : permissions)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')))
            throw ScriptFailure(L"Vazud: the permissions '%ls' may hold letters only", permissions.c_str());
    return permissions;
}

// The holder keeps the new variable until take() hands it to the caller. The text is passed with
// its length, not as a terminated string.
jseVariable StringResult(jseContext cx, const std::wstring& text)
{
    const ScriptHostTable* host = ScriptHost(cx);
    oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
    host->jsePutStringLength(cx, result.get(), text.data(), text.size());
    return result.take();
}

// The three signature functions meet here. A null path asks for the query alone. Their arguments
// are converted before this call, so a bad argument is reported ahead of missing settings. The
// clock is read at this one place and handed down, which leaves BuildSas dependent on its
// arguments alone.
jseVariable Sas(jseContext cx, const std::wstring* path, int32_t seconds, const std::wstring& permissions,
                vazud::SasKind kind)
{
    return StringResult(cx, vazud::BuildSas(ReadAccount(), path, seconds, permissions, kind, std::time(nullptr)));
}

// ---- The class --------------------------------------------------------------------------

// What a Vazud object carries: nothing of its own, its functions are static.
struct VazudObject {
    char unused = 0;
};
using Objects = oxsdk::ScriptObjects<VazudObject>;

// Counterpart of the Attach in Constructor; it is reached through kCallbacks.
void Finalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

// The callbacks go by position, so Finalize has to stay in the fifth slot.
const jseObjectCallbacks kCallbacks = {nullptr, nullptr, nullptr, nullptr, Finalize, nullptr, {nullptr, nullptr}};

jseVariable Constructor(jseContext cx, unsigned, jseVariable*)
{
    // The return type is spelled out because a bare nullptr would make the lambda return
    // std::nullptr_t instead of a jseVariable.
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Objects::Attach(cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx), std::make_unique<VazudObject>(),
                        &kCallbacks);
        return nullptr;
    });
}

jseVariable GetEndPoint(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionEdge(cx, [&] { return StringResult(cx, vazud::EndPoint(ReadAccount())); });
}

// Path and seconds are converted in statements of their own, so a script with several bad
// arguments hears about the first. The 3, 3 in the table entry matches the three arguments read
// here; change them together.
jseVariable CreateAccountFullUrl(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&] {
        const std::wstring path = PathArgument(cx, argv[0]);
        const int32_t seconds = ExtGetNumber(cx, argv[1]);
        return Sas(cx, &path, seconds, PermissionsArgument(cx, argv[2]), vazud::SasKind::Account);
    });
}

jseVariable CreateAccountQuery(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&] {
        const int32_t seconds = ExtGetNumber(cx, argv[0]);
        // The account form signs no path, so its query can be built without one.
        return Sas(cx, nullptr, seconds, PermissionsArgument(cx, argv[1]), vazud::SasKind::Account);
    });
}

// Takes the same arguments as the account URL, but here the path becomes part of the signed text,
// so the signature holds for that one blob.
jseVariable CreateServiceUrl(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&] {
        const std::wstring path = PathArgument(cx, argv[0]);
        const int32_t seconds = ExtGetNumber(cx, argv[1]);
        return Sas(cx, &path, seconds, PermissionsArgument(cx, argv[2]), vazud::SasKind::Service);
    });
}

// clang-format off
const jseFunctionDescription kVazudTable[] = {
    {L"Vazud",                           {Constructor},          0, -1, 7, jseFuncClass},
    {L"getEndPoint",                     {GetEndPoint},          0, 0,  7, jseFuncStatic},
    {L"createBlobAccountSASFullURL",     {CreateAccountFullUrl}, 3, 3,  7, jseFuncStatic},
    {L"createBlobAccountSASQueryString", {CreateAccountQuery},   2, 2,  7, jseFuncStatic},
    {L"createBlobServiceSASURL",         {CreateServiceUrl},     3, 3,  7, jseFuncStatic},
    {nullptr,                            {nullptr},              0, 0,  0, 0},
};
// clang-format on

} // namespace

// The split is handed over together with the table because the class functions depend on it:
// ReadAccount reads the separate settings and never the connection string itself.
OXSDK_SCRIPT_EXTENSION_PREPARED(kVazudTable, SplitConnectionSetting)
