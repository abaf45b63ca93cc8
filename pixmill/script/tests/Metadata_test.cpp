// The Metadata object run as scripts: a test device's loaders (one reading through the
// stream, one through the native file) and its "metadata" suite, registered for test
// formats that list .jpg, .tif and .png; files live in the host's media folder.
#include "pixmill/script/objects/Metadata.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "sdk/OxSDK_MetadataSuite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using scripttest::ScriptTestHost;
using scripttest::Wide;

// ---- Test device ----------------------------------------------------------------------------

// A document <meta kind="..." bytes="N">first line of the file</meta>; a file starting
// with "broken" is refused with a text, an empty file has no metadata.
int MakeDocument(const std::string& bytes, const wchar_t* kind, XmlDocument** out, wchar_t** errorText)
{
    // An empty file returns 0 with *out untouched, so success without a document is how "no
    // metadata" is told; loading empty.jpg then gives undefined and no report.
    if (bytes.empty())
        return 0;
    // With a start position of 0, rfind tests only the beginning of the bytes, so "broken" further
    // on in a file does not count.
    if (bytes.rfind("broken", 0) == 0) {
        *errorText = HostHeapWcsDup(L"cannot parse the block");
        return -1;
    }
    XmlDocument* document = nullptr;
    XmlDocument::Create(&document);
    document->AddNode(L"meta", false);
    document->SetAttribute(L"kind", kind);
    // The count covers the whole file while the text stops before the first newline: "JPEG
    // bytes\nmore" gives bytes="15" and the text "JPEG bytes". Without a newline, find gives npos
    // and substr takes everything.
    document->SetAttribute(L"bytes", std::to_wstring(bytes.size()).c_str());
    document->AppendText(Wide(bytes.substr(0, bytes.find('\n'))).c_str());
    *out = document;
    return 0;
}

int ReadExif(PiffHandle* handle, XmlDocument** out, wchar_t** errorText)
{
    std::string bytes;
    char chunk[256];
    // With an item size of 1 the result is a byte count, so a short last chunk is appended at its
    // true length, and 0 ends the loop.
    while (size_t n = VirtualFileSystem::readItems(chunk, 1, sizeof chunk, handle, false, 0))
        bytes.append(chunk, n);
    return MakeDocument(bytes, L"Exif", out, errorText);
}

std::vector<std::string> gNativePaths; // every native path the path reader was given

// Opens the file with a plain ifstream, past the virtual file system, so the path handed in must
// be one the operating system resolves by itself. A file that fails to open reads as empty and so
// counts as having no metadata.
int ReadXmpByPath(const wchar_t* nativePath, XmlDocument** out, wchar_t** errorText)
{
    std::string path = CuWideToUtf8String(nativePath);
    gNativePaths.push_back(path);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return MakeDocument(bytes, L"XMP", out, errorText);
}

// The block is the text's UTF-8 bytes; "bad" is refused with a text, "code" with 7 alone.
int Encode(const wchar_t* text, const ExifImageInfo*, void** block, int* size, wchar_t** errorText)
{
    std::string bytes = CuWideToUtf8String(text);
    if (bytes == "bad") {
        *errorText = HostHeapWcsDup(L"rejected");
        return -1;
    }
    // Returns a code and leaves errorText alone, so the report has to take its words from the
    // code: "File Type Wrong" here, against "rejected" for "bad".
    if (bytes == "code")
        return kErrFileTypeWrong;
    *block = std::malloc(bytes.size() + 1);
    // The terminating zero is copied too, because Rewrite prints the block as a C string, but it
    // is left out of *size: "<x>1</x>" takes 9 bytes and reports 8. The malloc here pairs with the
    // free in FreeBlock.
    std::memcpy(*block, bytes.c_str(), bytes.size() + 1);
    *size = static_cast<int>(bytes.size());
    return 0;
}

// Counts the blocks given back through FreeBlock since SetUp. A text that Encode refuses never
// becomes a block, so it adds nothing.
int gFreed = 0;
int FreeBlock(void* block)
{
    ++gFreed;
    std::free(block);
    return 0;
}

// What the last rewrite slot saw.
struct SlotCall {
    // Stays -1 until a rewrite slot runs, which is how the refusal test tells a save stopped early
    // from one the device refused.
    int slot = -1;
    std::string entries; // "kind=data/length/keep" for each entry
};
SlotCall gCall;

