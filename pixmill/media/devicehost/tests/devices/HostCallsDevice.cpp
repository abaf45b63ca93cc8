// Test device on the glue's host call stubs and holders. Its commands write a virtual
// file, write a native file, and save and load the target through the Pipe suite's load
// and save on contexts of its own:
//   hostCallsWrite(Name=virtual path, Text=..., Delete=bool)
//   hostCallsNative(Name=native path)
//   hostCallsRoundTrip(Name=virtual path, Type=format)
// and lease native files for virtual paths and copy native files with the glue's helpers:
//   hostCallsLease(Name=virtual path, Text=..., Mode=r|w, Twice=bool): with "w" writes the
//     text into the leased file, with "r" checks that the leased file holds the text (25 and
//     the file's text when not); Twice saves again
//   hostCallsCopy(Name=target path, Source=source path, Append=bool)
#include "sdk/glue/FileCopy.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/ScriptGlue.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>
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
const ParamTableEntry kLeaseParams[] = {
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Text", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Mode", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Twice", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kCopyParams[] = {
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Source", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Append", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

const ParamTableEntry* const kTables[] = {kWriteParams, kNativeParams, kRoundTripParams, kLeaseParams, kCopyParams};
// The count has to stay equal to the length of kTables, whose order is the order of the
// sub-indices in the command descriptors below.
const oxsdk::ParamTables kParamTables = {kTables, 5};

// A null from GetText, or the null fallback, becomes an empty string, so callers can build a
// std::wstring from the result without a check.
const wchar_t* Text(PipeContext* context, const wchar_t* name)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, context->params, name);
    return text ? text : L"";
}

// Shared by the five commands: only the sub-index tells them apart, so a table at the wrong place
// in kTables would declare another command's parameters.
int Declare(uint16_t subIndex, PipeContext* context) { return oxsdk::DeclareCommandParams(subIndex, context); }

int Write(uint16_t, PipeContext* context)
{
    oxsdk::HostMemory path(oxsdk::HostStrDup(Text(context, L"Name")));
    std::wstring text = Text(context, L"Text");
    // Each wide character becomes one byte, so only its low eight bits survive: U+0041 gives 0x41,
    // U+0141 gives 0x41 as well. Plain ASCII text passes unchanged.
    std::string bytes(text.begin(), text.end());
    oxsdk::PiffFileHolder file;
    int code = oxsdk::OpenVirtualFile(&file, path.as<wchar_t>(), L"w");
    if (code != 0)
        return oxsdk::SetContextError(context, code, (std::wstring(L"100% refused: ") + path.as<wchar_t>()).c_str());
    // Fewer bytes written than asked for is the only sign of failure here, and it is reported as a
    // full disk.
    if (oxsdk::WriteVirtualFile(bytes.data(), bytes.size(), file.get()) != bytes.size())
        return oxsdk::SetContextError(context, kErrDiskFull, L"short write");
    // Closed here and not at the end of the scope, so that the delete below does not meet a file
    // this command still holds open.
    file.reset();
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"Delete")) {
        if ((code = oxsdk::DeleteVirtualFile(path.as<wchar_t>())) != 0)
            return code;
    }
    oxsdk::LogInfof(L"hostcalls: wrote %d bytes to %ls", static_cast<int>(bytes.size()), path.as<wchar_t>());
    // The property, when set and not empty, replaces the usual answer; this lets a caller see that
    // the string reached the device.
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
    // The array has seven bytes with its terminating zero; the write below takes six, so the zero
    // stays out of the file.
    const char bytes[] = "native";
    return oxsdk::WriteVirtualFile(bytes, 6, file.get()) == 6 ? 0 : static_cast<int>(kErrDiskFull);
}

// A context of the device's own for one load or save: the Pipe suite runs the built-in
// command's work on it.
struct OwnContext {
    // A null source is allowed and is how RoundTrip gets the context it loads into. The member is
    // null when the suite or the clone is not to be had, so test it before use.
    explicit OwnContext(const PipeContext* source)
        : context(oxsdk::CallForValue(&OxSDK_PipeContextSuite::Clone, nullptr, source))
    {
    }
    // Disposal also takes the target the context still holds. Whoever wants to keep that object
    // must null the pointer first, as RoundTrip does twice.
    ~OwnContext() { oxsdk::CallVoid(&OxSDK_PipeContextSuite::Dispose, context); }
    // A copy would dispose the same context a second time.
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    PipeContext* context;
};

