/*
 * Turns IPTC datasets into an XML document and back, and carries the envelope of an old block over
 * to a new one. A reader steps through the byte stream, and a static table, indexed by number and
 * by name, gives the type, grouping and node name of the application record's datasets. On
 * reading, single datasets go straight into the document, while repeatable, unknown and grouped
 * ones are collected first because their values share a node. On writing, the whole block is
 * either UTF-8 or one byte per character, the envelope goes ahead, and the rest follows the order
 * of the document's nodes.
 */
#include "pipeDevices/Metadata/Iptc.h"

#include "pipeDevices/Metadata/ExifXml.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <string_view>
#include <unordered_map>

namespace exif {

namespace {

// One-letter forms for the table below. T, B, N and G are the types, of which a row has one; R, M
// and X are modifiers added to it.
constexpr uint16_t T = kIptcText, B = kIptcBinary, N = kIptcNumber, G = kIptcGroup;
constexpr uint16_t R = kIptcRepeatable, M = kIptcReportMissing, X = kIptcNotRead;

} // namespace

// The last column names the group a dataset belongs to, and that name must have a G row of its
// own, as ByLine has for 80 and 85. IptcToXml writes the members of a group in the order of these
// rows. X rows are skipped on reading only: a document that holds them is still written.
const IptcDatasetInfo IptcDatasetTable[] = {
    {0, N, L"Version", nullptr},
    {3, T, L"ObjectTypeReference", nullptr},
    {4, T | R, L"ObjectAttributeReference", nullptr},
    {5, T, L"ObjectName", nullptr},
    {7, T, L"EditStatus", nullptr},
    {8, T, L"EditorialUpdate", nullptr},
    {10, T, L"Urgency", nullptr},
    {12, T | R, L"SubjectReference", nullptr},
    {15, T, L"Category", nullptr},
    {20, T | R, L"SupplementalCategory", nullptr},
    {22, T, L"FixtureIdentifier", nullptr},
    {25, T | R, L"Keywords", nullptr},
    {26, T | R, L"ContentLocationCode", L"ContentLocation"},
    {27, T | R, L"ContentLocationName", L"ContentLocation"},
    {30, T, L"ReleaseDate", nullptr},
    {35, T, L"ReleaseTime", nullptr},
    {37, T, L"ExpirationDate", nullptr},
    {38, T, L"ExpirationTime", nullptr},
    {40, T, L"SpecialInstructions", nullptr},
    {42, T, L"ActionAdvised", nullptr},
    {45, T | R | M, L"ReferenceService", L"Reference"},
    {47, T | R | M, L"ReferenceDate", L"Reference"},
    {50, T | R | M, L"ReferenceNumber", L"Reference"},
    {55, T, L"DateCreated", nullptr},
    {60, T, L"TimeCreated", nullptr},
    {62, T, L"DigitalCreationDate", nullptr},
    {63, T, L"DigitalCreationTime", nullptr},
    {65, T, L"OriginatingProgram", nullptr},
    {70, T, L"ProgramVersion", nullptr},
    {75, T, L"ObjectCycle", nullptr},
    {80, T | R, L"ByLineWriter", L"ByLine"},
    {85, T | R, L"ByLineTitle", L"ByLine"},
    {90, T, L"City", nullptr},
    {92, T, L"Sublocation", nullptr},
    {95, T, L"State", nullptr},
    {100, T, L"CountryCode", nullptr},
    {101, T, L"CountryName", nullptr},
    {103, T, L"OriginalTransmissionReference", nullptr},
    {105, T, L"Headline", nullptr},
    {110, T, L"Credit", nullptr},
    {115, T, L"Source", nullptr},
    {116, T, L"CopyrightNotice", nullptr},
    {118, T | R, L"Contact", nullptr},
    {120, T, L"Caption", nullptr},
    {122, T | R, L"Writer", nullptr},
    {125, B | X, L"RasterizedCaption", nullptr},
    {130, T, L"ImageType", nullptr},
    {131, T, L"ImageOrientation", nullptr},
    {135, T, L"LanguageIdentifier", nullptr},
    {150, T, L"AudioType", nullptr},
    {151, T, L"AudioSamplingRate", nullptr},
    {152, T, L"AudioSamplingResolution", nullptr},
    {153, T, L"AudioDuration", nullptr},
    {154, T, L"AudioOutcue", nullptr},
    {200, T | M | X, L"ObjectDataPreviewFileFormat", L"ObjectDataPreview"},
    {201, T | M | X, L"ObjectDataPreviewFileFormatVersion", L"ObjectDataPreview"},
    {202, B | M | X, L"ObjectDataPreviewData", L"ObjectDataPreview"},
    {0, G | R, L"ContentLocation", nullptr},
    {0, G | R, L"Reference", nullptr},
    {0, G | R, L"ByLine", nullptr},
    {0, G, L"ObjectDataPreview", nullptr},
};

const size_t kIptcDatasetCount = sizeof IptcDatasetTable / sizeof IptcDatasetTable[0];

namespace {

// Both maps point into the static table, so a row found through them stays valid for the whole
// run.
struct Lookups {
    std::unordered_map<uint16_t, const IptcDatasetInfo*> byDataset;
    std::unordered_map<std::wstring, const IptcDatasetInfo*> byName;
    Lookups()
    {
        // A later row with an equal key replaces an earlier one.
        for (size_t i = 0; i < kIptcDatasetCount; ++i) {
            const IptcDatasetInfo& row = IptcDatasetTable[i];
            // Group rows carry the number 0 without being datasets; coming after Version, which
            // really is 0, they would replace it here.
            if ((row.flags & kIptcTypeMask) != kIptcGroup)
                byDataset[row.dataset] = &row;
            byName[row.name] = &row;
        }
    }
};

const Lookups& TheLookups()
{
    // Built at the first call; the language makes this initialization happen once even when
    // threads race for it.
    static const Lookups lookups;
    return lookups;
}

uint16_t TypeOf(const IptcDatasetInfo& row) { return row.flags & kIptcTypeMask; }

// UTF-8 as the envelope's coded character set declares it; invalid sequences make the
// caller fall back to one character per byte.
bool IsValidUtf8(const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n;) {
        const uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        // C0 and C1 could only begin overlong forms, and leads above F4 lie past U+10FFFF. The
        // last test finds a sequence cut off by the end: E2 82 alone needs 2 more bytes, and 0 + 2
        // >= 2 refuses it before the loop reads past the value.
        if (more == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + more >= n)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

std::wstring ValueText(const IptcDataset& d, bool utf8)
{
    // A dataset missing from the table has no known type, so it goes out as Base64 and keeps its
    // exact bytes.
    const uint16_t type = d.row ? TypeOf(*d.row) : uint16_t(kIptcBinary);
    switch (type) {
    case kIptcText: {
        // Both the declaration and the bytes must agree on UTF-8. Otherwise each byte becomes the
        // character of the same number, which is Latin-1, so a wrongly declared text is still
        // readable.
        std::wstring text = utf8 && IsValidUtf8(d.value, d.length)
                                ? oxsdk::FromUtf8(std::string_view(reinterpret_cast<const char*>(d.value), d.length))
                                : std::wstring(d.value, d.value + d.length);
        // XML 1.0 cannot hold these characters. This also takes off the zero byte that
        // WriteIptcDataset puts at the end of each text.
        std::erase_if(text, [](wchar_t c) { return c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r'; });
        return text;
    }
    case kIptcBinary:
        return Base64Encode(d.value, d.length);
    case kIptcNumber: {
        // A number shorter than two bytes reads the bytes it has.
        unsigned number = 0;
        // Big-endian, and no more than the first two bytes count: 00 02 gives 2, a single 05 gives
        // 5.
        for (uint32_t i = 0; i < std::min<uint32_t>(d.length, 2); ++i)
            number = (number << 8) | d.value[i];
        return std::to_wstring(number);
    }
    // Group rows end up here, having no value of their own.
    default:
        throw Util::BaseException(L"Unknown or invalid IPTC data type.");
    }
}

// The envelope's coded character set (1:90) is UTF-8 when it holds ESC % G.
bool DeclaresUtf8(const uint8_t* bytes, size_t size)
{
    IptcDatasetReader reader(bytes, size);
    IptcDataset d;
    while (reader.Next(d)) {
        // The first 1:90 decides, whatever follows. Without one the scan runs through the whole
        // block, so a dataset with a bad length already throws here.
        if (d.record == 1 && d.dataset == 90)
            return d.length >= 3 && d.value[0] == 0x1B && d.value[1] == '%' && d.value[2] == 'G';
    }
    return false;
}

using Values = std::vector<std::wstring>;

void PutByte(std::vector<uint8_t>& out, uint32_t v) { out.push_back(uint8_t(v)); }

// Writes the marker, record, number and length, then the value as it is; any terminator or
// encoding has to be in the value already. The default record 2 is the application record.
void WriteDataset(uint16_t dataset, const std::vector<uint8_t>& value, Util::Stream& output, uint8_t record = 2)
{
    std::vector<uint8_t> head{0x1C, record, uint8_t(dataset)};
    const size_t length = value.size();
    if (length > 0xFFFFFFFFu)
        throw Util::BaseException(L"IPTC field length larger than buffer for tag %u", unsigned(dataset));
    // A short length is two big-endian bytes, 300 being 01 2C. Longer values set the top bit and
    // give the count of length bytes that follow: 40000 is written 80 04 00 00 9C 40.
    // IptcDatasetReader::Next takes both forms.
    if (length <= 32766) {
        PutByte(head, length >> 8);
        PutByte(head, length);
    } else {
        head.insert(head.end(), {0x80, 0x04});
        for (int shift = 24; shift >= 0; shift -= 8)
            PutByte(head, uint32_t(length) >> shift);
    }
    output.Write(head.data(), head.size());
    if (!value.empty())
        output.Write(value.data(), value.size());
}

// Expects the member's node to be the selected one. Names must be in the table: there is no way
// for unknown datasets inside a group.
void WriteMember(XmlDocument* doc, Util::Stream& output, bool utf8)
{
    const wchar_t* rawName = XmlSuite().NodeName(doc);
    if (!rawName)
        throw Util::BaseException(L"Internal document error: No node name");
    const IptcDatasetInfo* row = IptcRowByName(rawName);
    if (!row)
        throw Util::BaseException(L"Invalid node name %ls encountered", rawName);
    WriteIptcDataset(*row, NodeText(doc), output, utf8);
}

void WriteGroupMembers(XmlDocument* doc, Util::Stream& output, bool utf8)
{
    // Each SelectChild is matched by a CloseNode that returns to the parent; without it the next
    // index would count the children of the wrong node.
    for (size_t m = 0, members = ChildCount(doc); m < members; ++m) {
        SelectChild(doc, m);
        WriteMember(doc, output, utf8);
        CloseNode(doc);
    }
}

void WriteUnknownValues(XmlDocument* doc, Util::Stream& output, bool utf8)
{
    for (size_t c = 0, count = ChildCount(doc); c < count; ++c) {
        SelectChild(doc, c);
        const wchar_t* tag = XmlSuite().GetAttribute(doc, L"tag");
        const wchar_t* type = XmlSuite().GetAttribute(doc, L"type");
        if (!tag || !type)
            throw Util::BaseException(L"Document Node %ls requires tag and type attributes.", L"UnknownValues");
        wchar_t* end = nullptr;
        // Base 0 takes the usual C prefixes, so "0x5A" is 90 and "010" is 8. The tags written by
        // IptcToXml are plain decimal and come back unchanged.
        const long number = std::wcstol(tag, &end, 0);
        if (number < 0 || number > 255)
            throw Util::BaseException(L"Document Node %ls tag value out-of-range.", L"UnknownValues");
        // A temporary row lets an unknown dataset go through the same encoding as the table's; its
        // type comes from the attribute below.
        IptcDatasetInfo row{uint16_t(number), 0, L"UnknownValues", nullptr};
        if (::wcscasecmp(type, L"ascii") == 0)
            row.flags = kIptcText;
        else if (::wcscasecmp(type, L"binary") == 0)
            row.flags = kIptcBinary;
        else
            throw Util::BaseException(L"Document Node %ls must have type=\"ascii\" or type=\"binary\".",
                                      L"UnknownValues");
        WriteIptcDataset(row, NodeText(doc), output, utf8);
        CloseNode(doc);
    }
}

// The envelope's datasets a document carries: "element" children with their number in "tag"
// and their bytes in Base64. The record version and coded character set are the writer's.
void ReadEnvelope(XmlDocument* doc, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& out)
{
    for (size_t c = 0, count = ChildCount(doc); c < count; ++c) {
        SelectChild(doc, c);
        const wchar_t* tag = XmlSuite().GetAttribute(doc, L"tag");
        wchar_t* end = nullptr;
        // Base 10 only, unlike the tags of unknown values, so "010" is 10 here. Characters left
        // over after the number, as in "9a", are refused through *end.
        const long number = tag ? std::wcstol(tag, &end, 10) : -1;
        if (!tag || *end || number < 0 || number > 255)
            throw Util::BaseException(L"Document Node %ls requires a tag attribute from 0 to 255.", kIptcEnvelope);
        auto decoded = Base64Decode(NodeText(doc));
        if (!decoded)
            throw Util::BaseException(L"Binary data for tag %u is not valid.", unsigned(number));
        // Dropped only after decoding, so bad Base64 throws even for these two numbers. Letting
        // them in would give the envelope a second version or character set beside the writer's.
        if (number != kEnvelopeVersion && number != kCodedCharacterSet)
            out.push_back({uint16_t(number), std::move(*decoded)});
        CloseNode(doc);
    }
}

} // namespace

const IptcDatasetInfo* IptcRowByDataset(uint16_t dataset)
{
    const auto& map = TheLookups().byDataset;
    const auto it = map.find(dataset);
    return it == map.end() ? nullptr : it->second;
}

// The match is exact, case included; null means the name is not in the table.
const IptcDatasetInfo* IptcRowByName(const std::wstring& name)
{
    const auto& map = TheLookups().byName;
    const auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

// Returns false at the end and also at the first byte that isn't the 0x1C marker, so padding after
// the last dataset is no error. A header or value that runs past the buffer throws, and the
// position then stays where it was.
bool IptcDatasetReader::Next(IptcDataset& out)
{
    if (m_position >= m_size || m_bytes[m_position] != 0x1C)
        return false;
    const uint8_t* b = m_bytes + m_position;
    const uint64_t left = m_size - m_position;
    // Read ahead of the length checks so that the error can name the dataset; 0 when the buffer
    // ends before it.
    const uint16_t dataset = left >= 3 ? b[2] : 0;
    auto tooLong = [&] {
        return Util::BaseException(L"IPTC field length larger than buffer for tag %u", unsigned(dataset));
    };
    if (left < 5)
        throw tooLong();
    const uint16_t word = uint16_t((b[3] << 8) | b[4]);
    uint64_t header = 5, length = word;
    // With the top bit set, the other 15 bits count the length bytes that follow. For 80 04 00 00
    // 9C 40, n is 4, the header grows to 9 bytes and the length is 40000. More than 4 bytes are
    // refused, so the length always fits 32 bits.
    if (word & 0x8000) {
        const unsigned n = word & 0x7FFF;
        if (n > 4 || header + n > left)
            throw tooLong();
        length = 0;
        for (unsigned i = 0; i < n; ++i)
            length = (length << 8) | b[5 + i];
        header += n;
    }
    // Compared by subtraction, which can't go below zero because the checks above keep header
    // within left.
    if (length > left - header)
        throw tooLong();
    // The value is a pointer into the reader's buffer, not a copy, so the buffer must outlive the
    // dataset.
    out.value = b + header;
    out.length = uint32_t(length);
    out.record = b[1];
    out.dataset = dataset;
    // Found by number alone, so a dataset of record 1 may get the row of a record 2 dataset. Check
    // the record before using the row.
    out.row = IptcRowByDataset(dataset);
    m_position += size_t(header + length);
    return true;
}

void IptcToXml(const uint8_t* bytes, size_t size, XmlDocument* doc)
{
    OpenNode(doc, L"IPTC");
    SetSchemaAttributes(doc, L"sys:/IPTC.xsd");
    // Found out before the main loop, since every text depends on it.
    const bool utf8 = DeclaresUtf8(bytes, size);

    // Ordered maps, so these nodes come out by dataset number and the groups by name; repeated
    // values keep the order of the file.
    std::map<uint16_t, Values> collected; // unknown and repeatable datasets outside groups
    std::map<std::wstring, std::map<uint16_t, Values>> groups;
    std::vector<std::pair<uint16_t, std::wstring>> envelope;
    IptcDatasetReader reader(bytes, size);
    for (IptcDataset d; reader.Next(d);) {
        // The envelope's datasets travel as bytes, but its record version and coded
        // character set, which the writer gives as the texts need.
        if (d.record == 1 && d.dataset != kEnvelopeVersion && d.dataset != kCodedCharacterSet)
            envelope.emplace_back(d.dataset, Base64Encode(d.value, d.length));
        // Of the others, only the application record is document content.
        if (d.record != 2 || d.length == 0 || (d.row && (d.row->flags & kIptcNotRead)))
            continue;
        // Three ways: ObjectName (5) is written at once, in file order; Keywords (25) and datasets
        // without a row wait in collected; ByLineWriter (80) waits in groups under "ByLine".
        if (!d.row || ((d.row->flags & kIptcRepeatable) && !d.row->group)) {
            collected[d.dataset].push_back(ValueText(d, utf8));
        } else if (d.row->group) {
            groups[d.row->group][d.dataset].push_back(ValueText(d, utf8));
        } else {
            OpenNode(doc, d.row->name);
            AppendText(doc, ValueText(d, utf8));
            CloseNode(doc);
        }
    }

    if (!envelope.empty()) {
        OpenNode(doc, kIptcEnvelope);
        for (const auto& [dataset, value] : envelope) {
            OpenNode(doc, L"element", true);
            SetAttribute(doc, L"tag", std::to_wstring(dataset).c_str());
            AppendText(doc, value);
            CloseNode(doc);
        }
        CloseNode(doc);
    }

    for (const auto& [dataset, values] : collected) {
        const IptcDatasetInfo* row = IptcRowByDataset(dataset);
        OpenNode(doc, row ? row->name : L"UnknownValues");
        for (const std::wstring& value : values) {
            OpenNode(doc, L"element", true);
            // WriteUnknownValues refuses an element without both attributes, and "binary" matches
            // the Base64 that ValueText gives for a dataset without a row.
            if (!row) {
                SetAttribute(doc, L"tag", std::to_wstring(dataset).c_str());
                SetAttribute(doc, L"type", L"binary");
            }
            AppendText(doc, value);
            CloseNode(doc);
        }
        CloseNode(doc);
    }

    for (const auto& [group, members] : groups) {
        OpenNode(doc, group.c_str());
        // Values are paired by position, so the longest list sets the number of elements. Two
        // datasets 80 and one 85 make two ByLine elements, the second with a ByLineWriter only.
        size_t wrappers = 1;
        for (const auto& [dataset, values] : members)
            wrappers = std::max(wrappers, values.size());
        for (size_t i = 0; i < wrappers; ++i) {
            OpenNode(doc, L"element", true);
            // Every member of the group in ascending dataset order, as the table lists them.
            for (size_t r = 0; r < kIptcDatasetCount; ++r) {
                const IptcDatasetInfo& row = IptcDatasetTable[r];
                if (!row.group || group != row.group)
                    continue;
                const auto it = members.find(row.dataset);
                if (it != members.end() && i < it->second.size()) {
                    OpenNode(doc, row.name, true);
                    AppendText(doc, it->second[i]);
                    CloseNode(doc);
                } else if (row.flags & kIptcReportMissing) {
                    OpenNode(doc, row.name, true);
                    SetAttribute(doc, L"error", L"missing group element");
                    CloseNode(doc);
                }
            }
            CloseNode(doc);
        }
        CloseNode(doc);
    }
    CloseNode(doc);
}

// Encodes one node's text by the type of its row and writes it as a record 2 dataset. Shared by
// table rows, group members and the temporary rows of unknown values.
void WriteIptcDataset(const IptcDatasetInfo& row, const std::wstring& text, Util::Stream& output, bool utf8)
{
    std::vector<uint8_t> value;
    switch (TypeOf(row)) {
    case kIptcText: {
        // A lone line feed becomes a carriage return; CR LF stays as written.
        std::wstring lines;
        lines.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            // The test for below 0 matters where wchar_t is signed. It also guarantees that the
            // narrowing to bytes further down loses nothing.
            if (!utf8 && (c < 0 || c > 255))
                throw Util::BaseException(L"IPTC does not support Unicode characters.");
            // Looks at the source text, not at lines: in two line feeds running, the first is
            // already a carriage return in lines, and the second would then wrongly count as the
            // end of a CR LF.
            const bool afterCr = i > 0 && text[i - 1] == L'\r';
            lines.push_back(c == L'\n' && !afterCr ? L'\r' : c);
        }
        if (utf8) {
            const std::string bytes = oxsdk::ToUtf8(lines);
            value.assign(bytes.begin(), bytes.end());
        } else {
            value.assign(lines.begin(), lines.end());
        }
        // The terminating zero counts in the dataset's length, so "City" takes 5 bytes and an
        // empty text 1. ValueText removes it on reading.
        value.push_back(0);
        break;
    }
    case kIptcBinary: {
        auto decoded = Base64Decode(text);
        if (!decoded)
            throw Util::BaseException(L"Binary data for tag %u is not valid.", unsigned(row.dataset));
        value = std::move(*decoded);
        break;
    }
    case kIptcNumber: {
        // Base 0 accepts decimal and 0x forms; "2" is written as 00 02.
        const unsigned long number = std::wcstoul(text.c_str(), nullptr, 0);
        value = {uint8_t(number >> 8), uint8_t(number)};
        break;
    }
    default:
        throw Util::BaseException(L"Invalid tag type for tag %ls.", row.name);
    }
    WriteDataset(row.dataset, value, output);
}

void XmlToIptc(const wchar_t* xml, Util::Stream& output)
{
    XmlDocumentHolder holder;
    XmlDocument* doc = holder.get();
    // A null text is parsed as an empty one. A parser error leaves as its bare number, not as a
    // BaseException, so callers have to catch both.
    const int parsed = XmlSuite().Parse(doc, xml ? xml : L"");
    if (parsed != 0)
        throw parsed;
    SelectChild(doc, 0);
    // The root's name may differ in case, while the names of the nodes below it must match
    // exactly.
    if (::wcscasecmp(NodeName(doc).c_str(), L"IPTC") != 0)
        throw Util::BaseException(L"Document is not IPTC.");
    // Texts beyond Latin-1 make the whole block UTF-8, declared by the envelope's coded
    // character set (1:90, ESC % G) ahead of the application record.
    const std::wstring_view whole(xml ? xml : L"");
    // Looks at the raw document before anything is written, because the declaration goes ahead of
    // the texts it applies to. One character above 255 anywhere, markup included, switches the
    // whole block.
    const bool utf8 = std::any_of(whole.begin(), whole.end(), [](wchar_t c) { return c < 0 || c > 255; });
    // The envelope (record 1) goes first, in dataset order: the document's datasets, and with
    // UTF-8 texts the coded character set; it starts with its record version (4), as IIM asks
    // of any record 1.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> envelope;
    // A pass of its own: the envelope's node may stand anywhere in the document, yet its datasets
    // must be written before all others.
    for (size_t c = 0, count = ChildCount(doc); c < count; ++c) {
        SelectChild(doc, c);
        if (NodeName(doc) == kIptcEnvelope)
            ReadEnvelope(doc, envelope);
        CloseNode(doc);
    }
    if (utf8)
        envelope.push_back({kCodedCharacterSet, {0x1B, '%', 'G'}});
    // With neither envelope datasets nor UTF-8, no record 1 is written at all, not even its
    // version.
    if (!envelope.empty()) {
        envelope.push_back({kEnvelopeVersion, {0, 4}});
        // Being stable, the sort keeps repeated datasets in document order; the version, number 0,
        // moves to the front.
        std::stable_sort(envelope.begin(), envelope.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [dataset, value] : envelope)
            WriteDataset(dataset, value, output, 1);
    }
    for (size_t c = 0, count = ChildCount(doc); c < count; ++c) {
        SelectChild(doc, c);
        const std::wstring name = NodeName(doc);
        // Already written by the pass above; without this skip the name would be looked up and
        // refused as not defined.
        if (name == kIptcEnvelope) {
            CloseNode(doc);
            continue;
        }
        const IptcDatasetInfo* row = IptcRowByName(name);
        if (row && TypeOf(*row) == kIptcGroup) {
            // Repeatable groups such as ByLine have one wrapper per occurrence, with the members
            // inside it. ObjectDataPreview, the group that can't repeat, holds its members
            // directly.
            if (row->flags & kIptcRepeatable) {
                for (size_t w = 0, wrappers = ChildCount(doc); w < wrappers; ++w) {
                    SelectChild(doc, w);
                    WriteGroupMembers(doc, output, utf8);
                    CloseNode(doc);
                }
            } else {
                WriteGroupMembers(doc, output, utf8);
            }
        } else if (row && (row->flags & kIptcRepeatable)) {
            // Every child becomes a dataset of its own with the same number, so three keywords
            // give three datasets 25. The children's own names are not looked at.
            for (size_t e = 0, elements = ChildCount(doc); e < elements; ++e) {
                SelectChild(doc, e);
                WriteIptcDataset(*row, NodeText(doc), output, utf8);
                CloseNode(doc);
            }
        } else if (row) {
            WriteIptcDataset(*row, NodeText(doc), output, utf8);
        } else if (name == L"UnknownValues") {
            WriteUnknownValues(doc, output, utf8);
        } else {
            throw Util::BaseException(L"Document Node %ls is not defined", name.c_str());
        }
        CloseNode(doc);
    }
}

// Puts the new block's record 1 first, filled up with those old envelope datasets it lacks, and
// then the new block's other records in their order. Example: new 1:0 and 1:90 with old 1:0, 1:5,
// 1:5 and 1:90 give 0, 5, 5, 90. Errors in the new block are thrown on to the caller.
std::vector<uint8_t> KeepIptcEnvelope(const uint8_t* old, size_t oldSize, const uint8_t* fresh, size_t freshSize)
{
    // These lists hold views into fresh and old, so both buffers are needed until the writing at
    // the end is done.
    std::vector<IptcDataset> envelope, rest;
    IptcDatasetReader reader(fresh, freshSize);
    for (IptcDataset d; reader.Next(d);)
        (d.record == 1 ? envelope : rest).push_back(d);
    const auto given = [&](uint16_t dataset) {
        // The character set counts as given even when the new block has none: it describes the new
        // texts, and an old UTF-8 declaration over Latin-1 texts would mislabel them.
        return dataset == 90 || std::any_of(envelope.begin(), envelope.end(),
                                            [&](const IptcDataset& d) { return d.dataset == dataset; });
    };
    std::vector<IptcDataset> kept;
    try {
        IptcDatasetReader oldReader(old, oldSize);
        // Tested against the new envelope only, not against kept, so a dataset repeated in the old
        // block keeps all its values.
        for (IptcDataset d; oldReader.Next(d);)
            if (d.record == 1 && !given(d.dataset))
                kept.push_back(d);
    } catch (const Util::BaseException&) {
        // An unreadable old block must not stop the new metadata from being saved; what was
        // gathered before the error is dropped too.
        kept.clear();
    }
    // Joined only now, because given looks at envelope and would otherwise see old datasets as new
    // ones.
    envelope.insert(envelope.end(), kept.begin(), kept.end());
    std::stable_sort(envelope.begin(), envelope.end(),
                     [](const IptcDataset& a, const IptcDataset& b) { return a.dataset < b.dataset; });
    Util::MemStream out;
    for (const std::vector<IptcDataset>* list : {&envelope, &rest})
        for (const IptcDataset& d : *list)
            WriteDataset(d.dataset, std::vector<uint8_t>(d.value, d.value + d.length), out, d.record);
    return out.TakeBytes();
}

std::wstring Base64Encode(const uint8_t* bytes, size_t size)
{
    const std::string text = oxsdk::Base64Encode(bytes, size);
    // Base64 is plain ASCII, so widening each character is a complete conversion.
    return std::wstring(text.begin(), text.end());
}

// Documents are edited by hand, so unlike the glue's strict decoder this one takes white
// space and stops at the padding.
std::optional<std::vector<uint8_t>> Base64Decode(const std::wstring& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int held = 0;
    for (const wchar_t c : text) {
        if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ')
            continue;
        // Nothing after the first "=" is looked at, not even for validity.
        if (c == L'=')
            break;
        const int v = oxsdk::Base64Value(c);
        if (v < 0)
            return std::nullopt;
        // Gathers 6 bits per character; four of them fill the 24 bits that give three bytes.
        bits = (bits << 6) | uint32_t(v);
        if (++held == 4) {
            bytes.push_back(uint8_t(bits >> 16));
            bytes.push_back(uint8_t(bits >> 8));
            bytes.push_back(uint8_t(bits));
            bits = 0;
            held = 0;
        }
    }
    // A final group of one, two or three characters gives one, one or two bytes.
    if (held == 1)
        bytes.push_back(uint8_t(bits << 2));
    else if (held == 2)
        bytes.push_back(uint8_t(bits >> 4));
    else if (held == 3) {
        // Three characters hold 18 bits, of which the last 2 are filler: "QUI=" gathers 66824, and
        // the shifts by 10 and 2 give 65 and 66, "AB".
        bytes.push_back(uint8_t(bits >> 10));
        bytes.push_back(uint8_t(bits >> 2));
    }
    return bytes;
}

} // namespace exif
