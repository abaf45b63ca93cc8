// The TIFF rewrite and the Exif merge, run in process against the engine's own suites:
// files that ImageMagick, libtiff and tifffile make, tagged by exiftool, rewritten with new,
// kept and removed blocks; exiftool reads the new values, libtiff reads every page and the
// pixels stay. Damaged files are answered with codes or texts, never a crash.
#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/TiffDirectory.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace metadata_test;

// The tools are started by absolute path, so a machine that runs these tests needs them in
// /usr/bin, along with tiffcp, tiffinfo and identify, which the tests call further down.
const char kExiftool[] = "/usr/bin/exiftool";
const char kConvert[] = "/usr/bin/convert";
const char kPython[] = "/usr/bin/python3";

// SetUpTestSuite runs once, before the first test of the suite, so the tests share one started
// engine and must not depend on finding it fresh.
class TiffMerge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartEngine(); }
};

// What an encoder answered, copied into memory the test owns. The block stays usable after the
// encoder's own memory has been given back.
struct Encoded {
    int code = 0;
    std::wstring error;
    Bytes block;
};

// Copies the text and the block out first and then releases each with its own function:
// FreeHostMemory for the text, FreeExifBlock for the block. Swapping the two, or freeing before
// the copy, would break the result. With no block returned, result.block stays empty.
Encoded EncodeExif(const std::wstring& xml)
{
    Encoded result;
    void* block = nullptr;
    int size = 0;
    wchar_t* error = nullptr;
    result.code = exif::EncodeExif(xml.c_str(), nullptr, &block, &size, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    if (block) {
        const auto* b = static_cast<const uint8_t*>(block);
        result.block.assign(b, b + size);
        exif::FreeExifBlock(block);
    }
    return result;
}

// Works as EncodeExif does, but this block must go back through FreeIptcBlock, and the call takes
// no second argument.
Encoded EncodeIptc(const std::wstring& xml)
{
    Encoded result;
    void* block = nullptr;
    int size = 0;
    wchar_t* error = nullptr;
    result.code = exif::EncodeIptc(xml.c_str(), &block, &size, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    if (block) {
        const auto* b = static_cast<const uint8_t*>(block);
        result.block.assign(b, b + size);
        exif::FreeIptcBlock(block);
    }
    return result;
}

// The entry points into data and copies nothing, so the Bytes must outlive the rewrite; the
// non-const reference also stops a caller from passing a temporary. With bytes, the entry asks for
// a new block. Without bytes, the pointer is null and the length 0, and keep decides: true carries
// the file's old block over, false removes it.
MetadataSaveEntry Entry(Bytes& data, bool keep = true)
{
    MetadataSaveEntry e{};
    e.data = data.empty() ? nullptr : data.data();
    e.length = int32_t(data.size());
    e.keep = keep ? 1 : 0;
    return e;
}

struct Rewritten {
    int code = 0;
    std::wstring error;
    Bytes file;
};

// Runs the rewrite between two memory streams, with no host file involved. The output is copied
// whatever the code is, so after a failure file may hold a partial result; look at code first. The
// entries may be null, which the damaged-files test uses.
Rewritten Rewrite(const Bytes& input, MetadataSaveEntry* entries)
{
    Util::MemStream in(input.data(), input.size());
    Util::MemStream out;
    Rewritten result;
    wchar_t* error = nullptr;
    result.code = exif::WriteTiffStreams(in, out, entries, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    result.file = out.Bytes();
    return result;
}

// The slot itself over host files, as the engine calls it.
int RewriteFile(const fs::path& input, const fs::path& output, MetadataSaveEntry* entries, std::wstring* text)
{
    PiffHandle* in = nullptr;
    PiffHandle* out = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns an int.
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &in, oxsdk::FromUtf8(input.string()).c_str(), L"rb"), 0);
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &out, oxsdk::FromUtf8(output.string()).c_str(), L"wb"),
              0);
    wchar_t* error = nullptr;
    const int code = exif::WriteTiffMetadata(in, out, entries, &error);
    // A caller that does not care about the message passes a null text; the message is freed below
    // in either case.
    if (error && text)
        *text = error;
    oxsdk::FreeHostMemory(error);
    // Both handles are closed before the return, because the callers hand the output path straight
    // to exiftool, libtiff or ImageMagick, which should not meet a file still open for writing.
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, in);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, out);
    return code;
}

// An array and not a pointer, so that sizeof gives the packet's length with its terminating zero.
// The packet holds dc:format and no title, which lets a test tell it from the XMP of MakeInput:
// Format appears and Title goes.
const char kXmpTitle[] = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                         "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/x-new</dc:format>"
                         "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// exiftool's tags of a file as "Group:Name=value" lines, sorted; File and ExifTool groups,
// and the tags that say where things are in the file, left out.
std::vector<std::string> ExiftoolTags(const fs::path& file, const std::vector<std::string>& groups)
{
    // The -a option lists duplicate tags too and -n prints raw values, so a lost second copy or a
    // changed number shows up in a comparison. The doubled -q also silences warnings.
    std::vector<std::string> argv = {kExiftool, "-G1", "-a", "-s", "-n", "-q", "-q"};
    argv.insert(argv.end(), groups.begin(), groups.end());
    argv.push_back(file.string());
    std::istringstream lines(RunTool(argv));
    std::vector<std::string> tags;
    for (std::string line; std::getline(lines, line);) {
        // A rewrite moves the data, so lines such as StripOffsets differ between source and output
        // even when nothing is wrong. The search covers the whole line, the value as well as the
        // name.
        const bool located = line.find("Offset") != std::string::npos || line.find("ByteCounts") != std::string::npos;
        if (!located)
            tags.push_back(line);
    }
    // Sorting makes the comparison independent of the order in which the directories and their
    // tags come in the file.
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::string Tool1(const fs::path& file, const std::string& tag)
{
    // With -s3 exiftool prints the bare value and a newline, so a tag that is there compares as
    // "NewMake\n" and a missing one as the empty string.
    return RunTool({kExiftool, "-s3", "-n", tag, file.string()});
}

// What exiftool's validation says of offsets, directories and damage (the content's own
// warnings, such as tags a camera would have written, left out).
std::string StructureWarnings(const fs::path& file)
{
    std::istringstream lines(RunTool({kExiftool, "-validate", "-warning", "-a", "-s3", file.string()}));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        // The first letters are left off so that one word matches both spellings: "ffset" finds
        // "Offset" and "offset", "rror" finds "Error" and "error". The two phrases excluded below
        // concern content and not structure.
        for (const char* word : {"ffset", "IFD0 0x0", "Bad", "rror", "ooping", "ncorrect", "runcat"})
            if (line.find(word) != std::string::npos && line.find("Non-standard format (undef)") == std::string::npos &&
                line.find("Missing required") == std::string::npos) {
                found += line + "\n";
                // A line that holds two of the words, such as a bad offset, is reported once.
                break;
            }
    }
    return found;
}

