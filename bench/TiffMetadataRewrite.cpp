// One TIFF metadata rewrite through the metadata device's TIFF slot, as the engine calls it:
// host files in and out, new Exif, IPTC and XMP encoded from documents first
// (bench/tiff_metadata.sh times it against cp, exiftool and exiv2).
//   tiff_metadata_rewrite IN OUT
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kXmp[] = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                    "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
                    "xml:lang='x-default'>Bench</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
                    "</x:xmpmeta><?xpacket end='w'?>";

// Gives null on any nonzero code from the host, so callers need only test the pointer.
PiffHandle* Open(const char* path, const wchar_t* mode)
{
    PiffHandle* handle = nullptr;
    if (oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &handle, oxsdk::FromUtf8(path).c_str(), mode) != 0)
        return nullptr;
    return handle;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tiff_metadata_rewrite IN OUT\n");
        return 2;
    }
    InitMediaModel();
    InitPipe();
    // The glue must have the host's suites before Open and the Close calls below, which go through
    // OxSDK_PiffSuite.
    oxsdk::AdoptScriptHost(InitSuites());
    void* exifBlock = nullptr;
    void* iptcBlock = nullptr;
    int exifSize = 0, iptcSize = 0;
    // IPTC is encoded only if Exif succeeded. Both come before the files are opened, so an
    // encoding failure leaves OUT untouched.
    if (exif::EncodeExif(L"<Exif><IFD0><Make>BenchMake</Make><Model>BenchModel</Model><Artist>Bench</Artist></IFD0>"
                         L"</Exif>",
                         nullptr, &exifBlock, &exifSize, nullptr) != 0 ||
        exif::EncodeIptc(L"<IPTC><Keywords><element>bench1</element><element>bench2</element></Keywords></IPTC>",
                         &iptcBlock, &iptcSize, nullptr) != 0) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    // The slots are in the order Exif, IPTC, XMP. The entries only point at their data, so the two
    // encoded blocks must live until the rewrite has returned.
    MetadataSaveEntry entries[3] = {};
    entries[0] = {exifBlock, exifSize, 1, {}};
    entries[1] = {iptcBlock, iptcSize, 1, {}};
    // The length leaves out the terminating null. The cast only satisfies the field's type; this
    // block is a constant array and, unlike the other two, is not freed at the end.
    entries[2] = {const_cast<char*>(kXmp), int32_t(std::strlen(kXmp)), 1, {}};
    PiffHandle* in = Open(argv[1], L"rb");
    PiffHandle* out = Open(argv[2], L"wb");
    if (!in || !out) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    wchar_t* error = nullptr;
    const int code = exif::WriteTiffMetadata(in, out, entries, &error);
    if (code != 0)
        std::fprintf(stderr, "rewrite failed: %d %s\n", code, error ? oxsdk::ToUtf8(error).c_str() : "");
    // The message is host memory, so it goes back through the glue, and only after it has been
    // printed.
    oxsdk::FreeHostMemory(error);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, in);
    // The output's close code is kept because a write error may show up only at that point: a
    // rewrite code of 0 with a failed close still exits 1.
    const int closed = oxsdk::CallForCode(&OxSDK_PiffSuite::Close, out);
    exif::FreeExifBlock(exifBlock);
    exif::FreeIptcBlock(iptcBlock);
    return code == 0 && closed == 0 ? 0 : 1;
}
