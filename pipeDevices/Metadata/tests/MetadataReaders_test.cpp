// The device's JPEG, XMP, SWF and exiftool readers in process, on the engine's own suites:
// hand-built files that show each rule (split segments, packets with padding, cut at the
// window's edge, in UTF-16, zlib bodies) and damaged ones that must give codes, never a
// crash; exiftool's printed lines turned into the document's value forms.
#include "pipeDevices/Metadata/ExiftoolExif.h"
#include "pipeDevices/Metadata/JpegMetadata.h"
#include "pipeDevices/Metadata/JpegRewrite.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/SwfXmp.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using namespace metadata_test;

// What one reader run gave. document is separate from code because a file without metadata is no
// failure: it gives code 0 and no document.
struct Read {
    int code = 0;
    bool document = false;
    std::string text;
    std::wstring error;
};

// Runs one reader over bytes held in memory and copies all it gave into a Read, so a test never
// handles host memory or the XML document itself. Reader is anything callable with a stream, a
// document slot and an error slot.
template <class Reader>
Read ReadWith(Reader reader, const Bytes& bytes)
{
    // Started on each call, so a test that goes through this helper does not depend on which tests
    // ran before it.
    StartEngine();
    Util::MemStream stream(bytes.data(), bytes.size());
    Doc doc;
    wchar_t* error = nullptr;
    Read result;
    result.code = reader(stream, &doc.doc, &error);
    // A std::wstring must not be built from a null pointer, and a reader that reports no message
    // leaves this one null. The text is copied here because the block is given back right after.
    if (error)
        result.error = error;
    oxsdk::FreeHostMemory(error);
    // Checked on every read in these tests: a code other than 0 must come with a null document, or
    // a caller that stops at the code would leak it.
    EXPECT_TRUE(result.code == 0 || doc.doc == nullptr) << "no document from a failed read";
    if (doc.doc) {
        result.document = true;
        result.text = DocText(doc.doc);
    }
    return result;
}

// Joins byte runs in order. The initializer list lets brace literals for raw bytes stand beside
// the results of Str, Segment and the other builders.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies by the string's length, so inner zeros survive only if the std::string was built with an
// explicit length, as the ICC parts further down are.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The big-endian length field counts its own two bytes but not the marker: a 3-byte payload gives
// 00 05. A payload may therefore hold at most 65,533 bytes; a longer one would wrap the field.
Bytes Segment(uint8_t marker, const Bytes& payload)
{
    const size_t length = payload.size() + 2;
    return Cat({{0xFF, marker, uint8_t(length >> 8), uint8_t(length)}, payload});
}

// The 14 identifier bytes, closing zero included, that open an APP13 payload of image resources.
// Each segment of a split run repeats them, so the reader has to strip them from every part before
// joining.
const Bytes kResourceId = {0x50, 0x68, 0x6F, 0x74, 0x6F, 0x73, 0x68, 0x6F, 0x70, 0x20, 0x33, 0x2E, 0x30, 0x00};

// One image resource: signature, big-endian id, an empty name padded to two bytes, a four-byte
// size, then the data. Id 1028, the one holding IPTC, is written as 04 04.
Bytes Resource(uint16_t id, const Bytes& data)
{
    Bytes out = Cat({Str("8BIM"), {uint8_t(id >> 8), uint8_t(id), 0, 0}});
    const uint32_t n = uint32_t(data.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), data.begin(), data.end());
    // Odd data gets a pad byte so the next resource starts at an even distance. The size field,
    // already written, does not count it.
    if (n % 2)
        out.push_back(0);
    return out;
}

// One IPTC dataset of record 2: tag byte, record, number and a two-byte length before the value.
// Dataset(25, "first") gives 1C 02 19 00 05 and the five letters.
Bytes Dataset(uint8_t number, const std::string& value)
{
    return Cat({{0x1C, 2, number, uint8_t(value.size() >> 8), uint8_t(value.size())}, Str(value)});
}

// A real JPEG from ImageMagick, with segments put right behind its start-of-image marker.
Bytes Jpeg(const Bytes& segments = {})
{
    // Made once per process and then reused; each call only splices segments into a copy. The
    // -strip option keeps the tool's own metadata out, so what a reader finds comes from the
    // segments passed in.
    static const Bytes base = [] {
        TempFolder folder;
        RunTool({"/usr/bin/convert", "-size", "16x8", "gradient:", "-strip", (folder / "a.jpg").string()});
        return ReadFile(folder / "a.jpg");
    }();
    EXPECT_GT(base.size(), 100u);
    // The first two bytes are the start-of-image marker, so the new segments land ahead of
    // everything else, the base file's APP0 included.
    return Cat({Bytes(base.begin(), base.begin() + 2), segments, Bytes(base.begin() + 2, base.end())});
}

// A small Exif block: big-endian TIFF header and an IFD0 holding Make "Cam".
Bytes ExifBlock()
{
    // 26 bytes: the directory starts at 8 with one entry, tag 0x010F, type 2, count 4. "Cam" with
    // its zero is just four bytes and so sits in the entry's value field instead of behind an
    // offset. The last four bytes say that no directory follows.
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'C', 'a', 'm', 0, 0, 0, 0, 0};
}

auto JpegExif = [](Util::Stream& s, XmlDocument** d, wchar_t** e) { return exif::ReadJpegExifStream(s, d, e); };
auto JpegIptc = [](Util::Stream& s, XmlDocument** d, wchar_t** e) { return exif::ReadJpegIptcStream(s, d, e); };
auto Xmp = [](Util::Stream& s, XmlDocument** d, wchar_t** e) { return exif::ReadXmpPacketStream(s, d, e); };
auto SwfRead = [](Util::Stream& s, XmlDocument** d, wchar_t** e) { return exif::ReadSwfXmpStream(s, d, e); };

