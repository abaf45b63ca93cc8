// The Exif conversions run in process against the engine's own suites, as the loaded
// device reaches them: blocks exiftool makes read into documents with exiftool's values,
// blocks we write read back by exiftool and laid out as tiffdump shows them, documents
// valid against the shipped schema, and damaged blocks refused with codes, never a crash.
#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/ExifText.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/TiffDirWriter.h"
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/PiffStream.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace metadata_test;

// One element's values: its own text, or its children's texts in order.
struct Element {
    // A tag without child elements gives exactly one entry here, an empty string when it has no
    // text, so a test can tell an element that is present but empty from one that is absent.
    std::vector<std::wstring> values;
    // Keyed by child name, so repeated names keep just the last text: the two "element" children
    // of ISOSpeedRatings leave one entry here but two in values. It is useful for children with
    // distinct names, such as Photographer and Editor.
    std::map<std::wstring, std::wstring> children;
    // Text of the tag's "error" attribute, empty when the attribute is absent.
    std::wstring error;
};
using Elements = std::map<std::wstring, std::map<std::wstring, Element>>; // directory -> tag -> element

// Flattens a document into maps by walking the XML suite's cursor: root, directories, tags, then
// the children of a tag. Each SelectChild is paired with a CloseNode, so the cursor ends where it
// began and the same document can still be turned into text afterwards.
Elements Collect(XmlDocument* doc)
{
    Elements all;
    const auto& x = Xml();
    x.SelectChild(doc, 0);
    // ChildCount answers for the node the cursor is on, so the cursor has to be back on the root
    // each time this condition is tested. A missing CloseNode further in would make the loop count
    // the children of another node.
    for (size_t d = 0; d < x.ChildCount(doc); ++d) {
        x.SelectChild(doc, int(d));
        // Indexing creates the map entry even when the directory has no tags. Tests depend on that
        // when they call elements.at(L"IFD0").empty(), which would throw if the directory were
        // missing.
        auto& dir = all[x.NodeName(doc)];
        for (size_t t = 0; t < x.ChildCount(doc); ++t) {
            x.SelectChild(doc, int(t));
            // A tag name that occurs twice in one directory lands in the same Element, and its
            // values are appended to the earlier ones instead of replacing them.
            Element& e = dir[x.NodeName(doc)];
            if (const wchar_t* error = x.GetAttribute(doc, L"error"))
                e.error = error;
            // Taken once, while the cursor is on the tag, because the loop below moves the cursor
            // into the children.
            const size_t children = x.ChildCount(doc);
            if (children == 0)
                e.values.push_back(x.NodeText(doc));
            for (size_t c = 0; c < children; ++c) {
                x.SelectChild(doc, int(c));
                e.values.push_back(x.NodeText(doc));
                e.children[x.NodeName(doc)] = x.NodeText(doc);
                x.CloseNode(doc);
            }
            x.CloseNode(doc);
        }
        x.CloseNode(doc);
    }
    x.CloseNode(doc);
    return all;
}

// Outcome of one read. The elements and the text are filled from the same document and stay empty
// when the reader returned none; the document itself is gone by the time a test looks at this.
struct ReadResult {
    int code = 0;
    std::wstring error;
    Elements elements;
    std::string text;
};

// Reads a block straight from memory, so the stream's end is the end of the vector. ReadNativeFile
// is the counterpart that goes through a host file handle.
ReadResult ReadBlock(const Bytes& block)
{
    Util::MemStream stream(block.data(), block.size());
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadExifStream(stream, &doc.doc, &error);
    if (error)
        result.error = error;
    // The reader hands the message over in host memory, so it is copied into the result first and
    // released here. On success the pointer is still null and is passed on as it is.
    oxsdk::FreeHostMemory(error);
    // Holds the reader to its contract on each call: a document comes back exactly when the code
    // is 0. The damaged-block tests get this check for thousands of inputs without asking for it.
    EXPECT_EQ(result.code == 0, doc.doc != nullptr);
    if (doc.doc) {
        result.elements = Collect(doc.doc);
        result.text = DocText(doc.doc);
    }
    return result;
}

// Reads through the host's file suite. This function opens the handle and closes it again after
// the read, since the reader leaves it to its caller.
ReadResult ReadNativeFile(const fs::path& path)
{
    PiffHandle* handle = nullptr;
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and cannot be
    // used in a function that returns a result.
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &handle, oxsdk::FromUtf8(path.string()).c_str(), L"rb"),
              0);
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadExifFile(handle, &doc.doc, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, handle);
    if (doc.doc) {
        result.elements = Collect(doc.doc);
        result.text = DocText(doc.doc);
    }
    return result;
}

// Outcome of one encode; the block is a copy owned by the test and stays empty when the encoder
// gave none.
struct Encoded {
    int code = 0;
    std::wstring error;
    Bytes block;
};