// Every page's pixels as ImageMagick decodes them.
std::string Pixels(const fs::path& file) { return RunTool({kConvert, file.string(), "rgba:-"}); }

// ASSERT_EQ needs a void function. A failure ends Make and marks the test as failed, but the
// caller goes on with its next statement.
void Make(const std::vector<std::string>& argv)
{
    int status = -1;
    RunTool(argv, &status);
    ASSERT_EQ(status, 0) << argv[0] << " " << argv[1];
}

// An image made by a tool, then tagged by exiftool with Exif, GPS, IPTC and XMP.
struct Input {
    const char* name;
    std::vector<std::string> make; // the output path is appended (tifffile: passed as argv[1])
};

// With subifds=1 the second write becomes a sub-directory of the first page and not a page of its
// own. The 48 rows at 7 per strip give seven strips, the last with 6 rows, and '>' makes the file
// big-endian.
const std::string kTifffilePages = "import sys, numpy, tifffile\n"
                                   "a = (numpy.arange(48*40*3) % 251).astype('uint8').reshape(48, 40, 3)\n"
                                   "with tifffile.TiffWriter(sys.argv[1], byteorder='>') as t:\n"
                                   "    t.write(a, photometric='rgb', subifds=1, rowsperstrip=7)\n"
                                   "    t.write(a[::2, ::2], photometric='rgb')\n";

// Covers LZW strips written by another library than ImageMagick's; as with the script above, the
// output path arrives as sys.argv[1].
const std::string kPillow = "import sys\nfrom PIL import Image\n"
                            "Image.radial_gradient('L').resize((40, 30)).convert('RGB').save(sys.argv[1], "
                            "compression='tiff_lzw')\n";

// The order matters: the kept-and-removed test picks entries 0, 1 and 5 by index, so a new input
// belongs at the end. The set mixes byte orders, strips and tiles, compression, several pages and
// a sub-directory. The 70x50 image in 16x16 tiles, for example, has 5 by 4, that is 20 tiles, with
// the edge ones partly filled.
const std::vector<Input>& Inputs()
{
    static const std::vector<Input> inputs = {
        {"strips-le",
         {kConvert, "-size", "64x48", "gradient:red-blue", "-define", "tiff:rows-per-strip=5", "-endian", "LSB"}},
        {"strips-be", {kConvert, "-size", "64x48", "plasma:", "-seed", "3", "-endian", "MSB", "-compress", "lzw"}},
        {"tiles", {kConvert, "-size", "70x50", "gradient:green-yellow", "-define", "tiff:tile-geometry=16x16"}},
        {"pages", {kConvert, "-size", "32x24", "xc:red", "xc:lime", "(", "-size", "20x10", "xc:blue", ")"}},
        {"tiffcp-tiles-be", {"tiffcp"}},
        {"subifd-be", {kPython, "-c", kTifffilePages}},
        {"pillow-lzw", {kPython, "-c", kPillow}},
    };
    return inputs;
}

fs::path MakeInput(const TempFolder& tmp, const Input& input)
{
    const fs::path file = tmp / (std::string(input.name) + ".tif");
    if (std::string(input.make[0]) == "tiffcp") {
        // tiffcp converts an existing TIFF, so a plain one is made first and then rewritten
        // big-endian (-B) in 16x16 tiles (-t, -w, -l).
        const fs::path plain = tmp / "plain.tif";
        Make({kConvert, "-size", "50x40", "gradient:white-black", "-depth", "8", plain.string()});
        Make({"/usr/bin/tiffcp", "-B", "-t", "-w", "16", "-l", "16", plain.string(), file.string()});
    } else if (std::string(input.make[0]) == kPython) {
        // After "-c script", Python puts the next argument in sys.argv[1], which is where the
        // scripts look for the path.
        std::vector<std::string> argv = input.make;
        argv.push_back(file.string());
        Make(argv);
    } else {
        std::vector<std::string> argv = input.make;
        argv.push_back(file.string());
        Make(argv);
    }
    // Tagging comes after the image is made, because exiftool edits an existing file in place;
    // -overwrite_original keeps it from leaving a backup beside it. InteropIndex is there to
    // create an interoperability directory, and the two keywords check that repeated IPTC values
    // survive.
    Make({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=OldMake", "-EXIF:Model=OldModel", "-EXIF:Artist=Ann",
          "-EXIF:ExposureTime=0.01", "-EXIF:DateTimeOriginal=2020:01:02 03:04:05", "-GPSLatitude=10.5",
          "-GPSLatitudeRef=N", "-GPSAltitude=12", "-IPTC:Keywords=old1", "-IPTC:Keywords=old2", "-IPTC:City=Bergen",
          "-XMP-dc:Title=Old title", "-InteropIndex=R98", file.string()});
    return file;
}

// Differs from the old tags in a way each check can see: Make changes, Model is absent, and the
// latitude goes from 10.5 N to 33 S. Rationals are written as fractions, so 28/10 must come back
// as 2.8 and 33/1, 0/1, 0/1 as 33 degrees.
const std::wstring kNewExif = L"<Exif><IFD0><Make>NewMake</Make><Software>Velumi</Software></IFD0>"
                              L"<IFDExif><FNumber>28/10</FNumber></IFDExif>"
                              L"<IFDGPS><GPSLatitudeRef>S</GPSLatitudeRef>"
                              L"<GPSLatitude><element>33/1</element><element>0/1</element><element>0/1</element>"
                              L"</GPSLatitude></IFDGPS></Exif>";