// Saves the caller's target through a clone, which brings the caller's parameters along, then
// loads the file into a second context and puts the result in place of the caller's target.
int RoundTrip(uint16_t, PipeContext* context)
{
    OwnContext save(context);
    if (!save.context)
        return kErrInterfaceNotAvailable;
    int code = oxsdk::CallForCode(&OxSDK_PipeSuite::Save, save.context);
    // Done before the code is looked at, because a failed save also runs the destructor on the way
    // out.
    save.context->target = nullptr; // the caller's object stays the caller's
    if (code != 0)
        return code;
    OwnContext load(nullptr);
    if (!load.context)
        return kErrInterfaceNotAvailable;
    // Only the name is passed on, so the load gets no Type from the caller.
    oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetText, load.context->params, L"Name", Text(context, L"Name"));
    if ((code = oxsdk::CallForCode(&OxSDK_PipeSuite::Load, load.context)) != 0)
        return code;
    // Reached only after a successful load; until then the caller keeps the old object. The new
    // one is then moved: its pointer is cleared in the load context so that the destructor does
    // not dispose what the caller now owns.
    oxsdk::DisposePipeObject(&context->target);
    context->target = load.context->target;
    load.context->target = nullptr;
    return 0;
}

// Converts with the current C locale. Four bytes per character and one for the zero are set aside,
// so "abc" gets 13 and is cut to 3. A character the locale cannot express makes wcstombs return
// -1, and the result is empty.
std::string Narrow(const wchar_t* text)
{
    std::string out(4 * std::wcslen(text) + 1, '\0');
    size_t bytes = std::wcstombs(out.data(), text, out.size());
    out.resize(bytes == static_cast<size_t>(-1) ? 0 : bytes);
    return out;
}

int Lease(uint16_t, PipeContext* context)
{
    std::wstring mode = Text(context, L"Mode");
    oxsdk::HostFile file;
    // An empty Mode opens for reading. Below, exactly "w" writes, and any other mode takes the
    // comparing branch.
    int code = file.Open(Text(context, L"Name"), mode.empty() ? L"r" : mode.c_str(), context);
    if (code != 0)
        return code;
    std::wstring answer = L"written";
    if (mode == L"w") {
        std::wstring text = Text(context, L"Text");
        // The stream is a temporary, destroyed at the end of the statement. That flushes and
        // closes the file before Save runs.
        std::ofstream(Narrow(file.NativePath()), std::ios::binary) << std::string(text.begin(), text.end());
    } else {
        std::stringstream bytes;
        // Inserting an empty buffer sets the fail bit on the string stream but leaves its text
        // empty, so an empty file still matches an empty Text.
        bytes << std::ifstream(Narrow(file.NativePath()), std::ios::binary).rdbuf();
        const std::string text = bytes.str();
        answer.assign(text.begin(), text.end());
        if (answer != Text(context, L"Text"))
            return oxsdk::SetContextError(context, kErrDifferentContents, answer.c_str());
    }
    // Save is called after reading too, not only after writing.
    if ((code = file.Save(context)) != 0)
        return code;
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"Twice") &&
        (code = file.Save(context)) != 0)
        return code;
    // After Save the holder should have no native path left; "still held" tells the caller that it
    // has one.
    return oxsdk::ReturnContextString(context, file.NativePath() ? L"still held" : answer.c_str());
}

int Copy(uint16_t, PipeContext* context)
{
    const bool append = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"Append");
    std::wstring message;
    // Both helpers fill the message, which is passed on only when the code is not zero.
    int code = append ? oxsdk::CuAppendFile(Text(context, L"Name"), Text(context, L"Source"), &message)
                      : oxsdk::CuCopyFile(Text(context, L"Name"), Text(context, L"Source"), &message);
    return code != 0 ? oxsdk::SetContextError(context, code, message.c_str()) : 0;
}

// clang-format off
const PipeCommandDescriptor kWrite = {sizeof(PipeCommandDescriptor), 1, 0, 0, 0, L"hostCallsWrite", Write, Declare};
// The third value in these descriptors is the sub-index, 0 to 4; here 1 picks kNativeParams, the
// second entry of kTables.
const PipeCommandDescriptor kNative = {sizeof(PipeCommandDescriptor), 1, 1, 0, 0, L"hostCallsNative", Native, Declare};
const PipeCommandDescriptor kRoundTrip = {
    sizeof(PipeCommandDescriptor), 1, 2, 0, 0, L"hostCallsRoundTrip", RoundTrip, Declare};
const PipeCommandDescriptor kLease = {sizeof(PipeCommandDescriptor), 1, 3, 0, 0, L"hostCallsLease", Lease, Declare};
const PipeCommandDescriptor kCopy = {sizeof(PipeCommandDescriptor), 1, 4, 0, 0, L"hostCallsCopy", Copy, Declare};
// clang-format on
const PipeCommandDescriptor* const kCommands[] = {&kWrite, &kNative, &kRoundTrip, &kLease, &kCopy, nullptr};

// Hands the tables to the glue; Declare passes on no more than a sub-index and depends on this
// having run.
void LoadAlways() { oxsdk::SetParamTables(&kParamTables); }

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Host call stubs test device", L"Test data, no rights reserved"};
    device.commands = kCommands;
    device.loadAlways = LoadAlways;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