// ---- JPEG ---------------------------------------------------------------------------------

TEST(JpegReaders, IptcSplitOverTwoSegmentsReadsAsOneRun)
{
    // 48 bytes: a 12-byte resource header, datasets of 10, 11 and 14 bytes, and one pad byte. The
    // cut at 24 falls two bytes into the header of "second", so that dataset can be read only
    // after the two parts are joined.
    const Bytes run = Resource(1028, Cat({Dataset(25, "first"), Dataset(25, "second"), Dataset(120, "a caption")}));
    const size_t half = run.size() / 2; // inside the IIM data
    const Bytes file = Jpeg(Cat({Segment(0xED, Cat({kResourceId, Bytes(run.begin(), run.begin() + half)})),
                                 Segment(0xEE, Str("other")), // between them: not part of the run
                                 Segment(0xED, Cat({kResourceId, Bytes(run.begin() + half, run.end())}))}));
    const Read read = ReadWith(JpegIptc, file);
    ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
    ASSERT_TRUE(read.document);
    // Datasets with the same number become sibling elements of one list, in file order.
    EXPECT_NE(read.text.find("<element>first</element><element>second</element>"), std::string::npos) << read.text;
    EXPECT_NE(read.text.find("a caption"), std::string::npos);
}

// Runs both readers over the same files, since they judge damage differently. An empty file or
// plain text is code 0 without a document for the Exif reader but code 6 for the IPTC reader. Code
// 4 marks a block of the reader's own kind that claims more bytes than there are.
TEST(JpegReaders, EachFileGivesItsCodeOrDocument)
{
    const Bytes exifApp1 = Segment(0xE1, Cat({Str("Exif"), {0, 'X'}, ExifBlock()}));
    struct Case {
        const char* what;
        Bytes file;
        int exifCode;
        bool exifDoc;
        int iptcCode;
        bool iptcDoc;
    };
    // The resource that runs past its run declares 0x100 bytes with none behind it; only the IPTC
    // reader parses resources, so the Exif reader still gives 0. The cut Exif segment declares
    // 0x1000 bytes and holds six: 4 from the Exif reader, 6 from the IPTC reader, which never
    // reaches a usable segment.
    const Case cases[] = {
        {"no metadata at all", Jpeg(), 0, false, 0, false},
        {"Exif with any sixth identifier byte", Jpeg(exifApp1), 0, true, 0, false},
        {"APP1 holding XMP, not Exif", Jpeg(Segment(0xE1, Str("http://ns.example/xap/1.0/\0<x/>"))), 0, false, 0,
         false},
        {"APP1 shorter than its identifier, then Exif", Jpeg(Cat({Segment(0xE1, Str("Ex")), exifApp1})), 0, true, 0,
         false},
        {"APP13 of another identifier", Jpeg(Segment(0xED, Str("Other 1.0\0\0\0\0\0"))), 0, false, 0, false},
        {"image resources without 1028", Jpeg(Segment(0xED, Cat({kResourceId, Resource(1005, {1, 2, 3, 4})}))), 0,
         false, 0, false},
        {"an empty 1028", Jpeg(Segment(0xED, Cat({kResourceId, Resource(1028, {})}))), 0, false, 0, false},
        {"start-of-image only", {0xFF, 0xD8}, 0, false, 6, false},
        {"cut inside a length field", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, 6, false, 6, false},
        {"a length field of 2", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDA}, 6, false, 6, false},
        {"an Exif segment cut short", Cat({{0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00}, Str("Exif"), {0, 0}}), 4, false, 6,
         false},
        {"a resource that runs past its run",
         Jpeg(Segment(0xED, Cat({kResourceId, Str("8BIM"), {4, 4, 0, 0, 0, 0, 1, 0}}))), 0, false, 4, false},
        {"not a JPEG", Str("plain text, nothing more"), 0, false, 6, false},
        {"empty file", {}, 0, false, 6, false},
    };
    for (const Case& c : cases) {
        const Read exifRead = ReadWith(JpegExif, c.file);
        EXPECT_EQ(exifRead.code, c.exifCode) << c.what;
        EXPECT_EQ(exifRead.document, c.exifDoc) << c.what;
        const Read iptcRead = ReadWith(JpegIptc, c.file);
        EXPECT_EQ(iptcRead.code, c.iptcCode) << c.what;
        EXPECT_EQ(iptcRead.document, c.iptcDoc) << c.what;
    }
    // The table checks only that a document exists; this checks that the block was decoded from
    // its right start, after the six identifier bytes.
    EXPECT_NE(ReadWith(JpegExif, Jpeg(exifApp1)).text.find("<Make>Cam</Make>"), std::string::npos);
}

// ---- JPEG rewrite ---------------------------------------------------------------------------

struct Rewritten {
    int code = 0;
    Bytes file;
};

// The entries stand in the order Exif, IPTC, XMP. As the tests use them, a data pointer with its
// size and a 1 supplies a new block, a null pointer with 1 keeps what the file has, and a null
// pointer with 0 removes it.
Rewritten Rewrite(const Bytes& input, MetadataSaveEntry entries[3])
{
    StartEngine();
    Util::MemStream in(input.data(), input.size());
    Util::MemStream out;
    wchar_t* error = nullptr;
    Rewritten result;
    result.code = exif::WriteJpegStreams(in, out, entries, &error);
    oxsdk::FreeHostMemory(error);
    // Taken whatever the code, so after a failure file may hold a partial output; tests check code
    // before they look at it.
    result.file = out.Bytes();
    return result;
}