TEST_F(TiffMerge, NewBlocksReadByExiftoolAndEveryPageDecodesTheSame)
{
    TempFolder tmp;
    const Encoded exifBlock = EncodeExif(kNewExif);
    ASSERT_EQ(exifBlock.code, 0) << oxsdk::ToUtf8(exifBlock.error);
    const Encoded iptcBlock = EncodeIptc(L"<IPTC><Keywords><element>new1</element><element>new2</element></Keywords>"
                                         L"<Caption>" +
                                         std::wstring(400, L'c') + L"</Caption></IPTC>");
    ASSERT_EQ(iptcBlock.code, 0);
    // The Exif and IPTC blocks are encoded once above and reused for inputs of both byte orders,
    // so the rewrite has to fit the same block into little-endian and big-endian files.
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.name);
        const fs::path source = MakeInput(tmp, input);
        const fs::path written = tmp / (std::string(input.name) + "-new.tif");
        // Entry needs Bytes it can point at, so the blocks are copied into locals that live until
        // the rewrite is done. The -1 leaves the string's terminating zero out of the packet.
        Bytes exifBytes = exifBlock.block, iptcBytes = iptcBlock.block,
              xmpBytes(kXmpTitle, kXmpTitle + sizeof kXmpTitle - 1);
        // The position in the array says which kind an entry is: Exif, then IPTC, then XMP.
        MetadataSaveEntry entries[3] = {Entry(exifBytes), Entry(iptcBytes), Entry(xmpBytes)};
        std::wstring text;
        ASSERT_EQ(RewriteFile(source, written, entries, &text), 0) << oxsdk::ToUtf8(text);

        EXPECT_EQ(Tool1(written, "-EXIF:Make"), "NewMake\n");
        EXPECT_EQ(Tool1(written, "-EXIF:Software"), "Velumi\n");
        EXPECT_EQ(Tool1(written, "-EXIF:FNumber"), "2.8\n");
        EXPECT_EQ(Tool1(written, "-EXIF:Model"), "") << "the old descriptive Exif is replaced";
        EXPECT_EQ(Tool1(written, "-GPS:GPSLatitude"), "33\n");
        EXPECT_EQ(Tool1(written, "-GPS:GPSLatitudeRef"), "S\n");
        EXPECT_EQ(Tool1(written, "-IPTC:Keywords"), "new1, new2\n");
        // The 400 letters and the newline that exiftool prints.
        EXPECT_EQ(Tool1(written, "-IPTC:Caption-Abstract").size(), 401u);
        EXPECT_EQ(Tool1(written, "-IPTC:City"), "");
        EXPECT_EQ(Tool1(written, "-XMP:Format"), "image/x-new\n");
        EXPECT_EQ(Tool1(written, "-XMP:Title"), "");
        EXPECT_EQ(Tool1(written, "-InteropIFD:all"), "") << "the old interoperability directory goes";
        EXPECT_EQ(StructureWarnings(written), "");

        int status = -1;
        RunTool({"/usr/bin/tiffinfo", "-D", written.string()}, &status);
        EXPECT_EQ(status, 0) << "libtiff reads every directory";
        // identify prints one size per page, so a lost or reordered page shows as well as a
        // changed one: the "pages" input gives 32x24;32x24;20x10; on both sides.
        EXPECT_EQ(RunTool({"/usr/bin/identify", "-format", "%wx%h;", written.string()}),
                  RunTool({"/usr/bin/identify", "-format", "%wx%h;", source.string()}));
        const std::string pixels = Pixels(source);
        // Without this check, two failed decodes would compare as equal empty strings and pass.
        EXPECT_FALSE(pixels.empty());
        // Comparing inside EXPECT_TRUE means that a failure prints the message and not the raw
        // pixels of both images.
        EXPECT_TRUE(Pixels(written) == pixels) << "decoded pixels differ";
    }
}

} // namespace

namespace {

// Every kind kept keeps every tag exiftool lists; each kind removed is gone, the others
// stay; Exif removed leaves the default Exif directory.
TEST_F(TiffMerge, KeptKindsKeepEveryTagExiftoolListsAndRemovedKindsGo)
{
    TempFolder tmp;
    // Little-endian strips, big-endian LZW strips and the file with a sub-directory, taken by
    // their index in Inputs().
    const Input inputs[] = {Inputs()[0], Inputs()[1], Inputs()[5]};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        const fs::path source = MakeInput(tmp, input);
        const fs::path written = tmp / (std::string(input.name) + "-new.tif");
        const std::vector<std::string> kinds = {"-EXIF:all", "-GPS:all", "-IPTC:all", "-XMP:all", "-Photoshop:all"};
        // One empty buffer can serve the entries that bring no data, since Entry turns it into a
        // null pointer and length 0 and the keep flag does the rest.
        Bytes none;

        MetadataSaveEntry keepAll[3] = {Entry(none), Entry(none), Entry(none)};
        ASSERT_EQ(RewriteFile(source, written, keepAll, nullptr), 0);
        // Makes sure there is something to compare: if exiftool listed nothing for both files, the
        // equality below would hold without proving anything.
        ASSERT_GT(ExiftoolTags(source, kinds).size(), 20u);
        EXPECT_EQ(ExiftoolTags(written, kinds), ExiftoolTags(source, kinds));
        EXPECT_EQ(Tool1(written, "-ExifIFD:ExposureTime"), "0.01\n");
        EXPECT_EQ(Tool1(written, "-InteropIFD:InteropIndex"), "R98\n");
        EXPECT_TRUE(Pixels(written) == Pixels(source));

        // The new block has a City and no Keywords, so the old keywords can be missing afterwards
        // only if the old IPTC was replaced as a whole and not merged field by field.
        const Encoded iptc = EncodeIptc(L"<IPTC><City>Oslo</City></IPTC>");
        Bytes iptcBytes = iptc.block;
        MetadataSaveEntry newIptc[3] = {Entry(none), Entry(iptcBytes), Entry(none)};
        ASSERT_EQ(RewriteFile(source, written, newIptc, nullptr), 0);
        EXPECT_EQ(ExiftoolTags(written, {"-EXIF:all", "-GPS:all", "-XMP:all"}),
                  ExiftoolTags(source, {"-EXIF:all", "-GPS:all", "-XMP:all"}));
        EXPECT_EQ(Tool1(written, "-IPTC:City"), "Oslo\n");
        EXPECT_EQ(Tool1(written, "-IPTC:Keywords"), "");
        EXPECT_EQ(ExiftoolTags(written, {"-Photoshop:all"}), std::vector<std::string>{})
            << "the old resources' IPTC goes with the old IPTC";

        // No data and keep false for the three kinds, which is the request to remove them.
        MetadataSaveEntry removeAll[3] = {Entry(none, false), Entry(none, false), Entry(none, false)};
        ASSERT_EQ(RewriteFile(source, written, removeAll, nullptr), 0);
        for (const char* gone : {"-EXIF:Make", "-EXIF:Model", "-EXIF:Artist", "-ExifIFD:ExposureTime",
                                 "-ExifIFD:DateTimeOriginal", "-GPS:all", "-IPTC:all", "-XMP:all", "-Photoshop:all"})
            EXPECT_EQ(Tool1(written, gone), "") << gone;
        // The source was given no such request: this value comes from the default Exif directory
        // that the rewrite puts in when Exif is removed.
        EXPECT_EQ(Tool1(written, "-ExifIFD:ExifVersion"), "0220\n");
        // IFD0 holds both descriptive tags and the ones that describe the image; removing Exif
        // must take the first and leave the second, or the pixels could not be decoded.
        EXPECT_EQ(Tool1(written, "-IFD0:ImageWidth"), Tool1(source, "-IFD0:ImageWidth"));
        EXPECT_EQ(StructureWarnings(written), "");
        EXPECT_TRUE(Pixels(written) == Pixels(source));
    }
}

