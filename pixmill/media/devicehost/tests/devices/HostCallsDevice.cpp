// Test device on the glue's host call stubs and holders. Its commands write a virtual
// file, write a native file, and save and load the target through the Pipe suite's load
// and save on contexts of its own:
//   hostCallsWrite(Name=virtual path, Text=..., Delete=bool)
//   hostCallsNative(Name=native path)
//   hostCallsRoundTrip(Name=virtual path, Type=format)
#include "sdk/glue/HostCalls.h"

#include <cwchar>
#include <string>

namespace {

// clang-format off
const ParamTableEntry kWriteParams[] = {
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Text", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Delete", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kNativeParams[] = {
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kRoundTripParams[] = {
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

const ParamTableEntry* const kTables[] = {kWriteParams, kNativeParams, kRoundTripParams};
const oxsdk::ParamTables kParamTables = {kTables, 3};

const wchar_t* Text(PipeContext* context, const wchar_t* name)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, context->params, name);
    return text ? text : L"";
}

int Declare(uint16_t subIndex, PipeContext* context) { return oxsdk::DeclareCommandParams(subIndex, context); }

int Write(uint16_t, PipeContext* context)
{
    oxsdk::HostMemory path(oxsdk::HostStrDup(Text(context, L"Name")));
    std::wstring text = Text(context, L"Text");
    std::string bytes(text.begin(), text.end());
    oxsdk::PiffFileHolder file;
    int code = oxsdk::OpenVirtualFile(&file, path.as<wchar_t>(), L"w");
    if (code != 0)
        return oxsdk::SetContextError(context, code, (std::wstring(L"100% refused: ") + path.as<wchar_t>()).c_str());
    if (oxsdk::WriteVirtualFile(bytes.data(), bytes.size(), file.get()) != bytes.size())
        return oxsdk::SetContextError(context, kErrDiskFull, L"short write");
    file.reset();
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"Delete")) {
        if ((code = oxsdk::DeleteVirtualFile(path.as<wchar_t>())) != 0)
            return code;
    }
    oxsdk::LogInfof(L"hostcalls: wrote %d bytes to %ls", static_cast<int>(bytes.size()), path.as<wchar_t>());
    const wchar_t* probe = oxsdk::GetPropertyString(L"local.HostCallsProbe");
    return oxsdk::ReturnContextString(context, probe && *probe ? probe : L"written");
}

int Native(uint16_t, PipeContext* context)
{
    oxsdk::PiffFileHolder file;
    // Reset and pass on in one expression, as the holder is meant to be used.
    int code = oxsdk::OpenNativeFileForWrite(&file.reset(), Text(context, L"Name"));
    if (code != 0)
        return code;
    const char bytes[] = "native";
    return oxsdk::WriteVirtualFile(bytes, 6, file.get()) == 6 ? 0 : static_cast<int>(kErrDiskFull);
}

// A context of the device's own for one load or save: the Pipe suite runs the built-in
// command's work on it.
struct OwnContext {
    explicit OwnContext(const PipeContext* source)
        : context(oxsdk::CallForValue(&OxSDK_PipeContextSuite::Clone, nullptr, source))
    {
    }
    ~OwnContext() { oxsdk::CallVoid(&OxSDK_PipeContextSuite::Dispose, context); }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    PipeContext* context;
};

int RoundTrip(uint16_t, PipeContext* context)
{
    OwnContext save(context);
    if (!save.context)
        return kErrInterfaceNotAvailable;
    int code = oxsdk::CallForCode(&OxSDK_PipeSuite::Save, save.context);
    save.context->target = nullptr; // the caller's object stays the caller's
    if (code != 0)
        return code;
    OwnContext load(nullptr);
    if (!load.context)
        return kErrInterfaceNotAvailable;
    oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetText, load.context->params, L"Name", Text(context, L"Name"));
    if ((code = oxsdk::CallForCode(&OxSDK_PipeSuite::Load, load.context)) != 0)
        return code;
    oxsdk::DisposePipeObject(&context->target);
    context->target = load.context->target;
    load.context->target = nullptr;
    return 0;
}

// clang-format off
const PipeCommandDescriptor kWrite = {sizeof(PipeCommandDescriptor), 1, 0, 0, 0, L"hostCallsWrite", Write, Declare};
const PipeCommandDescriptor kNative = {sizeof(PipeCommandDescriptor), 1, 1, 0, 0, L"hostCallsNative", Native, Declare};
const PipeCommandDescriptor kRoundTrip = {
    sizeof(PipeCommandDescriptor), 1, 2, 0, 0, L"hostCallsRoundTrip", RoundTrip, Declare};
// clang-format on
const PipeCommandDescriptor* const kCommands[] = {&kWrite, &kNative, &kRoundTrip, nullptr};

void LoadAlways() { oxsdk::SetParamTables(&kParamTables); }

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Host call stubs test device", L"Test data, no rights reserved"};
    device.commands = kCommands;
    device.loadAlways = LoadAlways;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
