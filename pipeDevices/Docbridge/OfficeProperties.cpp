/*
 * Converts between property text and key and value pairs. ParseExiftoolLines walks kGroups and the
 * printed lines in step, so the print format and the groups must agree in order and in number of
 * lines. ParsePropertiesFile and WritePropertiesFile both go by kPropertiesFileKeys, where a
 * line's position alone decides its key. No state is kept between calls.
 */
#include "pipeDevices/Docbridge/OfficeProperties.h"

#include "sdk/glue/TextCoding.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace docbridge {

// "$/" is exiftool's line break, so each tag gets its own line. The order is that of kGroups:
// adding, removing or moving a tag means changing the group there as well.
const wchar_t* const kExiftoolPrintFormat =
    L"$Title$/$Subject$/$Author$/$Initial-creator$/$Creator$/$LastModifiedBy$/$Manager$/$Company$/$Software$/"
    L"$Generator$/$Application$/$CompObjUserType$/$Template$/$CreateDate$/$Creation-date$/$ModifyDate$/$Date$/"
    L"$LastPrinted$/$TotalEditTime$/$Editing-duration$/$RevisionNumber$/$Editing-cycles$/$Characters$/"
    L"$Document-statisticCharacter-count$/$Words$/$Document-statisticWord-count$/$Paragraphs$/"
    L"$Document-statisticParagraph-count$/$HeadingPairs$/$Pages$/$Slides$/$Document-statisticPage-count$/"
    L"$Document-statisticTable-count$/$Document-statisticImage-count$/$Document-statisticObject-count$/$Lines$/"
    L"$Category$/$Topic$/$Keywords$/$Comments";

const wchar_t* const kPropertiesFileKeys[12] = {L"Title",        L"Subject",       L"Author",       L"LastEditedBy",
                                                L"Comment",      L"Generator",     L"TemplateName", L"CreationTime",
                                                L"LastEditTime", L"LastPrintTime", L"Keywords",     L"Statistics"};

namespace {

// kText is stored under the group's own name and kStatistic becomes an entry in "Statistics".
// kPageCount does the latter and also gives "Frames"; kHeadingPairs gives "Frames" only.
enum class Kind { kText, kStatistic, kHeadingPairs, kPageCount };

// One group of lines: how many, what it gives, and under which name.
struct Group {
    // The tags that can supply this one value, best first: Author takes Author, then
    // Initial-creator, then Creator. Over all groups these add up to forty, the number of tags
    // printed.
    int lines;
    Kind kind;
    const wchar_t* name;
};

// clang-format off
const Group kGroups[] = {
    {1, Kind::kText, L"Title"},           {1, Kind::kText, L"Subject"},
    {3, Kind::kText, L"Author"},          {1, Kind::kText, L"LastEditedBy"},
    {1, Kind::kText, L"Manager"},         {1, Kind::kText, L"Company"},
    {4, Kind::kText, L"Generator"},       {1, Kind::kText, L"TemplateName"},
    {2, Kind::kText, L"CreationTime"},    {2, Kind::kText, L"LastEditTime"},
    {1, Kind::kText, L"LastPrintTime"},   {2, Kind::kText, L"TotalEditTime"},
    {2, Kind::kText, L"Revision"},        {2, Kind::kStatistic, L"CharacterCount"},
    {2, Kind::kStatistic, L"WordCount"},  {2, Kind::kStatistic, L"ParagraphCount"},
    {1, Kind::kHeadingPairs, L"Frames"},  {3, Kind::kPageCount, L"PageCount"},
    {1, Kind::kStatistic, L"TableCount"}, {1, Kind::kStatistic, L"ImageCount"},
    {1, Kind::kStatistic, L"ObjectCount"}, {1, Kind::kStatistic, L"LineCount"},
    {2, Kind::kText, L"Category"},        {1, Kind::kText, L"Keywords"},
    {1, Kind::kText, L"Comment"},
};
// clang-format on

// A number as strtol with base 0 reads it, saturated to 32 bits.
long long Number(const std::wstring& text)
{
    // Base 0 means that "0x10" reads as 16 and "010" as 8. Text without a leading number gives 0.
    const long long value = std::wcstoll(text.c_str(), nullptr, 0);
    return value > 2147483647LL ? 2147483647LL : value < -2147483648LL ? -2147483648LL : value;
}

// The digit of the first "Pages", one or more commas, one white space and a digit in the
// heading pairs ("Pages,, 3"); empty when there is none.
std::wstring PagesDigit(const std::wstring& pairs)
{
    // A "Pages" that does not fit the pattern is passed over and the search goes on behind it, so
    // a heading that merely contains the word does not end it.
    for (size_t at = pairs.find(L"Pages"); at != std::wstring::npos; at = pairs.find(L"Pages", at + 1)) {
        size_t p = at + 5;
        const size_t commas = p;
        while (p < pairs.size() && pairs[p] == L',')
            ++p;
        // The p + 1 test covers both reads that follow, the white space at p and the digit after
        // it.
        if (p == commas || p + 1 >= pairs.size() || !std::iswspace(pairs[p]))
            continue;
        if (pairs[p + 1] >= L'0' && pairs[p + 1] <= L'9')
            return std::wstring(1, pairs[p + 1]);
    }
    return {};
}

std::wstring Trimmed(std::string line)
{
    // getline removes only the line feed, so output with CR LF endings would otherwise keep a
    // carriage return, and "-\r" would not be recognised as missing.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return oxsdk::FromUtf8(line);
}

} // namespace