// ---- Hand-made files: the merge's byte-level rules -----------------------------------------

struct Field {
    // One directory entry as it will be written. Nothing checks that count, type and bytes agree,
    // and the damaged-files test relies on that to claim, for example, 0x7FFFFFFF characters with
    // four bytes of value.
    uint16_t tag;
    uint16_t type;
    // The number of values and not of bytes: two SHORTs have count 2 and take 4 bytes.
    uint32_t count;
    Bytes bytes;              // little-endian value bytes
    std::vector<int> targets; // the values are the offsets of these directories
};

struct Ifd {
    std::vector<Field> fields;
    // An index into the list given to BuildTiff. With -1 the offset is written as 0, which ends
    // the chain; the directory's own index or an earlier one makes a loop.
    int next = -1;
};

// Writes the low width bytes of each value, lowest first; higher bits are dropped. Le({300, 1}, 4)
// gives 2C 01 00 00 01 00 00 00, which is the RATIONAL 300/1.
Bytes Le(std::initializer_list<uint32_t> values, int width)
{
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < width; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// Type 3 is SHORT with 2 bytes a value, type 4 below is LONG with 4. The values are packed without
// gaps, so two SHORTs still fit into the entry itself.
Field Short(uint16_t tag, std::initializer_list<uint32_t> v) { return {tag, 3, uint32_t(v.size()), Le(v, 2)}; }
Field Long(uint16_t tag, std::initializer_list<uint32_t> v) { return {tag, 4, uint32_t(v.size()), Le(v, 4)}; }
Field Ascii(uint16_t tag, const std::string& s)
{
    // TIFF counts the terminating zero of a text, so "Old" has count 4 and just fits into the
    // entry.
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return {tag, 2, uint32_t(b.size()), b};
}

// A little-endian TIFF: header, data at 8, then each directory with its values behind it.
Bytes BuildTiff(const Bytes& data, const std::vector<Ifd>& ifds)
{
    // Works in two passes, because an entry may point at a directory that comes later: the first
    // pass fixes the offset of each directory, the second writes the bytes. Both must use the same
    // layout. For kPixels and ImageFields the data fills 8 to 15, the directory starts at 16 and
    // takes 2 + 9 * 12 + 4 = 114 bytes, and the file ends at 130. Fields are written in the order
    // given, without sorting.
    std::vector<uint32_t> at(ifds.size());
    // TIFF wants directories at even offsets, so odd data gets a pad byte: 7 bytes of data put the
    // first directory at 8 + 7 + 1 = 16.
    uint32_t position = uint32_t(8 + data.size() + data.size() % 2);
    for (size_t i = 0; i < ifds.size(); ++i) {
        at[i] = position;
        position += 2 + 12 * uint32_t(ifds[i].fields.size()) + 4;
        // Sizes are taken from bytes even for a field with targets, so such a field needs
        // placeholder bytes of the right length, 4 for each target. Otherwise the offsets worked
        // out here would not match what the second pass writes.
        for (const Field& f : ifds[i].fields)
            if (f.bytes.size() > 4)
                position += uint32_t(f.bytes.size() + f.bytes.size() % 2);
    }
    Bytes out = {'I', 'I', 42, 0};
    const Bytes first = Le({ifds.empty() ? 0 : at[0]}, 4);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), data.begin(), data.end());
    // Fills the gap up to the first directory with zeros, which is the pad byte after odd data.
    out.resize(at.empty() ? out.size() : at[0]);
    for (size_t i = 0; i < ifds.size(); ++i) {
        Bytes values;
        // Where this directory's long values begin: behind the entry count, the 12-byte entries
        // and the 4-byte offset of the next directory.
        uint32_t valueAt = at[i] + 2 + 12 * uint32_t(ifds[i].fields.size()) + 4;
        const Bytes count = Le({uint32_t(ifds[i].fields.size())}, 2);
        out.insert(out.end(), count.begin(), count.end());
        for (const Field& f : ifds[i].fields) {
            Bytes entry = Le({f.tag}, 2);
            const Bytes rest = Le({f.type}, 2), n = Le({f.count}, 4);
            entry.insert(entry.end(), rest.begin(), rest.end());
            entry.insert(entry.end(), n.begin(), n.end());
            Bytes bytes = f.bytes;
            // The placeholder gives way to the real offsets from the first pass.
            if (!f.targets.empty()) {
                bytes.clear();
                for (int t : f.targets) {
                    const Bytes offset = Le({at[size_t(t)]}, 4);
                    bytes.insert(bytes.end(), offset.begin(), offset.end());
                }
            }
            // A value of up to 4 bytes stands in the entry itself. A longer one goes behind the
            // directory, padded to even, and the entry holds its offset instead.
            Bytes word = bytes;
            if (word.size() > 4) {
                word = Le({valueAt + uint32_t(values.size())}, 4);
                values.insert(values.end(), bytes.begin(), bytes.end());
                if (values.size() % 2)
                    values.push_back(0);
            }
            // Short values sit at the start of the four bytes with zeros after them: the SHORT 4
            // becomes 04 00 00 00.
            word.resize(4);
            entry.insert(entry.end(), word.begin(), word.end());
            out.insert(out.end(), entry.begin(), entry.end());
        }
        const Bytes next = Le({ifds[i].next >= 0 ? at[size_t(ifds[i].next)] : 0}, 4);
        out.insert(out.end(), next.begin(), next.end());
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// A 4x2 grey image in two SHORT-offset strips of 4 bytes at 8 and 12.
const Bytes kPixels = {10, 20, 30, 40, 50, 60, 70, 80};
// Tests change this list by position, so the order is part of its contract: index 0 is the width
// (256), 5 the strip offsets (273), 8 the strip byte counts (279), which also have to stay last
// for the tests that pop them. The offsets 8 and 12 hold as long as kPixels is the data given to
// BuildTiff.
std::vector<Field> ImageFields()
{
    return {Short(256, {4}),     Short(257, {2}), Short(258, {8}), Short(259, {1}),   Short(262, {1}),
            Short(273, {8, 12}), Short(277, {1}), Short(278, {1}), Short(279, {4, 4})};
}

// The output's directories in chain order (main) with the entries of each.
struct Parsed {
    exif::TiffDirectory dir;
    // The pointer leads into dir.entries, so it is good until this Parsed is reassigned or
    // destroyed. With a duplicate tag the first entry is returned, and null means there is none.
    const exif::TiffEntry* Find(uint16_t tag) const
    {
        for (const auto& e : dir.entries)
            if (e.tag == tag)
                return &e;
        return nullptr;
    }
};

uint32_t U32(const Bytes& b, size_t at)
{
    // The top byte is widened to unsigned before the shift, because a byte promotes to int and
    // shifting it by 24 could reach the sign bit. The range is not checked: four bytes must exist
    // at the given place.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// Parses with the TiffDirectory class itself, while Chain, U32 and ValueOf work on the raw bytes.
// The offset is counted from the start of the file.
Parsed ReadIfd(const Bytes& file, uint32_t offset)
{
    Util::MemStream stream(file.data(), file.size());
    stream.Seek(offset, 0);
    Parsed p;
    p.dir.ReadDirectory(stream, false, int64_t(file.size()));
    return p;
}

Bytes ValueOf(const Bytes& file, const exif::TiffEntry& e)
{
    // Type and count give the size, and the size says where the value is: two SHORTs take 4 bytes
    // and lie in the entry, while 8 UNDEFINED bytes lie elsewhere and the entry holds their
    // offset. The offset is read as little-endian, so this fits the files of BuildTiff.
    const uint64_t size = exif::TiffValueSize(e.tag, e.type, e.count);
    if (size <= 4)
        return Bytes(e.value, e.value + size);
    const uint32_t at = U32(Bytes(e.value, e.value + 4), 0);
    return Bytes(file.begin() + at, file.begin() + at + long(size));
}

// Directory offsets along the main chain.
std::vector<uint32_t> Chain(const Bytes& file)
{
    std::vector<uint32_t> offsets;
    // The limit of 10 ends the walk even if an output's chain runs in a circle. The next offset
    // follows the entries: a directory at 16 with 9 entries has it at 16 + 2 + 108 = 126.
    for (uint32_t at = U32(file, 4); at != 0 && offsets.size() < 10;) {
        offsets.push_back(at);
        const uint16_t n = uint16_t(file[at] | (file[at + 1] << 8));
        at = U32(file, at + 2 + 12 * size_t(n));
    }
    return offsets;
}

// Joins the strips in order wherever they lie, so a result equal to kPixels shows that the offsets
// were moved together with the data. The offsets may be SHORT or LONG, since the rewrite may widen
// them; the counts are read as SHORT, and both tags must be present.
Bytes StripBytes(const Bytes& file, const Parsed& ifd)
{
    const Bytes offsets = ValueOf(file, *ifd.Find(273)), counts = ValueOf(file, *ifd.Find(279));
    const bool wide = ifd.Find(273)->type == exif::kTiffLong;
    Bytes pixels;
    for (size_t i = 0; i < ifd.Find(273)->count; ++i) {
        const uint32_t at = wide ? U32(offsets, 4 * i) : uint32_t(offsets[2 * i] | (offsets[2 * i + 1] << 8));
        const uint32_t n = uint32_t(counts[2 * i] | (counts[2 * i + 1] << 8));
        pixels.insert(pixels.end(), file.begin() + at, file.begin() + at + n);
    }
    return pixels;
}

// One "8BIM" image resource with an empty name, its data padded to even.
Bytes Resource(uint16_t id, const Bytes& data)
{
    // Unlike the little-endian TIFF around it, a resource is big-endian: id 1005 is written 03 ED.
    // The upper two length bytes are fixed at 0, so data must stay below 65536 bytes. The length
    // leaves out the pad byte, so 7 bytes of data record 7 and take 8.
    Bytes out = {'8', 'B', 'I', 'M', uint8_t(id >> 8),          uint8_t(id),
                 0,   0,   0,   0,   uint8_t(data.size() >> 8), uint8_t(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2)
        out.push_back(0);
    return out;
}

TEST_F(TiffMerge, NewBlocksArePaddedKeptOrDroppedAsTheEntriesSay)
{
    // The image resources hold the IPTC and a block of another kind (a resolution).
    const Bytes otherResource = Resource(1005, {'r', 's'});
    Bytes resources = Resource(1028, {0x1C, 2, 0, 0});
    resources.insert(resources.end(), otherResource.begin(), otherResource.end());
    std::vector<Field> fields = ImageFields();
    fields.push_back({700, 1, 3, {'o', 'l', 'd'}});
    fields.push_back({33723, 7, 4, {0x1C, 2, 0, 0}});
    fields.push_back({34377, 7, uint32_t(resources.size()), resources});
    fields.push_back({50000, 3, 1, Le({7}, 2)}); // a private tag the rewrite keeps
    const Bytes input = BuildTiff(kPixels, {{fields}});
    // A single seven-byte IIM record: marker, record and dataset number, the length 00 02 and
    // "ab". The odd size is the point, because the tag and the image resource pad it differently.
    Bytes odd = {0x1C, 2, 5, 0, 2, 'a', 'b'}, none, xmp = {'<', 'x', '>'};

    // First rewrite: new IPTC, with Exif and XMP kept.
    MetadataSaveEntry oddIptc[3] = {Entry(none), Entry(odd), Entry(none)};
    Rewritten out = Rewrite(input, oddIptc);
    ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
    Parsed ifd0 = ReadIfd(out.file, U32(out.file, 4));
    ASSERT_TRUE(ifd0.Find(33723));
    EXPECT_EQ(ifd0.Find(33723)->type, exif::kTiffUndefined);
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(33723)), (Bytes{0x1C, 2, 5, 0, 2, 'a', 'b', 0})) << "odd IIM padded to even";
    // Only the resources' IPTC changes: the new block first, the other resource as it was.
    ASSERT_TRUE(ifd0.Find(34377));
    // Here the recorded length stays 7 and the pad byte lies outside it, while the value of tag
    // 33723 above counts the pad and is 8 bytes long.
    Bytes expected = Resource(1028, odd);
    expected.insert(expected.end(), otherResource.begin(), otherResource.end());
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(34377)), expected);
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(700)), (Bytes{'o', 'l', 'd'})) << "XMP kept";
    ASSERT_TRUE(ifd0.Find(50000));
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(50000)), Le({7}, 2));
    EXPECT_EQ(StripBytes(out.file, ifd0), kPixels);

    // Second rewrite from the same input: IPTC removed and XMP replaced.
    MetadataSaveEntry newXmp[3] = {Entry(none), Entry(none, false), Entry(xmp)};
    out = Rewrite(input, newXmp);
    ASSERT_EQ(out.code, 0);
    ifd0 = ReadIfd(out.file, U32(out.file, 4));
    EXPECT_FALSE(ifd0.Find(33723));
    ASSERT_TRUE(ifd0.Find(34377)) << "a removed IPTC leaves the other resources";
    // The IPTC resource is taken out completely, not left behind with length 0.
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(34377)), otherResource);
    EXPECT_EQ(ValueOf(out.file, *ifd0.Find(700)), xmp);

    // Third rewrite: Exif and IPTC kept, XMP removed, so both places that hold IPTC must still be
    // there.
    MetadataSaveEntry keepIptc[3] = {Entry(none), Entry(none), Entry(none, false)};
    out = Rewrite(input, keepIptc);
    ASSERT_EQ(out.code, 0);
    ifd0 = ReadIfd(out.file, U32(out.file, 4));
    EXPECT_TRUE(ifd0.Find(33723) && ifd0.Find(34377));
    EXPECT_FALSE(ifd0.Find(700));
}

