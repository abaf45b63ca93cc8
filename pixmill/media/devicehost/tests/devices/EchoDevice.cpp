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

using GetTextFn = const wchar_t* (*)(ParamSet*, const wchar_t*);
using GetBoolFn = uint8_t (*)(ParamSet*, const wchar_t*);
using DeclareFn = int (*)(ParamSet*, const ParamTableEntry*);
using SetErrorFn = int (*)(PipeContext*, int, const wchar_t*, ...);
using ReturnStringFn = int (*)(PipeContext*, const wchar_t*);
using LogVFn = void (*)(int, const wchar_t*, va_list);

void Log(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    oxsdk::CallVoid<LogVFn>(L"Util", 5, kOxLogInfo, format, args);
    va_end(args);
}

int DeclareEcho(uint16_t, PipeContext* context)
{
    return oxsdk::CallForCode<DeclareFn>(L"PipeCmd", 1, context->params, kParams);
}

int ExecuteEcho(uint16_t, PipeContext* context)
{
    const wchar_t* text =
        oxsdk::CallForValue<GetTextFn, const wchar_t*>(L"PipeCmd", 10, nullptr, context->params, L"Text");
    if (oxsdk::CallForValue<GetBoolFn, uint8_t>(L"PipeCmd", 2, uint8_t{0}, context->params, L"Fail")) {
        auto code = static_cast<int>(oxsdk::ErrorClassBase(kErrors) | 1);
        auto setError = reinterpret_cast<SetErrorFn>(oxsdk::SuiteSlot(L"PipeContext", 1));
        return setError ? setError(context, code, L"echo refused %ls", text && *text ? text : L"the job") : code;
    }
    if (!text || !*text)
        return static_cast<int>(oxsdk::ErrorClassBase(kErrors) | 2);
    return oxsdk::CallForCode<ReturnStringFn>(L"PipeContext", 5, context, text);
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
