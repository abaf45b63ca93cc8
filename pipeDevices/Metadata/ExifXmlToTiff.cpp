/*
 * Turns a parsed Exif document into a TIFF structure in two passes over the same tree. The first
 * finds the directories and counts their entries, because a TiffDirWriter is given its entry count
 * and offset when it is made. The second walks the elements again, turns their text into typed
 * bytes and adds the facts derived from the image. Both passes share the document's current node,
 * so a helper that selects a child closes it again before it returns. What counts as an entry must
 * stay the same in both passes.
 */
#include "pipeDevices/Metadata/ExifXmlToTiff.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/ExifText.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace exif {

namespace {

// Slots in the arrays of Directories, in the numbering that ExifDirectoryIndex returns.
constexpr int kIfd0 = 0, kIfdExif = 2, kIfdGps = 3; // IFD1 (1) is never written

// Appends one component of the type parsed from text to bytes; false when it does not parse.
bool AppendParsed(std::vector<uint8_t>& bytes, uint16_t type, const std::wstring& text)
{
    // Appends the bytes in the machine's own order; the order of the output is given to the
    // TiffDirWriter. The argument's type decides how many bytes go out, so the casts below matter.
    auto put = [&](const auto& v) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), b, b + sizeof v);
    };
    uint32_t u = 0, u2 = 0;
    int32_t s = 0, s2 = 0;
    double d = 0;
    switch (type) {
    case kTiffByte:
    case kTiffUndefined:
        // The comma expression calls put after a successful parse and then yields true; a failed
        // parse leaves bytes as they were.
        return ParseUnsigned32(text, u) && (put(uint8_t(u)), true);
    case kTiffSByte:
        return ParseSigned32(text, s) && (put(int8_t(s)), true);
    case kTiffShort:
        return ParseUnsigned32(text, u) && (put(uint16_t(u)), true);
    case kTiffSShort:
        return ParseSigned32(text, s) && (put(int16_t(s)), true);
    case kTiffLong:
        return ParseUnsigned32(text, u) && (put(u), true);
    case kTiffSLong:
        return ParseSigned32(text, s) && (put(s), true);
    // Numerator first, then denominator: 1/250 adds 8 bytes but is one component.
    case kTiffRational:
        return ParseUnsignedRational(text, u, u2) && (put(u), put(u2), true);
    case kTiffSRational:
        return ParseSignedRational(text, s, s2) && (put(s), put(s2), true);
    case kTiffFloat:
        return ParseDouble(text, d) && (put(float(d)), true);
    case kTiffDouble:
        return ParseDouble(text, d) && (put(d), true);
    default:
        return false;
    }
}

// Without children the node's own text is the single value; otherwise each child gives one. The
// entry's count is the number of texts, not of bytes: two rationals take 16 bytes and have a count
// of 2.
void WritePlain(XmlDocument* doc, const ExifTagInfo& row, uint16_t type, TiffDirWriter& writer)
{
    if (type == kTiffAscii) {
        // The count takes in the closing NUL that c_str supplies, so "Lake" is written with count
        // 5.
        std::string bytes = oxsdk::ToUtf8(NodeText(doc));
        writer.AddEntry(bytes.c_str(), type, row.tag, uint32_t(bytes.size() + 1));
        return;
    }
    std::vector<std::wstring> texts;
    const size_t children = ChildCount(doc);
    if (children == 0) {
        texts.push_back(NodeText(doc));
    } else {
        for (size_t i = 0; i < children; ++i) {
            SelectChild(doc, i);
            texts.push_back(NodeText(doc));
            CloseNode(doc);
        }
    }
    std::vector<uint8_t> bytes;
    for (const std::wstring& text : texts) {
        if (text.empty())
            throw Util::BaseException(L"Missing value for exif tag %ls", row.name);
        if (!AppendParsed(bytes, type, text))
            throw Util::BaseException(L"Invalid value for exif tag %ls (%ls)", row.name, text.c_str());
    }
    writer.AddEntry(bytes.data(), type, row.tag, uint32_t(texts.size()));
}

// Sets the text to the right of four zero characters: "210" becomes "0210" and an empty text
// "0000". The bytes are characters, not numbers.
void WriteVersion(XmlDocument* doc, const ExifTagInfo& row, TiffDirWriter& writer)
{
    const std::wstring text = NodeText(doc);
    if (text.size() > 4)
        throw Util::BaseException(L"Illegal format for version element %ls", row.name);
    uint8_t bytes[4] = {'0', '0', '0', '0'};
    for (size_t i = 0; i < text.size(); ++i)
        bytes[4 - text.size() + i] = uint8_t(text[i]);
    writer.AddEntry(bytes, kTiffUndefined, row.tag, 4);
}