// Copies the source and appends the supplied blocks; a source starting with "fail" is
// refused with a device text, one starting with "quiet" with 5 alone.
int Rewrite(int slot, PiffHandle* source, PiffHandle* destination, MetadataSaveEntry* entries, wchar_t** errorText)
{
    // Indexed together with the entries array, so the names must keep its order: 0 Exif, 1 IPTC, 2
    // XMP. A larger kMetadataEntryCount needs a name added here.
    static const char* const kKinds[] = {"Exif", "IPTC", "XMP"};
    // Recorded before the source is looked at, so the call is seen even when this function goes on
    // to refuse the file.
    gCall = SlotCall{slot, {}};
    for (int i = 0; i < kMetadataEntryCount; ++i) {
        // Builds text such as "XMP=<x>1</x>/8/1 " with a space after each entry, the last one
        // included; the expected strings in the tests must end with that space.
        gCall.entries += std::string(kKinds[i]) + "=" +
                         (entries[i].data ? static_cast<const char*>(entries[i].data) : "null") + "/" +
                         std::to_string(entries[i].length) + "/" + std::to_string(entries[i].keep) + " ";
    }
    std::string bytes;
    char chunk[256];
    while (size_t n = VirtualFileSystem::readItems(chunk, 1, sizeof chunk, source, false, 0))
        bytes.append(chunk, n);
    // Both refusals return before anything is written to the destination. "fail" supplies its own
    // text, which becomes the report; "quiet" supplies a code alone and is reported as "Disk
    // Full".
    if (bytes.rfind("fail", 0) == 0) {
        *errorText = HostHeapWcsDup(L"device refused the file");
        return kErrFileMangled;
    }
    if (bytes.rfind("quiet", 0) == 0)
        return kErrDiskFull;
    for (int i = 0; i < kMetadataEntryCount; ++i) {
        // Entries with null data add nothing, so a save without new blocks is a plain copy. With
        // one XMP block, photo.jpg becomes "JPEG bytes\nmore|<x>1</x>". The length, not the
        // terminator, bounds what is appended.
        if (entries[i].data)
            bytes += "|" + std::string(static_cast<const char*>(entries[i].data), entries[i].length);
    }
    VirtualFileSystem::write(bytes.data(), 1, bytes.size(), destination);
    return 0;
}

// A slot procedure is not told its own position, so each of these three passes its index to
// Rewrite, and the tests can see which one was chosen.
int RewriteJpeg(PiffHandle* s, PiffHandle* d, MetadataSaveEntry* e, wchar_t** t) { return Rewrite(0, s, d, e, t); }
int RewriteTiff(PiffHandle* s, PiffHandle* d, MetadataSaveEntry* e, wchar_t** t) { return Rewrite(1, s, d, e, t); }
int RewriteLayered(PiffHandle* s, PiffHandle* d, MetadataSaveEntry* e, wchar_t** t) { return Rewrite(2, s, d, e, t); }

// Registration passes the address of the header alone, so the slots must directly follow it in the
// record.
struct MetadataSuiteRecord {
    SuiteHeader header;
    OxSDK_MetadataRewriteProc slots[3];
};
const MetadataSuiteRecord kSuite = {{1, {0, 0, 0}, L"metadata"}, {RewriteJpeg, RewriteTiff, RewriteLayered}};

// The name serves as the id as well, and fields not set here stay zero from the value
// initialisation.
FileFormatDescriptor MakeFormat(const wchar_t* name, const wchar_t* extensions, const wchar_t* mime)
{
    FileFormatDescriptor format{};
    format.size = FILE_FORMAT_DESCRIPTOR_SIZE;
    format.version = 1;
    format.name = name;
    format.id = name;
    format.extensions = extensions;
    format.mimeType = mime;
    return format;
}

FileFormatDescriptor gJpeg = MakeFormat(L"JPEG", L".jpg,.jpeg", L"image/jpeg");
FileFormatDescriptor gTiff = MakeFormat(L"TIFF", L".tif,.tiff", L"image/tiff");
FileFormatDescriptor gPng = MakeFormat(L"png", L".png", nullptr);

// The encoder and its free function are set or left null together, so a loader that can make a
// block can also release it.
MetadataLoaderRecord MakeLoader(const wchar_t* format, const wchar_t* kind, MetadataReadFn read,
                                MetadataReadByPathFn readByPath, bool writes)
{
    return {sizeof(MetadataLoaderRecord), 1, format, kind, read, readByPath, writes ? Encode : nullptr,
            writes ? FreeBlock : nullptr};
}

