// The Layerdeck device's format handlers on the engine's own suites: the input is the whole
// file, which is probed, described and read collapsed (the merged image, reduced to the
// load limits), in layers mode, and as a selection that gives the first layer the document
// alpha; each read that succeeds is written back. Every file is read or refused with a
// code; nothing crashes.
#include "fuzz/FormatFuzzSupport.h"

#include "pipeDevices/Layerdeck/LayerdeckFormat.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/glue/OxSDK_Glue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        // The handlers reach the engine through the host object, as a loaded device does.
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    formatfuzz::Run(layerdeck::g_format, data, size);
    formatfuzz::Run(layerdeck::g_format, data, size, L"Collapsed=false");
    return formatfuzz::Run(layerdeck::g_format, data, size, L"Layers=\"2,0-1,1\", PreviewAlpha=1, VisibleOnly=true");
}