// Runs the encoder on document text. A null info means that nothing is known about the image, in
// which case the block is big-endian and no entries are derived from image facts.
Encoded Encode(const std::wstring& xml, const ExifImageInfo* info = nullptr)
{
    Encoded result;
    void* block = nullptr;
    int size = 0;
    wchar_t* error = nullptr;
    result.code = exif::EncodeExif(xml.c_str(), info, &block, &size, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    // The block belongs to the encoder's allocator, so its bytes are copied out and it goes back
    // through FreeExifBlock, not through FreeHostMemory as the message does.
    if (block) {
        const auto* b = static_cast<const uint8_t*>(block);
        result.block.assign(b, b + size);
        exif::FreeExifBlock(block);
    }
    return result;
}

// Wraps directory elements in a bare root without namespace or schema attributes, which the
// encoder accepts as well as the full root that the reader produces.
std::wstring Document(const std::wstring& directories) { return L"<Exif>" + directories + L"</Exif>"; }

// Reads four bytes at an offset, which must leave at least four bytes in the block. The top byte
// is widened to uint32_t before its shift because a byte of 0x80 or more shifted by 24 does not
// fit in a signed int; the lower bytes fit without a cast.
uint32_t U32(const Bytes& b, size_t at, bool bigEndian)
{
    return bigEndian ? (uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]
                     : b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// The two bytes are promoted to int by the shift, so the result is narrowed back explicitly. In
// big-endian order 0x00 0x07 gives 7, in little-endian order 0x0700.
uint16_t U16(const Bytes& b, size_t at, bool bigEndian)
{
    return uint16_t(bigEndian ? (b[at] << 8) | b[at + 1] : b[at] | (b[at + 1] << 8));
}

// ---- exiftool ---------------------------------------------------------------------------

const std::string kExiftool = "/usr/bin/exiftool";

// "[group] Tag: value" lines of exiftool -n -S -G1 as group -> tag -> value.
std::map<std::string, std::map<std::string, std::string>> ExiftoolValues(const fs::path& file)
{
    int status = 0;
    // -n asks for raw numbers instead of descriptions, -S for bare tag names, -G1 for the specific
    // group such as IFD0 or ExifIFD, and -sep joins list items with a space, which is the
    // separator Numbers splits on. With -a repeated tags are printed too, and the last line of a
    // group and tag wins in the map.
    const std::string out = RunTool({kExiftool, "-n", "-S", "-G1", "-a", "-sep", " ", file.string()}, &status);
    EXPECT_EQ(status, 0) << "exiftool could not read " << file;
    std::map<std::string, std::map<std::string, std::string>> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // For "[IFD0] Make: Camera Maker" close is 5 and colon is 11, which gives the group
        // "IFD0", the tag "Make" and the value from index 13. The colon is the first one after the
        // bracket, so a value such as 2024:05:06 07:08:09 is kept whole.
        const size_t close = line.find("] ");
        const size_t colon = line.find(": ", close);
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        values[line.substr(1, close - 1)][line.substr(close + 2, colon - close - 2)] = line.substr(colon + 2);
    }
    return values;
}

// Splits on white space and stops at the first token that is not a number, so "100 200" gives two
// entries and text gives none. Callers compare the count as well, which catches a list cut short.
std::vector<double> Numbers(const std::string& text)
{
    std::vector<double> numbers;
    std::istringstream in(text);
    for (double v; in >> v;)
        numbers.push_back(v);
    return numbers;
}

// Turns one of our texts into a number: "1/250" becomes 0.004, "6" stays 6. Text that is no number
// makes stod throw, which gtest reports as a failure of the running test.
double NumberOf(const std::wstring& text)
{
    const size_t slash = text.find(L'/');
    if (slash == std::wstring::npos)
        return std::stod(text);
    return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// How one of our elements is matched with exiftool's text. The modes exist because the two sides
// show some values differently: we keep fractions, version digits, separate rationals and raw
// bytes where exiftool prints decimals, spaced numbers, one angle or plain text.
enum class Compare { Text, Numbers, Digits, Photographer, CodedText, Sexagesimal };

// One row drives both directions: the assignment is handed to exiftool when the file is made, and
// group with toolTag finds the value in its output later. Both must therefore name the same tag. A
// "#" after the tag in an assignment makes exiftool take the raw number instead of a description.
struct ToolCase {
    const char* group;   // exiftool's group
    const char* toolTag; // exiftool's tag name
    const wchar_t* dir;  // our directory element
    const wchar_t* name; // our tag element
    Compare compare;
    const char* assignment; // what exiftool writes, "Tag=value"
};

// Every value type of the table, the custom rows, the version rows and GPS.
const ToolCase kToolCases[] = {
    {"IFD0", "Make", L"IFD0", L"Make", Compare::Text, "Make=Camera Maker"},
    {"IFD0", "Model", L"IFD0", L"Model", Compare::Text, "Model=Model \xc3\xa9t\xc3\xa9"},
    {"IFD0", "Artist", L"IFD0", L"Artist", Compare::Text, "Artist=Jane"},
    {"IFD0", "Orientation", L"IFD0", L"Orientation", Compare::Numbers, "Orientation#=6"},
    {"IFD0", "Copyright", L"IFD0", L"Copyright", Compare::Photographer, "Copyright=Jane Doe"},
    {"IFD0", "XPTitle", L"IFD0", L"MSTitle", Compare::Text, "XPTitle=Title \xe2\x82\xac"},
    {"IFD0", "XPKeywords", L"IFD0", L"MSKeywords", Compare::Text, "XPKeywords=one;two"},
    {"ExifIFD", "ExposureTime", L"IFDExif", L"ExposureTime", Compare::Numbers, "ExposureTime=1/250"},
    {"ExifIFD", "FNumber", L"IFDExif", L"FNumber", Compare::Numbers, "FNumber=2.8"},
    {"ExifIFD", "ISO", L"IFDExif", L"ISOSpeedRatings", Compare::Numbers, "ISO=100 200"},
    {"ExifIFD", "ExposureCompensation", L"IFDExif", L"ExposureBiasValue", Compare::Numbers,
     "ExposureCompensation=-1/3"},
    {"ExifIFD", "BrightnessValue", L"IFDExif", L"BrightnessValue", Compare::Numbers, "BrightnessValue=-1.5"},
    {"ExifIFD", "ExifVersion", L"IFDExif", L"ExifVersion", Compare::Text, "ExifVersion=0231"},
    {"ExifIFD", "FlashpixVersion", L"IFDExif", L"FlashPixVersion", Compare::Text, "FlashpixVersion=0100"},
    {"ExifIFD", "DateTimeOriginal", L"IFDExif", L"DateTimeOriginal", Compare::Text,
     "DateTimeOriginal=2024:05:06 07:08:09"},
    {"ExifIFD", "SubSecTimeOriginal", L"IFDExif", L"SubSecTimeOriginal", Compare::Text, "SubSecTimeOriginal=42"},
    {"ExifIFD", "SceneType", L"IFDExif", L"SceneType", Compare::Numbers, "SceneType#=1"},
    {"ExifIFD", "FileSource", L"IFDExif", L"FileSource", Compare::Numbers, "FileSource#=3"},
    {"ExifIFD", "ComponentsConfiguration", L"IFDExif", L"ComponentsConfiguration", Compare::Numbers,
     "ComponentsConfiguration#=1 2 3 0"},
    {"ExifIFD", "UserComment", L"IFDExif", L"UserComment", Compare::Text, "UserComment=hello"},
    {"ExifIFD", "Flash", L"IFDExif", L"Flash", Compare::Numbers, "Flash#=16"},
    {"ExifIFD", "FocalLength", L"IFDExif", L"FocalLength", Compare::Numbers, "FocalLength=50"},
    {"GPS", "GPSVersionID", L"IFDGPS", L"GPSVersionID", Compare::Digits, "GPSVersionID=2.3.0.0"},
    {"GPS", "GPSLatitudeRef", L"IFDGPS", L"GPSLatitudeRef", Compare::Text, "GPSLatitudeRef=S"},
    {"GPS", "GPSLatitude", L"IFDGPS", L"GPSLatitude", Compare::Sexagesimal, "GPSLatitude=33.5"},
    {"GPS", "GPSAltitudeRef", L"IFDGPS", L"GPSAltitudeRef", Compare::Numbers, "GPSAltitudeRef#=1"},
    {"GPS", "GPSAltitude", L"IFDGPS", L"GPSAltitude", Compare::Numbers, "GPSAltitude=12.25"},
    {"GPS", "GPSTimeStamp", L"IFDGPS", L"GPSTimeStamp", Compare::Sexagesimal, "GPSTimeStamp=10:20:30"},
    {"GPS", "GPSDateStamp", L"IFDGPS", L"GPSDateStamp", Compare::Text, "GPSDateStamp=2024:05:06"},
    {"GPS", "GPSMapDatum", L"IFDGPS", L"GPSMapDatum", Compare::Text, "GPSMapDatum=WGS-84"},
    {"GPS", "GPSProcessingMethod", L"IFDGPS", L"GPSProcessingMethod", Compare::CodedText, "GPSProcessingMethod=GPS"},
};

// Builds command line arguments from the table, for example "-IFD0:Make=Camera Maker". Naming the
// group pins the directory each tag is written to, which the comparison by group needs.
std::vector<std::string> ToolAssignments()
{
    std::vector<std::string> args;
    for (const ToolCase& c : kToolCases)
        args.push_back(std::string("-") + c.group + ":" + c.assignment);
    return args;
}

// Our element against exiftool's value.
void ExpectSameValue(const ToolCase& c, const Element& ours, const std::string& tool)
{
    // The helper runs once per table row, so the trace names the row in any failure reported from
    // here.
    SCOPED_TRACE(std::string(c.group) + ":" + c.toolTag);
    switch (c.compare) {
    // The ASSERT on the count guards the index that follows. It leaves this helper alone, so the
    // caller goes on with the next row.
    case Compare::Text:
        ASSERT_EQ(ours.values.size(), 1u);
        EXPECT_EQ(oxsdk::ToUtf8(ours.values[0]), tool);
        break;
    // Only the photographer part is set by the table's assignment. A missing child makes at()
    // throw, which fails the test.
    case Compare::Photographer:
        EXPECT_EQ(oxsdk::ToUtf8(ours.children.at(L"Photographer")), tool);
        break;
    // Our GPS version is a run of digits while exiftool lists its numbers with spaces: "2 3 0 0"
    // becomes "2300". Each number has to be 0 to 9 for the character arithmetic to hold.
    case Compare::Digits: {
        std::string digits;
        for (double v : Numbers(tool))
            digits += char('0' + int(v));
        ASSERT_EQ(ours.values.size(), 1u);
        EXPECT_EQ(oxsdk::ToUtf8(ours.values[0]), digits);
        break;
    }
    case Compare::Sexagesimal: {
        // Three rationals that exiftool shows as one number or as h:m:s.
        ASSERT_EQ(ours.values.size(), 3u);
        double h = 0, m = 0, sec = 0;
        double expected = 0;
        // Three fields match for a time such as 10:20:30, giving 10 + 20/60 + 30/3600 = 10.341667.
        // A plain coordinate such as 33.5 matches just the first field and is taken as a decimal
        // number.
        if (std::sscanf(tool.c_str(), "%lf:%lf:%lf", &h, &m, &sec) == 3)
            expected = h + m / 60 + sec / 3600;
        else
            expected = std::stod(tool);
        // Our rationals are summed the same way, so degrees split as 33, 30, 0 and hours split as
        // 10, 20, 30 go through one formula. The tolerance covers the rounding of the rationals
        // and of exiftool's printed decimals.
        EXPECT_NEAR(NumberOf(ours.values[0]) + NumberOf(ours.values[1]) / 60 + NumberOf(ours.values[2]) / 3600,
                    expected, 1e-6);
        break;
    }
    case Compare::CodedText: {
        // UNDEFINED bytes: an 8-byte character code, then the text exiftool shows.
        std::string text;
        // Each value is one byte as a number, so "GPS" arrives as eleven values and the last three
        // spell the text. Fewer than nine values leave the text empty and the comparison fails
        // instead of reading past the end.
        for (size_t i = 8; i < ours.values.size(); ++i)
            text.push_back(char(NumberOf(ours.values[i])));
        EXPECT_EQ(text, tool);
        break;
    }
    case Compare::Numbers: {
        const std::vector<double> expected = Numbers(tool);
        // The count is compared first, so a list with a missing or extra item fails here and the
        // loop can index both sides.
        ASSERT_EQ(ours.values.size(), expected.size()) << tool;
        // The tolerance is relative for large values and absolute below 1: for 0.004 it is 1e-6,
        // for 12.25 it is about 1.2e-5. Our side may be a fraction that a decimal cannot show
        // exactly, such as -1/3.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(NumberOf(ours.values[i]), expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i])));
        break;
    }
    }
}

// Every case of the table read from a file exiftool made, against exiftool's own values.
void ExpectToolValues(const fs::path& file, const Elements& elements)
{
    // Exiftool is run on the very file our reader was given, so the expected values come from the
    // file and not from the assignments in the table.
    const auto tool = ExiftoolValues(file);
    for (const ToolCase& c : kToolCases) {
        // Checked before our own element, so a tag that exiftool failed to write is reported as
        // such and not as a fault of our reader. Both checks are fatal because the lookups after
        // them would throw on a missing key.
        ASSERT_TRUE(tool.count(c.group) && tool.at(c.group).count(c.toolTag)) << c.toolTag << " in " << file;
        ASSERT_TRUE(elements.count(c.dir) && elements.at(c.dir).count(c.name)) << oxsdk::ToUtf8(c.name);
        ExpectSameValue(c, elements.at(c.dir).at(c.name), tool.at(c.group).at(c.toolTag));
    }
}

// A one-directory little-endian block with one entry and its value bytes after it.
Bytes OneEntryBlock(uint16_t tag, uint16_t type, uint32_t count, const Bytes& value)
{
    // The header is the byte order mark, the number 42 and the directory offset 8, followed by an
    // entry count of 1. Type and count are written as given and never checked against the value's
    // size, so tests can build entries that contradict their data.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
    // Low byte first, matching the "II" mark; put32 builds on this by writing the low half before
    // the high half.
    auto put16 = [&](uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    put16(tag);
    put16(type);
    put32(count);
    Bytes inline4(4, 0);
    // TIFF keeps a value of up to four bytes inside the entry, padded here with zeros. A longer
    // one goes after the directory, so the entry holds its offset instead: 8 header + 2 count + 12
    // entry + 4 next offset = 26. Clearing inline4 keeps the padding from being written in
    // addition to that offset.
    if (value.size() <= 4)
        std::copy(value.begin(), value.end(), inline4.begin());
    else
        put32(8 + 2 + 12 + 4), inline4.clear();
    b.insert(b.end(), inline4.begin(), inline4.end());
    // The next-directory offset, zero for the end of the chain. Tests that need a second directory
    // patch these bytes at 8 + 2 + 12 = 22.
    put32(0);
    if (value.size() > 4)
        b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Fixture for tests that make their inputs with outside tools. The helpers return paths inside the
// test's own folder, and a tool that fails is reported where it ran, before any comparison with
// its output.
class ExifTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The conversions and the helpers above call the
    // host's suites, so the engine has to be up before any of them is used.
    static void SetUpTestSuite() { StartEngine(); }
    // Gtest builds a new fixture object for each test, so each test gets its own member here and
    // fixed names such as "le.exif" can be used again in another test.
    TempFolder temp;

    // A small JPEG and a small TIFF to tag.
    fs::path MakeImage(const std::string& name)
    {
        // The extension in the name decides the format convert writes, so "tagged.jpg" and
        // "tagged.tif" come from the same call.
        const fs::path path = temp / name;
        int status = 0;
        RunTool({"/usr/bin/convert", "-size", "8x8", "xc:#336699", path.string()}, &status);
        EXPECT_EQ(status, 0) << "convert failed for " << name;
        return path;
    }

    // Writes the table's tags into an existing image in place and returns the same path, so it can
    // wrap MakeImage. -overwrite_original stops exiftool from leaving a backup beside the file.
    fs::path Tag(const fs::path& file, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {kExiftool, "-q", "-overwrite_original"};
        for (const std::string& a : ToolAssignments())
            argv.push_back(a);
        for (const std::string& a : extra)
            argv.push_back(a);
        // The file comes last, after the assignments that apply to it.
        argv.push_back(file.string());
        int status = 0;
        RunTool(argv, &status);
        EXPECT_EQ(status, 0) << "exiftool could not tag " << file;
        return file;
    }

    // A standalone Exif block exiftool makes from nothing in the given byte order.
    fs::path ToolBlock(const std::string& name, const char* order)
    {
        const fs::path path = temp / name;
        // No input file is named, so exiftool builds the output from the assignments alone. It
        // refuses to write over an existing -o file, so a name can be used once in a test's
        // folder.
        std::vector<std::string> argv = {kExiftool, "-q", "-o", path.string(), std::string("-ExifByteOrder=") + order};
        for (const std::string& a : ToolAssignments())
            argv.push_back(a);
        int status = 0;
        RunTool(argv, &status);
        EXPECT_EQ(status, 0) << "exiftool could not write " << path;
        return path;
    }
};

// ---- Reading what exiftool writes -------------------------------------------------------

TEST_F(ExifTest, BlocksExiftoolMakesReadWithExiftoolsValues)
{
    // Each source goes through the same comparison, which needs a file that both exiftool and our
    // reader can open by themselves.
    struct Source {
        std::string what;
        fs::path file; // a TIFF structure from its first byte, read through a host file
    };
    std::vector<Source> sources;
    sources.push_back({"little-endian block", ToolBlock("le.exif", "II")});
    sources.push_back({"big-endian block", ToolBlock("be.exif", "MM")});
    {
        const fs::path jpeg = Tag(MakeImage("tagged.jpg"));
        // With -b exiftool prints the JPEG's Exif block as raw bytes. The string may hold zero
        // bytes, so it is copied by its iterators and not as C text.
        const std::string block = RunTool({kExiftool, "-b", "-Exif", jpeg.string()});
        WriteFile(temp / "fromjpeg.exif", Bytes(block.begin(), block.end()));
        sources.push_back({"block extracted from a JPEG", temp / "fromjpeg.exif"});
    }
    sources.push_back({"tagged TIFF", Tag(MakeImage("tagged.tif"))});

    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        const ReadResult read = ReadNativeFile(source.file);
        ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
        // The search is for the opening bracket and name, so it also finds an element with
        // attributes or without content. IFD1 is expected too, although no row of the table writes
        // to it.
        for (const wchar_t* dir : {L"IFD0", L"IFD1", L"IFDExif", L"IFDGPS"})
            EXPECT_TRUE(read.text.find("<" + oxsdk::ToUtf8(dir)) != std::string::npos) << dir;
        ExpectToolValues(source.file, read.elements);
    }
}

// Comparing the full texts also covers element order and number formatting, and shows that nothing
// in the document reveals the byte order the block had.
TEST_F(ExifTest, BothByteOrdersGiveTheSameDocument)
{
    const ReadResult little = ReadBlock(ReadFile(ToolBlock("le.exif", "II")));
    const ReadResult big = ReadBlock(ReadFile(ToolBlock("be.exif", "MM")));
    ASSERT_EQ(little.code, 0);
    ASSERT_EQ(big.code, 0);
    EXPECT_EQ(little.text, big.text);
}

// The schema a document names in its root, as xmllint finds it there.
std::string SchemaLocation(const std::string& text)
{
    // Ends in the opening quote, so the text after the match is the value itself and runs to the
    // next quote. A document without the attribute gives an empty string, which the caller's
    // comparison then reports.
    const std::string key = "xsi:noNamespaceSchemaLocation=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

TEST_F(ExifTest, ReadDocumentsAreValidAgainstTheSchemaTheyName)
{
    // Every directory and value kind, and a version too long for four characters, which
    // carries the error attribute.
    const Bytes tooLong = OneEntryBlock(0x9000, 7, 6, {'0', '2', '2', '0', '1', '2'});
    // The six bytes of the second block do not fit in an entry, so it also covers a value stored
    // after the directory.
    for (const Bytes& block : {ReadFile(ToolBlock("le.exif", "II")), tooLong}) {
        const ReadResult read = ReadBlock(block);
        ASSERT_EQ(read.code, 0);
        const std::string schema = SchemaLocation(read.text);
        // By its virtual path: the sys mount's native folder is the host's own.
        EXPECT_EQ(schema, "sys:/Exif.xsd") << read.text;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it. A named stream would still hold the text in its
        // buffer.
        std::ofstream(temp / "doc.xml") << read.text;
        int status = 0;
        // The schema is given on the command line from the source tree, because xmllint cannot
        // resolve the sys: path that the document names.
        const std::string out = RunTool(
            {"/usr/bin/xmllint", "--noout", "--schema", VELUMI_SOURCE_DIR "/Sys/Exif.xsd", (temp / "doc.xml").string()},
            &status);
        EXPECT_EQ(status, 0) << out << read.text;
    }
}

// ---- Writing what exiftool reads --------------------------------------------------------

const wchar_t kFullDocument[] =
    L"<Exif><IFDGPS><GPSVersionID>2200</GPSVersionID><GPSLatitudeRef>N</GPSLatitudeRef>"
    L"<GPSLatitude><element>51/1</element><element>30/1</element><element>0/1</element></GPSLatitude>"
    L"<GPSAltitudeRef>0</GPSAltitudeRef><GPSAltitude>1225/100</GPSAltitude></IFDGPS>"
    L"<IFDExif><ExposureTime>1/250</ExposureTime><ExposureBiasValue>-1/3</ExposureBiasValue>"
    L"<ISOSpeedRatings><element>100</element><element>200</element></ISOSpeedRatings>"
    L"<ExifVersion>0231</ExifVersion><UserComment>caf\u00e9 \U0001F600</UserComment>"
    L"<SceneType>1</SceneType><DateTimeOriginal>2024:05:06 07:08:09</DateTimeOriginal></IFDExif>"
    L"<IFD0><Make>Camera Maker</Make><Model>\u00e9t\u00e9 \U0001F600</Model><Orientation>6</Orientation>"
    L"<Copyright><Photographer>Jane</Photographer><Editor>Ed</Editor></Copyright>"
    L"<MSTitle>Title \u20ac</MSTitle><ImageWidth>99</ImageWidth></IFD0>"
    L"<IFD1><Make>thumb</Make></IFD1></Exif>";

// One value expected from exiftool after our writer made the block, found by group and tag in the
// output of ExiftoolValues.
struct ToolExpectation {
    const char* group;
    const char* tag;
    const char* value; // exiftool -n
};

// Most rows repeat kFullDocument. ExifImageWidth, ColorSpace, XResolution and ResolutionUnit have
// no element there and come from the image facts the test passes, for example 640 from pixelWidth.
const ToolExpectation kWritten[] = {
    {"IFD0", "Make", "Camera Maker"},
    {"IFD0", "Model", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
    {"IFD0", "Orientation", "6"},
    {"IFD0", "XPTitle", "Title \xe2\x82\xac"},
    {"ExifIFD", "ExposureTime", "0.004"},
    {"ExifIFD", "ExposureCompensation", "-0.333333333333333"},
    {"ExifIFD", "ISO", "100 200"},
    {"ExifIFD", "ExifVersion", "0231"},
    {"ExifIFD", "UserComment", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"ExifIFD", "SceneType", "1"},
    {"ExifIFD", "DateTimeOriginal", "2024:05:06 07:08:09"},
    {"ExifIFD", "ExifImageWidth", "640"},
    {"ExifIFD", "ColorSpace", "1"},
    {"GPS", "GPSLatitudeRef", "N"},
    {"GPS", "GPSLatitude", "51.5"},
    {"GPS", "GPSAltitude", "12.25"},
    {"IFD0", "XResolution", "72"},
    {"IFD0", "ResolutionUnit", "2"},
};

TEST_F(ExifTest, WrittenBlocksReadByExiftoolWithTheDocumentsValues)
{
    // Without image facts (big-endian, nothing derived), then with them in both orders.
    for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant == 0 ? "no image facts" : variant == 1 ? "big-endian" : "little-endian");
        ExifImageInfo info{};
        // The struct carries its own size, which each test here sets before handing the facts
        // over.
        info.size = sizeof info;
        info.pixelWidth = 640;
        info.pixelHeight = 480;
        info.xResolution = 72;
        info.yResolution = 72;
        info.colorSpace = 1;
        info.componentsConfiguration = 1;
        info.littleEndian = variant == 2;
        // Variant 0 drops the facts filled in above and passes null, so the same loop covers an
        // encoder that knows nothing about the image.
        const Encoded encoded = Encode(kFullDocument, variant == 0 ? nullptr : &info);
        ASSERT_EQ(encoded.code, 0) << oxsdk::ToUtf8(encoded.error);
        const fs::path file = temp / "written.exif";
        WriteFile(file, encoded.block);
        const auto tool = ExiftoolValues(file);
        for (const ToolExpectation& e : kWritten) {
            // Names the rows of kWritten that have no source in the document. A further row based
            // on image facts has to be listed here as well, or variant 0 will demand a value that
            // cannot be there.
            const bool derived = std::string(e.tag) == "ExifImageWidth" || std::string(e.tag) == "ColorSpace" ||
                                 std::string(e.tag) == "XResolution" || std::string(e.tag) == "ResolutionUnit";
            // Without image facts the derived tags have to be absent. The group is looked up with
            // count first, since at() would throw if exiftool showed no such group at all.
            if (variant == 0 && derived) {
                EXPECT_EQ(tool.count(e.group) ? tool.at(e.group).count(e.tag) : 0u, 0u) << e.tag;
                continue;
            }
            ASSERT_TRUE(tool.count(e.group) && tool.at(e.group).count(e.tag)) << e.tag;
            // Compared as a number because the printed digits of -1/3 depend on how exiftool
            // rounds; the text in the table is not used for this row.
            if (std::string(e.tag) == "ExposureCompensation")
                EXPECT_NEAR(std::stod(tool.at(e.group).at(e.tag)), -1.0 / 3, 1e-9);
            else
                EXPECT_EQ(tool.at(e.group).at(e.tag), e.value) << e.tag;
        }
        // Variants 0 and 1 both give "MM", so a null info and littleEndian = 0 lead to the same
        // byte order.
        EXPECT_EQ(tool.at("File").at("ExifByteOrder"), variant == 2 ? "II" : "MM");
        // BYTE, as cameras write it: exiftool shows its digits.
        const std::string version = RunTool({kExiftool, "-b", "-GPS:GPSVersionID", file.string()});
        EXPECT_EQ(version, "2 2 0 0");
        // kFullDocument does hold an IFD1 with a Make and an ImageWidth of 99, so these two checks
        // show that the writer leaves them out, not merely that they were never offered.
        EXPECT_EQ(tool.count("IFD1"), 0u) << "IFD1 is never written";
        EXPECT_EQ(tool.at("IFD0").count("ImageWidth"), 0u) << "ImageWidth is the image's, not the document's";
    }
}

// tiffdump's directories: offset, next offset and the entries' tag -> value text.
struct DumpedDirectory {
    // Where the directory starts and where the chain goes next, with 0 for the end, both as
    // tiffdump prints them.
    uint32_t offset = 0;
    uint32_t next = 0;
    std::map<std::string, std::string> entries;
};

// Parses tiffdump's text. It lists the directories of the next-offset chain, so the Exif and GPS
// directories show up as pointer entries of IFD0 and not as directories of their own.
std::vector<DumpedDirectory> TiffDump(const fs::path& file)
{
    int status = 0;
    const std::string out = RunTool({"/usr/bin/tiffdump", file.string()}, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<DumpedDirectory> dirs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned offset = 0, next = 0, d = 0;
        // Matches a header such as "Directory 0: offset 8 (0x8) next 0 (0)". The hexadecimal part
        // is skipped with a suppressed conversion, which sscanf does not count, so a full match is
        // 3.
        if (std::sscanf(line.c_str(), "Directory %u: offset %u (%*[^)]) next %u", &d, &offset, &next) == 3) {
            dirs.push_back({offset, next, {}});
            continue;
        }
        // An entry line starts with the tag's name or number before " (" and ends with its values
        // in angle brackets, which stay part of the stored text: an entry for tag 34665 with the
        // value 200 is kept as "34665" -> "<200>". Lines before the first directory are ignored.
        const size_t paren = line.find(" (");
        if (!dirs.empty() && paren != std::string::npos && line.find('<') != std::string::npos)
            dirs.back().entries[line.substr(0, paren)] = line.substr(line.find('<'));
    }
    return dirs;
}

TEST_F(ExifTest, WrittenLayoutIsIfd0ThenExifThenGpsEachReachedFromIfd0)
{
    const Encoded encoded = Encode(kFullDocument);
    ASSERT_EQ(encoded.code, 0) << oxsdk::ToUtf8(encoded.error);
    const Bytes& b = encoded.block;
    // The explicit length is needed because the literal contains a zero byte that would end it
    // early. The "*" is 42, TIFF's magic number.
    ASSERT_EQ(std::string(b.begin(), b.begin() + 4), std::string("MM\0*", 4));
    EXPECT_EQ(U32(b, 4, true), 8u);
    const uint16_t ifd0Count = U16(b, 8, true);
    EXPECT_EQ(ifd0Count, 7u) << "Make, Model, Orientation, Copyright, MSTitle and the two pointers";
    // The next offset follows the 12-byte entries: with seven of them it stands at 8 + 2 + 84 =
    // 94.
    EXPECT_EQ(U32(b, 8 + 2 + 12 * ifd0Count, true), 0u) << "IFD0 has no next directory";

    // The pointers, read from IFD0's entries.
    uint32_t exifAt = 0, gpsAt = 0;
    for (uint16_t i = 0; i < ifd0Count; ++i) {
        // Each entry is tag (2 bytes), type (2), count (4) and value (4), so the value field that
        // holds a pointer is 8 bytes into the entry.
        const size_t e = 8 + 2 + 12 * i;
        if (U16(b, e, true) == exif::kTagExifIfdPointer)
            exifAt = U32(b, e + 8, true);
        if (U16(b, e, true) == exif::kTagGpsIfdPointer)
            gpsAt = U32(b, e + 8, true);
    }
    // Both variables stay 0 when the pointer entry is missing, so these comparisons also prove
    // that it was found. They are fatal because the offsets are used as indexes next.
    ASSERT_GT(exifAt, 8u);
    ASSERT_GT(gpsAt, exifAt);
    const uint16_t exifCount = U16(b, exifAt, true);
    EXPECT_EQ(U32(b, exifAt + 2 + 12 * exifCount, true), 0u);
    const uint16_t gpsCount = U16(b, gpsAt, true);
    EXPECT_EQ(gpsCount, 5u);
    EXPECT_EQ(U32(b, gpsAt + 2 + 12 * gpsCount, true), 0u);

    // tiffdump sees the same: IFD0 at 8 with both pointers, nothing chained after it.
    const fs::path file = temp / "layout.exif";
    WriteFile(file, b);
    const auto dumped = TiffDump(file);
    // A second directory in tiffdump's list would mean that Exif or GPS had been chained to IFD0
    // instead of being reached through its pointer.
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].offset, 8u);
    EXPECT_EQ(dumped[0].next, 0u);
    EXPECT_EQ(dumped[0].entries.at("34665"), "<" + std::to_string(exifAt) + ">");
    EXPECT_EQ(dumped[0].entries.at("34853"), "<" + std::to_string(gpsAt) + ">");
}

