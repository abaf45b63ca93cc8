// IPTC (IIM) datasets as the IPTC XML document and back: the dataset table, the reader of
// an IIM block, the document built from it and the IIM written from a document's text.
// The application record (2) is read into documents and written; of the envelope (record 1)
// the datasets other than its record version and coded character set travel as bytes in the
// document's "Envelope" element.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/glue/Stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exif {

enum IptcFlags : uint16_t {
    kIptcText = 1,
    kIptcBinary = 2,
    kIptcNumber = 3,
    kIptcGroup = 4,
    kIptcTypeMask = 0x0F,
    kIptcRepeatable = 0x10,
    kIptcReportMissing = 0x20,
    kIptcNotRead = 0x40,
};

inline constexpr const wchar_t* kIptcEnvelope = L"Envelope";
inline constexpr uint16_t kEnvelopeVersion = 0, kCodedCharacterSet = 90;

struct IptcDatasetInfo {
    uint16_t dataset;
    uint16_t flags;
    const wchar_t* name;
    const wchar_t* group; // null outside groups
};

extern const IptcDatasetInfo IptcDatasetTable[];
extern const size_t kIptcDatasetCount;

// Rows by dataset number (groups excluded) and by name (exact); null when absent.
const IptcDatasetInfo* IptcRowByDataset(uint16_t dataset);
const IptcDatasetInfo* IptcRowByName(const std::wstring& name);

struct IptcDataset {
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    const IptcDatasetInfo* row = nullptr;
    uint16_t dataset = 0;
    uint8_t record = 0;
};

// Walks the datasets of an IIM block; the block must outlive the reader.
class IptcDatasetReader {
public:
    IptcDatasetReader(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    // False at the end of the block or at a byte that is not a dataset marker; a length
    // that runs past the block throws Util::BaseException.
    bool Next(IptcDataset& out);

private:
    const uint8_t* m_bytes;
    size_t m_size;
    size_t m_position = 0;
};

// Fills an empty document from IIM bytes; failures throw, leaving what was added.
void IptcToXml(const uint8_t* bytes, size_t size, XmlDocument* doc);
// Writes the datasets of an IPTC document's text; a document holding characters beyond
// Latin-1 is written as UTF-8, behind an envelope of the record version (1:0, 4) and the
// coded character set (1:90), which also holds the document's "Envelope" datasets.
void XmlToIptc(const wchar_t* xml, Util::Stream& output);
// One dataset from an element's text, by the row's type: texts in UTF-8 or, without
// utf8, one byte a character (a character above 255 is refused).
void WriteIptcDataset(const IptcDatasetInfo& row, const std::wstring& text, Util::Stream& output, bool utf8 = false);

// A new IIM block that keeps the old block's envelope: the old record-1 datasets go first
// (in dataset order) with the new block's, except those the new block gives and the old
// coded character set (1:90), which only the new block says, then the new block's other
// records. An old block that cannot be walked adds nothing.
std::vector<uint8_t> KeepIptcEnvelope(const uint8_t* old, size_t oldSize, const uint8_t* fresh, size_t freshSize);

// RFC 4648 with padding, no line breaks. Decoding skips white space, stops at the first
// "=" and answers nothing for any other character outside the alphabet.
std::wstring Base64Encode(const uint8_t* bytes, size_t size);
std::optional<std::vector<uint8_t>> Base64Decode(const std::wstring& text);

} // namespace exif