// The gaps are deliberate test inputs. JPEG IPTC is registered with no reader and no encoder, so
// load calls it invalid and save calls writing unsupported; TIFF has no Exif loader at all, which
// gives the "no handler" messages instead.
MetadataLoaderRecord gLoaders[] = {
    MakeLoader(L"JPEG", L"Exif", ReadExif, nullptr, true), MakeLoader(L"JPEG", L"XMP", nullptr, ReadXmpByPath, true),
    MakeLoader(L"JPEG", L"IPTC", nullptr, nullptr, false), MakeLoader(L"png", L"Exif", ReadExif, nullptr, true),
    MakeLoader(L"TIFF", L"XMP", ReadExif, nullptr, false),
};

// ---- Fixture ----------------------------------------------------------------------------------

struct Outcome {
    std::wstring printed;
    std::vector<std::wstring> reports;
};

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

// A file that cannot be opened reads as "", which differs from each content the tests expect, so a
// missing output fails the comparison. Binary mode keeps newlines as stored.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MetadataObject : public ::testing::Test {
protected:
    // Also called by hand in the last test, so it must be able to run again after TearDown on the
    // same host. The records have static storage because TearDown removes them by the same
    // addresses.
    void SetUp() override
    {
        InitSuites();
        for (FileFormatDescriptor* format : {&gJpeg, &gTiff, &gPng})
            ASSERT_EQ(OxSDK_PipeAddFileFormat(format), 0);
        for (MetadataLoaderRecord& loader : gLoaders)
            ASSERT_EQ(MetadataLoaderRegister(&loader), kErrNone);
        AddSuite(&kSuite.header);
        host.WriteFile("read", "photo.jpg", "JPEG bytes\nmore");
        host.WriteFile("read", "sub/deep.jpg", "deep file");
        host.WriteFile("read", "empty.jpg", "");
        host.WriteFile("read", "broken.jpg", "broken block");
        host.WriteFile("read", "fail.jpg", "fail here");
        host.WriteFile("read", "quiet.jpg", "quiet here");
        host.WriteFile("read", "image.png", "PNG bytes");
        host.WriteFile("read", "scan.tif", "TIFF bytes");
        host.WriteFile("read", "noext", "plain");
        // These globals outlive a single test, so they are cleared here to keep counts and paths
        // from an earlier test out of the next.
        gNativePaths.clear();
        gCall = SlotCall{};
        gFreed = 0;
    }
    void TearDown() override
    {
        // Removal runs in the reverse of the registration order: suite, loaders, then formats.
        OxSDK_PipeRemoveSuite(&kSuite.header);
        for (MetadataLoaderRecord& loader : gLoaders)
            MetadataLoaderUnregister(&loader);
        for (FileFormatDescriptor* format : {&gJpeg, &gTiff, &gPng})
            OxSDK_PipeRemoveFileFormat(format);
    }

    // Each run overwrites main.dct but keeps the other files on the host, so scripts within one
    // test see the outputs of earlier runs and need output names of their own. The show() helper
    // lets a script print undefined as a word.
    Outcome Run(const std::string& text)
    {
        host.WriteFile("scripts", "main.dct",
                       "function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }\n" + text);
        auto run = host.RunFile(L"main.dct");
        return {run.printed, run.reports};
    }

    bool OutputExists(const std::string& name) { return std::filesystem::exists(host.Folder("write") + "/" + name); }

    // googletest builds a new fixture for each test, so the host is new each time as well.
    ScriptTestHost host;
};

struct Case {
    const char* script;
    const wchar_t* printed; // everything printed
    const wchar_t* error;   // the body of the one report, or null for none
};

// ASSERT_EQ leaves only this function, which protects reports[0] from an empty list while the
// caller's loop carries on with its next case.
void Check(const Case& c, const Outcome& out)
{
    EXPECT_EQ(out.printed, c.printed) << c.script;
    if (c.error) {
        ASSERT_EQ(out.reports.size(), 1u) << c.script;
        EXPECT_EQ(Body(out.reports[0]), c.error) << c.script;
    } else {
        EXPECT_TRUE(out.reports.empty()) << c.script << ": " << (out.reports.empty() ? L"" : out.reports[0]);
    }
}

} // namespace