// The segments before the scan as (marker, payload) pairs, and the rest from the scan on.
std::vector<std::pair<uint8_t, Bytes>> Segments(const Bytes& file, Bytes* rest = nullptr)
{
    // Walks from behind the start-of-image marker and stops at the scan marker 0xDA, at a byte
    // that is not 0xFF, or with fewer than four bytes left. It neither skips fill bytes nor checks
    // a length against the file's size, so it is meant for whole files without fill.
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA) {
        const size_t length = size_t(file[at + 2] << 8 | file[at + 3]);
        out.emplace_back(file[at + 1],
                         Bytes(file.begin() + std::ptrdiff_t(at + 4), file.begin() + std::ptrdiff_t(at + 2 + length)));
        // The length covers itself and the payload but not the marker: a 3-byte payload has length
        // 5, starts at +4 and the next segment at +7.
        at += 2 + length;
    }
    if (rest)
        *rest = Bytes(file.begin() + std::ptrdiff_t(at), file.end());
    return out;
}

// The identifier of a standard XMP segment, 28 characters. In the file a zero ends it, which
// callers add themselves, so the packet starts at payload byte 29.
const std::string kXmpId = "http://ns.adobe.com/xap/1.0/";

TEST(JpegRewrite, KeptKindsReorderSegmentsAndKeepTheScan)
{
    const Bytes exifApp1 = Segment(0xE1, Cat({Str("Exif"), {0, 0}, ExifBlock()}));
    // These segments stand ahead of the base file's APP0 and out of marker order, so the rewrite
    // has to move them. The length of 20 keeps the zero inside each ICC text.
    const Bytes input =
        Jpeg(Cat({Segment(0xFE, Str("a comment")), Segment(0xE2, Str(std::string("ICC_PROFILE\0part one", 20))),
                  Segment(0xED, Cat({kResourceId, Resource(1028, Dataset(25, "kw"))})),
                  Segment(0xE2, Str(std::string("ICC_PROFILE\0part two", 20))), exifApp1,
                  Segment(0xE1, Cat({Str(kXmpId), {0}, Str("<x/>")}))}));
    MetadataSaveEntry keep[3] = {{nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}};
    const Rewritten out = Rewrite(input, keep);
    ASSERT_EQ(out.code, 0);
    Bytes inRest, outRest;
    const auto before = Segments(input, &inRest);
    const auto after = Segments(out.file, &outRest);
    // Everything from the scan marker on must come through byte for byte; only the segments before
    // it may move.
    EXPECT_EQ(outRest, inRest);
    // Keeping all three kinds may neither drop nor merge a segment.
    ASSERT_EQ(after.size(), before.size());
    std::vector<uint8_t> markers;
    for (const auto& s : after)
        markers.push_back(s.first);
    // APP segments first, by marker (the base file's JFIF APP0 leads); the two ICC parts in
    // their order; then the rest by code.
    ASSERT_GE(markers.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(markers.begin(), markers.begin() + 6),
              (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xED}));
    EXPECT_EQ(after[1].second[5], 0) << "the sixth byte of an Exif identifier";
    EXPECT_EQ(Str(std::string("ICC_PROFILE\0part one", 20)), after[3].second);
    // The segments behind the APP group, the added comment among them, only have to be in rising
    // marker order, so the test does not depend on which tables the base file has.
    EXPECT_TRUE(std::is_sorted(markers.begin() + 6, markers.end()));
    EXPECT_EQ(ReadWith(JpegIptc, out.file).text, ReadWith(JpegIptc, input).text);
}

TEST(JpegRewrite, NewBlocksRemovalAndLongXmp)
{
    const Bytes input =
        Jpeg(Segment(0xED, Cat({kResourceId, Resource(1005, {1, 2}), Resource(1028, Dataset(25, "old"))})));
    // More than one segment can hold, since its length field ends at 65,535. The replaced start
    // has the same five characters, so the size stays 70,000.
    std::string xmp(70000, ' ');
    xmp.replace(0, 5, "<x/>!");
    Bytes exif = ExifBlock();
    MetadataSaveEntry entries[3] = {{exif.data(), int32_t(exif.size()), 1, {}},
                                    {nullptr, 0, 0, {}}, // removed
                                    {xmp.data(), int32_t(xmp.size()), 1, {}}};
    const Rewritten out = Rewrite(input, entries);
    ASSERT_EQ(out.code, 0);
    const auto after = Segments(out.file);
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[0].first, 0xE0);
    EXPECT_EQ(after[1].first, 0xE1);
    EXPECT_EQ(Bytes(after[1].second.begin(), after[1].second.begin() + 6), Cat({Str("Exif"), {0, 0}}));
    // 70,000 bytes of XMP: extended XMP, a standard packet naming the GUID and two extension
    // segments of the whole packet, each with the GUID, the full length and its offset.
    ASSERT_GE(after.size(), 6u);
    EXPECT_EQ(Bytes(after[2].second.begin(), after[2].second.begin() + 29), Cat({Str(kXmpId), {0}}));
    const std::string standard(after[2].second.begin() + 29, after[2].second.end());
    // The standard packet must name the GUID that ties the extension segments to it. The search
    // text is 24 characters long, so the 32 GUID characters start at note + 24.
    const size_t note = standard.find("xmpNote:HasExtendedXMP=\"");
    ASSERT_NE(note, std::string::npos) << standard;
    const std::string guid = standard.substr(note + 24, 32);
    const std::string extensionId = "http://ns.adobe.com/xmp/extension/";
    std::string joined;
    // An extension payload has a 75-byte head: 35 for the identifier and its zero, 32 for the
    // GUID, four for the full length and four for the offset. 70,000 is 0x00011170, hence 0, 1,
    // 0x11, 0x70.
    for (int i : {3, 4}) {
        ASSERT_EQ(after[i].first, 0xE1);
        const Bytes& p = after[i].second;
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 35), Cat({Str(extensionId), {0}}));
        EXPECT_EQ(std::string(p.begin() + 35, p.begin() + 67), guid);
        EXPECT_EQ(Bytes(p.begin() + 67, p.begin() + 75),
                  (Bytes{0, 1, 0x11, 0x70, 0, 0, uint8_t(joined.size() >> 8), uint8_t(joined.size() & 0xFF)}));
        // Appended after the header check, so joined.size() there is the offset this part must
        // state: 0 for the first, the first part's length for the second. That length is below
        // 65,536, which is why the upper two offset bytes are 0.
        joined.append(p.begin() + 75, p.end());
    }
    EXPECT_EQ(joined, xmp);
    // IPTC removal keeps the segment's other resources.
    ASSERT_EQ(after[5].first, 0xED);
    EXPECT_EQ(after[5].second, Cat({kResourceId, Resource(1005, {1, 2})}));
    EXPECT_NE(ReadWith(JpegExif, out.file).text.find("<Make>Cam</Make>"), std::string::npos);
}