// The documents differ just in the order of their directories. Since the blocks are compared byte
// for byte, the pointer offsets and the placing of the values must not depend on that order
// either.
TEST_F(ExifTest, DocumentOrderDoesNotChangeTheBlock)
{
    const Encoded ordered = Encode(Document(L"<IFD0><Make>M</Make></IFD0><IFDExif><ExposureTime>1/2</ExposureTime>"
                                            L"</IFDExif><IFDGPS><GPSLatitudeRef>N</GPSLatitudeRef></IFDGPS>"));
    const Encoded reversed = Encode(Document(L"<IFDGPS><GPSLatitudeRef>N</GPSLatitudeRef></IFDGPS><IFDExif>"
                                             L"<ExposureTime>1/2</ExposureTime></IFDExif><IFD0><Make>M</Make></IFD0>"));
    ASSERT_EQ(ordered.code, 0);
    ASSERT_EQ(reversed.code, 0);
    EXPECT_EQ(ordered.block, reversed.block);
}

// Parses text with the XML suite alone and sends it through the same Collect as a read document,
// so both sides of a comparison are flattened by the same rules.
Elements Parsed(const std::wstring& xml)
{
    Doc doc;
    EXPECT_EQ(Xml().Create(&doc.doc), 0);
    EXPECT_EQ(Xml().Parse(doc.doc, xml.c_str()), 0);
    return Collect(doc.doc);
}

