#include "pipeDevices/Metadata/ExifCustomTags.h"

#include "pipeDevices/Metadata/ExifText.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/TiffDirWriter.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"

#include <bitset>
#include <cstring>
#include <string>
#include <vector>

namespace exif {

namespace {

void TextChild(XmlDocument* doc, const wchar_t* name, const std::wstring& text)
{
    OpenNode(doc, name, true);
    AppendText(doc, text);
    CloseNode(doc);
}

// Four bytes from a text of at most four characters, aligned right, the missing leading
// bytes filled; each byte the character less `base`.
void FourDigits(const std::wstring& text, const ExifTagInfo& row, uint8_t fill, wchar_t base, uint8_t out[4])
{
    if (text.size() > 4)
        throw Util::BaseException(L"Illegal format for version element %ls", row.name);
    std::memset(out, fill, 4);
    for (size_t i = 0; i < text.size(); ++i)
        out[4 - text.size() + i] = uint8_t(text[i] - base);
}

std::wstring ChildName(XmlDocument* doc, size_t index)
{
    SelectChild(doc, index);
    std::wstring name = NodeName(doc);
    CloseNode(doc);
    return name;
}

std::wstring ChildText(XmlDocument* doc, size_t index)
{
    SelectChild(doc, index);
    std::wstring text = NodeText(doc);
    CloseNode(doc);
    return text;
}

constexpr uint8_t kUnicodeCode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
constexpr uint8_t kAsciiCode[6] = {'A', 'S', 'C', 'I', 'I', 0};

// A comment's UTF-16 is in the block's byte order, but some writers use the other one (our
// own older saves among them). Guessed as readers guess it: the byte that takes more distinct
// values is the low one; on a tie, the one more often zero is the high one.
bool CommentBigEndian(const uint8_t* units, size_t size, bool blockBigEndian)
{
    std::bitset<256> first, second;
    size_t zeroFirst = 0, zeroSecond = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        first.set(units[i]);
        second.set(units[i + 1]);
        zeroFirst += units[i] == 0;
        zeroSecond += units[i + 1] == 0;
    }
    if (first.count() != second.count())
        return first.count() < second.count();
    if (zeroFirst != zeroSecond)
        return zeroFirst > zeroSecond;
    return blockBigEndian;
}

} // namespace

void CopyrightToXml(XmlDocument* doc, const uint8_t* value, uint16_t, uint32_t count, bool)
{
    const auto* zero = static_cast<const uint8_t*>(std::memchr(value, 0, count));
    const size_t photographerLength = zero ? size_t(zero - value) : count;
    std::wstring photographer = DecodeAsciiValue(value, photographerLength);
    if (photographer == L" ")
        photographer.clear();
    TextChild(doc, L"Photographer", photographer);
    // An editor part follows the first zero when that zero is not the last byte and the
    // next byte is not another zero.
    if (zero && photographerLength + 1 < count && value[photographerLength + 1] != 0) {
        const size_t start = photographerLength + 1;
        TextChild(doc, L"Editor", DecodeAsciiValue(value + start, count - start));
    }
}

void CopyrightFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer)
{
    const size_t children = ChildCount(doc);
    if (children == 0)
        throw Util::BaseException(L"Missing elements for Copyright tag");
    const std::wstring first = ChildName(doc, 0);
    if (first != L"Photographer")
        throw Util::BaseException(L"Copyright tag expected \"Photographer\" but got \"%ls\".", first.c_str());
    std::string bytes = oxsdk::ToUtf8(ChildText(doc, 0));
    if (bytes.empty())
        bytes = " ";
    bytes.push_back('\0');
    if (children > 1) {
        const std::wstring second = ChildName(doc, 1);
        if (second != L"Editor")
            throw Util::BaseException(L"Copyright tag expected \"Editor\" but got \"%ls\".", second.c_str());
        const std::string editor = oxsdk::ToUtf8(ChildText(doc, 1));
        if (!editor.empty()) {
            bytes += editor;
            bytes.push_back('\0');
        }
    }
    writer.AddEntry(bytes.data(), type, row.tag, uint32_t(bytes.size()));
}

void GpsVersionToXml(XmlDocument* doc, const uint8_t* value, uint16_t, uint32_t count, bool)
{
    std::wstring text;
    for (uint32_t i = 0; i < count && i < 4; ++i)
        text.push_back(wchar_t(value[i] + L'0'));
    AppendText(doc, text);
}

// Written as BYTE, the type the Exif standard gives it (readers show its digits).
void GpsVersionFromXml(XmlDocument* doc, uint16_t, const ExifTagInfo& row, TiffDirWriter& writer)
{
    uint8_t bytes[4];
    FourDigits(NodeText(doc), row, 0, L'0', bytes);
    writer.AddEntry(bytes, kTiffByte, row.tag, 4);
}

void ComponentsToXml(XmlDocument* doc, const uint8_t* value, uint16_t, uint32_t count, bool)
{
    if (count > kMostValueElements)
        return;
    std::vector<std::wstring> texts(count);
    for (uint32_t i = 0; i < count; ++i)
        texts[i] = std::to_wstring(unsigned(value[i]));
    AppendValueElements(doc, texts.data(), texts.size());
}

void UserCommentToXml(XmlDocument* doc, const uint8_t* value, uint16_t, uint32_t count, bool bigEndian)
{
    if (count >= 6 && std::memcmp(value, kAsciiCode, 6) == 0) {
        std::wstring text;
        for (uint32_t i = 8; i < count && value[i] != 0; ++i)
            text.push_back(wchar_t(value[i]));
        AppendText(doc, text);
    } else if (count >= 8 && std::memcmp(value, kUnicodeCode, 8) == 0) {
        AppendText(doc, DecodeUtf16(value + 8, count - 8, CommentBigEndian(value + 8, count - 8, bigEndian)));
    }
}

// In the block's byte order, as the Exif standard has it.
void UserCommentFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer)
{
    std::vector<uint8_t> bytes(kUnicodeCode, kUnicodeCode + 8);
    const std::vector<uint8_t> units = EncodeUtf16(NodeText(doc), writer.BigEndian());
    bytes.insert(bytes.end(), units.begin(), units.end());
    writer.AddEntry(bytes.data(), type, row.tag, uint32_t(bytes.size()));
}

void WindowsTextToXml(XmlDocument* doc, const uint8_t* value, uint16_t, uint32_t count, bool)
{
    AppendText(doc, DecodeUtf16(value, count, false));
}

void WindowsTextFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer)
{
    std::vector<uint8_t> bytes = EncodeUtf16(NodeText(doc), false);
    bytes.push_back(0);
    bytes.push_back(0);
    writer.AddEntry(bytes.data(), type, row.tag, uint32_t(bytes.size()));
}

} // namespace exif