// A value of millions of items (a 3 MB CFAPattern and ComponentsConfiguration) is left out:
// its element is empty and the document small.
TEST(ExifReader, ValuesOfMillionsOfItemsAreLeftOut)
{
    // Both entries below point at the same run of this many bytes, so the block stays near 3 MB
    // while each value claims the full count.
    const uint32_t count = 3000000;
    // IFD0 with Make and the Exif pointer; the Exif directory with both values at 100.
    Bytes block = {'I', 'I', 42,   0,    8, 0, 0, 0, 2, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a',
                   'm', 0,   0x69, 0x87, 4, 0, 1, 0, 0, 0, 38,   0,    0, 0, 0, 0, 0, 0, 2,   0};
    // Each entry is tag, type 7, count and offset 100, all little-endian. The Exif directory
    // starts at 38, where the pointer in IFD0 leads: 8 header bytes, a 2-byte count, two 12-byte
    // entries and a 4-byte link.
    for (uint16_t tag : {uint16_t(0x9101), uint16_t(0xA302)})
        block.insert(block.end(), {uint8_t(tag), uint8_t(tag >> 8), 7, 0, uint8_t(count), uint8_t(count >> 8),
                                   uint8_t(count >> 16), uint8_t(count >> 24), 100, 0, 0, 0});
    block.insert(block.end(), {0, 0, 0, 0});
    // The directories end at 68; zeros fill the gap up to 100, where both values start.
    block.resize(100, 0);
    block.resize(100 + count, 1);
    const Read read =
        ReadWith([](Util::Stream& s, XmlDocument** d, wchar_t** e) { return exif::ReadExifStream(s, d, e); }, block);
    ASSERT_EQ(read.code, 0) << oxsdk::ToUtf8(read.error);
    EXPECT_NE(read.text.find("<Make>Cam</Make>"), std::string::npos) << read.text;
    EXPECT_NE(read.text.find("CFAPattern"), std::string::npos) << read.text;
    // One element per item would take millions of characters, so this bound fails as soon as
    // either value is listed.
    EXPECT_LT(read.text.size(), 4096u);
}

// The readers scan fill bytes a block at a time and find what lies behind them.
TEST(JpegReaders, LongRunsOfFillBytesAreCrossed)
{
    const Bytes exifApp1 = Segment(0xE1, Cat({Str("Exif"), {0, 0}, ExifBlock()}));
    Bytes input = Jpeg(exifApp1);
    // JPEG allows any number of 0xFF bytes before a marker. Three megabytes of them stand between
    // the start-of-image marker and the Exif segment, so the reader has to carry on over many
    // blocks.
    input.insert(input.begin() + 2, size_t(3) << 20, 0xFF);
    EXPECT_NE(ReadWith(JpegExif, input).text.find("<Make>Cam</Make>"), std::string::npos);
    MetadataSaveEntry keep[3] = {{nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}};
    const Rewritten out = Rewrite(input, keep);
    ASSERT_EQ(out.code, 0);
    EXPECT_NE(ReadWith(JpegExif, out.file).text.find("<Make>Cam</Make>"), std::string::npos);
}

TEST(JpegRewrite, ManyTinySegmentsAreSortedNotInsertedOneByOne)
{
    // 200,000 segments of five bytes, each with a one-byte payload: even numbers become APP5, odd
    // ones COM. The two kinds alternate, so the rewrite must move nearly all of them.
    Bytes many;
    for (int i = 0; i < 200000; ++i)
        many.insert(many.end(), {0xFF, uint8_t(i % 2 ? 0xFE : 0xE5), 0x00, 0x03, uint8_t(i)});
    MetadataSaveEntry keep[3] = {{nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}};
    const auto start = std::chrono::steady_clock::now();
    const Rewritten out = Rewrite(Jpeg(many), keep);
    // A wide bound that a sort meets easily; it is there to catch work that grows with the square
    // of the segment count. The span also includes building the input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(out.code, 0);
    const auto after = Segments(out.file);
    EXPECT_EQ(after.size(), Segments(Jpeg(many)).size());
    // The APP5 segments, in their reading order, come before every COM segment.
    EXPECT_EQ(after[1].first, 0xE5);
    // Payloads 0 and 2 are the first two even numbers, which shows that segments with equal
    // markers keep their reading order. Index 0 is the base file's APP0.
    EXPECT_EQ(after[1].second, Bytes{0});
    EXPECT_EQ(after[2].second, Bytes{2});
}