// The cases fall into successful loads, failures while constructing, and failures while loading.
// An explicit type wins over the extension: photo.jpg opened as 'TIFF' looks for a TIFF handler.
// Calling the methods on a foreign object gives undefined without a report.
TEST_F(MetadataObject, ConstructionAndLoadGiveTheirTextsOrErrors)
{
    // clang-format off
    const Case cases[] = {
        {"var m = new Metadata('photo.jpg'); print(m.load('exif'));",
         L"<meta bytes=\"15\" kind=\"Exif\">JPEG bytes</meta>", nullptr},
        {"print(new Metadata('read:/sub/deep.jpg').load('XMP'));",
         L"<meta bytes=\"9\" kind=\"XMP\">deep file</meta>", nullptr},
        {"print(new _VL_Metadata('sub/deep.jpg').load('Exif'));",
         L"<meta bytes=\"9\" kind=\"Exif\">deep file</meta>", nullptr},
        {"var m = new Metadata('photo.jpg'); print(String(m), ' ', m.className, ' ', m instanceof _VL_Metadata);",
         L"photo.jpg Metadata true", nullptr},
        {"print(show(new Metadata('empty.jpg').load('Exif')));", L"undefined", nullptr},
        {"print(show(new Metadata('noext', 'JPEG').load('Exif')));",
         L"\"<meta bytes=\\\"5\\\" kind=\\\"Exif\\\">plain</meta>\"", nullptr},
        {"new Metadata('broken.jpg').load('Exif');", L"", L"cannot parse the block"},
        {"new Metadata('missing.jpg');", L"", L"File missing.jpg not found."},
        {"new Metadata('sub');", L"", L"File type must be specified for files without extensions."},
        {"new Metadata('noext');", L"", L"File type must be specified for files without extensions."},
        {"new Metadata('../photo.jpg');", L"", L"Illegal path: /../photo.jpg"},
        {"new Metadata('photo.jpg').load('Other');", L"",
         L"No Metadata handler of type Other for filetype JPEG found for 'photo.jpg'."},
        {"new Metadata('photo.jpg', 'TIFF').load('Exif');", L"",
         L"No Metadata handler of type Exif for filetype TIFF found for 'photo.jpg'."},
        {"new Metadata('read:/photo.jpg').load('IPTC');", L"",
         L"Metadata handler for type IPTC and file read:/photo.jpg is invalid."},
        {"print(show(_VL_Metadata.prototype.load.call({}, 'Exif')));", L"undefined", nullptr},
        {"print(show(_VL_Metadata.prototype.save.call({}, {name: 'x.jpg'})));", L"undefined", nullptr},
    };
    // clang-format on
    for (const Case& c : cases)
        Check(c, Run(c.script));
}

TEST_F(MetadataObject, EveryAccessUsesTheQualifiedPathWhileMessagesKeepTheGivenOne)
{
    // The same relative name exists in the scripts folder (the working folder of a run)
    // and in media: only the media file is read.
    host.WriteFile("scripts", "photo.jpg", "the wrong file");
    // The decoy in the scripts folder is 14 bytes long and has another text, so reading it by
    // mistake would change both the count and the content. The first field is only a label for
    // failure messages.
    Check({"XMP", L"<meta bytes=\"15\" kind=\"XMP\">JPEG bytes</meta>", nullptr},
          Run("print(new Metadata('photo.jpg').load('XMP'));"));
    // Must hold before the first path is used below. Both sides go through canonical, so links or
    // dot segments in the path do not matter.
    ASSERT_EQ(gNativePaths.size(), 1u);
    EXPECT_EQ(std::filesystem::canonical(gNativePaths[0]),
              std::filesystem::canonical(host.Folder("read") + "/photo.jpg"));
    // The message names 'image.png' as the script gave it, without the mount that is used for
    // access.
    Check({"message", L"", L"No Metadata handler of type IPTC for filetype png found for 'image.png'."},
          Run("new Metadata('image.png').load('IPTC');"));
}

TEST_F(MetadataObject, LoadedXmlIsWellFormedForXmllint)
{
    // Holds the characters that must be escaped in XML text, and "]]>", which may not appear there
    // literally.
    host.WriteFile("read", "odd.jpg", "a < b & \"c\" ]]>");
    Outcome out = Run("print(new Metadata('odd.jpg').load('Exif'));");
    ASSERT_TRUE(out.reports.empty());
    std::string file = host.Folder("output") + "/loaded.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file) << CuWideToUtf8String(out.printed.c_str());
    EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0) << CuWideToUtf8String(out.printed.c_str());
}

