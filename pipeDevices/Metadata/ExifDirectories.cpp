#include "pipeDevices/Metadata/ExifDirectories.h"

#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/ExifText.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pipeDevices/Metadata/TiffMetadata.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/PiffStream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace exif {

namespace {

uint32_t Read32(const uint8_t* b, bool bigEndian)
{
    return bigEndian ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]
                     : uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Version rows: up to four bytes, each one character; more bytes are allowed only as zeros.
void VersionToXml(XmlDocument* doc, const uint8_t* value, uint32_t size)
{
    const uint32_t shown = std::min<uint32_t>(size, 4);
    if (std::any_of(value + shown, value + size, [](uint8_t b) { return b != 0; })) {
        SetAttribute(doc, L"error", L"too many components");
        return;
    }
    std::wstring text;
    for (uint32_t i = 0; i < shown && value[i] != 0; ++i)
        text.push_back(static_cast<wchar_t>(value[i]));
    AppendText(doc, text);
}

void PlainToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count)
{
    if (type == kTiffAscii) {
        AppendText(doc, DecodeAsciiValue(value, count));
        return;
    }
    const uint32_t width = TiffTypeSize(type);
    if (FormatTiffValue(type, value).empty() || count > kMostValueElements)
        return; // IFD and the 8-byte types, or too many values: an empty element
    std::vector<std::wstring> texts(count);
    for (uint32_t i = 0; i < count; ++i)
        texts[i] = FormatTiffValue(type, value + size_t(i) * width);
    AppendValueElements(doc, texts.data(), texts.size());
}

} // namespace

int64_t DataSizeOf(Util::Stream& stream)
{
    const int64_t size = stream.GetSize();
    if (size >= 0)
        return size;
    if (auto* file = dynamic_cast<OxSDK_PiffStream*>(&stream))
        return oxsdk::CallForValue(&OxSDK_PiffSuite::GetLength, int64_t(-1), file->Handle());
    return -1;
}

ExifDirectories::ExifDirectories(Util::Stream& stream) : m_stream(stream), m_dataSize(DataSizeOf(stream))
{
    uint8_t header[8];
    m_stream.Seek(0, 0);
    if (m_stream.Read(header, 8) != 8)
        throw kErrFileTypeWrong;
    if (header[0] == 'I' && header[1] == 'I')
        m_bigEndian = false;
    else if (header[0] == 'M' && header[1] == 'M')
        m_bigEndian = true;
    else
        throw kErrFileTypeWrong;
    const unsigned magic = m_bigEndian ? (header[2] << 8) | header[3] : header[2] | (header[3] << 8);
    if (magic != 42)
        throw kErrFileTypeWrong;

    SeekData(m_stream, Read32(header + 4, m_bigEndian), 2, m_dataSize);
    m_directories[0].ReadDirectory(m_stream, m_bigEndian, m_dataSize);
    uint8_t next[4];
    ReadExactly(m_stream, next, 4);
    const uint32_t ifd1 = Read32(next, m_bigEndian);
    // An offset at the very end of the data names no directory, on every kind of stream.
    if (ifd1 == 0 || (m_dataSize >= 0 && ifd1 == uint64_t(m_dataSize)))
        return;
    SeekData(m_stream, ifd1, 2, m_dataSize);
    m_directories[1].ReadDirectory(m_stream, m_bigEndian, m_dataSize);
}

void ExifDirectories::ToXml(XmlDocument* doc)
{
    OpenNode(doc, L"Exif");
    SetSchemaAttributes(doc, L"sys:/Exif.xsd");
    for (int i = 0; i < 4; ++i)
        WalkDirectory(doc, i);
    CloseNode(doc);
}

bool IsCarriedUnknownTag(uint16_t tag, uint16_t type)
{
    // Structure and the blocks of other kinds are the file's own; the pointers are remade.
    return TiffTypeSize(type) != 0 && type != kTiffIfd && !IsBaselineTiffTag(tag) && tag != kTagSubIfds &&
           tag != kTagInteropIfdPointer && tag != kTagImageResources && tag != kTagIptcNaa;
}