// The rewriter is stricter than the Exif reader: an APP1 whose identifier has no closing zero is
// refused with 6, whereas the reader steps over one that is too short to be Exif.
TEST(JpegRewrite, DamagedFilesGiveCodes)
{
    MetadataSaveEntry keep[3] = {{nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}};
    const Bytes jpeg = Jpeg();
    const std::pair<const char*, Bytes> cases[] = {
        {"not starting with 0xFF", Str("GIF89a")},
        {"no start-of-image", {0xFF, 0xFF, 0xC0}},
        {"a length field of 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xDA}},
        {"an APP1 identifier without its end", Cat({{0xFF, 0xD8}, Segment(0xE1, Str("Exif")), {0xFF, 0xDA}})},
        {"a segment cut short", Bytes(jpeg.begin(), jpeg.begin() + 30)},
    };
    // Matched to cases by position, so a case added or moved there needs the same change here.
    const int codes[] = {6, 6, 6, 6, 4};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Rewrite(cases[i].second, keep).code, codes[i]) << cases[i].first;

    // A damaged Exif block does not stop a save that supplies new Exif: the new one replaces it.
    const Bytes broken = Jpeg(Segment(0xE1, Cat({Str("Exif"), {0, 0, 'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0}})));
    Bytes exif = ExifBlock();
    MetadataSaveEntry entries[3] = {
        {exif.data(), int32_t(exif.size()), 1, {}}, {nullptr, 0, 1, {}}, {nullptr, 0, 1, {}}};
    const Rewritten out = Rewrite(broken, entries);
    ASSERT_EQ(out.code, 0);
    EXPECT_NE(ReadWith(JpegExif, out.file).text.find("<Make>Cam</Make>"), std::string::npos);
}

// ---- XMP packets ----------------------------------------------------------------------------

std::string Packet(const std::string& body, const std::string& headerExtra = "", const std::string& padding = "")
{
    // The begin attribute holds the UTF-8 byte order mark, as in real packets. headerExtra goes
    // inside the header and must bring its own leading space; padding goes between the body and
    // the trailer.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"" + headerExtra + "?>" + body + padding +
           "<?xpacket end=\"w\"?>";
}

// Widens ASCII only: each char becomes one unit with a zero byte before or after it. Byte order
// marks are added by the caller as raw bytes.
Bytes Utf16(const std::string& ascii, bool little)
{
    Bytes out;
    for (char c : ascii) {
        if (little)
            out.insert(out.end(), {uint8_t(c), 0});
        else
            out.insert(out.end(), {0, uint8_t(c)});
    }
    return out;
}

TEST(XmpPacketReader, FindsPacketsByTheirWrapper)
{
    const std::string plain = Packet("<x:xmpmeta>caf\xC3\xA9 \xF0\x9F\x93\xB7</x:xmpmeta>");
    const std::string body = "<x:xmpmeta/>";
    // bytes counts the packet from "<" to the trailer's end, padding included.
    const std::string unpadded = Packet(body, " bytes=\"000\"");
    const std::string padded = Packet(body, " bytes=\"" + std::to_string(unpadded.size() + 4) + "\"");
    // The four whitespace characters stand behind the trailer and bring the packet to its 100
    // bytes. The reader must return them too, yet leave out the X that follows in the test file.
    const std::string paddedFull = padded + "  \n ";
    struct Case {
        const char* what;
        Bytes file;
        int code;
        std::string text; // empty: no document
    };
    // A wrapper that does not hold up, through a wrong or unreadable count or a missing trailer,
    // is passed over without an error, and the search goes on to the next packet. Only a packet
    // that was accepted and then fails to decode gives a code: C3 starts a two-byte sequence that
    // 28 cannot continue.
    const Case cases[] = {
        {"a packet inside other bytes", Cat({Str("GIF89a junk <notxmp> "), Str(plain), Str(" tail")}), 0, plain},
        {"padding the bytes attribute asks for", Cat({Str(paddedFull), Str("X")}), 0, paddedFull},
        {"a bytes attribute that disagrees, then a good packet",
         Str(Packet(body, " bytes=\"5\"") + " " + Packet("<second/>")), 0, Packet("<second/>")},
        {"a bytes attribute that is no number", Str(Packet(body, " bytes=\"12a\"")), 0, ""},
        {"two packets: the first", Str(Packet("<one/>") + Packet("<two/>")), 0, Packet("<one/>")},
        {"no packet", Str("<?xpacket nothing here ?>"), 0, ""},
        {"a header without trailer", Str("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x/>"), 0, ""},
        {"malformed UTF-8 inside", Str(Packet("<x>\xC3\x28</x>")), -1, ""},
        {"empty file", {}, 0, ""},
    };
    for (const Case& c : cases) {
        const Read read = ReadWith(Xmp, c.file);
        EXPECT_EQ(read.code, c.code) << c.what;
        EXPECT_EQ(read.document, !c.text.empty()) << c.what;
        if (!c.text.empty()) {
            EXPECT_EQ(read.text, c.text) << c.what;
        }
    }
    // The message is part of the result as well, not just the code.
    EXPECT_EQ(ReadWith(Xmp, Str(Packet("<x>\xC3\x28</x>"))).error, L"Invalid UTF8 multibyte char found");
}

TEST(XmpPacketReader, SixteenBitPacketsDecodeLikeTheirUtf8Twin)
{
    const std::string inner = "\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta a='b'/><?xpacket end='r'?>";
    // "junk" is four bytes and "junk!" in the next line is five, so one packet starts at an even
    // offset and the other at an odd one: the reader may not assume that 16-bit units are aligned.
    const Bytes little = Cat({Str("junk"), Utf16("<?xpacket begin=\"", true), {0xFF, 0xFE}, Utf16(inner, true)});
    const Bytes big = Cat({Str("junk!"), Utf16("<?xpacket begin=\"", false), {0xFE, 0xFF}, Utf16(inner, false)});
    // The byte order mark stays in the text as U+FEFF, now in UTF-8, so both byte orders give the
    // same document.
    const std::string expected = oxsdk::ToUtf8(L"<?xpacket begin=\"\uFEFF" + oxsdk::FromUtf8(inner));
    EXPECT_EQ(ReadWith(Xmp, little).text, expected);
    EXPECT_EQ(ReadWith(Xmp, big).text, expected);
    // A 32-bit packet is refused.
    Bytes wide;
    // Each character is followed by three zero bytes, as in little-endian UTF-32. The wrapper is
    // recognised and refused with its own code, 43, not treated as a file without a packet.
    for (uint8_t b : Str("<?xpacket begin=\""))
        wide.insert(wide.end(), {b, 0, 0, 0});
    wide.insert(wide.end(), {0xFF, 0xFE, 0, 0});
    for (uint8_t b : Str(inner))
        wide.insert(wide.end(), {b, 0, 0, 0});
    EXPECT_EQ(ReadWith(Xmp, wide).code, 43);
}

TEST(XmpPacketReader, PacketsAcrossTheWindowEdgeAndLongerThanAWindowAreFound)
{
    const std::string packet = Packet("<x:xmpmeta>" + std::string(300, 'a') + "</x:xmpmeta>");
    // The first start puts the multiple of 131,072 at 40 bytes into the 53-byte header, the second
    // at 7 bytes into the opening "<?xpacket" itself. The third lies well away from any such edge.
    for (size_t before : {size_t(131072 - 40), size_t(131072 * 3 - 7), size_t(5)}) {
        const Bytes file = Cat({Bytes(before, '.'), Str(packet), Bytes(1000, '.')});
        EXPECT_EQ(ReadWith(Xmp, file).text, packet) << before;
    }
    // Over 600,000 bytes, more than four times 131,072, so the trailer is far from the header and
    // the text must be gathered across several windows.
    const std::string huge = Packet("<x:xmpmeta>" + std::string(600000, 'b') + "</x:xmpmeta>");
    EXPECT_EQ(ReadWith(Xmp, Cat({Bytes(100000, '.'), Str(huge), Bytes(10, '.')})).text, huge);
}

TEST(XmpPacketReader, TiffScanStartsAtTheXmpTagAndSurvivesALoopingChain)
{
    const std::string packet = Packet("<in:tiff/>");
    // II header, IFD0 at 8 holding tag 700 -> offset 200000, next IFD pointing back at 8.
    Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0xBC, 0x02, 1, 0, 0, 0, 0, 0, 0x40, 0x0D, 0x03, 0, 8, 0, 0, 0};
    // Fills up to exactly 200,000 bytes so that the packet appended next starts at the offset the
    // tag names (40 0D 03 00, little-endian).
    file.resize(200000, '.');
    file = Cat({file, Str(packet)});
    EXPECT_EQ(ReadWith(Xmp, file).text, packet);
    // A plain scan from the start would find this packet too, so the offset is checked by a direct
    // call. The link back to 8 would keep a walk without loop protection from ever returning.
    EXPECT_EQ(exif::FindTiffXmpOffset(*std::make_unique<Util::MemStream>(file.data(), file.size()), false), 200000u);
}

// ---- SWF --------------------------------------------------------------------------------------

Bytes SwfTag(uint16_t type, const Bytes& content, bool longForm)
{
    // The 16-bit little-endian header holds the type above six length bits; the value 63 there
    // means that a 32-bit length follows. Type 9 with 3 bytes is 0x0243, written 43 02. Content of
    // 63 bytes or more needs the long form, whatever longForm says.
    Bytes out;
    const uint32_t n = uint32_t(content.size());
    if (longForm || n >= 63) {
        const uint16_t h = uint16_t(type << 6 | 63);
        out = {uint8_t(h), uint8_t(h >> 8), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    } else {
        const uint16_t h = uint16_t(type << 6 | n);
        out = {uint8_t(h), uint8_t(h >> 8)};
    }
    return Cat({out, content});
}

// A movie: header, a 5-bit rectangle, rate, count, the tags; zlib-compressed on request.
Bytes Swf(const Bytes& tags, bool compressed, uint32_t declared = 0)
{
    // The first five bits of 0x50 give 10 bits for each of the four sides: 5 + 40 = 45 bits,
    // rounded up to six bytes. Two bytes of rate and two of frame count follow, so the tags start
    // at body byte 10.
    const Bytes body = Cat({{0x50, 0, 0, 0, 0, 0, 0, 0x18, 1, 0}, tags});
    // The length field counts the eight header bytes plus the body before compression. A nonzero
    // declared replaces it, for movies that state a false length.
    const uint32_t length = declared ? declared : uint32_t(body.size() + 8);
    Bytes header = {uint8_t(compressed ? 'C' : 'F'),
                    'W',
                    'S',
                    10,
                    uint8_t(length),
                    uint8_t(length >> 8),
                    uint8_t(length >> 16),
                    uint8_t(length >> 24)};
    if (!compressed)
        return Cat({header, body});
    // compressBound gives the worst case for the buffer; compress2 then sets size to the bytes
    // used, and the rest is cut off. The eight header bytes stay uncompressed in both forms.
    uLongf size = compressBound(uLong(body.size()));
    Bytes packed(size);
    compress2(packed.data(), &size, body.data(), uLong(body.size()), 9);
    packed.resize(size);
    return Cat({header, packed});
}

TEST(SwfReader, MetadataTagOfPlainAndCompressedMovies)
{
    const std::string xmp = "<x:xmpmeta>movie caf\xC3\xA9</x:xmpmeta>";
    const Bytes filler = SwfTag(9, {1, 2, 3}, false);
    const Bytes big = SwfTag(2, Bytes(3'000'000, 0), true); // inflates by far more than 64 KB a chunk
    const Bytes tags = Cat({filler, big, SwfTag(77, Str(xmp), true), SwfTag(0, {}, false)});
    for (bool compressed : {false, true}) {
        const Read read = ReadWith(SwfRead, Swf(tags, compressed));
        EXPECT_EQ(read.code, 0) << compressed;
        EXPECT_EQ(read.text, xmp) << compressed;
    }
    // The same tag in its short form, with no End tag behind it: the reader is done once it has
    // the Metadata tag.
    EXPECT_EQ(ReadWith(SwfRead, Swf(Cat({filler, SwfTag(77, Str("<short/>"), false)}), false)).text, "<short/>");
    const Read none = ReadWith(SwfRead, Swf(Cat({filler, SwfTag(0, {}, false)}), true));
    EXPECT_EQ(none.code, 0);
    EXPECT_FALSE(none.document);
}

TEST(SwfReader, DamagedMoviesGiveCodes)
{
    const Bytes tags = Cat({SwfTag(2, Bytes(200000, 7), true), SwfTag(77, Str("<x/>"), false)});
    Bytes cut = Swf(tags, true);
    cut.resize(cut.size() / 2);
    Bytes flipped = Swf(tags, true);
    // Byte 12 lies behind the 8-byte movie header and the 2-byte zlib header, so the damage is in
    // the deflate data itself.
    flipped[12] ^= 0xFF;
    struct Case {
        const char* what;
        Bytes file;
        int code;
    };
    // Running out of bytes before an End tag is an error even if all tags so far were whole. In
    // the last case 0x00FF is type 3 in the long form, with a length of 0x7FFFFFFF.
    const Case cases[] = {
        {"not SWF", Str("GIF89a and more bytes"), 7},
        {"header cut short", Str("FWS"), 6},
        {"compressed body cut short", cut, 6},
        {"damaged zlib stream", flipped, 6},
        {"inflates past the declared length", Swf(tags, true, 1000), 6},
        {"no End tag", Swf(SwfTag(9, {1}, false), false), 6},
        {"a tag longer than the file", Swf(Cat({{0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}}), false), 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadWith(SwfRead, c.file).code, c.code) << c.what;
    // A Metadata tag that claims more than there is gives the bytes there are.
    const Bytes lying = Swf(Cat({{0x7F, 0x13, 0xFF, 0xFF, 0xFF, 0x7F}, Str("<cut/>")}), false);
    // 0x137F is type 77 in the long form with the same huge length. Unlike the other tag types,
    // this one is cut to the bytes present instead of giving 6.
    EXPECT_EQ(ReadWith(SwfRead, lying).text, "<cut/>");
}

// ---- exiftool's lines ---------------------------------------------------------------------------

std::vector<std::string> Lines(std::initializer_list<std::pair<size_t, std::string>> set)
{
    // The converter takes 62 values by position, with "-" for a tag that has no value. Numbers in
    // set count from 1, as printed lines do.
    std::vector<std::string> lines(62, "-");
    for (const auto& [line, value] : set)
        lines[line - 1] = value;
    return lines;
}

std::string Converted(const std::vector<std::string>& lines)
{
    StartEngine();
    return oxsdk::ToUtf8(exif::ExiftoolLinesToXml(lines, L"/sys/Exif.xsd"));
}

TEST(ExiftoolLines, DecimalsBecomeRationals)
{
    const std::pair<const char*, int> inputs[] = {{"12.34", 3600}, {"0.5", 0}, {"-0.33", 0}, {"7", 60},
                                                  {"1.23456", 0},  {"0", 0},   {"2.5", 0},   {"-2.5", 0}};
    // A fraction becomes its digits over a power of ten, not reduced (0.5 is 5/10) and rounded to
    // four places (1.23456 is 12346/10000). With a nonzero second argument that number is the
    // denominator: 12.34 × 3600 = 44424. A whole number ignores it and gets 1.
    const char* expected[] = {"44424/3600", "5/10", "-33/100", "7/1", "12346/10000", "0/1", "25/10", "-25/10"};
    for (size_t i = 0; i < std::size(inputs); ++i)
        EXPECT_EQ(oxsdk::ToUtf8(exif::DecimalToRational(inputs[i].first, inputs[i].second)), expected[i]);
}

// Times and apertures are turned into exposure steps: 1/250 s is log2(250) = 7.9658, stored as
// 79658/10000, and f/5.6 is 2 × log2(5.6) = 4.9709. Clock seconds of 30.5 become 3050/100, while
// the seconds of an angle use 3600 as denominator.
TEST(ExiftoolLines, PrintedValuesBecomeDocumentValues)
{
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> present;
        // Fragments that must not occur: a group without values is left out whole, and so is a
        // single value that cannot be converted, such as a GPS version with two parts instead of
        // four.
        std::vector<std::string> absent;
    };
    // In the comment case two backslashes stand for one, so the "n" after them stays a letter,
    // while a single backslash with n is a line break. A carriage return becomes a character
    // reference, because an XML parser would turn a bare one into a line feed. Invalid UTF-8
    // empties a value; control characters are dropped, but a tab stays.
    const Case cases[] = {
        {Lines({{12, "1/250"}, {13, "5.6"}, {18, "+0.7"}}),
         {"<ShutterSpeedValue>79658/10000</ShutterSpeedValue>", "<ApertureValue>49709/10000</ApertureValue>",
          "<FNumber>56000/10000</FNumber>", "<ExposureBiasValue>7/10</ExposureBiasValue>"},
         {"IFDGPS", "IFD0"}},
        {Lines({{12, "0.5"}, {18, "-1/3"}}),
         {"<ShutterSpeedValue>10000/10000</ShutterSpeedValue>", "<ExposureBiasValue>-1/3</ExposureBiasValue>"},
         {}},
        {Lines({{12, "2"}}), {"<ShutterSpeedValue>-9999/10000</ShutterSpeedValue>"}, {}},
        {Lines({{26, "41 deg 24' 12.34\" N"}, {28, "12.5 m Below Sea Level"}, {29, "10:20:30.5"}}),
         {"<GPSLatitude><element>41/1</element><element>24/1</element><element>44424/3600</element></GPSLatitude>"
          "<GPSLatitudeRef>N</GPSLatitudeRef>",
          "<GPSAltitude>125/10</GPSAltitude><GPSAltitudeRef>1</GPSAltitudeRef>",
          "<GPSTimeStamp><element>10/1</element><element>20/1</element><element>3050/100</element></GPSTimeStamp>"},
         {}},
        {Lines({{21, "Default"}, {24, "Sunny"}}), {"<WhiteBalance>1</WhiteBalance>"}, {"MeteringMode"}},
        {Lines({{21, "Other"}, {15, "Odd"}}),
         {"<MeteringMode>255</MeteringMode>", "<ExposureMode>0</ExposureMode>"},
         {}},
        {Lines({{6, "2024:01:02 03:04:05"}}),
         {"<DateTimeOriginal>2024:01:02 03:04:05</DateTimeOriginal><DateTimeDigitized>2024:01:02 "
          "03:04:05</DateTimeDigitized>",
          "<IFD0><DateTime>2024:01:02 03:04:05</DateTime></IFD0>"},
         {}},
        {Lines({{62, "A&B <c> \\\\n is\\nbroken\\r"}, {9, "Caf\xC3\xA9"}, {49, "On"}}),
         {"<UserComment>A&amp;B &lt;c&gt; \\n is\nbroken&#13;</UserComment>", "<Make>Caf\xC3\xA9</Make>",
          "<IFDMakerNote><ActiveDLighting>On</ActiveDLighting></IFDMakerNote>"},
         {}},
        {Lines({{25, "2.2.0.0"}, {32, "Measurement Active"}, {36, "km/h"}, {38, "True North"}, {42, "No Correction"}}),
         {"<GPSVersionID>2200</GPSVersionID>", "<GPSStatus>A</GPSStatus>", "<GPSSpeedRef>K</GPSSpeedRef>",
          "<GPSTrackRef>T</GPSTrackRef>", "<GPSDifferential>0</GPSDifferential>"},
         {}},
        {Lines({{9, "\xC3\x28 bad"}, {25, "2.2"}}), {"<Make></Make>"}, {"GPSVersionID"}},
        {Lines({{1, "\x11"
                    "64\x01"},
                {10, "tab\there"}}),
         {"<ImageWidth>64</ImageWidth>", "<Model>tab\there</Model>"},
         {}},
        {{}, {"<IFDExif><ExifVersion>0210</ExifVersion></IFDExif></Exif>"}, {"IFD0", "IFDGPS", "IFDMakerNote"}},
    };
    for (const Case& c : cases) {
        const std::string text = Converted(c.lines);
        // Searched as plain text, so a fragment that spans several elements also fixes their order
        // and that nothing stands between them.
        for (const std::string& p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const std::string& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
        // Whatever exiftool prints, the text parses.
        Doc doc;
        ASSERT_EQ(Xml().Create(&doc.doc), 0);
        EXPECT_EQ(Xml().Parse(doc.doc, oxsdk::FromUtf8(text).c_str()), 0) << text;
    }
}

// ---- The XMP encoder ------------------------------------------------------------------------------

TEST(XmpEncoder, StoresTheTextAsUtf8WithAClosingZero)
{
    void* block = nullptr;
    // Starts at a value no encoder call should leave, so the 0 expected for empty text must really
    // have been written.
    int size = -1;
    ASSERT_EQ(exif::EncodeXmp(L"", nullptr, &block, &size, nullptr), 0);
    EXPECT_EQ(size, 0);
    // Empty text still gives a block, holding just the closing zero, which size does not count.
    EXPECT_EQ(static_cast<const char*>(block)[0], 0);
    // Freed before the next call, which overwrites the pointer.
    exif::FreeXmpBlock(block);
    ASSERT_EQ(exif::EncodeXmp(L"caf\u00E9 \U0001F4F7", nullptr, &block, &size, nullptr), 0);
    // Ten bytes: three letters, two for the accented one, a space and four for the character
    // beyond U+FFFF, which must come out as one sequence even where wchar_t splits it into two
    // units.
    EXPECT_EQ(std::string(static_cast<const char*>(block), size_t(size)), "caf\xC3\xA9 \xF0\x9F\x93\xB7");
    exif::FreeXmpBlock(block);
    // Without a place for the block the encoder must answer 48 instead of writing; freeing null
    // counts as success.
    EXPECT_EQ(exif::EncodeXmp(L"x", nullptr, nullptr, &size, nullptr), 48);
    EXPECT_EQ(exif::FreeXmpBlock(nullptr), 0);
}

} // namespace