Properties ParseExiftoolLines(const std::vector<std::string>& lines)
{
    Properties out;
    std::wstring statistics;
    // Position in lines, shared by all groups through firstPresent.
    size_t next = 0;
    // The first line of the group that is not "-"; false when the group has none.
    auto firstPresent = [&](int count, bool emptyCounts, std::wstring* value) {
        bool found = false;
        // All lines of the group are stepped over even after a hit, so that the next group starts
        // at its own first line. For Author lines "-", "A" and "B" the value is "A", and next
        // still moves on by three. Lines beyond the end of a short output count as missing.
        for (int i = 0; i < count; ++i, ++next) {
            if (next >= lines.size() || found)
                continue;
            std::wstring line = Trimmed(lines[next]);
            // An empty line is a real value for text groups, so an empty title is stored as empty.
            // For counts it is skipped, and the next alternative gets its turn.
            if (line == L"-" || (!emptyCounts && line.empty()))
                continue;
            *value = std::move(line);
            found = true;
        }
        return found;
    };
    for (const Group& group : kGroups) {
        std::wstring value;
        switch (group.kind) {
        case Kind::kText:
            if (firstPresent(group.lines, true, &value))
                out.emplace_back(group.name, value);
            break;
        case Kind::kStatistic:
        case Kind::kPageCount:
            if (firstPresent(group.lines, false, &value)) {
                // Entries build up in group order, for example "CharacterCount=1200
                // WordCount=210".
                statistics += (statistics.empty() ? L"" : L" ") + std::wstring(group.name) + L"=" + value;
                if (group.kind == Kind::kPageCount) {
                    // A zero or non-numeric count gives no "Frames". Otherwise this pair comes
                    // after the one from the heading pairs and replaces it when stored: a 3 from
                    // there and a 12 here end as 12.
                    if (const long long pages = Number(value); pages != 0)
                        out.emplace_back(L"Frames", std::to_wstring(pages));
                }
            }
            break;
        case Kind::kHeadingPairs:
            if (firstPresent(1, true, &value)) {
                if (const std::wstring pages = PagesDigit(value); !pages.empty())
                    out.emplace_back(L"Frames", pages);
            }
            break;
        }
    }
    if (!statistics.empty())
        out.emplace_back(L"Statistics", statistics);
    // Added whatever the input was, so even an empty output yields this one pair.
    out.emplace_back(L"Format", L"RGB-24");
    return out;
}

Properties ParsePropertiesFile(std::string_view bytes, int* shortAt)
{
    Properties out;
    if (shortAt)
        *shortAt = -1;
    size_t at = 0;
    // Takes one code unit, low byte first: 0x41 0x00 is "A". A single byte left at the end counts
    // as the end of the file.
    auto unit = [&](char16_t* c) {
        if (at + 2 > bytes.size())
            return false;
        *c = static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                   (static_cast<unsigned char>(bytes[at + 1]) << 8));
        at += 2;
        return true;
    };
    char16_t c = 0;
    // The mark is optional; without it the first line starts at byte 0.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        at = 2;
    for (int index = 0; index < 12; ++index) {
        std::u16string line;
        bool ended = false;
        // A line that fills up leaves what follows it unread. With exactly 1,023 units, the line
        // feed is read next as an empty line and uses up the following key.
        while (line.size() < 1023) {
            if (!unit(&c))
                break;
            if (c == u'\n') {
                ended = true;
                break;
            }
            line += c;
        }
        // The file ran out before the line feed. After five complete lines *shortAt is 5, and an
        // empty file gives 0; the pairs found so far are still returned.
        if (!ended && line.size() < 1023) {
            if (shortAt)
                *shortAt = index;
            break;
        }
        if (line.empty())
            continue;
        // UTF-16 units to wide text, surrogate pairs joined.
        std::wstring value;
        for (size_t i = 0; i < line.size(); ++i) {
            char32_t u = line[i];
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner
            // becomes the replacement character U+FFFD.
            if (u >= 0xD800 && u < 0xDC00 && i + 1 < line.size() && line[i + 1] >= 0xDC00 && line[i + 1] < 0xE000)
                u = 0x10000 + ((u - 0xD800) << 10) + (line[++i] - 0xDC00);
            else if (u >= 0xD800 && u < 0xE000)
                u = 0xFFFD;
            // Holds a whole code point only where wchar_t has 32 bits, as on Linux.
            value += static_cast<wchar_t>(u);
        }
        out.emplace_back(kPropertiesFileKeys[index], value);
    }
    return out;
}

std::string WritePropertiesFile(const Properties& values)
{
    std::string out = "\xFF\xFE";
    auto put = [&out](char32_t c) {
        auto unit = [&out](char16_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        };
        // The reverse of the joining in ParsePropertiesFile: 0x1F600 less 0x10000 is 0xF600, whose
        // upper and lower ten bits give D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (c >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    };
    for (const wchar_t* key : kPropertiesFileKeys) {
        std::wstring value;
        // The loop runs to the end on purpose of the duplicate rule: the last pair with this name
        // wins, as it does when pairs are stored.
        for (const auto& [name, text] : values)
            if (name == key)
                value = text;
        // A line break inside a value would shift every later line.
        for (wchar_t c : value)
            put(c == L'\n' || c == L'\r' ? L' ' : static_cast<char32_t>(c));
        // Written for missing values as well, since an omitted line would give every later value
        // the wrong key.
        put(U'\n');
    }
    return out;
}

} // namespace docbridge