// The tags outside the table a directory carries, written back with their own type, count
// and bytes.
void WriteUnknownValues(XmlDocument* doc, TiffDirWriter& writer)
{
    for (size_t c = 0, count = ChildCount(doc); c < count; ++c) {
        SelectChild(doc, c);
        const wchar_t* tagText = XmlSuite().GetAttribute(doc, L"tag");
        const wchar_t* typeText = XmlSuite().GetAttribute(doc, L"type");
        const wchar_t* countText = XmlSuite().GetAttribute(doc, L"count");
        uint32_t tag = 0, type = 0, items = 0;
        if (!tagText || !typeText || !countText || !ParseUnsigned32(tagText, tag) || tag > 0xFFFF ||
            !ParseUnsigned32(typeText, type) || !ParseUnsigned32(countText, items))
            throw Util::BaseException(L"Document Node %ls requires tag, type and count attributes.",
                                      kUnknownExifValues);
        // A tag with a row in the table has an element of its own, so it is refused here; taking
        // it could put the same tag into a directory twice.
        if (!IsCarriedUnknownTag(uint16_t(tag), uint16_t(type)) || FindExifTagByNumber(uint16_t(tag)))
            throw Util::BaseException(L"Document Node %ls cannot hold tag %u of type %u.", kUnknownExifValues, tag,
                                      type);
        std::vector<uint8_t> bytes;
        const std::string text = oxsdk::ToUtf8(NodeText(doc));
        // AddEntry gets a pointer and a count but no length, so the decoded size has to match
        // exactly: four shorts need 8 bytes.
        if (!oxsdk::Base64Decode(text, bytes) || bytes.size() != TiffValueSize(uint16_t(tag), uint16_t(type), items))
            throw Util::BaseException(L"Document Node %ls: the value of tag %u does not match its count.",
                                      kUnknownExifValues, tag);
        writer.AddEntry(bytes.data(), uint16_t(type), uint16_t(tag), items);
        CloseNode(doc);
    }
}

bool IsUnknownValues(XmlDocument* doc) { return NodeName(doc) == kUnknownExifValues; }

// Result of the first pass. Convert raises the counts by the derived entries and the pointers
// before it makes the writers.
struct Directories {
    int child[4] = {-1, -1, -1, -1}; // the root's child for each directory, -1 none
    int count[4] = {0, 0, 0, 0};     // entries each directory gets from the document
};

// Children with a row that the writer writes.
int WrittenChildren(XmlDocument* doc)
{
    int written = 0;
    const size_t children = ChildCount(doc);
    for (size_t i = 0; i < children; ++i) {
        SelectChild(doc, i);
        const ExifTagInfo* row = FindExifTagByName(NodeName(doc).c_str());
        // A known tag takes one entry, the node of unknown values one for each child. Three known
        // tags and an unknown node with two children give 5.
        written += row && row->writeSkip == 0 ? 1 : IsUnknownValues(doc) ? int(ChildCount(doc)) : 0;
        CloseNode(doc);
    }
    return written;
}

// Places directories by name, so their order in the document does not matter. Children with other
// names are passed over.
Directories FindDirectories(XmlDocument* doc)
{
    Directories dirs;
    const size_t children = ChildCount(doc);
    for (size_t i = 0; i < children; ++i) {
        SelectChild(doc, i);
        const std::wstring name = NodeName(doc);
        const int index = ExifDirectoryIndex(name.c_str());
        if (index >= 0) {
            if (dirs.child[index] >= 0)
                throw Util::BaseException(L"Document contains directory %ls more than once.", name.c_str());
            dirs.child[index] = int(i);
            dirs.count[index] = WrittenChildren(doc);
        }
        CloseNode(doc);
    }
    return dirs;
}

// One axis alone adds no resolution, neither to the count nor to the output.
bool HasResolution(const ExifImageInfo& info) { return info.xResolution != 0 && info.yResolution != 0; }
bool HasDimensions(const ExifImageInfo& info) { return info.pixelWidth != 0 && info.pixelHeight != 0; }

