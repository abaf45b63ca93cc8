// The metadata device's XMP packet reader on the engine's own suites: any file in memory,
// scanned for packets in every character form (the TIFF tag walk included); and the
// scanner alone over the same bytes, whose snips must cover them without gaps.
#include "fuzz/MetadataFuzzSupport.h"

#include "pipeDevices/Metadata/XmpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::StartMetadataHost();
    fuzz::ReadMetadataOnce(exif::ReadXmpPacketStream, data, size);
    exif::XmpPacketScanner scanner(size);
    scanner.Scan(data, 0, size);
    uint64_t at = 0;
    for (const exif::XmpSnip& snip : scanner.Report()) {
        fuzz::Check(snip.offset == at, "snips follow each other");
        at += snip.length;
    }
    fuzz::Check(at == size, "snips cover the stream");
    return 0;
}