TEST_F(ExifTest, DocumentBlockDocumentKeepsEveryWrittenTag)
{
    const Encoded first = Encode(kFullDocument);
    ASSERT_EQ(first.code, 0);
    const ReadResult read = ReadBlock(first.block);
    ASSERT_EQ(read.code, 0);
    // Every element the writer writes (outside IFD1, rows without writeSkip) reads back as
    // it was; IFD1 and the skipped rows do not come back.
    const Elements original = Parsed(kFullDocument);
    for (const auto& [dir, tags] : original) {
        for (const auto& [name, element] : tags) {
            SCOPED_TRACE(oxsdk::ToUtf8(dir + L"/" + name));
            // The table lookup is dereferenced without a check, so each tag used in kFullDocument
            // has to be one that FindExifTagByName knows.
            const bool written = dir != L"IFD1" && exif::FindExifTagByName(name.c_str())->writeSkip == 0;
            // at(dir) is asked for IFD1 as well, so the document read back must have an IFD1
            // element although the block holds no such directory. For that directory the count
            // expected of each tag is 0.
            ASSERT_EQ(read.elements.at(dir).count(name), written ? 1u : 0u);
            if (written) {
                EXPECT_EQ(read.elements.at(dir).at(name).values, element.values);
                EXPECT_EQ(read.elements.at(dir).at(name).children, element.children);
            }
        }
    }
    // The document read back goes round again unchanged.
    const Encoded second = Encode(oxsdk::FromUtf8(read.text));
    // The second pass feeds the reader's own text to the writer, with its schema attribute and
    // without the elements dropped the first time. Equal texts after it mean that the first pass
    // lost nothing further and that the form is stable.
    ASSERT_EQ(second.code, 0) << oxsdk::ToUtf8(second.error);
    EXPECT_EQ(ReadBlock(second.block).text, read.text);
}

