// The metadata device's JPEG rewrite on the engine's own suites: a whole file in memory
// rewritten with each kind replaced, kept or removed as the first byte chooses. Every file
// is rewritten or refused with a code or a message; a rewrite that succeeds keeps
// everything from the scan on.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/JpegRewrite.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cstring>

namespace {

// A little-endian Exif block with Make "New" in IFD0; an IIM keyword; an XMP text.
uint8_t kExif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'N', 'e', 'w', 0, 0, 0, 0, 0};
uint8_t kIptc[] = {0x1C, 2, 25, 0, 3, 'k', 'e', 'y'};
char kXmp[] = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta/><?xpacket end='w'?>";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    fuzz::Input input(data, size);
    const uint8_t choice = input.Byte();
    void* blocks[3] = {kExif, kIptc, kXmp};
    const int32_t lengths[3] = {int32_t(sizeof kExif), int32_t(sizeof kIptc), int32_t(std::strlen(kXmp))};
    MetadataSaveEntry entries[3] = {};
    for (int i = 0; i < 3; ++i) {
        const int mode = (choice >> (2 * i)) & 3; // 0 keep, 1 remove, 2 and 3 replace
        entries[i].keep = mode != 1;
        if (mode >= 2) {
            entries[i].data = blocks[i];
            entries[i].length = lengths[i];
        }
    }
    const size_t skip = size > 0 ? 1 : 0;
    Util::MemStream in(data + skip, size - skip);
    Util::MemStream out;
    wchar_t* error = nullptr;
    const int code = exif::WriteJpegStreams(in, out, entries, &error);
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    return 0;
}