// New IPTC joins the image resources only where they held IPTC before (tag 33723 always has
// it); their IPTC digest becomes the MD5 of the new tag's bytes, as exiftool computes it, or
// goes when the IPTC goes.
TEST_F(TiffMerge, ImageResourcesGetNoStrayIptcAndACurrentDigest)
{
    const Bytes other = Resource(1005, {'r', 's'}), oldIptc = Resource(1028, {0x1C, 2, 0, 0});
    // Sixteen bytes of 0xAA stand in for an outdated digest, so a resource that was merely copied
    // is told apart from one that was recomputed.
    const Bytes staleDigest = Resource(1061, Bytes(16, 0xAA));
    Bytes odd = {0x1C, 2, 5, 0, 2, 'a', 'b'}, none;
    const Bytes padded = {0x1C, 2, 5, 0, 2, 'a', 'b', 0};
    std::string hex;
    for (uint8_t b : padded)
        hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    // Python's hashlib works out the expected digest, so the check does not lean on the MD5 code
    // behind the rewrite. The input is the hex of the padded bytes, 1c02050002616200.
    const std::string md5Hex = RunTool(
        {kPython, "-c", "import hashlib, sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())", hex});
    Bytes digest;
    // The printed text ends in a newline; stopping at 16 bytes and requiring two characters per
    // step keeps it out of stoi.
    for (size_t i = 0; i + 1 < md5Hex.size() && digest.size() < 16; i += 2)
        digest.push_back(uint8_t(std::stoi(md5Hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(digest.size(), 16u);
    // The digest covers the 8 padded bytes of tag 33723, although the IPTC resource itself records
    // 7.
    const Bytes current = Resource(1061, digest);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        Bytes resources;
        bool removeIptc;
        Bytes expected; // empty: no tag 34377
    };
    // The first two cases show that new IPTC adds no resource 1028 where there was none, even when
    // a digest is present; the digest is still brought up to date. In the last case nothing
    // remains once IPTC and digest are gone, so the tag itself has to go.
    const Case cases[] = {
        {"no IPTC resource, new IPTC", cat({other}), false, cat({other})},
        {"digest alone, new IPTC", cat({staleDigest, other}), false, cat({current, other})},
        {"digest alone, IPTC removed", cat({staleDigest, other}), true, cat({other})},
        {"IPTC and digest, new IPTC", cat({oldIptc, staleDigest, other}), false,
         cat({Resource(1028, odd), current, other})},
        {"IPTC and digest, IPTC removed", cat({oldIptc, staleDigest}), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Field> fields = ImageFields();
        // The file starts with tag 33723 in each case, so whether it is there afterwards depends
        // on removeIptc alone.
        fields.push_back({33723, 7, 4, {0x1C, 2, 0, 0}});
        fields.push_back({34377, 7, uint32_t(c.resources.size()), c.resources});
        const Bytes input = BuildTiff(kPixels, {{fields}});
        MetadataSaveEntry entries[3] = {Entry(none), c.removeIptc ? Entry(none, false) : Entry(odd), Entry(none)};
        const Rewritten out = Rewrite(input, entries);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        const Parsed ifd0 = ReadIfd(out.file, U32(out.file, 4));
        EXPECT_EQ(ifd0.Find(33723) != nullptr, !c.removeIptc);
        if (ifd0.Find(33723))
            EXPECT_EQ(ValueOf(out.file, *ifd0.Find(33723)), padded);
        ASSERT_EQ(ifd0.Find(34377) != nullptr, !c.expected.empty());
        if (ifd0.Find(34377))
            EXPECT_EQ(ValueOf(out.file, *ifd0.Find(34377)), c.expected);
    }
}

// The strips' new offsets depend on how much metadata is written. A description of 10 letters
// leaves them small enough for SHORT; one of 70000 pushes them past 65535, where a SHORT would
// wrap, so they must become LONG. Two LONGs take 8 bytes and no longer fit into the entry, so the
// directory's layout changes as well.
TEST_F(TiffMerge, StripOffsetsMoveAndShortOnesWidenWhenTheyPass65535)
{
    TempFolder tmp;
    const Bytes input = BuildTiff(kPixels, {{ImageFields()}});
    WriteFile(tmp / "in.tif", input);
    const struct {
        const char* name;
        size_t description;
        uint16_t offsetType;
    } cases[] = {{"small metadata: SHORT stays", 10, exif::kTiffShort},
                 {"metadata past 64 KiB: LONG", 70000, exif::kTiffLong}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded block = EncodeExif(L"<Exif><IFD0><ImageDescription>" + std::wstring(c.description, L'd') +
                                         L"</ImageDescription></IFD0></Exif>");
        ASSERT_EQ(block.code, 0);
        Bytes exifBytes = block.block, none;
        MetadataSaveEntry entries[3] = {Entry(exifBytes), Entry(none), Entry(none)};
        const Rewritten out = Rewrite(input, entries);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        const Parsed ifd0 = ReadIfd(out.file, U32(out.file, 4));
        EXPECT_EQ(ifd0.Find(273)->type, c.offsetType);
        EXPECT_EQ(ifd0.Find(279)->type, exif::kTiffShort) << "byte counts keep their type";
        EXPECT_EQ(StripBytes(out.file, ifd0), kPixels);
        WriteFile(tmp / "out.tif", out.file);
        // StripBytes uses the tests' own reading of the offsets; ImageMagick's decoding confirms
        // that an independent reader finds the same pixels.
        EXPECT_TRUE(Pixels(tmp / "out.tif") == Pixels(tmp / "in.tif"));
    }
}

TEST_F(TiffMerge, SubDirectoriesThumbnailsAndChainsAsTheMergeCarriesThem)
{
    Bytes none;
    MetadataSaveEntry keepAll[3] = {Entry(none), Entry(none), Entry(none)};
    // SubIFDs: of two, the first is carried with its strips; the second is dropped.
    std::vector<Field> withSubs = ImageFields();
    // Two pointers, with eight zero bytes as the placeholder that BuildTiff replaces by the
    // offsets of directories 1 and 2.
    withSubs.push_back({330, 4, 2, Le({0, 0}, 4), {1, 2}});
    std::vector<Ifd> ifds = {{withSubs}, {ImageFields()}, {ImageFields()}};
    // The first sub-directory gets width 2 while the second keeps 4, so the check on tag 256 shows
    // which of them was carried.
    ifds[1].fields[0] = Short(256, {2});
    const Bytes twoSubs = BuildTiff(kPixels, ifds);
    Rewritten out = Rewrite(twoSubs, keepAll);
    ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
    Parsed ifd0 = ReadIfd(out.file, U32(out.file, 4));
    ASSERT_TRUE(ifd0.Find(330));
    EXPECT_EQ(ifd0.Find(330)->count, 1u);
    // With count 1 the LONG lies in the entry itself, so its four bytes are the offset of the
    // sub-directory.
    const Parsed sub = ReadIfd(out.file, U32(Bytes(ifd0.Find(330)->value, ifd0.Find(330)->value + 4), 0));
    EXPECT_EQ(ValueOf(out.file, *sub.Find(256)), Le({2}, 2)) << "the first sub-directory";
    EXPECT_EQ(StripBytes(out.file, sub), kPixels);
    // A sub-directory hangs on tag 330 and must not turn up as a page of its own in the main
    // chain.
    EXPECT_EQ(Chain(out.file).size(), 1u);

    // Two pointers at one directory: it is carried once and no pointer is left at 0.
    {
        std::vector<Field> shared = ImageFields();
        shared.push_back({330, 4, 1, Le({0}, 4), {1}});
        shared.push_back({34665, 4, 1, Le({0}, 4), {1}});
        out = Rewrite(BuildTiff(kPixels, {{shared}, {{Ascii(305, "Tool")}}}), keepAll);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        ifd0 = ReadIfd(out.file, U32(out.file, 4));
        // Either tag may be the one that is left, so a missing one is passed over here; what
        // remains must point somewhere.
        for (uint16_t tag : {uint16_t(330), uint16_t(34665)})
            if (const exif::TiffEntry* e = ifd0.Find(tag))
                EXPECT_NE(U32(ValueOf(out.file, *e), 0), 0u) << tag;
        // Comparing the two presence flags with NE demands that exactly one of the pointers is
        // left.
        EXPECT_NE(ifd0.Find(330) != nullptr, ifd0.Find(34665) != nullptr);
    }

    // Chains that come back end there: IFD0 -> IFD0, and IFD0 -> IFD1 -> IFD0.
    for (const int loopTo : {0, 1}) {
        // With loopTo 0 the single directory names itself as the next; with 1 it leads to a second
        // one that leads back. The output must then hold loopTo + 1 directories, one and two, with
        // an end to the chain.
        std::vector<Ifd> ifds = {{ImageFields(), loopTo == 0 ? 0 : 1}};
        if (loopTo == 1)
            ifds.push_back({ImageFields(), 0});
        out = Rewrite(BuildTiff(kPixels, ifds), keepAll);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        EXPECT_EQ(Chain(out.file).size(), size_t(loopTo + 1));
    }

    // An old Exif block's thumbnail (IFD1) survives a merge with a new block, moved.
    const Bytes thumb = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    // The thumbnail is the data at offset 8, which is the offset that tag 513 names, and 514 gives
    // its 7 bytes. The second directory, reached through next, carries it, and compression 6 marks
    // it as JPEG.
    std::vector<Ifd> block = {{{Ascii(271, "Old")}, 1}, {{Long(513, {8}), Long(514, {7}), Short(259, {6})}}};
    const Bytes oldBlock = BuildTiff(thumb, block);
    const Encoded fresh = EncodeExif(L"<Exif><IFD0><Make>New</Make></IFD0></Exif>");
    Util::MemStream oldStream(oldBlock.data(), oldBlock.size()), newStream(fresh.block.data(), fresh.block.size());
    Util::MemStream merged;
    exif::MergeTiff(&oldStream, &newStream, &merged, true, nullptr, nullptr);
    const Bytes& m = merged.Bytes();
    const std::vector<uint32_t> chain = Chain(m);
    // An ASSERT, because chain[1] is read right after it.
    ASSERT_EQ(chain.size(), 2u);
    const Parsed ifd1 = ReadIfd(m, chain[1]);
    // The thumbnail may land anywhere in the merged block, so it is looked up through the new
    // offset and compared byte by byte.
    const uint32_t thumbAt = U32(ValueOf(m, *ifd1.Find(513)), 0);
    EXPECT_EQ(Bytes(m.begin() + thumbAt, m.begin() + thumbAt + 7), thumb);
    EXPECT_EQ(U32(ValueOf(m, *ifd1.Find(514)), 0), 7u);
    // The temporary Parsed lives until the end of the full expression, so the pointer from Find is
    // still good inside ValueOf.
    EXPECT_EQ(ValueOf(m, *ReadIfd(m, chain[0]).Find(271)), (Bytes{'N', 'e', 'w', 0}));
}

// Damaged and contradictory files: codes and texts, nothing read or allocated past the file.
TEST_F(TiffMerge, DamagedFilesAreAnsweredWithCodesOrTexts)
{
    // The intact file is 130 bytes long with its directory at 16; the damage below is measured
    // against these numbers.
    const Bytes good = BuildTiff(kPixels, {{ImageFields()}});
    const uint32_t ifd0 = U32(good, 4);
    auto withField = [&](const Field& f) {
        std::vector<Field> fields = ImageFields();
        fields.push_back(f);
        return BuildTiff(kPixels, {{fields}});
    };
    // Replaces a field by its place in ImageFields: 5 for the strip offsets, 8 for the byte
    // counts.
    auto replaced = [&](size_t index, const Field& f) {
        std::vector<Field> fields = ImageFields();
        fields[index] = f;
        return BuildTiff(kPixels, {{fields}});
    };
    Bytes ifdPastEnd = good;
    // Changes the low byte of the first directory's offset, from 16 to 240, in a file of 130
    // bytes.
    ifdPastEnd[4] = 0xF0;
    Bytes countPastEnd = good;
    // Changes the high byte of the entry count: 9 becomes 0x7F09, that is 32521 entries, far more
    // than the file can hold.
    countPastEnd[ifd0 + 1] = 0x7F;
    // An Exif block whose single tag is the resolution 72/1. In the case "a tag both give" the
    // file has tag 282 too, with 300/1.
    Bytes duplicateExif = BuildTiff({}, {{{{282, 5, 1, Le({72, 1}, 4)}}}});
    // Two thousand strips that all copy the same kilobyte: a small file that would grow huge.
    Bytes sameBytes;
    {
        Field offsets{273, 3, 2000, {}}, counts{279, 3, 2000, {}};
        for (int i = 0; i < 2000; ++i) {
            // Offset 8 and, in the next line, length 0x03E8 = 1000. Copying 2000 such strips would
            // write 2,000,000 bytes from a file of about 9 KB, so the rewrite has to refuse them
            // although each strip on its own lies within the file.
            offsets.bytes.insert(offsets.bytes.end(), {8, 0});
            counts.bytes.insert(counts.bytes.end(), {0xE8, 0x03});
        }
        sameBytes = BuildTiff(Bytes(1000, 7), {{{Short(256, {1000}), Short(257, {2000}), offsets, counts}}});
    }
    const struct {
        const char* name;
        Bytes file;
        Bytes exif; // empty: Exif kept
        int code;
        // Null where the message is not compared; the cases answered with -1 give a text, because
        // the code alone does not tell them apart.
        const wchar_t* text;
    } cases[] = {
        {"not TIFF", Bytes(40, 'x'), {}, int(kErrFileTypeWrong), nullptr},
        {"header cut", Bytes(good.begin(), good.begin() + 6), {}, int(kErrFileTypeWrong), nullptr},
        {"wrong magic",
         [&] {
             Bytes b = good;
             b[2] = 43;
             return b;
         }(),
         {},
         int(kErrFileTypeWrong),
         nullptr},
        {"IFD0 past the end", ifdPastEnd, {}, int(kErrFileMangled), nullptr},
        {"entries past the end", countPastEnd, {}, int(kErrFileTooShort), nullptr},
        {"directory cut", Bytes(good.begin(), good.begin() + ifd0 + 20), {}, int(kErrFileTooShort), nullptr},
        {"value count past the file", withField({270, 2, 0x7FFFFFFF, Le({20}, 4)}), {}, int(kErrFileTooShort), nullptr},
        {"huge strip array", replaced(5, {273, 4, 0x40000000, Le({20}, 4)}), {}, int(kErrFileTooShort), nullptr},
        {"strip past the end", replaced(5, Short(273, {8, 60000})), {}, -1, L"TiffDirWriter: tiff file read failed."},
        {"strip counts and offsets differ", replaced(5, Short(273, {8})), {}, -1, L"Invalid TIFF file format."},
        {"strips mixed with tiles", replaced(8, Short(325, {4, 4})), {}, -1, L"Invalid TIFF file format."},
        {"offsets without counts",
         [&] {
             std::vector<Field> f = ImageFields();
             // Drops the last field, the byte counts, and leaves the strip offsets without a
             // partner.
             f.pop_back();
             return BuildTiff(kPixels, {{f}});
         }(),
         {},
         -1,
         L"Invalid TIFF file format."},
        {"strip offsets as RATIONAL", replaced(5, {273, 5, 1, Le({8, 1}, 4)}), {}, -1, L"Invalid TIFF file format."},
        {"unknown type on a kept tag",
         withField({305, 99, 1, Le({1}, 4)}),
         {},
         -1,
         L"TiffDirWriter: cant write tag with undefined size"},
        {"Exif pointer past the end", withField(Long(34665, {0x7FFFFFF0})), {}, int(kErrFileMangled), nullptr},
        {"thumbnail past the end",
         [&] {
             std::vector<Field> f = ImageFields();
             f.push_back(Long(513, {8}));
             // The offset is valid, but 8 + 1000 runs past the end of the file.
             f.push_back(Long(514, {1000}));
             return BuildTiff(kPixels, {{f}});
         }(),
         {},
         int(kErrFileMangled),
         nullptr},
        {"strips copying the same bytes over and over", sameBytes, {}, int(kErrFileMangled), nullptr},
        {"a tag both give", withField({282, 5, 1, Le({300, 1}, 4)}), duplicateExif, -1, L"Duplicate tag entry"},
        {"Exif block not TIFF", good, Bytes(12, 'z'), int(kErrFileTypeWrong), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and Entry wants a buffer it may point at without const, so the block
        // is copied. An empty one turns into "keep the old Exif".
        Bytes exifBytes = c.exif, none;
        MetadataSaveEntry entries[3] = {Entry(exifBytes), Entry(none), Entry(none)};
        const Rewritten out = Rewrite(c.file, entries);
        EXPECT_EQ(out.code, c.code) << oxsdk::ToUtf8(out.error);
        if (c.text)
            EXPECT_EQ(out.error, c.text);
    }
    // The negative length is paired with real data, so that the length is the one thing wrong with
    // the entry; a null array of entries must be answered with the same code.
    Bytes none, negative = {1};
    MetadataSaveEntry bad[3] = {Entry(none), Entry(negative), Entry(none)};
    bad[1].length = -1;
    EXPECT_EQ(Rewrite(good, bad).code, int(kErrParameterBad));
    EXPECT_EQ(Rewrite(good, nullptr).code, int(kErrParameterBad));
}

// Every prefix and a flip of every byte of a tagged file: an answer, never a crash.
TEST_F(TiffMerge, CutAndFlippedFilesNeverCrash)
{
    TempFolder tmp;
    // A very small image, because the loops below rewrite the file once for each of its bytes. It
    // is big-endian, which the hand-made files above are not.
    const fs::path source = MakeInput(tmp, {"small", {kConvert, "-size", "6x5", "gradient:", "-endian", "MSB"}});
    const Bytes file = ReadFile(source);
    const Encoded block = EncodeExif(kNewExif);
    Bytes exifBytes = block.block, none;
    MetadataSaveEntry entries[3] = {Entry(exifBytes), Entry(none), Entry(none)};
    MetadataSaveEntry kept[3] = {Entry(none), Entry(none), Entry(none)};
    // The undamaged file must succeed, or the loops would pass on a file that is rejected for some
    // other reason.
    ASSERT_EQ(Rewrite(file, entries).code, 0);
    // The full list of accepted answers: success, the -1 that comes with a text, and three file
    // errors. Another code fails the test, and a crash ends the test program.
    auto known = [](int code) {
        return code == 0 || code == -1 || code == int(kErrFileTooShort) || code == int(kErrFileMangled) ||
               code == int(kErrFileTypeWrong);
    };
    // Cuts at 0, 7, 14 and so on; the first is an empty file.
    for (size_t n = 0; n < file.size(); n += 7) {
        const Bytes cut(file.begin(), file.begin() + long(n));
        EXPECT_TRUE(known(Rewrite(cut, entries).code)) << n;
    }
    for (size_t i = 0; i < file.size(); ++i) {
        Bytes flipped = file;
        // XOR with 0xA5 turns four bits over, two in each half of the byte, so the value changes
        // whatever it was: 0x00 becomes 0xA5.
        flipped[i] ^= 0xA5;
        // Odd positions are rewritten with the new Exif block and even ones with everything kept,
        // so damage meets both ways through the rewrite without doubling the runs.
        EXPECT_TRUE(known(Rewrite(flipped, i % 2 ? entries : kept).code)) << i;
    }
}

} // namespace
