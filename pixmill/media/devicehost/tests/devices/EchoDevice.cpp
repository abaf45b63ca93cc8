// Test device in C++ on the plug-in glue: the pipe command "deviceEcho" and an error
// table, both registered through the Pipe suite. "deviceEcho(Text=...)" returns the text;
// "deviceEcho(Fail=true)" fails with the device's own code 1 and a message naming the text.
#include "sdk/glue/OxSDK_Glue.h"

namespace {

// clang-format off
const ErrorTableEntry kErrors[] = {
    {1, L"Echo device asked to fail"},
    {2, L"Echo device has no text"},
    {0, nullptr},
};

const ParamTableEntry kParams[] = {
    {kParamTypeText, L"Text", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Fail", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

void Log(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    oxsdk::CallVoid(&OxSDK_UtilSuite::LogV, kOxLogInfo, format, args);
    va_end(args);
}

int DeclareEcho(uint16_t, PipeContext* context)
{
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, kParams);
}

int ExecuteEcho(uint16_t, PipeContext* context)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, context->params, L"Text");
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"Fail")) {
        auto code = static_cast<int>(oxsdk::ErrorClassBase(kErrors) | 1);
        return oxsdk::CallForValue(&OxSDK_PipeContextSuite::SetError, code, context, code, L"echo refused %ls",
                                   text && *text ? text : L"the job");
    }
    if (!text || !*text)
        return static_cast<int>(oxsdk::ErrorClassBase(kErrors) | 2);
    return oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnString, context, text);
}

const PipeCommandDescriptor kEcho = {
    sizeof(PipeCommandDescriptor), 1, 0, 0, 0, L"deviceEcho", ExecuteEcho, DeclareEcho};
const PipeCommandDescriptor* const kCommands[] = {&kEcho, nullptr};
const ErrorTableEntry* const kTables[] = {kErrors, nullptr};

void Unloading() { Log(L"echo: unloading"); }

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Echo test device", L"Test data, no rights reserved"};
    device.commands = kCommands;
    device.errorTables = kTables;
    device.unload = Unloading;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
