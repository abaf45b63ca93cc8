#include "pipeDevices/Gleaner/GleanerOutput.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <set>

namespace gleaner {

namespace {

// printf into a wide text (a line of output is short; 4,096 characters are plenty).
std::wstring Format(const wchar_t* format, ...)
{
    wchar_t buffer[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer, 4096, format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size() && words.size() < 32) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ')
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

bool Int(std::string_view word, int* value)
{
    if (word.empty() || word.size() > 12)
        return false;
    const std::string text(word);
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

// A finite number within what a page coordinate can sensibly be.
bool Number(std::string_view word, double* value)
{
    if (word.empty() || word.size() > 40)
        return false;
    const std::string text(word);
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(parsed) || std::fabs(parsed) > 1e9)
        return false;
    *value = parsed;
    return true;
}

int HexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Hex(std::string_view word, std::string* bytes)
{
    bytes->clear();
    if (word == "-")
        return true;
    if (word.size() % 2 != 0 || word.size() / 2 > kMostTargetBytes)
        return false;
    for (size_t i = 0; i < word.size(); i += 2) {
        const int high = HexDigit(word[i]), low = HexDigit(word[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

bool LinkLine(const std::vector<std::string_view>& w, LinkEntry* entry)
{
    if (w.size() != 14)
        return false;
    return Int(w[1], &entry->type) && Number(w[2], &entry->x1) && Number(w[3], &entry->y1) &&
           Number(w[4], &entry->x2) && Number(w[5], &entry->y2) && Number(w[6], &entry->left) &&
           Number(w[7], &entry->top) && Number(w[8], &entry->right) && Number(w[9], &entry->bottom) &&
           Int(w[10], &entry->destPage) && Int(w[11], &entry->action) && Number(w[12], &entry->zoom) &&
           Hex(w[13], &entry->target);
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF); false when invalid.
bool DecodeStrict(std::string_view bytes, std::wstring* out)
{
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        unsigned value = 0;
        size_t more = 0;
        if (c < 0x80) {
            value = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            value = c & 0x1F;
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            value = c & 0x0F;
            more = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            value = c & 0x07;
            more = 3;
        } else {
            return false;
        }
        if (more > 0 && more >= bytes.size() - i)
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        if ((more == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (more == 3 && (value < 0x10000 || value > 0x10FFFF)))
            return false;
        out->push_back(static_cast<wchar_t>(value));
        i += more + 1;
    }
    return true;
}

std::wstring XmlEscaped(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'"':
            out += L"&quot;";
            break;
        case L'&':
            out += L"&amp;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        default:
            // Characters XML cannot hold at all are left out.
            if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
                c == 0xFFFF)
                break;
            out += c;
        }
    }
    return out;
}

std::wstring JsonEscaped(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c < 0x20) {
            out += Format(L"\\u%04x", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::wstring WithoutLineBreaks(std::wstring text)
{
    std::erase_if(text, [](wchar_t c) { return c == L'\n' || c == L'\r'; });
    return text;
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The link rectangle on the raster; false for a rotation the formulas do not know.
bool LinkBox(const LinkEntry& e, const PageLinks& page, const RasterScale& scale, Box* box)
{
    const int x1 = scale.Pixels(e.x1), y1 = scale.Pixels(e.y1), x2 = scale.Pixels(e.x2), y2 = scale.Pixels(e.y2);
    const int W = scale.Pixels(page.width), H = scale.Pixels(page.height);
    switch (page.rotation) {
    case 0:
        *box = {x1, H - y2, x2 - x1, y2 - y1};
        return true;
    case 90:
        *box = {y1, x1, y2 - y1, x2 - x1};
        return true;
    case 180:
        *box = {W - x2, y1, x2 - x1, y2 - y1};
        return true;
    case 270:
        *box = {W - y2, H - x2, y2 - y1, x2 - x1};
        return true;
    default:
        *box = {};
        return false;
    }
}

// The destination on the raster, clipped to the page; false for an unknown rotation.
bool DestinationBox(const LinkEntry& e, const PageLinks& page, const RasterScale& scale, Box* box)
{
    const int l = scale.Pixels(e.left), t = scale.Pixels(e.top), r = scale.Pixels(e.right), b = scale.Pixels(e.bottom);
    const int H = scale.Pixels(page.height);
    if (page.rotation == 0)
        *box = {l, H - t, std::abs(r - l), std::abs(b - t)};
    else if (page.rotation == 90)
        *box = {t, l, std::abs(b - t), std::abs(r - l)};
    else {
        *box = {};
        return false;
    }
    const int pageWidth = static_cast<int>(scale.w), pageHeight = static_cast<int>(scale.h);
    // An overhang on the near side is cut off, as on the far side.
    if (box->x < 0) {
        box->width += box->x;
        box->x = 0;
    }
    if (box->y < 0) {
        box->height += box->y;
        box->y = 0;
    }
    if (box->x + static_cast<long long>(box->width) > pageWidth)
        box->width = pageWidth - box->x;
    if (box->y + static_cast<long long>(box->height) > pageHeight)
        box->height = pageHeight - box->y;
    return true;
}

void XmlPage(const PageLinks& page, const RasterScale& scale, std::wstring* out)
{
    *out += Format(L"\t<div id=\"%d\" width=\"%.0f\" height=\"%.0f\">\n", page.page, scale.w, scale.h);
    for (const LinkEntry& e : page.links) {
        if (e.type == kNoLink)
            continue;
        Box box;
        if (!LinkBox(e, page, scale, &box))
            oxsdk::LogErrorf(L"Unhandled rotation of %d", page.rotation);
        *out +=
            Format(L"\t\t<a x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" href=\"", box.x, box.y, box.width, box.height);
        const std::wstring target = oxsdk::FromUtf8(e.target);
        switch (e.type) {
        case kWebLink:
            *out += XmlEscaped(target) + L"\">" + XmlEscaped(target) + L"</a>\n";
            break;
        case kFileLink:
            *out += XmlEscaped(target) + L"\">" + XmlEscaped(UrlDecode(target)) + L"</a>\n";
            break;
        case kPageLink:
            *out += Format(L"#%d\">Page %d</a>\n", e.destPage, e.destPage);
            break;
        default:
            *out += L"\"></a>\n";
            oxsdk::LogWarningf(L"Unknown link type %d encountered", e.type);
        }
    }
    *out += L"\t</div>\n";
}

bool JsonLink(LinkEntry e, const PageLinks& page, const RasterScale& scale, std::wstring* out)
{
    if (e.type == kNoLink)
        return false;
    Box box;
    if (!LinkBox(e, page, scale, &box))
        oxsdk::LogErrorf(L"Unhandled rotation of %d on page %d", page.rotation, page.page);
    if (box.width < 0 || box.height < 0)
        return false;
    *out += Format(L"\n\t\t\t\t{\n\t\t\t\t\t\"x\": %d,\n\t\t\t\t\t\"y\": %d,\n\t\t\t\t\t\"width\": %d,\n\t\t\t\t\t"
                   L"\"height\": %d,\n\t\t\t\t\t\"type\": %d",
                   box.x, box.y, box.width, box.height, e.type);
    const std::wstring target = JsonEscaped(WithoutLineBreaks(oxsdk::FromUtf8(e.target)));
    if (e.type == kWebLink || e.type == kFileLink) {
        const std::wstring title =
            e.type == kWebLink ? target : JsonEscaped(UrlDecode(WithoutLineBreaks(oxsdk::FromUtf8(e.target))));
        *out += L",\n\t\t\t\t\t\"target\": \"" + target + L"\",\n\t\t\t\t\t\"title\": \"" + title + L"\"\n";
    } else {
        if (e.type != kPageLink) {
            oxsdk::LogWarningf(L"Unknown link type %d encountered on page %d", e.type, page.page);
            e.destPage = 1;
            e.action = 2;
            e.left = e.top = e.right = e.bottom = -1;
        }
        if (e.left != -1 || e.top != -1 || e.right != -1 || e.bottom != -1) {
            Box dest;
            if (!DestinationBox(e, page, scale, &dest))
                oxsdk::LogErrorf(L"Unhandled dest rotation of %d on page %d to page %d", page.rotation, page.page,
                                 e.destPage);
            if (dest.width > 0 && dest.height > 0)
                *out += Format(L",\n\t\t\t\t\t\"destX\": %d,\n\t\t\t\t\t\"destY\": %d,\n\t\t\t\t\t\"destWidth\": "
                               L"%d,\n\t\t\t\t\t\"destHeight\": %d",
                               dest.x, dest.y, dest.width, dest.height);
            if (e.zoom > 0)
                *out += Format(L",\n\t\t\t\t\t\"zoom\": %.2f\n", e.zoom);
        }
        *out += Format(L",\n\t\t\t\t\t\"action\": %d,\n\t\t\t\t\t\"target\": \"", e.action) + target +
                Format(L"\",\n\t\t\t\t\t\"destPage\": %d,\n\t\t\t\t\t\"title\": \"", e.destPage) + target +
                (target.empty() ? L"" : L", ") + Format(L"Page %d\"\n", e.destPage);
    }
    *out += L"\t\t\t\t}";
    return true;
}

void JsonPage(const PageLinks& page, const RasterScale& scale, std::wstring* out)
{
    *out += Format(L"\t\t{\n\t\t\t\"Page\": %d,\n\t\t\t\"width\": %.0f,\n\t\t\t\"height\": %.0f", page.page, scale.w,
                   scale.h);
    if (!page.links.empty()) {
        *out += L",\n\t\t\t\"links\": [";
        bool first = true;
        for (const LinkEntry& e : page.links) {
            std::wstring object;
            if (!JsonLink(e, page, scale, &object))
                continue;
            if (!first)
                *out += L",";
            *out += object;
            first = false;
        }
        *out += L"\n\t\t\t]";
    }
    *out += L"\n\t\t}";
}

const PageLinks* PageOf(const LinkReport& report, int page)
{
    const PageLinks* found = report.Find(page);
    if (!found)
        oxsdk::LogDebugf(L"Didn't extract link info, result of call was %d", 1);
    return found;
}

} // namespace

const PageLinks* LinkReport::Find(int page) const
{
    for (const PageLinks& p : pages)
        if (p.page == page)
            return &p;
    return nullptr;
}

bool ReadLinkReport(std::string_view text, LinkReport* report)
{
    *report = {};
    if (text.size() > kMostReportBytes)
        text = text.substr(0, kMostReportBytes);
    bool counted = false;
    std::set<int> seen;
    PageLinks* current = nullptr;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            break; // a line cut short is no record
        const std::vector<std::string_view> w = Words(text.substr(start, end - start));
        start = end + 1;
        if (w.empty())
            continue;
        if (w[0] == "pages" && w.size() == 2 && !counted) {
            int count = 0;
            if (Int(w[1], &count) && count >= 0 && count <= kMostPages) {
                report->pageCount = count;
                counted = true;
            }
            current = nullptr;
        } else if (w[0] == "page" && w.size() == 5 && counted) {
            PageLinks page;
            current = nullptr;
            if (!Int(w[1], &page.page) || !Int(w[2], &page.rotation) || !Number(w[3], &page.width) ||
                !Number(w[4], &page.height) || page.page < 1 || page.page > report->pageCount ||
                !seen.insert(page.page).second)
                continue;
            report->pages.push_back(std::move(page));
            current = &report->pages.back();
        } else if (w[0] == "link" && current) {
            LinkEntry entry;
            if (current->links.size() < kMostLinksPerPage && LinkLine(w, &entry))
                current->links.push_back(std::move(entry));
        } else {
            current = nullptr;
        }
    }
    return counted;
}

bool ReadPageCount(std::string_view text, int* count)
{
    LinkReport report;
    if (!ReadLinkReport(text, &report))
        return false;
    *count = report.pageCount;
    return true;
}

std::wstring TextLines(std::string_view bytes)
{
    // Decoded in place, one allocation for the whole text: a line that is no valid UTF-8 is
    // cut back to its start.
    std::wstring text;
    text.reserve(bytes.size() + 1);
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        const size_t mark = text.size();
        if (!DecodeStrict(bytes.substr(start, end - start), &text))
            text.resize(mark);
        text += L'\n';
        start = end + 1;
    }
    return text;
}

std::wstring WholeText(std::string_view bytes) { return oxsdk::FromUtf8(bytes); }

std::wstring DecodeTextFile(std::string_view bytes)
{
    const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) {
        const bool little = at(0) == 0xFF;
        std::wstring text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const unsigned unit = little ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1);
            text.push_back(static_cast<wchar_t>(unit));
        }
        // Surrogate pairs become their characters, lone ones U+FFFD.
        return oxsdk::FromUtf8(oxsdk::ToUtf8(text));
    }
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
        bytes.remove_prefix(3);
    return oxsdk::FromUtf8(bytes);
}

std::wstring UrlDecode(const std::wstring& text)
{
    std::wstring out;
    const size_t n = text.size();
    // The byte value of the escape "%XX" at i, or -1.
    const auto byteAt = [&](size_t i) -> int {
        if (i + 2 >= n || text[i] != L'%')
            return -1;
        const int high = text[i + 1] < 128 ? HexDigit(static_cast<int>(text[i + 1])) : -1;
        const int low = text[i + 2] < 128 ? HexDigit(static_cast<int>(text[i + 2])) : -1;
        return high < 0 || low < 0 ? -1 : high * 16 + low;
    };
    for (size_t i = 0; i < n;) {
        const wchar_t c = text[i];
        if (c == L'+') {
            out += L' ';
            ++i;
            continue;
        }
        if (c != L'%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && (text[i + 1] == L'u' || text[i + 1] == L'U')) {
            unsigned unit = 0;
            bool hex = i + 6 <= n;
            for (size_t k = 2; hex && k < 6; ++k) {
                const int d = text[i + k] < 128 ? HexDigit(static_cast<int>(text[i + k])) : -1;
                hex = d >= 0;
                unit = unit * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
            }
            if (!hex || unit == 0) {
                oxsdk::LogErrorf(L"Illegal url encoding at %ls", text.c_str() + i);
                return out;
            }
            out += static_cast<wchar_t>(unit);
            i += 6;
            continue;
        }
        const int first = byteAt(i);
        if (first <= 0) {
            oxsdk::LogErrorf(L"Illegal url encoding at %ls", text.c_str() + i);
            return out;
        }
        const auto continuation = [&](size_t at) {
            const int value = byteAt(at);
            return value >= 0x80 && value <= 0xBF ? value : -1;
        };
        if (first >= 0xC0 && first <= 0xDF && continuation(i + 3) > 0) {
            out += static_cast<wchar_t>(((first & 0x1F) << 6) | (continuation(i + 3) & 0x3F));
            i += 6;
        } else if (first >= 0xE0 && first <= 0xEF && continuation(i + 3) > 0 && continuation(i + 6) > 0) {
            out += static_cast<wchar_t>(((first & 0x0F) << 12) | ((continuation(i + 3) & 0x3F) << 6) |
                                        (continuation(i + 6) & 0x3F));
            i += 9;
        } else {
            out += static_cast<wchar_t>(first);
            i += 3;
        }
    }
    return out;
}

int RasterScale::Pixels(double points) const
{
    const double value = std::trunc(points * f * s / 72);
    if (!(value > INT_MIN && value < INT_MAX))
        return value > 0 ? INT_MAX : INT_MIN;
    return static_cast<int>(value);
}

RasterScale ScalePage(double width, double height, int dpi, int maxWidth, int maxHeight)
{
    RasterScale scale;
    scale.s = dpi == 0 ? 72 : dpi;
    scale.w = scale.s * width / 72;
    scale.h = scale.s * height / 72;
    if (maxWidth == 0 && maxHeight == 0)
        return scale;
    if (scale.h >= scale.w && maxHeight != 0) {
        if (maxHeight < static_cast<long long>(scale.h)) {
            scale.f = maxHeight / scale.h;
            scale.h = maxHeight;
            scale.w *= scale.f;
        }
    } else if (maxWidth != 0 && maxWidth < static_cast<long long>(scale.w)) {
        scale.f = maxWidth / scale.w;
        scale.h *= scale.f;
        scale.w = maxWidth;
    }
    return scale;
}

std::wstring LinksXml(const LinkReport& report, const std::vector<int>& pages, int dpi, int maxWidth, int maxHeight)
{
    // The opening element is written even when the first page gives nothing.
    std::wstring out = L"<image>\n";
    for (int number : pages)
        if (const PageLinks* page = PageOf(report, number))
            XmlPage(*page, ScalePage(page->width, page->height, dpi, maxWidth, maxHeight), &out);
    out += L"</image>\n";
    return out;
}

std::wstring LinksJson(const LinkReport& report, const std::vector<int>& pages, int dpi, int maxWidth, int maxHeight)
{
    std::wstring out = L"{\n\t\"pages\": [\n";
    bool first = true;
    for (int number : pages) {
        const PageLinks* page = PageOf(report, number);
        if (!page)
            continue;
        if (!first)
            out += L",\n";
        JsonPage(*page, ScalePage(page->width, page->height, dpi, maxWidth, maxHeight), &out);
        first = false;
    }
    out += L"\n\t]\n}\n";
    return out;
}

} // namespace gleaner