// Has to agree with AddDerivedExif entry for entry, since the total is reserved before anything is
// added. Dimensions and a color space alone give 2 + 1 = 3.
int DerivedExifCount(const ExifImageInfo& info)
{
    return (info.componentsConfiguration != 0) + (info.compressedBitsPerPixel != 0) + (HasDimensions(info) ? 2 : 0) +
           (info.colorSpace != 0);
}

// Resolution in thousandths, held to what a 32-bit numerator can say.
uint32_t Thousandths(float resolution)
{
    // The added half rounds to the nearest once the cast drops the fraction: 72 gives 72000.5,
    // then 72000.
    const double scaled = double(resolution) * 1000.0 + 0.5;
    // The negated test also catches NaN, whose conversion to an integer is undefined.
    if (!(scaled > 0))
        return 0;
    return scaled >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(scaled);
}

// The root has to be the current node on entry and is again on return. A missing directory adds
// nothing, which lets the Exif directory exist for derived tags alone.
void AddDocumentEntries(XmlDocument* doc, const Directories& dirs, int index, TiffDirWriter& writer)
{
    if (dirs.child[index] < 0)
        return;
    SelectChild(doc, size_t(dirs.child[index]));
    const size_t children = ChildCount(doc);
    for (size_t i = 0; i < children; ++i) {
        SelectChild(doc, i);
        const ExifTagInfo* row = FindExifTagByName(NodeName(doc).c_str());
        if (row && row->writeSkip == 0)
            WriteExifElement(doc, *row, writer);
        else if (!row && IsUnknownValues(doc))
            WriteUnknownValues(doc, writer);
        CloseNode(doc);
    }
    CloseNode(doc);
}

// Adds the three entries Convert reserves when HasResolution holds; unit 2 is the inch.
void AddResolution(const ExifImageInfo& info, TiffDirWriter& writer)
{
    const uint32_t x[2] = {Thousandths(info.xResolution), 1000};
    const uint32_t y[2] = {Thousandths(info.yResolution), 1000};
    const uint16_t inch = 2;
    writer.AddEntry(x, kTiffRational, 0x011A, 1);
    writer.AddEntry(y, kTiffRational, 0x011B, 1);
    writer.AddEntry(&inch, kTiffShort, 0x0128, 1);
}

void AddDerivedExif(const ExifImageInfo& info, TiffDirWriter& writer)
{
    // Each byte names the channel at its position: 1, 2, 3 are Y, Cb, Cr, while 4, 5, 6 are R, G,
    // B and 0 is none.
    if (info.componentsConfiguration == 1 || info.componentsConfiguration == 2) {
        const uint8_t ycc[4] = {1, 2, 3, 0}, rgb[4] = {4, 5, 6, 0};
        writer.AddEntry(info.componentsConfiguration == 1 ? ycc : rgb, kTiffUndefined, 0x9101, 4);
    } else if (info.componentsConfiguration != 0) {
        const uint8_t zero = 0;
        writer.AddEntry(&zero, kTiffUndefined, 0x9101, 1);
    }
    if (info.compressedBitsPerPixel != 0) {
        const uint32_t bits[2] = {info.compressedBitsPerPixel, 1};
        writer.AddEntry(bits, kTiffRational, 0x9102, 1);
    }
    if (HasDimensions(info)) {
        writer.AddEntry(&info.pixelWidth, kTiffLong, 0xA002, 1);
        writer.AddEntry(&info.pixelHeight, kTiffLong, 0xA003, 1);
    }
    if (info.colorSpace != 0) {
        // 1 is sRGB; other nonzero values are written as 65535, uncalibrated.
        const uint16_t space = info.colorSpace == 1 ? 1 : 65535;
        writer.AddEntry(&space, kTiffShort, 0xA001, 1);
    }
}

// Little-endian gives II, 42, 0, 8, 0, 0, 0 and big-endian MM, 0, 42, 0, 0, 0, 8. The last four
// bytes are the offset of IFD0, which is why Convert starts its writer at 8.
void WriteHeader(Util::Stream& output, bool bigEndian)
{
    const uint8_t header[8] = {uint8_t(bigEndian ? 'M' : 'I'),
                               uint8_t(bigEndian ? 'M' : 'I'),
                               uint8_t(bigEndian ? 0 : 42),
                               uint8_t(bigEndian ? 42 : 0),
                               uint8_t(bigEndian ? 0 : 8),
                               0,
                               0,
                               uint8_t(bigEndian ? 8 : 0)};
    output.Seek(0, 0);
    output.Write(header, sizeof header);
}

