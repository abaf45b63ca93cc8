/*
 * Builds the settings from the host's properties. Paths start from the defaults in
 * DreamloomSettings, while the address, the two flags and the model-loading text are set straight
 * from their keys.
 */
#include "pipeDevices/Dreamloom/DreamloomSettings.h"

#include "sdk/glue/HostCalls.h"

#include <cwctype>

namespace dreamloom {

namespace {

std::wstring Property(const wchar_t* key)
{
    const wchar_t* value = oxsdk::GetPropertyString(key);
    return value ? value : L"";
}

// Case is ignored, and a text that begins with 1 to 9 is true as well: "Yes", "1" and "10" are
// true, while "0", "01" and an empty value are false.
bool Flag(const wchar_t* key)
{
    std::wstring value = Property(key);
    for (wchar_t& c : value)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return value == L"true" || value == L"yes" || value == L"on" ||
           (!value.empty() && value != L"0" && value[0] >= L'1' && value[0] <= L'9');
}

// An empty key leaves path untouched, which is how the default set by the struct survives.
void Path(const wchar_t* key, std::wstring& path)
{
    std::wstring value = Property(key);
    if (!value.empty())
        path = std::move(value);
}

} // namespace

DreamloomSettings ReadSettings()
{
    DreamloomSettings settings;
    settings.address = ParseServiceAddress(Property(L"local.Dreamloom.HostAndPort"));
    settings.useCli = Flag(L"local.Dreamloom.UseCLI");
    settings.retainLastModel = Flag(L"local.Dreamloom.RetainLastModel");
    Path(L"local.Dreamloom.Txt2ImgPath", settings.txt2ImgPath);
    Path(L"local.Dreamloom.Img2ImgPath", settings.img2ImgPath);
    Path(L"local.Dreamloom.QueryModelsPath", settings.modelsPath);
    Path(L"local.Dreamloom.GetConfigPath", settings.configPath);
    Path(L"local.Dreamloom.QuerySamplersPath", settings.samplersPath);
    Path(L"local.Dreamloom.QueryLorasPath", settings.lorasPath);
    Path(L"local.Dreamloom.QueryUpscalersPath", settings.upscalersPath);
    Path(L"local.Dreamloom.QueryVAEPath", settings.vaePath);
    settings.modelLoadPrompt = Property(L"local.Dreamloom.ModelLoadPrompt");
    return settings;
}

} // namespace dreamloom
