// The metadata device's TIFF merge on the engine's own suites: the input's first byte picks
// what becomes of the Exif (new block, kept, removed) and of the IPTC and XMP, the rest is
// the image, all in memory. Every image is merged or refused with a code or a message; a
// merged file is a TIFF the merge itself takes again with everything kept.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

// IFD0 with Make and pointers to an Exif directory (ExposureTime) and a GPS directory.
const uint8_t kNewExif[] = {
    'I',  'I',  42,   0,    8,   0, 0, 0,                                     // header
    3,    0,                                                                  // IFD0 at 8: three entries
    0x0F, 0x01, 2,    0,    4,   0, 0, 0, 'N', 'e', 'w', 0,                   // Make "New"
    0x69, 0x87, 4,    0,    1,   0, 0, 0, 50,  0,   0,   0,                   // Exif IFD at 50
    0x25, 0x88, 4,    0,    1,   0, 0, 0, 76,  0,   0,   0,                   // GPS IFD at 76
    0,    0,    0,    0,                                                      // no IFD1
    1,    0,    0x9A, 0x82, 5,   0, 1, 0, 0,   0,   68,  0, 0, 0, 0, 0, 0, 0, // Exif IFD at 50
    1,    0,    0,    0,    100, 0, 0, 0,                                     // 1/100 at 68
    1,    0,    1,    0,    2,   0, 2, 0, 0,   0,   'N', 0, 0, 0, 0, 0, 0, 0, // GPS IFD at 76
};
const uint8_t kIptc[] = {0x1C, 2, 90, 0, 3, 'N', 'e', 'w'};
const uint8_t kXmp[] = {'<', 'x', '/', '>', ' '};

MetadataSaveEntry EntryOf(int choice, const uint8_t* data, size_t size)
{
    MetadataSaveEntry entry{};
    entry.keep = choice != 2;
    if (choice == 0) {
        entry.data = const_cast<uint8_t*>(data);
        entry.length = int32_t(size);
    }
    return entry;
}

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
    const uint8_t choices = input.Byte();
    MetadataSaveEntry entries[3] = {EntryOf(choices % 3, kNewExif, sizeof kNewExif),
                                    EntryOf(choices / 3 % 3, kIptc, sizeof kIptc),
                                    EntryOf(choices / 9 % 3, kXmp, sizeof kXmp)};
    Util::MemStream image(input.Rest(), input.RestSize());
    Util::MemStream output;
    wchar_t* error = nullptr;
    const int code = exif::WriteTiffStreams(image, output, entries, &error);
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException) && code != int(kErrParameterBad), "no unexpected failure");
    oxsdk::FreeHostMemory(error);
    if (code == 0) {
        MetadataSaveEntry keepAll[3] = {EntryOf(1, nullptr, 0), EntryOf(1, nullptr, 0), EntryOf(1, nullptr, 0)};
        Util::MemStream again;
        error = nullptr;
        const int second = exif::WriteTiffStreams(output, again, keepAll, &error);
        fuzz::Check(second == 0, "a merged file merges again with everything kept");
        oxsdk::FreeHostMemory(error);
    }
    return 0;
}
