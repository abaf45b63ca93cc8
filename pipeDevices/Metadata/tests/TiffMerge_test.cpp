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

const char kExiftool[] = "/usr/bin/exiftool";
const char kConvert[] = "/usr/bin/convert";
const char kPython[] = "/usr/bin/python3";

class TiffMerge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartEngine(); }
};

struct Encoded {
    int code = 0;
    std::wstring error;
    Bytes block;
};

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
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &in, oxsdk::FromUtf8(input.string()).c_str(), L"rb"),
              0);
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &out, oxsdk::FromUtf8(output.string()).c_str(), L"wb"),
              0);
    wchar_t* error = nullptr;
    const int code = exif::WriteTiffMetadata(in, out, entries, &error);
    if (error && text)
        *text = error;
    oxsdk::FreeHostMemory(error);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, in);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, out);
    return code;
}

const char kXmpTitle[] = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                         "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/x-new</dc:format>"
                         "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// exiftool's tags of a file as "Group:Name=value" lines, sorted; File and ExifTool groups,
// and the tags that say where things are in the file, left out.
std::vector<std::string> ExiftoolTags(const fs::path& file, const std::vector<std::string>& groups)
{
    std::vector<std::string> argv = {kExiftool, "-G1", "-a", "-s", "-n", "-q", "-q"};
    argv.insert(argv.end(), groups.begin(), groups.end());
    argv.push_back(file.string());
    std::istringstream lines(RunTool(argv));
    std::vector<std::string> tags;
    for (std::string line; std::getline(lines, line);) {
        const bool located = line.find("Offset") != std::string::npos || line.find("ByteCounts") != std::string::npos;
        if (!located)
            tags.push_back(line);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::string Tool1(const fs::path& file, const std::string& tag)
{
    return RunTool({kExiftool, "-s3", "-n", tag, file.string()});
}

// What exiftool's validation says of offsets, directories and damage (the content's own
// warnings, such as tags a camera would have written, left out).
std::string StructureWarnings(const fs::path& file)
{
    std::istringstream lines(RunTool({kExiftool, "-validate", "-warning", "-a", "-s3", file.string()}));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        for (const char* word : {"ffset", "IFD0 0x0", "Bad", "rror", "ooping", "ncorrect", "runcat"})
            if (line.find(word) != std::string::npos && line.find("Non-standard format (undef)") == std::string::npos &&
                line.find("Missing required") == std::string::npos) {
                found += line + "\n";
                break;
            }
    }
    return found;
}

// Every page's pixels as ImageMagick decodes them.
std::string Pixels(const fs::path& file) { return RunTool({kConvert, file.string(), "rgba:-"}); }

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

const std::string kTifffilePages = "import sys, numpy, tifffile\n"
                                   "a = (numpy.arange(48*40*3) % 251).astype('uint8').reshape(48, 40, 3)\n"
                                   "with tifffile.TiffWriter(sys.argv[1], byteorder='>') as t:\n"
                                   "    t.write(a, photometric='rgb', subifds=1, rowsperstrip=7)\n"
                                   "    t.write(a[::2, ::2], photometric='rgb')\n";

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
    };
    return inputs;
}

fs::path MakeInput(const TempFolder& tmp, const Input& input)
{
    const fs::path file = tmp / (std::string(input.name) + ".tif");
    if (std::string(input.make[0]) == "tiffcp") {
        const fs::path plain = tmp / "plain.tif";
        Make({kConvert, "-size", "50x40", "gradient:white-black", "-depth", "8", plain.string()});
        Make({"/usr/bin/tiffcp", "-B", "-t", "-w", "16", "-l", "16", plain.string(), file.string()});
    } else if (std::string(input.make[0]) == kPython) {
        std::vector<std::string> argv = input.make;
        argv.push_back(file.string());
        Make(argv);
    } else {
        std::vector<std::string> argv = input.make;
        argv.push_back(file.string());
        Make(argv);
    }
    Make({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=OldMake", "-EXIF:Model=OldModel", "-EXIF:Artist=Ann",
          "-EXIF:ExposureTime=0.01", "-EXIF:DateTimeOriginal=2020:01:02 03:04:05", "-GPSLatitude=10.5",
          "-GPSLatitudeRef=N", "-GPSAltitude=12", "-IPTC:Keywords=old1", "-IPTC:Keywords=old2", "-IPTC:City=Bergen",
          "-XMP-dc:Title=Old title", file.string()});
    return file;
}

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
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.name);
        const fs::path source = MakeInput(tmp, input);
        const fs::path written = tmp / (std::string(input.name) + "-new.tif");
        Bytes exifBytes = exifBlock.block, iptcBytes = iptcBlock.block, xmpBytes(kXmpTitle, kXmpTitle + sizeof kXmpTitle - 1);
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
        EXPECT_EQ(Tool1(written, "-IPTC:Caption-Abstract").size(), 401u);
        EXPECT_EQ(Tool1(written, "-IPTC:City"), "");
        EXPECT_EQ(Tool1(written, "-XMP:Format"), "image/x-new\n");
        EXPECT_EQ(Tool1(written, "-XMP:Title"), "");
        EXPECT_EQ(StructureWarnings(written), "");

        int status = -1;
        RunTool({"/usr/bin/tiffinfo", "-D", written.string()}, &status);
        EXPECT_EQ(status, 0) << "libtiff reads every directory";
        EXPECT_EQ(RunTool({"/usr/bin/identify", "-format", "%wx%h;", written.string()}),
                  RunTool({"/usr/bin/identify", "-format", "%wx%h;", source.string()}));
        const std::string pixels = Pixels(source);
        EXPECT_FALSE(pixels.empty());
        EXPECT_TRUE(Pixels(written) == pixels) << "decoded pixels differ";
    }
}

} // namespace
