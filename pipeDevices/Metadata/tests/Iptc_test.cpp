// IPTC blocks as documents and back, run in process against the engine's own suites:
// blocks exiftool writes read with exiftool's values, blocks we write read back by exiftool
// with ours, the document's shapes for repeats, groups and unknown datasets, and damaged
// blocks refused with a message, never a crash.
#include "pipeDevices/Metadata/Iptc.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace metadata_test;

// ---- Blocks and documents ---------------------------------------------------------------

Bytes Dataset(uint8_t record, uint8_t dataset, const std::string& value)
{
    // The length is two bytes, high byte first, so "one" as 2:25 becomes 1C 02 19 00 03 followed
    // by the three letters. The high bit of the length marks the extended form, so a value handed
    // in here has to stay below 32768 bytes to be a plain dataset.
    Bytes b{0x1C, record, dataset, uint8_t(value.size() >> 8), uint8_t(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// The parts keep their order, which the tests rely on where a reader stops at the first byte that
// is not a marker or where repeats are compared as a list.
Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every leaf of a document as "path" -> texts in document order; attributes as "path@name".
using Leaves = std::map<std::string, std::vector<std::string>>;

// Records the attributes of the node the document currently stands on, then either its text or,
// recursively, its children. Repeated siblings share one path, so two keywords end up as
// "IPTC/Keywords/element" with the texts "one" and "two". The caller selects the node first, and
// the position is the same again when this returns.
void Walk(XmlDocument* doc, const std::string& parent, Leaves& leaves)
{
    const auto& x = Xml();
    const std::string path = (parent.empty() ? "" : parent + "/") + oxsdk::ToUtf8(x.NodeName(doc));
    // Attributes are collected for inner nodes too, not just for leaves; that is how the schema
    // location on the root becomes "IPTC@xsi:noNamespaceSchemaLocation".
    for (size_t a = 0; a < x.AttributeCount(doc); ++a)
        leaves[path + "@" + oxsdk::ToUtf8(x.AttributeNameAt(doc, int(a)))].push_back(
            oxsdk::ToUtf8(x.AttributeValueAt(doc, int(a))));
    const size_t children = x.ChildCount(doc);
    if (children == 0) {
        // A leaf without text is stored as an empty string and not skipped, so a test can tell an
        // element that is present but empty from one that is absent.
        const wchar_t* text = x.NodeText(doc);
        leaves[path].push_back(oxsdk::ToUtf8(text ? text : L""));
    }
    for (size_t c = 0; c < children; ++c) {
        // Selecting moves the document's position into the child, so each selection needs its
        // close before the next index is used; otherwise the index would count the child's own
        // children.
        x.SelectChild(doc, int(c));
        Walk(doc, path, leaves);
        x.CloseNode(doc);
    }
}

// Common result of the document readers, holding copies, so nothing in it depends on the document
// or on host memory once the reader has returned. The text member is filled by ReadIptc alone.
struct ReadResult {
    int code = 0;
    std::wstring error;
    Leaves leaves;
    std::string text;
};

// Decodes a bare IPTC block, without a file around it, and flattens the resulting document into
// leaves. The message is copied before its host memory is released, and that happens on success
// and failure alike.
ReadResult ReadIptc(const Bytes& block)
{
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadIptcBlock(block.data(), block.size(), &doc.doc, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    // For a bare block, success and a document go together. The file readers below expect less,
    // since a file may hold no IPTC at all.
    EXPECT_EQ(result.code == 0, doc.doc != nullptr);
    if (doc.doc) {
        // The document starts above its root element, so the root is selected first to make the
        // paths begin with "IPTC" and is closed again before the whole text is taken.
        Xml().SelectChild(doc.doc, 0);
        Walk(doc.doc, "", result.leaves);
        Xml().CloseNode(doc.doc);
        result.text = DocText(doc.doc);
    }
    return result;
}

// Result of an encoder call with the block copied into a vector. The block stays empty both on
// failure and when there was nothing to write, so the code has to be checked to tell the two
// apart.
struct Encoded {
    int code = 0;
    std::wstring error;
    Bytes block;
};

// Encodes a document given as XML text. The encoder hands out a block that the caller must give
// back with FreeIptcBlock, which is done here after copying it; a null block leaves the result
// empty and is not released.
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

// Reads the IPTC of a whole TIFF file held in memory, which lets tests pass in cut or altered
// files without touching the disk.
ReadResult ReadTiffIptc(const Bytes& file)
{
    Util::MemStream stream(file.data(), file.size());
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadTiffIptcStream(stream, &doc.doc, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    // Code 0 without a document is a valid answer here and means that the file has no IPTC. What
    // may not happen is an error code together with a document.
    EXPECT_TRUE(result.code == 0 || doc.doc == nullptr);
    if (doc.doc) {
        Xml().SelectChild(doc.doc, 0);
        Walk(doc.doc, "", result.leaves);
        Xml().CloseNode(doc.doc);
    }
    return result;
}

// The flag picks which document is read from the layered file: Exif when true, IPTC when false. As
// with TIFF, code 0 with a null document says that the file does not have that metadata, and the
// leaves then stay empty.
ReadResult ReadPsd(const Bytes& file, bool exif)
{
    Util::MemStream stream(file.data(), file.size());
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadPsdStream(stream, exif, &doc.doc, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    EXPECT_TRUE(result.code == 0 || doc.doc == nullptr);
    if (doc.doc) {
        Xml().SelectChild(doc.doc, 0);
        Walk(doc.doc, "", result.leaves);
        Xml().CloseNode(doc.doc);
    }
    return result;
}

// Same reading as ReadTiffIptc, but through an engine file handle opened by path, so the entry
// point that takes a handle is exercised as well. The handle is closed on success and on failure,
// before the document is walked.
ReadResult ReadTiffIptcFile(const fs::path& path)
{
    PiffHandle* handle = nullptr;
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &handle, oxsdk::FromUtf8(path.string()).c_str(), L"rb"),
              0);
    Doc doc;
    wchar_t* error = nullptr;
    ReadResult result;
    result.code = exif::ReadTiffIptc(handle, &doc.doc, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Close, handle);
    if (doc.doc) {
        Xml().SelectChild(doc.doc, 0);
        Walk(doc.doc, "", result.leaves);
        Xml().CloseNode(doc.doc);
    }
    return result;
}

// A TIFF of one directory holding the given entries (raw value bytes as they stand in the
// file), values placed after the directory; enough for the metadata readers.
struct RawEntry {
    uint16_t tag;
    uint16_t type;
    // The count is written as given and never checked against the bytes, so a test can announce
    // 0x3FFFFFFF items while supplying six bytes. It counts items of the type, not bytes: 28 bytes
    // of LONG have a count of 7.
    uint32_t count;
    Bytes bytes;
};

// Lays the file out as an 8-byte header, one directory and the values that do not fit into their
// entries. The byte order applies to the header and directory fields only; value bytes are copied
// untouched, so multi-byte items must already be in the file's order. Entries stay in the order
// given.
Bytes BuildTiff(bool bigEndian, const std::vector<RawEntry>& entries)
{
    Bytes out;
    auto put16 = [&](Bytes& b, uint32_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    auto put32 = [&](Bytes& b, uint32_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    out.insert(out.end(), {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')});
    put16(out, 42);
    // The directory follows the header at once, so its offset is 8.
    put32(out, 8);
    put16(out, uint32_t(entries.size()));
    // Offset of the first value outside the directory: header 8, entry count 2, 12 for each entry
    // and 4 for the offset of the next directory. One entry gives 26 and two give 38.
    uint32_t valueAt = uint32_t(8 + 2 + 12 * entries.size() + 4);
    Bytes values;
    for (const RawEntry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        // TIFF keeps a value of up to four bytes inside the entry itself, at the left of the
        // field, so short values are filled with zeros behind and take no space in the value area.
        if (e.bytes.size() <= 4) {
            Bytes word = e.bytes;
            word.resize(4);
            out.insert(out.end(), word.begin(), word.end());
        } else {
            // The offset is taken before the value is appended, so it points at the value's first
            // byte.
            put32(out, valueAt + uint32_t(values.size()));
            values.insert(values.end(), e.bytes.begin(), e.bytes.end());
            // The value area starts at an even offset, since 14 + 12n is even, and padding each
            // odd value keeps the following ones even as TIFF asks.
            if (values.size() % 2)
                values.push_back(0);
        }
    }
    // A next-directory offset of zero ends the chain, so readers stop after this one.
    put32(out, 0);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// An image-resource block with an empty name.
Bytes Resource(const char* signature, uint16_t id, const Bytes& data)
{
    Bytes b(signature, signature + 4);
    // The identifier is big-endian, so 1028 is stored as 4, 4. The two zeros behind it are the
    // empty name, a length byte of 0 plus its pad. With the four length bytes the block's header
    // comes to 12 bytes.
    b.insert(b.end(), {uint8_t(id >> 8), uint8_t(id), 0, 0, uint8_t(data.size() >> 24), uint8_t(data.size() >> 16),
                       uint8_t(data.size() >> 8), uint8_t(data.size())});
    b.insert(b.end(), data.begin(), data.end());
    // Resource data is padded to an even size, but the length field holds the size without the
    // pad. A reader that steps by the length alone would land one byte before the next signature.
    if (data.size() % 2)
        b.push_back(0);
    return b;
}

// An unknown path gives an empty list, while an element that exists without text gives a list with
// one empty string. The lookup does not add the path to the map.
std::vector<std::string> At(const Leaves& leaves, const std::string& path)
{
    const auto it = leaves.find(path);
    return it == leaves.end() ? std::vector<std::string>{} : it->second;
}

using Values = std::vector<std::string>;

// Builds an Exif block that holds just a Make, for tests that need an old and a new block to tell
// apart.
Encoded EncodeExifMake(const std::wstring& make)
{
    Encoded result;
    void* block = nullptr;
    int size = 0;
    wchar_t* error = nullptr;
    // The name goes into the XML as it is, so it must not contain markup characters such as an
    // ampersand or an angle bracket.
    const std::wstring xml = L"<Exif><IFD0><Make>" + make + L"</Make></IFD0></Exif>";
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

// ---- exiftool ---------------------------------------------------------------------------

const char kExiftool[] = "/usr/bin/exiftool";

// exiftool's IPTC tags of a file: name -> values.
std::map<std::string, Values> ExiftoolIptc(const fs::path& file)
{
    // The options make the output easy to split: -S prints one "Name: value" line for each tag, -n
    // leaves values unconverted, and -sep joins the items of a list tag with a string that the
    // test values do not contain.
    std::map<std::string, Values> tags;
    const std::string sep = "<|>";
    std::istringstream lines(RunTool({kExiftool, "-S", "-n", "-sep", sep, "-IPTC:all", file.string()}));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        // Tag names contain no colon followed by a space, so the first one ends the name and later
        // ones belong to the value. Lines without it are not tags and are skipped.
        if (colon == std::string::npos)
            continue;
        Values& values = tags[line.substr(0, colon)];
        const std::string text = line.substr(colon + 2);
        // Splits the joined items. For "one<|>two" the separator is found at 3, "one" is stored,
        // and the next search starts at 6; the last item runs to the end of the line. A value
        // without a separator gives a single item.
        for (size_t start = 0;;) {
            const size_t end = text.find(sep, start);
            values.push_back(text.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos)
                break;
            start = end + sep.size();
        }
    }
    return tags;
}

// exiftool's tag names and where our documents put the same values.
const std::pair<const char*, const char*> kTagPaths[] = {
    {"ApplicationRecordVersion", "IPTC/Version"},
    {"ObjectName", "IPTC/ObjectName"},
    {"Keywords", "IPTC/Keywords/element"},
    {"By-line", "IPTC/ByLine/element/ByLineWriter"},
    {"By-lineTitle", "IPTC/ByLine/element/ByLineTitle"},
    {"ContentLocationCode", "IPTC/ContentLocation/element/ContentLocationCode"},
    {"ContentLocationName", "IPTC/ContentLocation/element/ContentLocationName"},
    {"ReferenceService", "IPTC/Reference/element/ReferenceService"},
    {"ReferenceDate", "IPTC/Reference/element/ReferenceDate"},
    {"ReferenceNumber", "IPTC/Reference/element/ReferenceNumber"},
    {"City", "IPTC/City"},
    {"Headline", "IPTC/Headline"},
    {"Caption-Abstract", "IPTC/Caption"},
    {"SupplementalCategories", "IPTC/SupplementalCategory/element"},
    {"Contact", "IPTC/Contact/element"},
};

// Whatever exiftool lists is in the document under its path with the same values.
void ExpectSameValues(const std::map<std::string, Values>& tool, const Leaves& leaves)
{
    // Counts the tags that were really compared. Without the check at the end, a run in which
    // exiftool listed nothing would pass.
    size_t compared = 0;
    for (const auto& [tag, path] : kTagPaths) {
        const auto it = tool.find(tag);
        if (it == tool.end()) {
            // Absent, or a group member reported missing: empty and marked.
            for (const std::string& v : At(leaves, path))
                EXPECT_EQ(v, "") << path;
            // Each empty element must carry its own error attribute. With only a ReferenceService
            // in the file, ReferenceDate and ReferenceNumber each give one empty text and one
            // mark, so the counts agree; a path that does not occur gives zero on both sides.
            EXPECT_EQ(At(leaves, path).size(), At(leaves, std::string(path) + "@error").size()) << path;
            continue;
        }
        ++compared;
        // Copied because the dates are rewritten: exiftool's 2024:01:01 has to become 20240101
        // before it equals the document's text.
        Values expected = it->second;
        // exiftool shows IIM dates (CCYYMMDD) with colons; the document keeps the bytes.
        if (std::string(tag) == "ReferenceDate")
            for (std::string& v : expected)
                std::erase(v, ':');
        EXPECT_EQ(At(leaves, path), expected) << tag;
    }
    EXPECT_GT(compared, 0u);
}

// Makes a tiny grey image as a carrier for metadata. A failed conversion is recorded but does not
// stop the test here, so the path is returned even then and the later steps fail as well.
fs::path MakeTiff(const TempFolder& tmp, const std::string& name)
{
    const fs::path file = tmp / name;
    // Starts at a failing value, so the check below cannot pass unless the tool's own result was
    // stored.
    int status = -1;
    RunTool({"/usr/bin/convert", "-size", "4x4", "xc:gray", file.string()}, &status);
    EXPECT_EQ(status, 0);
    return file;
}

class Iptc : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The helpers above use the engine's XML and
    // memory functions, so none of them may be called before this.
    static void SetUpTestSuite() { StartEngine(); }
};

// ---- Reading ----------------------------------------------------------------------------

TEST_F(Iptc, BlocksExiftoolWritesReadWithItsValues)
{
    TempFolder tmp;
    // The first case declares no character set, while the second declares UTF-8 and uses
    // characters outside Latin-1, so both ways of decoding are compared. The first also has groups
    // with uneven members: two writers for one title, and one location code for two names.
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"plain",
         {"-IPTC:Keywords=one", "-IPTC:Keywords=two", "-IPTC:Keywords=three", "-IPTC:By-line=A", "-IPTC:By-line=B",
          "-IPTC:By-lineTitle=T", "-IPTC:Caption-Abstract=Caf\xc3\xa9 au lait", "-IPTC:ObjectName=Title",
          "-IPTC:City=Lyon", "-IPTC:ContentLocationCode=FRA", "-IPTC:ContentLocationName=France",
          "-IPTC:ContentLocationName=Europe", "-IPTC:ReferenceService=S1", "-IPTC:ReferenceDate=20240101",
          "-IPTC:ReferenceNumber=7", "-IPTC:SupplementalCategories=x", "-IPTC:Contact=me"}},
        {"utf8",
         {"-IPTC:CodedCharacterSet=UTF8", "-IPTC:City=Z\xc3\xbcrich \xe2\x82\xac", "-IPTC:Keywords=\xce\xb1\xce\xb2",
          "-IPTC:Headline=plain"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = MakeTiff(tmp, std::string(c.name) + ".tif");
        std::vector<std::string> argv{kExiftool, "-q", "-overwrite_original"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(file.string());
        int status = -1;
        RunTool(argv, &status);
        ASSERT_EQ(status, 0);
        // With -b the block comes out as raw bytes, exactly as it stands in the file, so the block
        // reader is tested here without the TIFF reader.
        const std::string block = RunTool({kExiftool, "-b", "-IPTC", file.string()});
        ASSERT_FALSE(block.empty());
        // The block is copied byte by byte from the string, since it may contain zeros.
        const ReadResult read = ReadIptc(Bytes(block.begin(), block.end()));
        ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
        ExpectSameValues(ExiftoolIptc(file), read.leaves);
    }
}

TEST_F(Iptc, DocumentShapesForRepeatsGroupsAndUnknownDatasets)
{
    // Strings with a zero or a control byte are given with an explicit length where a plain
    // literal would end at the zero. The 1:90 value, escape % G, declares UTF-8 for the texts of
    // record 2.
    const Bytes block = Join({
        Dataset(1, 0, std::string("\x00\x04", 2)),
        Dataset(1, 5, "Desk"),
        Dataset(1, 90, "\x1b%G"),
        Dataset(2, 25, "one"),
        Dataset(2, 25, "two"),
        Dataset(2, 80, "A"),
        Dataset(2, 80, "B"),
        Dataset(2, 85, "T"),
        Dataset(2, 45, "S"),
        Dataset(2, 9, std::string("\x01\x02", 2)),
        Dataset(2, 125, "raster"),
        Dataset(2, 0, std::string("\x04", 1)),
        Dataset(2, 90, "Z\xc3\xbcrich\x01"),
        Dataset(2, 92, ""),
        Dataset(3, 25, "other record"),
    });
    const ReadResult read = ReadIptc(block);
    ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
    const Leaves& l = read.leaves;
    // The dataset 3:25 has the same number as Keywords but belongs to another record, so its text
    // must not show up as a third keyword.
    EXPECT_EQ(At(l, "IPTC/Keywords/element"), (Values{"one", "two"}));
    EXPECT_EQ(At(l, "IPTC/ByLine/element/ByLineWriter"), (Values{"A", "B"}));
    // Two writers and one title make two elements, of which just one has a title. Unlike the
    // Reference group below, nothing is marked for the title that is not there.
    EXPECT_EQ(At(l, "IPTC/ByLine/element/ByLineTitle"), (Values{"T"}));
    EXPECT_EQ(At(l, "IPTC/Reference/element/ReferenceService"), (Values{"S"}));
    // Only 2:45 is in the block, so the two other members of the Reference group are present as
    // empty elements that carry this mark.
    EXPECT_EQ(At(l, "IPTC/Reference/element/ReferenceDate@error"), (Values{"missing group element"}));
    EXPECT_EQ(At(l, "IPTC/Reference/element/ReferenceNumber@error"), (Values{"missing group element"}));
    // Dataset 9 has no name of its own here, so its bytes 01 02 appear in base64 as AQI=, with the
    // number and the type in attributes. The writer takes the same form back.
    EXPECT_EQ(At(l, "IPTC/UnknownValues/element"), (Values{"AQI="}));
    EXPECT_EQ(At(l, "IPTC/UnknownValues/element@tag"), (Values{"9"}));
    EXPECT_EQ(At(l, "IPTC/UnknownValues/element@type"), (Values{"binary"}));
    // The envelope's datasets as bytes, but its version and character set.
    EXPECT_EQ(At(l, "IPTC/Envelope/element"), (Values{"RGVzaw=="}));
    EXPECT_EQ(At(l, "IPTC/Envelope/element@tag"), (Values{"5"}));
    // The block does contain 2:125 with six bytes and 2:92 with none; neither gives an element.
    EXPECT_TRUE(At(l, "IPTC/RasterizedCaption").empty());
    EXPECT_TRUE(At(l, "IPTC/Sublocation").empty());
    EXPECT_EQ(At(l, "IPTC/Version"), (Values{"4"})); // one byte reads as what it holds
    // The trailing 01 byte of the value is dropped, as XML 1.0 cannot hold that character.
    EXPECT_EQ(At(l, "IPTC/City"), (Values{"Z\xc3\xbcrich"}));

    // The document is valid against the schema its root names.
    const Values schema = At(l, "IPTC@xsi:noNamespaceSchemaLocation");
    // By its virtual path: the sys mount's native folder is the host's own.
    EXPECT_EQ(schema, (Values{"sys:/IPTC.xsd"}));
    TempFolder tmp;
    // The schema is applied to the document's own text and not to the leaves, so the order and
    // nesting of elements are checked too.
    WriteFile(tmp / "doc.xml", Bytes(read.text.begin(), read.text.end()));
    int status = -1;
    RunTool({"/usr/bin/xmllint", "--noout", "--schema", VELUMI_SOURCE_DIR "/Sys/IPTC.xsd", (tmp / "doc.xml").string()},
            &status);
    EXPECT_EQ(status, 0);

    // Without the envelope's UTF-8 declaration every byte is one character.
    const ReadResult latin = ReadIptc(Dataset(2, 90, "Z\xc3\xbc"));
    // The bytes C3 BC are read as the two characters U+00C3 and U+00BC, which in UTF-8 are C3 83
    // and C2 BC.
    EXPECT_EQ(At(latin.leaves, "IPTC/City"), (Values{"Z\xc3\x83\xc2\xbc"}));
}

TEST_F(Iptc, DamagedBlocksAreRefusedWithTheirMessage)
{
    // In the extended form the high bit is set and the other 15 bits give the number of length
    // bytes: 80 04 announces four, here with the value 0x7FFFFFFF and a single byte behind them.
    // The last case states a true length of 1 and is still refused because it spends eight bytes
    // on it.
    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"value past the end", {0x1C, 2, 120, 0x00, 0x09, 'a', 'b'}},
        {"header cut", {0x1C, 2, 120, 0x00}},
        {"extended length past the end", {0x1C, 2, 120, 0x80, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}},
        {"extended form with eight length bytes", {0x1C, 2, 120, 0x80, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ReadIptc(c.block);
        EXPECT_EQ(read.code, -1);
        // The message names the dataset number, 120 in each case, which stands before the length
        // and so is known even when the length is cut off.
        EXPECT_EQ(read.error, L"IPTC field length larger than buffer for tag 120");
    }
    // Bytes that are not a marker end the datasets.
    EXPECT_EQ(ReadIptc(Join({Dataset(2, 5, "x"), {0x00, 0x1C, 2}})).code, 0);

    // Every truncation and byte flip of a real block reads or is refused, never more.
    const Bytes good =
        Join({Dataset(2, 25, "one"), Dataset(2, 80, "A"), Dataset(2, 9, "zz"), Dataset(2, 0, "\x00\x04")});
    // Runs from an empty block up to and including the whole one. ReadIptc also checks for each
    // length that a document exists exactly when the code is 0.
    for (size_t n = 0; n <= good.size(); ++n) {
        const int code = ReadIptc(Bytes(good.begin(), good.begin() + long(n))).code;
        EXPECT_TRUE(code == 0 || code == -1) << n;
    }
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes flipped = good;
        // Turns every bit of one byte, so markers, record numbers, dataset numbers, lengths and
        // text are each hit in turn while the rest of the block stays intact.
        flipped[i] ^= 0xFF;
        const int code = ReadIptc(flipped).code;
        EXPECT_TRUE(code == 0 || code == -1) << i;
    }
}

// ---- IPTC in TIFF files ----------------------------------------------------------------

TEST_F(Iptc, TiffFilesExiftoolTagsReadWithItsValuesInBothByteOrders)
{
    TempFolder tmp;
    // Same metadata in little-endian and big-endian files. The IPTC bytes have an order of their
    // own, so the document must not depend on the file's.
    for (const char* endian : {"LSB", "MSB"}) {
        SCOPED_TRACE(endian);
        const fs::path file = tmp / (std::string(endian) + ".tif");
        int status = -1;
        RunTool({"/usr/bin/convert", "-size", "8x8", "xc:gray", "-endian", endian, file.string()}, &status);
        ASSERT_EQ(status, 0);
        // Only one member of the Reference group is written, so the comparison also covers the two
        // members that must come back empty and marked.
        RunTool({kExiftool, "-q", "-overwrite_original", "-IPTC:Keywords=k1", "-IPTC:Keywords=k2", "-IPTC:By-line=A",
                 "-IPTC:City=Caf\xc3\xa9", "-IPTC:ReferenceService=S", file.string()},
                &status);
        ASSERT_EQ(status, 0);
        // Goes through a real file handle, where the tests below use a stream in memory.
        const ReadResult read = ReadTiffIptcFile(file);
        ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
        ExpectSameValues(ExiftoolIptc(file), read.leaves);
    }
}

TEST_F(Iptc, TiffIptcFromEitherTagAndAnyItemType)
{
    // The three datasets take 8, 8 and 9 bytes, 25 in all.
    const Bytes iim = Join({Dataset(2, 25, "one"), Dataset(2, 25, "two"), Dataset(2, 90, "Lyon")});
    Bytes iim4 = iim;
    // Rounded up to whole LONG items: 25 becomes 28, which is 7 LONG or 14 SHORT items. The three
    // added zeros are not markers, so they end the datasets without an error.
    iim4.resize((iim.size() + 3) / 4 * 4);
    const Bytes other = Dataset(2, 90, "Other");
    ASSERT_EQ(iim.size() % 2, 1u); // the resource carries a pad byte
    // The wanted block comes last. To reach it the reader has to step over a block with three
    // bytes and a pad, and must not take the one that has the right number under another
    // signature.
    const Bytes resources =
        Join({Resource("8BIM", 1005, {1, 2, 3}), Resource("MeSa", 1028, other), Resource("8BIM", 1028, iim)});
    // All cases must give the same document. The LONG and SHORT values are stored as plain bytes
    // in either byte order, so a reader that swapped them as numbers would not find the markers.
    const struct {
        const char* name;
        bool bigEndian;
        std::vector<RawEntry> entries;
    } cases[] = {
        {"UNDEFINED, little-endian", false, {{33723, 7, uint32_t(iim.size()), iim}}},
        {"UNDEFINED, big-endian", true, {{33723, 7, uint32_t(iim.size()), iim}}},
        {"LONG, big-endian", true, {{33723, 4, uint32_t(iim4.size() / 4), iim4}}},
        {"LONG, little-endian", false, {{33723, 4, uint32_t(iim4.size() / 4), iim4}}},
        {"SHORT, big-endian", true, {{33723, 3, uint32_t(iim4.size() / 2), iim4}}},
        {"only image resources", true, {{34377, 1, uint32_t(resources.size()), resources}}},
        {"33723 before image resources",
         false,
         {{33723, 7, uint32_t(iim.size()), iim}, {34377, 1, uint32_t(other.size()), Resource("8BIM", 1028, other)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ReadTiffIptc(BuildTiff(c.bigEndian, c.entries));
        ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
        EXPECT_EQ(At(read.leaves, "IPTC/Keywords/element"), (Values{"one", "two"}));
        // The decoy blocks hold the city "Other", so this also shows which source was read.
        EXPECT_EQ(At(read.leaves, "IPTC/City"), (Values{"Lyon"}));
    }
}

TEST_F(Iptc, TiffFilesWithoutIptcOrDamagedAreAnsweredWithCodes)
{
    const Bytes iim = Join({Dataset(2, 25, "one"), Dataset(2, 90, "Lyon")});
    // Codes from the container tell a foreign file from a short one, while -1 comes from the
    // datasets themselves, as in the last case where nine bytes are announced and one is there.
    // The LONG count of 0x3FFFFFFF stands for 0xFFFFFFFC bytes, close to the limit of 32 bits. The
    // resource case announces 256 bytes with two left.
    const struct {
        const char* name;
        Bytes file;
        int code;
    } cases[] = {
        {"neither tag", BuildTiff(false, {{256, 3, 1, {8, 0}}}), 0},
        {"only other records", BuildTiff(false, {{33723, 7, 5, Dataset(1, 90, "")}}), 0},
        {"not TIFF", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0}, int(kErrFileTypeWrong)},
        {"wrong magic", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, int(kErrFileTypeWrong)},
        {"header cut", Bytes{'I', 'I', 42}, int(kErrFileTooShort)},
        {"count far past the file", BuildTiff(false, {{33723, 4, 0x3FFFFFFF, {0, 0, 0, 0, 0, 0}}}),
         int(kErrFileTooShort)},
        {"resource past its section",
         BuildTiff(true, {{34377, 1, 14, {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 1, 0, 0, 0}}}), int(kErrFileTooShort)},
        {"IIM length past its value", BuildTiff(false, {{33723, 7, 6, {0x1C, 2, 25, 0, 9, 'x'}}}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ReadTiffIptc(c.file);
        EXPECT_EQ(read.code, c.code) << oxsdk::ToUtf8(read.error);
        // Holds for the cases with code 0 too: a TIFF without usable IPTC is no error, but it
        // yields no document content.
        EXPECT_TRUE(read.leaves.empty());
    }

    // Every truncation and byte flip of a file with both tags reads or is refused with a code.
    const Bytes good = BuildTiff(
        true, {{33723, 7, uint32_t(iim.size()), iim}, {34377, 1, 16, Resource("8BIM", 1028, Dataset(2, 5, "abc"))}});
    // The whole file is left out; every shorter length is tried, from zero bytes on.
    for (size_t n = 0; n < good.size(); ++n) {
        const int code = ReadTiffIptc(Bytes(good.begin(), good.begin() + long(n))).code;
        EXPECT_TRUE(code == 0 || code == -1 || code == 4 || code == 7) << n << ": " << code;
    }
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes flipped = good;
        // Changes four of the eight bits, so both halves of each byte are affected.
        flipped[i] ^= 0xA5;
        const int code = ReadTiffIptc(flipped).code;
        EXPECT_TRUE(code == 0 || code == -1 || code == 4 || code == 7) << i << ": " << code;
    }
}

// ---- IPTC and Exif in layered documents -----------------------------------------------

// A layered document of the given image resources: header, no colour-mode data, the
// section, and stand-in bytes for the layers and the image.
Bytes BuildPsd(const Bytes& resources)
{
    // Thirty bytes: signature, version 1, six reserved zeros, 3 channels, height 1, width 1, depth
    // 8 and mode 3, followed by an empty colour-mode length. That length therefore stands at
    // offset 26 and the length of the resource section at offset 30, which the tests below use to
    // make a file lie about its size.
    Bytes psd{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3, 0, 0, 0, 0};
    const uint32_t n = uint32_t(resources.size());
    psd.insert(psd.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    psd.insert(psd.end(), resources.begin(), resources.end());
    psd.insert(psd.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});
    return psd;
}

TEST_F(Iptc, LayeredDocumentsExiftoolTagsReadWithItsValues)
{
    TempFolder tmp;
    // The parentheses make convert hold three images of different sizes, which it writes as a
    // document with layers.
    const struct {
        const char* name;
        std::vector<std::string> make;
    } cases[] = {
        {"flat", {"/usr/bin/convert", "-size", "16x16", "xc:red"}},
        {"layered",
         {"/usr/bin/convert", "-size", "16x16", "xc:red", "(", "-size", "8x8", "xc:blue", ")", "(", "-size", "4x4",
          "xc:green", ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / (std::string(c.name) + ".psd");
        std::vector<std::string> argv = c.make;
        argv.push_back(file.string());
        int status = -1;
        RunTool(argv, &status);
        ASSERT_EQ(status, 0);
        RunTool({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=Maker", "-EXIF:Model=M1", "-IPTC:Keywords=a",
                 "-IPTC:Keywords=b", "-IPTC:By-line=W", "-IPTC:Caption-Abstract=odd", file.string()},
                &status);
        ASSERT_EQ(status, 0);
        // Both documents are read from the same bytes, so one tagged file shows that each kind
        // finds its own resource among the others.
        const Bytes bytes = ReadFile(file);
        const ReadResult iptc = ReadPsd(bytes, false);
        ASSERT_EQ(iptc.code, 0) << oxsdk::ToUtf8(iptc.error);
        ExpectSameValues(ExiftoolIptc(file), iptc.leaves);
        const ReadResult exif = ReadPsd(bytes, true);
        ASSERT_EQ(exif.code, 0) << oxsdk::ToUtf8(exif.error);
        EXPECT_EQ(At(exif.leaves, "Exif/IFD0/Make"), (Values{"Maker"}));
        EXPECT_EQ(At(exif.leaves, "Exif/IFD0/Model"), (Values{"M1"}));
    }
}

TEST_F(Iptc, LayeredDocumentsWithoutResourcesOrDamagedAreAnsweredWithCodes)
{
    const Bytes iim = Join({Dataset(2, 25, "one"), Dataset(2, 90, "Lyon")});
    // The first "8BIM" block 1028 counts; another signature with the same id does not.
    const ReadResult read =
        ReadPsd(BuildPsd(Join({Resource("MeSa", 1028, Dataset(2, 90, "No")), Resource("8BIM", 1028, iim)})), false);
    ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
    // The block under the other signature comes first and says "No", so this value shows that it
    // was passed over.
    EXPECT_EQ(At(read.leaves, "IPTC/City"), (Values{"Lyon"}));

    Bytes lyingSection = BuildPsd(Resource("8BIM", 1028, iim));
    // The high byte of a big-endian length: the section of 30 bytes now claims 0x7F00001E.
    lyingSection[30] = 0x7F; // the section's length
    Bytes lyingColour = BuildPsd({});
    // This length is read before the section is reached, so a wrong value here would send the
    // reader far behind the file's end.
    lyingColour[26] = 0x7F; // the colour-mode data's length
    const struct {
        const char* name;
        Bytes file;
        int code;
    } cases[] = {
        {"no section", BuildPsd({}), 0},
        {"no IPTC resource", BuildPsd(Resource("8BIM", 1005, {1, 2, 3})), 0},
        {"not a layered document", Bytes(40, 'x'), int(kErrFileTypeWrong)},
        {"header cut", Bytes{'8', 'B', 'P', 'S', 0, 1}, int(kErrFileTooShort)},
        {"section length past the file", lyingSection, int(kErrFileTooShort)},
        {"colour-mode data past the file", lyingColour, int(kErrFileTooShort)},
        {"resource past its section", BuildPsd({'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 9, 'x', 'y'}),
         int(kErrFileTooShort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either kind must give the same code, also for the damaged block, which has the number of
        // IPTC: the bounds of a block matter even when another one is being looked for.
        for (bool exif : {false, true}) {
            const ReadResult r = ReadPsd(c.file, exif);
            EXPECT_EQ(r.code, c.code) << oxsdk::ToUtf8(r.error);
            EXPECT_TRUE(r.leaves.empty());
        }
    }

    // The small block in front has one data byte and a pad, so the flips also hit bytes that only
    // lead to the IPTC block.
    const Bytes good = BuildPsd(Join({Resource("8BIM", 1005, {1}), Resource("8BIM", 1028, iim)}));
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes flipped = good;
        flipped[i] ^= 0xFF;
        const int code = ReadPsd(flipped, false).code;
        EXPECT_TRUE(code == 0 || code == -1 || code == 4 || code == 7) << i << ": " << code;
        const int cut = ReadPsd(Bytes(good.begin(), good.begin() + long(i)), false).code;
        // A cut never gives -1. The section's length still has its full value, so a cut inside the
        // IPTC block is noticed as a short file before its datasets are read.
        EXPECT_TRUE(cut == 0 || cut == 4 || cut == 7) << i << ": " << cut;
    }
}

// ---- Rewriting layered documents --------------------------------------------------------

// Offset of the first byte behind the image-resources section.
size_t SectionEnd(const Bytes& psd)
{
    auto read32 = [&](size_t at) {
        return (uint32_t(psd[at]) << 24) | (uint32_t(psd[at + 1]) << 16) | (uint32_t(psd[at + 2]) << 8) | psd[at + 3];
    };
    // Skips the 30 bytes up to and including the colour-mode length, then the colour-mode data.
    // For a document from BuildPsd without resources this gives 30, and the section ends at 34.
    // The offsets are not checked, so the input must be a well-formed document.
    const size_t section = 30 + read32(26);
    return section + 4 + read32(section);
}

struct Rewritten {
    int code = 0;
    std::wstring error;
    Bytes file;
};

// Rewrites a layered document from memory to memory. The entries are an array of three in the
// fixed order Exif, IPTC, XMP. The output is copied whatever the code is, so look at the code
// before using the file.
Rewritten RewritePsd(const Bytes& input, const MetadataSaveEntry* entries)
{
    Util::MemStream in(input.data(), input.size());
    Util::MemStream out;
    Rewritten result;
    wchar_t* error = nullptr;
    result.code = exif::WritePsdStreams(in, out, entries, &error);
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    result.file = out.Bytes();
    return result;
}

// Describes what happens to one kind of metadata. Bytes replace the block in the file; no bytes
// with keep set leaves it as it is, and no bytes without keep removes it. The entry only points
// into the vector, which must therefore outlive it and not be resized in between.
MetadataSaveEntry Entry(Bytes& data, bool keep = true)
{
    MetadataSaveEntry e{};
    e.data = data.empty() ? nullptr : data.data();
    e.length = int32_t(data.size());
    e.keep = keep ? 1 : 0;
    return e;
}

// A small XMP packet with a single property, dc:format, which exiftool reports as XMP:Format.
const char kXmp[] = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><rdf:RDF "
                    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
                    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/x-test</dc:format>"
                    "</rdf:Description></rdf:RDF><?xpacket end='w'?>";

TEST_F(Iptc, LayeredDocumentRewritesShowTheNewBlocksAndKeepTheImage)
{
    TempFolder tmp;
    const Encoded iptc = EncodeIptc(L"<IPTC><Keywords><element>new1</element><element>new2</element></Keywords>"
                                    L"<City>Oslo</City></IPTC>");
    ASSERT_EQ(iptc.code, 0);
    const struct {
        const char* name;
        std::vector<std::string> make;
    } inputs[] = {
        {"flat", {"/usr/bin/convert", "-size", "16x16", "gradient:red-blue"}},
        {"layered",
         {"/usr/bin/convert", "-size", "16x16", "xc:red", "(", "-size", "8x8", "xc:blue", ")", "(", "-size", "4x4",
          "xc:green", ")"}},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const fs::path source = tmp / (std::string(input.name) + ".psd");
        std::vector<std::string> argv = input.make;
        argv.push_back(source.string());
        int status = -1;
        RunTool(argv, &status);
        ASSERT_EQ(status, 0);
        RunTool({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=Maker", "-EXIF:XResolution=300",
                 "-IPTC:Keywords=old", source.string()},
                &status);
        ASSERT_EQ(status, 0);
        const Bytes original = ReadFile(source);

        // The size of the XMP literal includes its closing zero, which is not part of the packet
        // and is left off.
        Bytes iptcBytes = iptc.block, xmpBytes(kXmp, kXmp + sizeof kXmp - 1), none;
        // Exif is kept while IPTC and XMP are replaced; the source has no XMP written to it, so
        // that block may be entirely new.
        MetadataSaveEntry entries[3] = {Entry(none), Entry(iptcBytes), Entry(xmpBytes)};
        const Rewritten out = RewritePsd(original, entries);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        const fs::path written = tmp / (std::string(input.name) + "-new.psd");
        WriteFile(written, out.file);

        const auto tool = ExiftoolIptc(written);
        EXPECT_EQ(tool.at("Keywords"), (Values{"new1", "new2"}));
        EXPECT_EQ(tool.at("City"), (Values{"Oslo"}));
        // The Exif entry was empty with keep set, so the maker from the source file must still be
        // there.
        EXPECT_EQ(RunTool({kExiftool, "-s3", "-EXIF:Make", written.string()}), "Maker\n");
        EXPECT_EQ(RunTool({kExiftool, "-s3", "-XMP:Format", written.string()}), "image/x-test\n");
        // Everything behind the section is the same bytes, so the same layers and pixels.
        EXPECT_TRUE(std::equal(original.begin() + long(SectionEnd(original)), original.end(),
                               out.file.begin() + long(SectionEnd(out.file)), out.file.end()));
        // The format prints the size of every image in the file followed by a semicolon, so a lost
        // or resized layer changes the string.
        EXPECT_EQ(RunTool({"/usr/bin/identify", "-format", "%wx%h;", written.string()}),
                  RunTool({"/usr/bin/identify", "-format", "%wx%h;", source.string()}));
        // Index 0 is the first image convert reads from the file. Its raw pixels are compared,
        // after a check that they are not empty, since two failed conversions would also be equal.
        const std::string pixels = RunTool({"/usr/bin/convert", source.string() + "[0]", "rgba:-"});
        EXPECT_FALSE(pixels.empty());
        EXPECT_EQ(RunTool({"/usr/bin/convert", written.string() + "[0]", "rgba:-"}), pixels);

        // New Exif replaces the old; IPTC removed is gone, Exif and XMP kept stay.
        const Encoded exifBlock = EncodeExifMake(L"Other");
        ASSERT_EQ(exifBlock.code, 0);
        Bytes exifBytes = exifBlock.block;
        // The second rewrite starts from the output of the first, so it also shows that a file we
        // wrote can be read and rewritten again.
        MetadataSaveEntry second[3] = {Entry(exifBytes), Entry(none, false), Entry(none)};
        const Rewritten again = RewritePsd(out.file, second);
        ASSERT_EQ(again.code, 0) << oxsdk::ToUtf8(again.error);
        WriteFile(written, again.file);
        EXPECT_TRUE(ExiftoolIptc(written).empty());
        EXPECT_EQ(RunTool({kExiftool, "-s3", "-EXIF:Make", written.string()}), "Other\n");
        // The new block holds a Make and no resolution, so the 300 can only come from the block it
        // was merged with.
        EXPECT_EQ(RunTool({kExiftool, "-s3", "-EXIF:XResolution", written.string()}), "300\n")
            << "the old block's structural tags survive the merge";
        EXPECT_EQ(RunTool({kExiftool, "-s3", "-XMP:Format", written.string()}), "image/x-test\n");
    }
}

TEST_F(Iptc, LayeredDocumentSectionsAreRebuiltBlockByBlock)
{
    // A block with a name: length 2, "ab" and a pad byte, then three data bytes and their pad, 18
    // bytes in all. The rewrite has to copy it unchanged, so it must step over the name correctly.
    Bytes named = {'8', 'B', 'I', 'M', 0x03, 0xED, 2, 'a', 'b', 0, 0, 0, 0, 3, 7, 8, 9, 0};
    // Has the number of the IPTC block but another signature, so it must survive when the IPTC is
    // replaced.
    const Bytes foreign = Resource("MeSa", 1028, {5, 5, 5});
    const Bytes oldIptc = Resource("8BIM", 1028, Dataset(2, 90, "Old"));
    const Encoded oldBlock = EncodeExifMake(L"Old"), newBlock = EncodeExifMake(L"New");
    ASSERT_EQ(oldBlock.code, 0);
    ASSERT_EQ(newBlock.code, 0);
    const Bytes oldExif = Resource("8BIM", 1058, oldBlock.block);
    const Bytes oldXmp = Resource("8BIM", 1060, {'x'});
    const Bytes tail = Resource("8BIM", 1039, {1, 2, 3, 4});
    const Bytes input = BuildPsd(Join({named, foreign, oldIptc, oldExif, oldXmp, tail}));

    Bytes newIptc = Dataset(2, 90, "New"), newXmp = {'<', 'x', '/'}, none, newExif = newBlock.block;
    // Makes sure that the IPTC case is the one without a pad byte, since the XMP value of three
    // bytes covers the padded one.
    ASSERT_EQ(newIptc.size() % 2, 0u);
    // The new Exif is merged into the old block's place.
    Util::MemStream oldStream(oldBlock.block.data(), oldBlock.block.size()), newStream(newExif.data(), newExif.size());
    // The expected block is made with the same merge function, old block first. The case therefore
    // checks that the rewrite merges and where it puts the result, not what a merge does.
    Util::MemStream merged;
    exif::MergeTiff(&oldStream, &newStream, &merged, true, nullptr, nullptr);
    // New IPTC and new XMP go to the front of the section and the old block of their kind is left
    // out, whereas Exif stays at its old position. Blocks that are kept or unknown stay in their
    // order.
    const struct {
        const char* name;
        MetadataSaveEntry entries[3];
        Bytes section;
    } cases[] = {
        {"new IPTC first, XMP kept, Exif removed",
         {Entry(none, false), Entry(newIptc), Entry(none)},
         Join({Resource("8BIM", 1028, newIptc), named, foreign, oldXmp, tail})},
        {"odd XMP padded, everything else kept",
         {Entry(none), Entry(none), Entry(newXmp)},
         Join({Resource("8BIM", 1060, newXmp), named, foreign, oldIptc, oldExif, tail})},
        {"new Exif merged in the old one's place",
         {Entry(newExif), Entry(none), Entry(none)},
         Join({named, foreign, oldIptc, Resource("8BIM", 1058, merged.Bytes()), oldXmp, tail})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rewritten out = RewritePsd(input, c.entries);
        ASSERT_EQ(out.code, 0) << oxsdk::ToUtf8(out.error);
        // The whole file is compared, so the header, the section's length and the bytes behind the
        // section have to match as well.
        EXPECT_EQ(out.file, BuildPsd(c.section));
    }

    // A file without resources gets only the new blocks; a new Exif goes at the end.
    MetadataSaveEntry fresh[3] = {Entry(newXmp), Entry(newIptc), Entry(none)};
    EXPECT_EQ(RewritePsd(BuildPsd({}), fresh).file,
              BuildPsd(Join({Resource("8BIM", 1028, newIptc), Resource("8BIM", 1058, newXmp)})));

    Bytes lying = input;
    // Here the low byte is changed, so the length is wrong by at most 255 bytes, a much smaller
    // error than the ones the reading tests use.
    lying[33] = 0xFF; // the section's length
    MetadataSaveEntry keepAll[3] = {Entry(none), Entry(none), Entry(none)};
    // The entries ask for nothing to change, so each refusal comes from the input file alone.
    // Twenty bytes are less than the 26 of the header.
    const struct {
        const char* name;
        Bytes file;
        int code;
    } refused[] = {
        {"not a layered document", Bytes(40, 'x'), int(kErrFileTypeWrong)},
        {"section past the file", lying, int(kErrFileTooShort)},
        {"block past its section", BuildPsd({'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 9, 'x', 'y'}),
         int(kErrFileTooShort)},
        {"header cut", Bytes(input.begin(), input.begin() + 20), int(kErrFileTooShort)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RewritePsd(c.file, keepAll).code, c.code);
    }
    MetadataSaveEntry negative[3] = {Entry(none), Entry(none), Entry(none)};
    // The entry has no data and asks to keep the block, but a negative length is still refused as
    // a bad argument instead of being taken for an empty entry.
    negative[1].length = -3;
    EXPECT_EQ(RewritePsd(input, negative).code, int(kErrParameterBad));
}

// ---- Writing ----------------------------------------------------------------------------

TEST_F(Iptc, BlocksWeWriteReadBackByExiftool)
{
    const std::wstring caption(40000, L'c'); // beyond 32766 bytes: the extended length form
    // No character lies beyond Latin-1, so the block is written without a character set and the
    // accented letter takes one byte. The second writer has no title, which must not produce an
    // empty dataset.
    const std::wstring xml = L"<IPTC><Version>4</Version><ObjectName>Title</ObjectName>"
                             L"<Keywords><element>one</element><element>two</element></Keywords>"
                             L"<ByLine><element><ByLineWriter>A</ByLineWriter><ByLineTitle>T</ByLineTitle></element>"
                             L"<element><ByLineWriter>B</ByLineWriter></element></ByLine>"
                             L"<Reference><element><ReferenceService>S</ReferenceService>"
                             L"<ReferenceDate>20240101</ReferenceDate><ReferenceNumber>7</ReferenceNumber>"
                             L"</element></Reference>"
                             L"<City>Caf\u00e9</City><Caption>" +
                             caption + L"</Caption></IPTC>";
    const Encoded encoded = EncodeIptc(xml);
    ASSERT_EQ(encoded.code, 0) << oxsdk::ToUtf8(encoded.error);

    TempFolder tmp;
    const fs::path iim = tmp / "block.iptc";
    WriteFile(iim, encoded.block);
    const fs::path file = MakeTiff(tmp, "written.tif");
    int status = -1;
    // This form of the option stores the file's content as the complete IPTC block, so exiftool
    // parses our bytes and not values it has encoded itself.
    RunTool({kExiftool, "-q", "-overwrite_original", "-IPTC<=" + iim.string(), file.string()}, &status);
    ASSERT_EQ(status, 0);
    const auto tool = ExiftoolIptc(file);
    EXPECT_EQ(tool.at("Keywords"), (Values{"one", "two"}));
    EXPECT_EQ(tool.at("By-line"), (Values{"A", "B"}));
    EXPECT_EQ(tool.at("By-lineTitle"), (Values{"T"}));
    EXPECT_EQ(tool.at("ReferenceNumber"), (Values{"7"}));
    EXPECT_EQ(tool.at("City"), (Values{"Caf\xc3\xa9"}));
    EXPECT_EQ(tool.at("ApplicationRecordVersion"), (Values{"4"}));
    // Equality with the 40000 letters also shows that the zero the writer puts behind a text is
    // not taken as part of it.
    EXPECT_EQ(tool.at("Caption-Abstract"), (Values{oxsdk::ToUtf8(caption)}));

    // And our own reader gives the document's values back.
    const ReadResult read = ReadIptc(encoded.block);
    ASSERT_EQ(read.code, 0);
    // Exiftool's values serve as the expectation for our reader too, which ties document, block
    // and both readers together.
    ExpectSameValues(tool, read.leaves);
}

// Cyrillic and CR LF in a caption: the UTF-8 block reads back whole by exiftool and by us.
TEST_F(Iptc, TextsBeyondLatin1AndCrLfReadBackByExiftool)
{
    const std::wstring city = L"\u041c\u043e\u0441\u043a\u0432\u0430";
    // The line break is given as character references, because an XML parser turns a literal CR LF
    // into a single line feed.
    const Encoded encoded = EncodeIptc(L"<IPTC><City>" + city + L"</City><Caption>one&#13;&#10;two</Caption></IPTC>");
    ASSERT_EQ(encoded.code, 0) << oxsdk::ToUtf8(encoded.error);
    TempFolder tmp;
    const fs::path iim = tmp / "block.iptc";
    WriteFile(iim, encoded.block);
    const fs::path file = MakeTiff(tmp, "written.tif");
    int status = -1;
    RunTool({kExiftool, "-q", "-overwrite_original", "-IPTC<=" + iim.string(), file.string()}, &status);
    ASSERT_EQ(status, 0);
    // With -b the value is printed without a line end, so the comparison has no newline here,
    // unlike the check of the envelope below.
    EXPECT_EQ(RunTool({kExiftool, "-s3", "-b", "-IPTC:City", file.string()}), oxsdk::ToUtf8(city));
    EXPECT_EQ(RunTool({kExiftool, "-s3", "-b", "-IPTC:Caption-Abstract", file.string()}), "one\r\ntwo");
    // The document has no envelope of its own. The Cyrillic text makes the writer add both
    // datasets, 1:0 with the value 4 and 1:90 with the UTF-8 declaration.
    EXPECT_EQ(RunTool({kExiftool, "-s3", "-IPTC:CodedCharacterSet", "-IPTC:EnvelopeRecordVersion", file.string()}),
              "UTF8\n4\n");
    const ReadResult read = ReadIptc(encoded.block);
    ASSERT_EQ(read.code, 0);
    const Encoded again = EncodeIptc(oxsdk::FromUtf8(read.text));
    ASSERT_EQ(again.code, 0) << oxsdk::ToUtf8(again.error);
    // Reading and writing again gives identical bytes, so the document text has to preserve the
    // carriage return; a bare line feed would have been written as one carriage return.
    EXPECT_EQ(again.block, encoded.block);
}

TEST_F(Iptc, DatasetBytesForTextLineBreaksLengthsAndUnknownValues)
{
    const struct {
        const char* name;
        std::wstring xml;
        Bytes expected;
    } cases[] = {
        {"a lone line feed becomes a carriage return, CR LF stays",
         L"<IPTC><City>a&#13;&#10;b\nc&#13;d</City></IPTC>",
         {0x1C, 2, 90, 0, 9, 'a', 0x0D, 0x0A, 'b', 0x0D, 'c', 0x0D, 'd', 0}},
        {"Latin-1 stays one byte a character",
         L"<IPTC><City>Caf\u00e9</City></IPTC>",
         {0x1C, 2, 90, 0, 5, 'C', 'a', 'f', 0xE9, 0}},
        {"beyond Latin-1 the block is UTF-8, declared in 1:90",
         L"<IPTC><City>\u00e9\u20ac</City></IPTC>",
         {0x1C, 1,   0,    0, 2,  0, 4, 0x1C, 1,    90,   0,    3,    0x1B,
          '%',  'G', 0x1C, 2, 90, 0, 6, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0}},
        {"unknown binary",
         L"<IPTC><UnknownValues><element tag='9' type='binary'>AQI=</element></UnknownValues></IPTC>",
         {0x1C, 2, 9, 0, 2, 1, 2}},
        {"unknown ascii, hex tag",
         L"<IPTC><UnknownValues><element tag='0x0b' type='ASCII'>z</element></UnknownValues></IPTC>",
         {0x1C, 2, 11, 0, 2, 'z', 0}},
        {"number", L"<IPTC><Version>0x10004</Version></IPTC>", {0x1C, 2, 0, 0, 2, 0, 4}},
        {"the envelope's datasets first, behind its record version",
         L"<IPTC><City>a</City><Envelope><element tag='60'>NQ==</element><element tag='5'>RA==</element>"
         L"</Envelope></IPTC>",
         {0x1C, 1, 0, 0, 2, 0, 4, 0x1C, 1, 5, 0, 1, 'D', 0x1C, 1, 60, 0, 1, '5', 0x1C, 2, 90, 0, 2, 'a', 0}},
        {"an envelope with UTF-8 texts: the coded character set in its place",
         L"<IPTC><Envelope><element tag='100'>eA==</element><element tag='5'>RA==</element></Envelope>"
         L"<City>\u20ac</City></IPTC>",
         {0x1C, 1,   0,   0,    2, 0,   4, 0x1C, 1,   5,    0, 1,  'D', 0x1C, 1,    90,   0,    3,
          0x1B, '%', 'G', 0x1C, 1, 100, 0, 1,    'x', 0x1C, 2, 90, 0,   4,    0xE2, 0x82, 0xAC, 0}},
        {"empty repeatable writes nothing", L"<IPTC><Keywords>text</Keywords></IPTC>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded encoded = EncodeIptc(c.xml);
        ASSERT_EQ(encoded.code, 0) << oxsdk::ToUtf8(encoded.error);
        EXPECT_EQ(encoded.block, c.expected);
    }

    // With its closing zero the value has 32767 bytes. That would still fit into 15 bits, but the
    // writer already uses the extended form: three bytes, then 80 04 and a four-byte length, then
    // the value.
    const Encoded longest = EncodeIptc(L"<IPTC><Caption>" + std::wstring(32766, L'x') + L"</Caption></IPTC>");
    ASSERT_EQ(longest.block.size(), 3u + 6u + 32767u);
    EXPECT_EQ(Bytes(longest.block.begin(), longest.block.begin() + 9),
              (Bytes{0x1C, 2, 120, 0x80, 0x04, 0, 0, 0x7F, 0xFF}));
    // One letter less gives 32766 bytes, or 0x7FFE, the largest length in the plain five-byte
    // header.
    const Encoded shorter = EncodeIptc(L"<IPTC><Caption>" + std::wstring(32765, L'x') + L"</Caption></IPTC>");
    ASSERT_EQ(shorter.block.size(), 5u + 32766u);
    EXPECT_EQ(shorter.block[3], 0x7F);
    EXPECT_EQ(shorter.block[4], 0xFE);
}

TEST_F(Iptc, DocumentsTheWriterRefuses)
{
    // The refusals check both the code and the exact message. In the group case the message names
    // Bogus, although City, which is no ByLine member, stands before it. Tag 256 is the first
    // number that does not fit into the dataset's single byte. Text that is not well-formed XML
    // gives a code of its own and no message.
    const struct {
        std::wstring xml;
        int code;
        std::wstring message;
    } cases[] = {
        {L"<Exif/>", -1, L"Document is not IPTC."},
        {L"<IPTC><Nonsense/></IPTC>", -1, L"Document Node Nonsense is not defined"},
        {L"<IPTC><ByLine><element><City>x</City><Bogus/></element></ByLine></IPTC>", -1,
         L"Invalid node name Bogus encountered"},
        {L"<IPTC><UnknownValues><element tag='9'>x</element></UnknownValues></IPTC>", -1,
         L"Document Node UnknownValues requires tag and type attributes."},
        {L"<IPTC><UnknownValues><element tag='256' type='ascii'>x</element></UnknownValues></IPTC>", -1,
         L"Document Node UnknownValues tag value out-of-range."},
        {L"<IPTC><UnknownValues><element tag='9' type='text'>x</element></UnknownValues></IPTC>", -1,
         L"Document Node UnknownValues must have type=\"ascii\" or type=\"binary\"."},
        {L"<IPTC><RasterizedCaption>not base64!</RasterizedCaption></IPTC>", -1,
         L"Binary data for tag 125 is not valid."},
        {L"<IPTC><Envelope><element>RA==</element></Envelope></IPTC>", -1,
         L"Document Node Envelope requires a tag attribute from 0 to 255."},
        {L"<IPTC><Envelope><element tag='5'>not base64!</element></Envelope></IPTC>", -1,
         L"Binary data for tag 5 is not valid."},
        {L"<IPTC><unclosed>", 59, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(oxsdk::ToUtf8(c.xml));
        const Encoded encoded = EncodeIptc(c.xml);
        EXPECT_EQ(encoded.code, c.code);
        EXPECT_EQ(encoded.error, c.message);
    }
}

TEST_F(Iptc, Base64RoundTripsAndRefusesOtherCharacters)
{
    // Lengths 0 to 7 cover each remainder of a division by three at least twice, so no padding,
    // one and two padding characters all occur.
    for (size_t n = 0; n < 8; ++n) {
        Bytes bytes;
        for (size_t i = 0; i < n; ++i)
            bytes.push_back(uint8_t(0xF0 + i * 7));
        const std::wstring text = exif::Base64Encode(bytes.data(), bytes.size());
        // Every started group of three bytes gives four characters: four bytes make (4 + 2) / 3 =
        // 2 groups and 8 characters, and an empty input makes none.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(exif::Base64Decode(text), bytes);
    }
    // White space between the characters is skipped, so text wrapped over several lines can be
    // decoded.
    EXPECT_EQ(exif::Base64Decode(L" AQ\nI=\t"), (Bytes{1, 2}));
    // Empty text is a valid, empty value and differs from the result without a value that the
    // asterisk below leads to.
    EXPECT_EQ(exif::Base64Decode(L""), Bytes{});
    EXPECT_FALSE(exif::Base64Decode(L"AQ*I").has_value());
}

} // namespace
