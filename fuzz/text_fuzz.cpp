// The text device's layout and rendering on the engine's own suites: leading bytes choose
// the layout parameters (size, wrap, spacing, justification, angle, line spacing,
// smoothing and supersampling, kerning, trimming), the rest is the text, made into a
// raster by makeText and measured by sizeText and measureText. Every text is drawn or
// refused with a code; nothing crashes.
#include "fuzz/FormatFuzzSupport.h"
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Glyphcast/TextCommands.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <memory>

namespace {

bool Start()
{
    InitMediaModel();
    InitImageOps();
    InitPipe();
    oxsdk::AdoptScriptHost(InitSuites());
    for (auto command = glyphcast::kTextCommands; *command; ++command)
        oxsdk::CallForCode(&OxSDK_PipeSuite::AddCommand, *command);
    formatfuzz::LimitRasterPixels();
    return oxsdk::Host() != nullptr && FindPipeCommand(L"makeText") != nullptr;
}

// Runs one command with the fuzzed parameters; the object it made is disposed.
int Run(const wchar_t* name, const std::wstring& text, const uint8_t* choices)
{
    PipeContext* raw = nullptr;
    if (PipeContextCreate(&raw, L"") != kErrNone)
        return -1;
    PipeContextPtr context(raw);
    ParamSet* params = context->params;
    params->setName(name);
    params->setText(L"Text", text.c_str());
    params->setText(L"Font", choices[0] & 1 ? L"DejaVu Sans" : L"Liberation Sans");
    params->setInt(L"Size", 1 + choices[1] % 48);
    params->setInt(L"Wrap", choices[2] & 1 ? (choices[2] >> 1) * 4 : 0);
    params->setInt(L"Spacing", static_cast<int8_t>(choices[3]) / 8);
    params->setInt(L"Justify", choices[4] % 4);
    params->setFloat(L"Angle", choices[5] & 1 ? (static_cast<int8_t>(choices[5]) * 3) : 0);
    params->setFloat(L"Line", 0.1 + (choices[6] % 40) * 0.25);
    params->setBool(L"Smooth", choices[7] & 1);
    params->setInt(L"SmoothFactor", (choices[7] >> 1) % 3);
    params->setBool(L"ClearType", choices[7] & 8);
    params->setBool(L"Kern", choices[8] & 1);
    params->setBool(L"FitText", choices[8] & 2);
    params->setBool(L"Baseline", choices[8] & 4);
    const int code = RunPipeCommand(*FindPipeCommand(name), context.get(), PipeRunOptions{});
    std::unique_ptr<PipeObj> made(context->target);
    context->target = nullptr;
    return code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = Start();
    fuzz::Check(started, "the host object and the text commands are there");
    fuzz::Input input(data, size);
    uint8_t choices[9];
    for (uint8_t& choice : choices)
        choice = input.Byte();
    const std::wstring text = input.Text();
    for (const wchar_t* command : {L"makeText", L"sizeText", L"measureText"}) {
        const int code = Run(command, text, choices);
        fuzz::Check(code >= 0, "a command answers a code");
    }
    return 0;
}