// Covers how the arguments reach the slot. An empty string and null both arrive as a null entry,
// as if left out; parameter names match in any case; and 'sub/out3' gains the extension .jpg. A
// type given to the constructor decides the slot and MIME type, so photo.jpg as 'TIFF' uses slot
// 1.
TEST_F(MetadataObject, SaveWritesACopyThroughTheDeviceSlot)
{
    struct SaveCase {
        const char* script;
        const wchar_t* printed;
        int slot;
        const char* entries;
        const char* outputName;
        const char* outputBytes;
    };
    // clang-format off
    const SaveCase cases[] = {
        {"print(show(new Metadata('photo.jpg').save({name: 'out1.jpg'})));",
         L"{\"mimeType\":\"image/jpeg\",\"path\":\"write:/out1.jpg\"}", 0,
         "Exif=null/0/1 IPTC=null/0/1 XMP=null/0/1 ", "out1.jpg", "JPEG bytes\nmore"},
        {"print(show(new Metadata('photo.jpg').save(name: 'out2.jpg', exif: '', xmp: '<x>1</x>')));",
         L"{\"mimeType\":\"image/jpeg\",\"path\":\"write:/out2.jpg\"}", 0,
         "Exif=null/0/1 IPTC=null/0/1 XMP=<x>1</x>/8/1 ", "out2.jpg", "JPEG bytes\nmore|<x>1</x>"},
        {"print(show(new Metadata('photo.jpg')._VL_save({NAME: 'sub/out3', Exif: '<e>1</e>', xmp: null})));",
         L"{\"mimeType\":\"image/jpeg\",\"path\":\"write:/sub/out3.jpg\"}", 0,
         "Exif=<e>1</e>/8/1 IPTC=null/0/1 XMP=null/0/1 ", "sub/out3.jpg", "JPEG bytes\nmore|<e>1</e>"},
        {"print(show(new Metadata('photo.jpg', 'TIFF').save({name: 'out4.jpg'})));",
         L"{\"mimeType\":\"image/tiff\",\"path\":\"write:/out4.jpg\"}", 1,
         "Exif=null/0/1 IPTC=null/0/1 XMP=null/0/1 ", "out4.jpg", "JPEG bytes\nmore"},
        {"print(show(new Metadata('scan.tif', 'layerdeck').save({name: 'out5.tiff'})));",
         L"{\"path\":\"write:/out5.tiff\"}", 2,
         "Exif=null/0/1 IPTC=null/0/1 XMP=null/0/1 ", "out5.tiff", "TIFF bytes"},
    };
    // clang-format on
    for (const SaveCase& c : cases) {
        Outcome out = Run(c.script);
        EXPECT_TRUE(out.reports.empty()) << c.script << ": " << (out.reports.empty() ? L"" : out.reports[0]);
        // The 'layerdeck' case expects a result with no mimeType, since that type is not among the
        // formats registered here.
        EXPECT_EQ(out.printed, c.printed) << c.script;
        EXPECT_EQ(gCall.slot, c.slot) << c.script;
        EXPECT_EQ(gCall.entries, c.entries) << c.script;
        EXPECT_EQ(ReadText(host.Folder("write") + "/" + c.outputName), c.outputBytes) << c.script;
    }
    EXPECT_EQ(ReadText(host.Folder("read") + "/photo.jpg"), "JPEG bytes\nmore") << "the source never changes";
}