void ExifDirectories::WalkDirectory(XmlDocument* doc, int index)
{
    OpenNode(doc, ExifDirectoryNames[index]);
    TiffDirectory& dir = m_directories[index];
    std::vector<int32_t> unknown;
    for (dir.index = 0; dir.index < dir.count; ++dir.index) {
        const TiffEntry& entry = *dir.Current();
        const ExifTagInfo* row = FindExifTagByNumber(entry.tag);
        if (!row) {
            // The thumbnail's directory is never written back, so its others are not kept.
            if (index != 1 && IsCarriedUnknownTag(entry.tag, entry.type))
                unknown.push_back(dir.index);
            continue;
        }
        if (row->kind == kExifDirectoryPointer) {
            const int target = row->tag == kTagExifIfdPointer ? 2 : 3;
            if (m_directories[target].count == 0) {
                SeekData(m_stream, dir.ValueAsOffset(), 2, m_dataSize);
                m_directories[target].ReadDirectory(m_stream, m_bigEndian, m_dataSize);
            }
            continue;
        }
        WriteTagElement(doc, dir, *row);
    }
    if (!unknown.empty()) {
        OpenNode(doc, kUnknownExifValues);
        for (int32_t at : unknown) {
            dir.index = at;
            WriteUnknownElement(doc, dir);
        }
        CloseNode(doc);
    }
    CloseNode(doc);
}

// A tag outside the table as it was: its number, type, count and the bytes of its values
// in little-endian order, so a save writes it back unchanged.
void ExifDirectories::WriteUnknownElement(XmlDocument* doc, const TiffDirectory& dir)
{
    const TiffEntry& entry = *dir.Current();
    uint64_t size = 0;
    const uint8_t* value = ReadEntryValue(dir, std::min(kMostUnknownValueBytes, ValueBudgetLeft()), size);
    if (!value)
        return;
    m_valueBytes += size;
    OpenNode(doc, L"element", true);
    SetAttribute(doc, L"tag", std::to_wstring(entry.tag).c_str());
    SetAttribute(doc, L"type", std::to_wstring(entry.type).c_str());
    SetAttribute(doc, L"count", std::to_wstring(entry.count).c_str());
    const std::string text = oxsdk::Base64Encode(value, size_t(size));
    AppendText(doc, std::wstring(text.begin(), text.end()));
    CloseNode(doc);
}

// Entries pointing at the same bytes over and over carry them a few times at most: the
// values of a document hold about what the data does, however many tags share one value.
uint64_t ExifDirectories::ValueBudgetLeft() const
{
    const uint64_t budget = m_dataSize >= 0 ? 2 * uint64_t(m_dataSize) + 65536 : kMostUnknownValueBytes;
    return budget - std::min(budget, m_valueBytes);
}

// The current entry's value in host order; null for an empty value or one larger than most.
const uint8_t* ExifDirectories::ReadEntryValue(const TiffDirectory& dir, uint64_t most, uint64_t& size)
{
    const TiffEntry& entry = *dir.Current();
    size = TiffValueSize(entry.tag, entry.type, entry.count);
    if (size > 4 && m_dataSize >= 0 &&
        (dir.ValueAsOffset() > uint64_t(m_dataSize) || size > uint64_t(m_dataSize) - dir.ValueAsOffset()))
        throw kErrFileTooShort; // before the buffer grows to a value that is not there
    if (size == 0 || size > most)
        return nullptr;
    if (size > m_value.size())
        m_value.resize(size_t(std::max<uint64_t>(size, 1024)));
    return dir.ReadValue(m_stream, m_value.data(), m_value.size(), m_dataSize);
}

void ExifDirectories::WriteTagElement(XmlDocument* doc, const TiffDirectory& dir, const ExifTagInfo& row)
{
    const TiffEntry& entry = *dir.Current();
    uint64_t size = 0;
    const uint8_t* value = ReadEntryValue(dir, ValueBudgetLeft(), size);
    if (!value)
        return;
    m_valueBytes += size;
    OpenNode(doc, row.name);
    switch (row.kind) {
    case kExifCustom:
        row.toXml(doc, value, entry.type, entry.count, dir.bigEndian);
        break;
    case kExifVersion:
        VersionToXml(doc, value, uint32_t(size));
        break;
    default:
        PlainToXml(doc, value, entry.type, entry.count);
        break;
    }
    CloseNode(doc);
}

void ExifDirectoriesToXml(ExifDirectories& directories, XmlDocument* doc) { directories.ToXml(doc); }

} // namespace exif