// ---- The text forms ---------------------------------------------------------------------

TEST_F(ExifTest, ValuesReadInTheirTextForms)
{
    // One entry and the element it should become. Each block has a single directory, so tags that
    // normally live in the Exif or GPS directory are looked up under IFD0 here.
    struct Case {
        const char* what;
        uint16_t tag, type;
        uint32_t count;
        Bytes value;
        const wchar_t* name;
        std::vector<std::wstring> values;
        std::wstring error;
    };
    // The entry's own type decides the form, which is why Make can carry a FLOAT: bytes 00 00 00
    // 3F are 0x3F000000, or 0.5. FF FF FF FF over 3 is -1/3. A lone E9 is not valid UTF-8 and
    // falls back to Latin-1. In the comments, eight bytes of character code precede the text: 3D
    // D8 00 DE is the surrogate pair D83D DE00, which is U+1F600.
    const Case cases[] = {
        {"two SHORTs", 0x8827, 3, 2, {100, 0, 200, 0}, L"ISOSpeedRatings", {L"100", L"200"}, L""},
        {"one SHORT", 0x0112, 3, 1, {1, 0}, L"Orientation", {L"1"}, L""},
        {"SRATIONAL", 0x9204, 10, 1, {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}, L"ExposureBiasValue", {L"-1/3"}, L""},
        {"UTF-8 ASCII", 0x010F, 2, 3, {0xC3, 0xA9, 0}, L"Make", {L"\u00e9"}, L""},
        {"Latin-1 ASCII", 0x010F, 2, 2, {0xE9, 0}, L"Make", {L"\u00e9"}, L""},
        {"4-byte UTF-8", 0x010F, 2, 5, {0xF0, 0x9F, 0x98, 0x80, 0}, L"Make", {L"\U0001F600"}, L""},
        {"FLOAT with six decimals", 0x010F, 11, 1, {0, 0, 0, 0x3F}, L"Make", {L"0.500000"}, L""},
        {"version", 0x9000, 7, 4, {'0', '2', '2', '0'}, L"ExifVersion", {L"0220"}, L""},
        {"version zero padded", 0x9000, 7, 6, {'0', '2', '2', '0', 0, 0}, L"ExifVersion", {L"0220"}, L""},
        {"version too long",
         0x9000,
         7,
         6,
         {'0', '2', '2', '0', '1', '2'},
         L"ExifVersion",
         {L""},
         L"too many components"},
        {"GPS version", 0x0000, 7, 4, {2, 2, 0, 0}, L"GPSVersionID", {L"2200"}, L""},
        {"UTF-16 comment in the block's byte order",
         0x9286,
         7,
         14,
         {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE},
         L"UserComment",
         {L"a\U0001F600"},
         L""},
        {"UTF-16 comment in the other byte order, as older saves wrote it",
         0x9286,
         7,
         14,
         {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0, 'a', 0, 'b', 0, 'c'},
         L"UserComment",
         {L"abc"},
         L""},
        {"IFD type", 0x010F, 13, 1, {1, 0, 0, 0}, L"Make", {L""}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadResult read = ReadBlock(OneEntryBlock(c.tag, c.type, c.count, c.value));
        ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
        const Element& e = read.elements.at(L"IFD0").at(c.name);
        EXPECT_EQ(e.values, c.values);
        EXPECT_EQ(e.error, c.error);
    }
}

TEST_F(ExifTest, NumbersParseAsA32BitLongDoes)
{
    // One text with the result expected from both parsers. They agree on what is valid and differ
    // in how they treat signs and limits; the numbers of an invalid row are not compared.
    struct Case {
        const wchar_t* text;
        bool valid;
        uint32_t asUnsigned;
        int32_t asSigned;
    };
    // The prefix picks the base, so 010 is octal 8. Too large a number is held at the limit:
    // 4294967296 gives 4294967295 unsigned and 2147483647 signed. A negative one wraps when
    // unsigned: 4294967296 - 2147483649 = 2147483647. Leading blanks are accepted but nothing may
    // follow the number, so "12 " is refused, and so is "0x", which has no digit after its prefix.
    const Case cases[] = {
        {L" 12", true, 12, 12},
        {L"+5", true, 5, 5},
        {L"0x1F", true, 31, 31},
        {L"010", true, 8, 8},
        {L"-1", true, 4294967295u, -1},
        {L"4294967296", true, 4294967295u, 2147483647},
        {L"99999999999999999999999", true, 4294967295u, 2147483647},
        {L"-2147483649", true, 2147483647u, -2147483647 - 1}, // unsigned wraps as strtoul does
        {L"12 ", false, 0, 0},
        {L"", false, 0, 0},
        {L"- 5", false, 0, 0},
        {L"0x", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oxsdk::ToUtf8(c.text));
        uint32_t u = 0;
        int32_t v = 0;
        EXPECT_EQ(exif::ParseUnsigned32(c.text, u), c.valid);
        EXPECT_EQ(exif::ParseSigned32(c.text, v), c.valid);
        if (c.valid) {
            EXPECT_EQ(u, c.asUnsigned);
            EXPECT_EQ(v, c.asSigned);
        }
    }
    // The denominator starts at 9 so that the zero checked below must have been stored by the
    // parser and cannot be a leftover.
    uint32_t numerator = 0, denominator = 9;
    EXPECT_TRUE(exif::ParseUnsignedRational(L"3", numerator, denominator));
    EXPECT_EQ(denominator, 0u) << "no slash, no denominator";
    EXPECT_FALSE(exif::ParseUnsignedRational(L"1/", numerator, denominator));
    double d = 0;
    EXPECT_TRUE(exif::ParseDouble(L"0.5", d));
    EXPECT_EQ(d, 0.5);
    EXPECT_FALSE(exif::ParseDouble(L"0,5", d));
}

TEST_F(ExifTest, CopyrightPartsRead)
{
    // The value holds two zero-terminated parts, photographer then editor. A photographer of one
    // space is the Exif way to say there is none, so it reads as an empty text while the editor
    // keeps its place.
    const ReadResult read = ReadBlock(OneEntryBlock(0x8298, 2, 5, {' ', 0, 'E', 'd', 0}));
    ASSERT_EQ(read.code, 0);
    const Element& e = read.elements.at(L"IFD0").at(L"Copyright");
    EXPECT_EQ(e.children.at(L"Photographer"), L"");
    EXPECT_EQ(e.children.at(L"Editor"), L"Ed");
}

TEST_F(ExifTest, TagsOutsideTheTableTravelAsTheirBytesAndSizeZeroTypesGiveNoElement)
{
    // These types have no element size, so the length of the value cannot be worked out and the
    // entry is dropped. The read still succeeds and the directory is still there, only empty.
    for (const uint16_t type : {14, 19}) {
        const ReadResult read = ReadBlock(OneEntryBlock(0x010F, type, 2, {1, 2}));
        ASSERT_EQ(read.code, 0);
        EXPECT_TRUE(read.elements.at(L"IFD0").empty()) << "type " << type;
    }
    // A maker note and a private SHORT pair: their type, count and bytes (little-endian),
    // written back as they were in either byte order; the file's structure is not carried.
    const struct {
        // Rows of unknown entries with the text their bytes should travel as. They cover element
        // sizes of one, two and eight bytes, because the byte order matters differently for each.
        uint16_t tag, type;
        uint32_t count;
        Bytes value;
        const wchar_t* base64;
    } cases[] = {{0x927C, 7, 2, {1, 2}, L"AQI="},
                 {50000, 3, 2, {0x34, 0x12, 0x78, 0x56}, L"NBJ4Vg=="},
                 {33550, 12, 1, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, L"AAAAAAAA8D8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const ReadResult read = ReadBlock(OneEntryBlock(c.tag, c.type, c.count, c.value));
        ASSERT_EQ(read.code, 0);
        ASSERT_EQ(read.elements.at(L"IFD0").at(L"UnknownValues").values, std::vector<std::wstring>{c.base64});
        // Rebuilt by hand because Collect keeps texts and not the type and count attributes the
        // writer needs to restore the entry.
        const std::wstring element = L"<element tag=\"" + std::to_wstring(c.tag) + L"\" type=\"" +
                                     std::to_wstring(c.type) + L"\" count=\"" + std::to_wstring(c.count) + L"\">" +
                                     c.base64 + L"</element>";
        const std::wstring doc = Document(L"<IFD0><UnknownValues>" + element + L"</UnknownValues></IFD0>");
        // In the big-endian round the writer has to swap each element by its type's size and the
        // reader has to swap it back, so the text stays the little-endian form both times. For
        // SHORT 0x1234 the block holds 12 34, while the document still carries 34 12.
        for (uint32_t little : {1u, 0u}) {
            ExifImageInfo facts{};
            facts.size = sizeof facts;
            facts.littleEndian = little;
            const Encoded written = Encode(doc, &facts);
            ASSERT_EQ(written.code, 0) << oxsdk::ToUtf8(written.error);
            EXPECT_EQ(ReadBlock(written.block).elements.at(L"IFD0").at(L"UnknownValues").values,
                      std::vector<std::wstring>{c.base64});
        }
    }
    EXPECT_TRUE(ReadBlock(OneEntryBlock(273, 4, 1, {8, 0, 0, 0})).elements.at(L"IFD0").empty()) << "strips";
    // Two hundred private tags pointing at one 4000-byte value carry it a few times, not 200.
    {
        // The block is 2414 + 4000 = 6414 bytes long, while carrying the value for each of the 200
        // entries would take 800000 bytes. Sharing one offset lets a small file ask for a very
        // large document.
        Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 200, 0};
        auto put16 = [&](uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
        auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
        // Directly after the directory: header 8, count 2, 200 entries of 12 and the next offset 4
        // make 2414.
        const uint32_t valueAt = 8 + 2 + 200 * 12 + 4;
        for (uint16_t i = 0; i < 200; ++i)
            put16(uint16_t(50000 + i)), put16(7), put32(4000), put32(valueAt);
        put32(0);
        b.resize(valueAt + 4000, 'v');
        const ReadResult read = ReadBlock(b);
        ASSERT_EQ(read.code, 0);
        const size_t carried = read.elements.at(L"IFD0").at(L"UnknownValues").values.size();
        EXPECT_GT(carried, 0u);
        // The bound is twice the block plus 64 KB, with one more value allowed for the one that
        // crosses it: 12828 + 65536 + 4000 = 82364, so at most 20 values of 4000 bytes may be
        // carried.
        EXPECT_LT(carried * 4000, 2 * b.size() + 65536 + 4000) << carried;
    }
    // What the writer refuses: a tag of the table or of the structure, a count the bytes
    // do not match.
    for (const wchar_t* element : {L"<element tag=\"271\" type=\"2\" count=\"2\">YQA=</element>",
                                   L"<element tag=\"273\" type=\"4\" count=\"1\">CAAAAA==</element>",
                                   L"<element tag=\"50000\" type=\"3\" count=\"3\">NBJ4Vg==</element>",
                                   L"<element tag=\"50000\" type=\"3\">NBJ4Vg==</element>"}) {
        // Tag 271 is Make, which has its own element, and 273 describes the file's strips. Three
        // SHORTs would need six bytes where the text holds four, and the last element gives no
        // count at all.
        const Encoded refused =
            Encode(Document(L"<IFD0><UnknownValues>" + std::wstring(element) + L"</UnknownValues></IFD0>"));
        EXPECT_EQ(refused.code, -1) << oxsdk::ToUtf8(element);
    }
}

TEST_F(ExifTest, WrittenEntriesHaveTheirTextsBytes)
{
    // Make and Model: two ASCII entries whose values start right after IFD0.
    const Encoded mm = Encode(Document(L"<IFD0><Make>Maker</Make><Model>\u00e9</Model></IFD0>"));
    ASSERT_EQ(mm.code, 0);
    const Bytes& b = mm.block;
    // The offsets used below follow from two entries: the count at 8, Make's entry at 10, Model's
    // at 22, the next offset at 34 and the first value at 38.
    EXPECT_EQ(U16(b, 8, true), 2u);
    EXPECT_EQ(U32(b, 10 + 4, true), 6u) << "five letters and the zero byte";
    EXPECT_EQ(U32(b, 10 + 8, true), 38u) << "right after the directory";
    EXPECT_EQ(Bytes(b.begin() + 38, b.begin() + 44), (Bytes{'M', 'a', 'k', 'e', 'r', 0}));
    // The letter takes two bytes in UTF-8 and the closing zero makes three, which still fits in
    // the entry's four-byte field, so no offset is written and the last byte is padding.
    EXPECT_EQ(U32(b, 22 + 4, true), 3u);
    EXPECT_EQ(Bytes(b.begin() + 22 + 8, b.begin() + 22 + 12), (Bytes{0xC3, 0xA9, 0, 0})) << "held in the entry";
    EXPECT_EQ(U32(b, 10 + 24, true), 0u);

    // Values are not aligned: a RATIONAL after a 5-byte text starts at an odd offset.
    const Encoded odd = Encode(Document(L"<IFDExif><DateTimeOriginal>abcd</DateTimeOriginal>"
                                        L"<ExposureTime>1/2</ExposureTime></IFDExif>"));
    ASSERT_EQ(odd.code, 0);
    const ReadResult read = ReadBlock(odd.block);
    EXPECT_EQ(read.elements.at(L"IFDExif").at(L"ExposureTime").values[0], L"1/2");

    // Versions: 22 is 0022 as a version, the bytes 0 0 2 2 as the GPS version.
    const Encoded versions = Encode(Document(L"<IFDExif><ExifVersion>22</ExifVersion></IFDExif>"
                                             L"<IFDGPS><GPSVersionID>22</GPSVersionID></IFDGPS>"));
    ASSERT_EQ(versions.code, 0);
    const ReadResult v = ReadBlock(versions.block);
    EXPECT_EQ(v.elements.at(L"IFDExif").at(L"ExifVersion").values[0], L"0022");
    EXPECT_EQ(v.elements.at(L"IFDGPS").at(L"GPSVersionID").values[0], L"0022");

    // 72 dpi: 72000/1000 in IFD0 with the unit inch.
    ExifImageInfo info{};
    // Width, height and color space stay zero here; the resolutions are what this case is about.
    info.size = sizeof info;
    info.xResolution = 72;
    info.yResolution = 72;
    const Encoded res = Encode(Document(L"<IFD0><Make>M</Make></IFD0>"), &info);
    const ReadResult r = ReadBlock(res.block);
    EXPECT_EQ(r.elements.at(L"IFD0").at(L"XResolution").values[0], L"72000/1000");
    EXPECT_EQ(r.elements.at(L"IFD0").at(L"ResolutionUnit").values[0], L"2");
}

TEST_F(ExifTest, DocumentsTheWriterRefuses)
{
    // A document the encoder must turn down, with the exact code and message the caller sees.
    struct Case {
        const char* what;
        std::wstring xml;
        int code;
        std::wstring message;
    };
    // The rows go from the root inward: root name, number of directories, duplicates, then the
    // values of single tags. Text that is not XML at all gives 59 and an empty message, unlike the
    // other rows, which give -1 and a message.
    const Case cases[] = {
        {"not Exif", L"<Tiff><IFD0/></Tiff>", -1, L"Document is not Exif."},
        {"no directories", L"<Exif/>", -1, L"Document contains no directories."},
        {"five directories", Document(L"<IFD0/><IFD1/><IFDExif/><IFDGPS/><IFDMakerNote/>"), -1,
         L"Document contains too many directories."},
        {"a directory twice", Document(L"<IFD0><Make>a</Make></IFD0><IFD0><Model>b</Model></IFD0>"), -1,
         L"Document contains directory IFD0 more than once."},
        {"a tag twice", Document(L"<IFD0><Make>a</Make><Make>b</Make></IFD0>"), -1, L"Duplicate tag entry"},
        {"empty number", Document(L"<IFD0><Orientation/></IFD0>"), -1, L"Missing value for exif tag Orientation"},
        {"bad number", Document(L"<IFD0><Orientation>6x</Orientation></IFD0>"), -1,
         L"Invalid value for exif tag Orientation (6x)"},
        {"long version", Document(L"<IFDExif><ExifVersion>02300</ExifVersion></IFDExif>"), -1,
         L"Illegal format for version element ExifVersion"},
        {"copyright without parts", Document(L"<IFD0><Copyright/></IFD0>"), -1, L"Missing elements for Copyright tag"},
        {"copyright first part", Document(L"<IFD0><Copyright><Editor>e</Editor></Copyright></IFD0>"), -1,
         L"Copyright tag expected \"Photographer\" but got \"Editor\"."},
        {"not XML", L"<Exif><IFD0>", 59, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Encoded encoded = Encode(c.xml);
        EXPECT_EQ(encoded.code, c.code);
        EXPECT_EQ(encoded.error, c.message);
        // A refusal must not hand out a partly written block, even when the fault is in a tag that
        // comes after good ones.
        EXPECT_TRUE(encoded.block.empty());
    }
    // The root's name is taken without regard to case.
    EXPECT_EQ(Encode(L"<exif><IFD0><Make>a</Make></IFD0></exif>").code, 0);
}

TEST_F(ExifTest, DerivedExifEntriesWithoutAnExifDirectoryGetOneOfTheirOwn)
{
    ExifImageInfo info{};
    info.size = sizeof info;
    // A color space of 2 is stored as 65535, Exif's number for uncalibrated, while 1 is stored as
    // 1, as kWritten shows.
    info.colorSpace = 2;
    const Encoded encoded = Encode(Document(L"<IFD0><Make>M</Make></IFD0><IFDGPS><GPSLatitudeRef>N</GPSLatitudeRef>"
                                            L"</IFDGPS>"),
                                   &info);
    ASSERT_EQ(encoded.code, 0);
    const ReadResult read = ReadBlock(encoded.block);
    ASSERT_EQ(read.code, 0);
    // The document has no IFDExif, so finding ColorSpace means that the writer made the directory
    // and also added the pointer to it in IFD0. The lines below check that the GPS and IFD0 data
    // came through beside it.
    EXPECT_EQ(read.elements.at(L"IFDExif").at(L"ColorSpace").values[0], L"65535");
    EXPECT_EQ(read.elements.at(L"IFDGPS").at(L"GPSLatitudeRef").values[0], L"N");
    EXPECT_EQ(read.elements.at(L"IFD0").at(L"Make").values[0], L"M");
}

// ---- The directory writer and reader alone ----------------------------------------------

TEST_F(ExifTest, CopiedStripsFollowTheDirectoryWithTheirNewOffsets)
{
    // An input with two strips at 3 and 10; the output's directory at 8 with room for two.
    const Bytes input = {0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 'd', 'e'};
    // The strips are "abc" at offset 3 and "de" at offset 10, with filler between them that must
    // not be copied.
    Util::MemStream in(input.data(), input.size());
    Util::MemStream out;
    // Room for two entries, the directory at offset 8, little-endian. The room is fixed in advance
    // because the values go right behind the directory, so its size has to be known before the
    // first one is placed.
    exif::TiffDirWriter writer(out, 2, 8, false);
    const std::vector<uint32_t> placed =
        writer.CopyStrips({3, 2}, {3, 10}, true, exif::kTiffLong, exif::kTiffShort, in, int64_t(input.size()));
    // The directory goes out after the strips are copied, since its entries hold offsets that are
    // known only then.
    writer.Write(false);
    // Directory start 8, count 2, two entries of 12 and the next offset 4 make 38. The first strip
    // lands there and the second directly behind its three bytes, at 41.
    const uint32_t values = 8 + 2 + 24 + 4;
    EXPECT_EQ(placed, (std::vector<uint32_t>{values, values + 3}));
    const Bytes& b = out.Bytes();
    EXPECT_EQ(Bytes(b.begin() + values, b.begin() + values + 5), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(U16(b, 10, false), 273u) << "StripOffsets before StripByteCounts: entries go by tag";
    EXPECT_EQ(U16(b, 12, false), exif::kTiffShort) << "offsets that fit stay SHORT";
    // Two SHORTs take four bytes, so both offsets sit in the entry's value field at 18 and 20, and
    // the next entry starts at 22.
    EXPECT_EQ(U16(b, 18, false), values);
    EXPECT_EQ(U16(b, 20, false), values + 3);
    EXPECT_EQ(U16(b, 22, false), 279u);
}

TEST_F(ExifTest, DirectoryWriterAndReaderRefusals)
{
    Util::MemStream out;
    // Runs the body and returns the text of the exception it throws, or an empty string when it
    // returns normally, so a missing refusal shows up as a failed comparison. Exceptions of other
    // types pass through and fail the test.
    auto message = [](auto&& body) {
        try {
            body();
        } catch (const Util::BaseException& e) {
            return std::wstring(e.GetMessageText());
        }
        return std::wstring();
    };
    EXPECT_EQ(message([&] { exif::TiffDirWriter(out, 0, 8, true); }),
              L"TiffDirWriter: cannot create writer with 0 directories");
    // Room for a single entry, so the limit is reached by the second one that is accepted.
    exif::TiffDirWriter writer(out, 1, 8, true);
    const uint16_t one = 1;
    EXPECT_EQ(message([&] { writer.AddEntry(&one, 14, 0x0112, 1); }),
              L"TiffDirWriter: cant write tag with undefined size");
    // This call has to succeed, which shows that the entry refused above did not use up the
    // writer's one place.
    writer.AddEntry(&one, exif::kTiffShort, 0x0112, 1);
    EXPECT_EQ(message([&] { writer.AddEntry(&one, exif::kTiffShort, 0x0113, 1); }),
              L"TiffDirWriter: too many elements.");
    // A directory that was never read has no current entry, so asking for its value must throw
    // instead of returning a number.
    exif::TiffDirectory empty;
    EXPECT_EQ(message([&] { empty.ValueAsOffset(); }), L"TiffDirReader: Invalid entry index");
}

// ---- Damaged blocks ---------------------------------------------------------------------

TEST_F(ExifTest, DamagedBlocksGiveCodesNeverACrash)
{
    const Encoded good = Encode(kFullDocument);
    ASSERT_EQ(good.code, 0);
    const Bytes& b = good.block;
    // Damage may go unnoticed and give 0, because a changed letter is still a good text. A -1 has
    // to come with a message, while the two file codes may stand alone.
    auto acceptable = [](const ReadResult& r) {
        return r.code == 0 || r.code == int(kErrFileTooShort) || r.code == int(kErrFileTypeWrong) ||
               (r.code == -1 && !r.error.empty());
    };
    // Covers each shorter length from the empty block up to one byte less than the full one, so
    // the cut falls inside the header, the entries and the values in turn.
    for (size_t length = 0; length < b.size(); ++length) {
        const ReadResult r = ReadBlock(Bytes(b.begin(), b.begin() + length));
        EXPECT_TRUE(acceptable(r)) << "cut at " << length << ": " << r.code;
    }
    for (size_t at = 0; at < b.size(); ++at) {
        // 0xFF inverts the byte, 0x80 makes a number very large or clears its top bit, and 0x01
        // moves it by one, which tends to give offsets and counts that are only just wrong.
        for (uint8_t flip : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
            // A new copy each time, so exactly one byte differs from the good block and a failure
            // message names the byte responsible.
            Bytes damaged = b;
            damaged[at] ^= flip;
            const ReadResult r = ReadBlock(damaged);
            EXPECT_TRUE(acceptable(r)) << "flip at " << at << ": " << r.code;
        }
    }
}

TEST_F(ExifTest, StructuresPastTheDataAreTooShort)
{
    struct Case {
        const char* what;
        Bytes block;
        int code;
    };
    // The value starts at 26, and 26 + 0xFFFFFFF0 wraps to 10 in 32 bits, which would look like a
    // place inside the block. The reader has to compare in a way that does not wrap.
    Bytes hugeCount = OneEntryBlock(0x010F, 2, 0xFFFFFFF0u, {'a', 'b', 'c', 'd', 'e', 0});
    Bytes offsetPast = OneEntryBlock(0x010F, 2, 6, {'a', 'b', 'c', 'd', 'e', 0});
    // Byte 18 is the low byte of the entry's value offset, so the offset changes from 26 to 240
    // while the block is 32 bytes long.
    offsetPast[8 + 2 + 8] = 0xF0;
    // The count claims 65535 entries and the data ends right after it.
    Bytes entriesPast = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
    Bytes ifd0Past = {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0};
    Bytes ifd1Past = OneEntryBlock(0x0112, 3, 1, {1, 0});
    // Byte 22 is the low byte of the next-directory offset. The block is 26 bytes long, so this
    // points to 27.
    ifd1Past[8 + 2 + 12] = uint8_t(ifd1Past.size() + 1);
    Bytes ifd1AtEnd = OneEntryBlock(0x0112, 3, 1, {1, 0});
    // Pointing exactly at the end, 26, counts as having no further directory and is not an error.
    // Together with the case above it pins the boundary to the byte.
    ifd1AtEnd[8 + 2 + 12] = uint8_t(ifd1AtEnd.size());
    // The pointer leads back to the directory that holds it. The read has to come to an end and
    // still succeed.
    Bytes pointingBack = OneEntryBlock(exif::kTagExifIfdPointer, 4, 1, {8, 0, 0, 0});
    const Case cases[] = {
        {"huge count", hugeCount, int(kErrFileTooShort)},
        {"value offset past the end", offsetPast, int(kErrFileTooShort)},
        {"entries past the end", entriesPast, int(kErrFileTooShort)},
        {"IFD0 past the end", ifd0Past, int(kErrFileTooShort)},
        {"IFD1 one past the end", ifd1Past, int(kErrFileTooShort)},
        {"IFD1 at the end is none", ifd1AtEnd, 0},
        {"Exif pointer back at IFD0", pointingBack, 0},
        {"not TIFF", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0}, int(kErrFileTypeWrong)},
        {"wrong magic", Bytes{'M', 'M', 0, 43, 0, 0, 0, 8}, int(kErrFileTypeWrong)},
        {"short header", Bytes{'I', 'I', 42}, int(kErrFileTypeWrong)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadBlock(c.block).code, c.code);
        // Through a host file the data ends where the file does.
        WriteFile(temp / "damaged.exif", c.block);
        EXPECT_EQ(ReadNativeFile(temp / "damaged.exif").code, c.code);
    }
}

TEST_F(ExifTest, HostFileStreamReadsThroughEngineHandles)
{
    const fs::path file = temp / "stream.bin";
    WriteFile(file, Bytes{1, 2, 3, 4, 5});
    PiffHandle* handle = nullptr;
    ASSERT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &handle, oxsdk::FromUtf8(file.string()).c_str(), L"rb"),
              0);
    {
        // The inner scope destroys the stream before the handle is used again, which is what the
        // checks after it depend on.
        OxSDK_PiffStream stream(handle);
        // -1 means that the size is not known for a host file, so code using this stream cannot
        // rely on it to check offsets in advance.
        EXPECT_EQ(stream.GetSize(), -1);
        uint8_t buffer[8] = {};
        // The second argument 0 counts from the start of the file, so the next byte read is the
        // fourth one.
        EXPECT_EQ(stream.Seek(3, 0), 0);
        EXPECT_EQ(stream.Read(buffer, 8), 2u) << "a short read is the smaller count";
        EXPECT_EQ(buffer[0], 4);
        EXPECT_EQ(stream.Tell(), 5);
    }
    // The stream left the handle open where it was.
    EXPECT_EQ(oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(-1), handle), 5);
    // The handle is still the test's to close, and a close that succeeds confirms that the stream
    // did not do it first.
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::Close, handle), 0);
}

} // namespace
