// Request URLs as the server receives them from front ends, batch clients and hot
// folders. A URL is refused with the engine's exception or parses into parts whose
// "url" is the input, a key of the fixed shape, and parameters that the builder writes
// back into a URL parsing to the same script and parameters (its escaping is exact).
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/server/requests/VRL.h"
#include "pixmill/server/requests/VRLBuilder.h"

#include <string>

namespace {

Props::PropertyTable* Properties(bool dataCenter)
{
    static Props::PropertyTable table;
    static bool made = false;
    if (!made) {
        made = true;
        Props::SetValue(&table, L"global.ImageServerRoot", L"/rhost", true, true);
        static Props::PropertyTable* root = &table;
        Props::SetGlobalRootSource([] { return root; });
    }
    Props::SetValue(&table, L"global.DataCenterModel", dataCenter ? L"true" : L"false", true, true);
    return &table;
}

bool KeyShaped(const wchar_t* key)
{
    const std::wstring text = key ? key : L"";
    if (text.size() != 32 || text[0] != L'/' || text[4] != L'/' || text[8] != L'/' || text[19] != L'_' ||
        text.substr(30) != L"_0")
        return false;
    return text.substr(1, 3) == text.substr(9, 3) && text.substr(5, 3) == text.substr(12, 3);
}

bool BuilderTakesName(const std::wstring& name)
{
    for (wchar_t c : name) {
        if (c < 0x20 || c == 0x7F || c == L'=' || c == L'&' || c == L'?' || c == L'#')
            return false;
    }
    return !name.empty();
}

void CheckBuilderRoundTrip(const Util::VRL& url)
{
    auto script = url.Parts().find(L"script");
    if (script == url.Parts().end() || (script->second.empty() && url.Parameters().empty()))
        return; // nothing to build, or "/rhost/" alone, which has no script part
    VRLBuilder builder;
    builder.script = script->second;
    builder.SetFunction(nullptr);
    for (const auto& [name, value] : url.Parameters()) {
        if (!BuilderTakesName(name) || value.find(L'\0') != std::wstring::npos)
            return;
        builder.SetParam(name, std::wstring_view(value));
    }
    if (builder.script.find(L'\0') != std::wstring::npos)
        return;
    const std::wstring built = builder.GetUrl();
    Util::VRL again{std::wstring_view(built)};
    auto scriptAgain = again.Parts().find(L"script");
    fuzz::Check(scriptAgain != again.Parts().end() && scriptAgain->second == script->second,
                "a built URL keeps its script");
    fuzz::Check(again.Parameters() == url.Parameters(), "a built URL keeps its parameters");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool dataCenter = input.Flag();
    Properties(dataCenter);
    const std::wstring text = input.Text(false);
    try {
        Util::VRL url{std::wstring_view(text)};
        auto whole = url.Parts().find(L"url");
        fuzz::Check(whole != url.Parts().end() && whole->second == text, "the url part is the input");
        fuzz::Check(url.Parts().count(L"relUrl") == 1, "every parsed URL has a relUrl");
        fuzz::Check(KeyShaped(url.GetRelUrl()), "keys have the hashed-path shape");
        const std::wstring& relUrl = url.Parts().find(L"relUrl")->second;
        if (!url.noCache && url.Parts().count(L"script"))
            fuzz::Check(!relUrl.empty() && relUrl[0] == L'/', "canonical forms start at '/'");
        if (!dataCenter)
            CheckBuilderRoundTrip(url);
    } catch (const Util::BaseException&) {
        return 0; // refused with its text
    }
    return 0;
}
