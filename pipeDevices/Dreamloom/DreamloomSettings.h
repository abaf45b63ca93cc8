// The device's configuration, read afresh at every command from local.Dreamloom.*: an
// empty key takes the default.
#pragma once

#include "pipeDevices/Dreamloom/ServiceAddress.h"

#include <string>

namespace dreamloom {

struct DreamloomSettings {
    ServiceAddress address;
    bool useCli = false;
    bool retainLastModel = false;
    std::wstring txt2ImgPath = L"sdapi/v1/txt2img";
    std::wstring img2ImgPath = L"sdapi/v1/img2img";
    std::wstring modelsPath = L"sdapi/v1/sd-models";
    std::wstring configPath = L"sdapi/v1/options";
    std::wstring samplersPath = L"sdapi/v1/samplers";
    std::wstring lorasPath = L"sdapi/v1/loras";
    std::wstring upscalersPath = L"sdapi/v1/upscalers";
    std::wstring vaePath = L"sdapi/v1/sd-vae";
    std::wstring modelLoadPrompt; // empty: the built-in body
};

DreamloomSettings ReadSettings();

} // namespace dreamloom
