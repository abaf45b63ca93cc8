/*
 * Defines the device's pipe commands and gathers them in one table. For aiAvailability the host is
 * given a parameter table, and a run turns the parameters into a request, passes it with the
 * settings to QueryAvailability and returns the text through the context. Generate.h supplies the
 * functions of aiGenerate.
 */
#include "pipeDevices/Dreamloom/AiCommands.h"

#include "pipeDevices/Dreamloom/Availability.h"
#include "pipeDevices/Dreamloom/Generate.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <string>

namespace dreamloom {

namespace {

// clang-format off
#define ROW(type, name, def, lo, hi) {type, name, def, lo, hi, nullptr, nullptr, 0}
// Closes the table, which is passed to DeclareParams without a length.
#define END_ROW {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}
// The columns after the name are default, lowest and highest value. Timeout's 180 is repeated as
// the fallback in RunAiAvailability, so change both together.
const ParamTableEntry kAvailabilityParams[] = {
    ROW(kParamTypeBool, L"Detailed", 0, 0, 0),
    ROW(kParamTypeBool, L"Refresh", 0, 0, 0),
    ROW(kParamTypeBool, L"FixMissingHashes", 0, 0, 0),
    ROW(kParamTypeInt, L"Timeout", 180, 2, 9999),
    END_ROW};
#undef ROW
#undef END_ROW
// clang-format on

// Commands report failures through the context, with the exception's text.
template <class Body>
int Command(PipeContext* context, Body&& body) noexcept
{
    if (!context)
        return kErrParameterMissing;
    std::wstring message;
    // GuardCode turns a thrown exception into a code and a message; one that escaped this noexcept
    // function would end the process. A body that returns a failure without throwing leaves the
    // message empty, and its code goes back as it is.
    const int code = oxsdk::GuardCode(body, &message);
    if (code != kErrNone && !message.empty())
        return oxsdk::SetContextError(context, code, message.c_str());
    return code;
}

bool BoolParam(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, name) != 0;
}

int IntParam(PipeContext* context, const wchar_t* name, int fallback)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, fallback, context->params, name);
}

// The lock file's native path: one fixed file in the temporary folder.
std::string LockPath()
{
    oxsdk::HostMemory native(
        oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), L"temp:sdlock.fil"));
    // The text belongs to native, so it is converted before native goes out of scope.
    const auto* text = static_cast<const wchar_t*>(native.get());
    return text ? oxsdk::ToUtf8(text) : std::string();
}

int DeclareAvailability(uint16_t, PipeContext* context)
{
    if (!context)
        return kErrParameterMissing;
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, kAvailabilityParams);
}

int RunAiAvailability(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        AvailabilityRequest request;
        request.detailed = BoolParam(context, L"Detailed");
        request.refresh = BoolParam(context, L"Refresh");
        request.fixMissingHashes = BoolParam(context, L"FixMissingHashes");
        request.timeoutSeconds = IntParam(context, L"Timeout", 180);
        if (request.fixMissingHashes) {
            request.lockPath = LockPath();
            // Without a path no lock can be taken, so this ends like a wait that ran out.
            if (request.lockPath.empty())
                throw Util::BaseException(L"Timed out waiting on lock to fix missing hashes.");
        }
        const std::wstring answer = QueryAvailability(ReadSettings(), request);
        return oxsdk::ReturnContextString(context, answer.c_str());
    });
}

const PipeCommandDescriptor kAiAvailability = {
    sizeof(PipeCommandDescriptor), 0, 0, 0, 0, L"aiAvailability", RunAiAvailability, DeclareAvailability};

const PipeCommandDescriptor kAiGenerate = {
    sizeof(PipeCommandDescriptor), 0, 0, 0, 0, L"aiGenerate", RunAiGenerate, DeclareAiGenerate};

} // namespace

// The null entry marks the end for code that walks the list.
const PipeCommandDescriptor* const kAiCommands[] = {&kAiAvailability, &kAiGenerate, nullptr};

} // namespace dreamloom