TEST_F(MetadataObject, RefusedSavesReportAndLeaveNoOutput)
{
    struct RefusedCase {
        const char* script;
        const wchar_t* error;
        // Cases whose script gives no name, or names a file that already exists, carry a name that
        // no script writes; for the latter, the source comparisons after the loop show that
        // nothing was overwritten.
        const char* outputName; // must not exist afterwards
        bool slotCalled;
    };
    // clang-format off
    const RefusedCase cases[] = {
        {"new Metadata('photo.jpg').save({name: 'r1.tif'});",
         L"Input and output file types may not be different for metadata merge.", "r1.tif", false},
        {"new Metadata('image.png').save({name: 'r2.png'});",
         L"Metadata save is not supported for file type png", "r2.png", false},
        {"new Metadata('fail.jpg').save({name: 'r3.jpg'});", L"device refused the file", "r3.jpg", true},
        {"new Metadata('quiet.jpg').save({name: 'r4.jpg'});", L"Disk Full", "r4.jpg", true},
        {"new Metadata('photo.jpg').save({name: 'r5.jpg', exif: 'bad'});",
         L"Failed to create Metadata from document. rejected.", "r5.jpg", false},
        {"new Metadata('photo.jpg').save({name: 'r6.jpg', xmp: 'code'});",
         L"Failed to create Metadata from document. File Type Wrong.", "r6.jpg", false},
        {"new Metadata('photo.jpg').save({name: 'r7.jpg', iptc: '<i>1</i>'});",
         L"Writing of IPTC data type not supported", "r7.jpg", false},
        {"new Metadata('scan.tif').save({name: 'r8.tif', exif: '<e>1</e>'});",
         L"No metadata handler found for file type TIFF and data type Exif.", "r8.tif", false},
        {"new Metadata('photo.jpg').save({exif: '<e>1</e>'});",
         L"Argument 1 to save does not contain required \"name\" parameter.", "r9.jpg", false},
        {"new Metadata('photo.jpg').save(5);", L"Argument to save is not an object.", "r10.jpg", false},
        {"new Metadata('photo.jpg').save({name: 'r11.jpg', xmp: undefined});",
         L"The value of parameter xmp is undefined.", "r11.jpg", false},
        {"new Metadata('photo.jpg').save({name: '../r12.jpg'});", L"Illegal path: /../r12.jpg", "../r12.jpg", false},
        {"new Metadata('photo.jpg').save({name: 'photo.jpg', exif: '<e>1</e>'});", L"File Already Exists", "r14.jpg", false},
        {"new Metadata('read:/fail.jpg').save({name: 'write:/./fail.jpg'});", L"File Already Exists", "r15.jpg", false},
        {"new Metadata('photo.jpg').save({name: 'nosuchmount:/r13.jpg'});",
         L"A reference was made to an undefined filesystem", "r13.jpg", false},
    };
    // clang-format on
    for (const RefusedCase& c : cases) {
        // Without this reset, the slot recorded for an earlier case would still be there and
        // slotCalled would be checked against the wrong save.
        gCall = SlotCall{};
        Outcome out = Run(c.script);
        EXPECT_EQ(out.printed, L"") << c.script;
        // Guards reports[0] below; here a failure ends the whole test, not just the case.
        ASSERT_EQ(out.reports.size(), 1u) << c.script;
        EXPECT_EQ(Body(out.reports[0]), c.error) << c.script;
        EXPECT_FALSE(OutputExists(c.outputName)) << c.script;
        EXPECT_EQ(gCall.slot >= 0, c.slotCalled) << c.script;
    }
    // The count runs over all cases together. 'bad' and 'code' are refused before a block exists,
    // and the save without a name is refused before its exif text is encoded. Only the save onto
    // photo.jpg encodes '<e>1</e>' first and then fails, so a new case that gets as far as
    // encoding changes this number.
    EXPECT_EQ(gFreed, 1) << "only the block made for the save over its source";
    EXPECT_EQ(ReadText(host.Folder("read") + "/photo.jpg"), "JPEG bytes\nmore");
    EXPECT_EQ(ReadText(host.Folder("read") + "/fail.jpg"), "fail here");
}

TEST_F(MetadataObject, PreparedBlocksAreFreedThroughTheirLoader)
{
    Outcome out = Run("new Metadata('photo.jpg').save({name: 'f1.jpg', exif: '<e>1</e>', xmp: '<x>1</x>'});\n"
                      "new Metadata('fail.jpg').save({name: 'f2.jpg', exif: '<e>1</e>'});");
    // Two blocks from the first save and one from the second. The second is refused inside the
    // slot, so this shows that blocks are released after a device failure as well as after
    // success.
    EXPECT_EQ(gFreed, 3);
    EXPECT_TRUE(OutputExists("f1.jpg"));
    EXPECT_FALSE(OutputExists("f2.jpg"));
}

TEST_F(MetadataObject, WithoutTheDeviceSaveAndLoadAreRefused)
{
    // Takes away the suite, loaders and formats while the host and its files stay, so the scripts
    // still find photo.jpg.
    TearDown();
    Check({"save", L"", L"save is not supported because Metadata.pdv is not installed."},
          Run("new Metadata('photo.jpg').save({name: 'x.jpg'});"));
    EXPECT_FALSE(OutputExists("x.jpg"));
    // The two spaces after "filetype" surround an empty type name: with the formats removed, .jpg
    // no longer maps to JPEG.
    Check({"load", L"", L"No Metadata handler of type Exif for filetype  found for 'photo.jpg'."},
          Run("new Metadata('photo.jpg').load('Exif');"));
    // Registers everything again so that the fixture's own TearDown, which still runs after this
    // body, has its records to remove. Check returns here even when it fails, so this line is
    // still reached.
    SetUp();
}