void Convert(XmlDocument* doc, const ExifImageInfo& info, Util::Stream& output)
{
    SelectChild(doc, 0);
    if (::wcscasecmp(NodeName(doc).c_str(), L"Exif") != 0)
        throw Util::BaseException(L"Document is not Exif.");
    const size_t children = ChildCount(doc);
    if (children == 0)
        throw Util::BaseException(L"Document contains no directories.");
    if (children > 4)
        throw Util::BaseException(L"Document contains too many directories.");

    // The counts are settled before the first writer is made. One IFD0 tag, a resolution and a
    // filled Exif directory make 1 + 3 + 1 = 5.
    Directories dirs = FindDirectories(doc);
    if (HasResolution(info))
        dirs.count[kIfd0] += 3;
    dirs.count[kIfdExif] += DerivedExifCount(info);
    // Readers find the Exif and GPS directories only through IFD0's pointers.
    dirs.count[kIfd0] += (dirs.count[kIfdExif] > 0) + (dirs.count[kIfdGps] > 0);

    const bool bigEndian = info.littleEndian == 0;
    WriteHeader(output, bigEndian);
    // An Exif or GPS entry would have added a pointer, so zero means those two are empty as well.
    if (dirs.count[kIfd0] == 0) {
        // Nothing to say: IFD0 is an empty directory, so the header points at one.
        const uint8_t empty[6] = {0, 0, 0, 0, 0, 0};
        output.Write(empty, sizeof empty);
        return;
    }

    TiffDirWriter ifd0(output, dirs.count[kIfd0], 8, bigEndian);
    AddDocumentEntries(doc, dirs, kIfd0, ifd0);
    if (HasResolution(info))
        AddResolution(info, ifd0);

    // Read after IFD0 has its document and resolution values, since they decide where the next
    // directory can start. The Exif directory moves it on for GPS in the same way.
    uint32_t next = ifd0.DataOffset(); // the pointers go in the entries, not the value room
    std::unique_ptr<TiffDirWriter> exifDir, gpsDir;
    if (dirs.count[kIfdExif] > 0) {
        exifDir = std::make_unique<TiffDirWriter>(output, dirs.count[kIfdExif], next, bigEndian);
        AddDocumentEntries(doc, dirs, kIfdExif, *exifDir);
        AddDerivedExif(info, *exifDir);
        ifd0.AddEntry(&next, kTiffLong, kTagExifIfdPointer, 1);
        next = exifDir->DataOffset();
    }
    if (dirs.count[kIfdGps] > 0) {
        gpsDir = std::make_unique<TiffDirWriter>(output, dirs.count[kIfdGps], next, bigEndian);
        AddDocumentEntries(doc, dirs, kIfdGps, *gpsDir);
        ifd0.AddEntry(&next, kTiffLong, kTagGpsIfdPointer, 1);
    }
    // Written this late because the pointer entries need the offsets of the other directories.
    ifd0.Write(false);
    if (exifDir)
        exifDir->Write(false);
    if (gpsDir)
        gpsDir->Write(false);
    CloseNode(doc);
}

} // namespace

// Picks the writer by the row's kind. A custom row without a fromXml handler adds no entry, nor
// does a directory pointer element: Convert makes the pointers from the real offsets.
void WriteExifElement(XmlDocument* doc, const ExifTagInfo& row, TiffDirWriter& writer)
{
    const uint16_t type = WrittenType(row);
    switch (row.kind) {
    case kExifCustom:
        if (row.fromXml)
            row.fromXml(doc, type, row, writer);
        break;
    case kExifVersion:
        WriteVersion(doc, row, writer);
        break;
    case kExifDirectoryPointer:
        break;
    default:
        WritePlain(doc, row, type, writer);
        break;
    }
}

void ExifXmlToTiff(const wchar_t* xml, const ExifImageInfo* info, Util::Stream& output)
{
    ExifImageInfo facts{};
    facts.size = sizeof facts;
    // A struct smaller than the one known here is ignored as a whole, which leaves the facts at
    // zero; from a larger one the known fields are copied.
    if (info && info->size >= sizeof facts)
        facts = *info;
    XmlDocumentHolder doc;
    const int parsed = XmlSuite().Parse(doc.get(), xml ? xml : L"");
    if (parsed != 0)
        throw parsed;
    Convert(doc.get(), facts, output);
}

} // namespace exif
