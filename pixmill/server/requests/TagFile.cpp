#include "pixmill/server/requests/TagFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/PiffFile.h"

namespace {

// A tag's first line is a number and a path; anything longer is not a tag.
constexpr size_t kLineRoom = 16384;

std::wstring FirstLine(const wchar_t* path)
{
    PiffFile file(path, L"rb");
    Util::StreamBuffer in(&file, kLineRoom);
    std::wstring line;
    while (line.size() < kLineRoom - 1) {
        const wchar_t c = in.GetChar();
        if (c == 0 || c == Util::StreamBuffer::kEndOfInput || c == L'\n' || c == L'\r')
            break;
        line.push_back(c);
    }
    return line;
}

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

bool IsDigitIn(wchar_t c, int base)
{
    if (base == 16)
        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    return c >= L'0' && c < L'0' + base;
}

// Where wcstol with base 0 stops reading a number at the line's start: blanks, a sign,
// then "0x" and hexadecimal digits, a leading 0 and octal digits, or decimal digits.
// The line's start when no number is there.
size_t NumberEnd(const std::wstring& line)
{
    size_t at = 0;
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    if (at < line.size() && (line[at] == L'+' || line[at] == L'-'))
        ++at;
    int base = 10;
    if (at < line.size() && line[at] == L'0') {
        base = 8;
        if (at + 2 < line.size() && (line[at + 1] == L'x' || line[at + 1] == L'X') && IsDigitIn(line[at + 2], 16)) {
            base = 16;
            at += 2;
        }
    }
    const size_t digits = at;
    while (at < line.size() && IsDigitIn(line[at], base))
        ++at;
    return at == digits ? 0 : at;
}

} // namespace

std::wstring ReadTagFile(const wchar_t* tagPath)
{
    const wchar_t* shown = tagPath ? tagPath : L"";
    const std::wstring line = FirstLine(shown);
    const size_t value = NumberEnd(line) + 1; // one separator character
    if (line.empty() || value > line.size())
        throw Util::BaseException(L"Could not read tag file: %ls", shown);
    return line.substr(value);
}

wchar_t* ReadCacheTag(const wchar_t* tagPath)
{
    try {
        const std::wstring value = ReadTagFile(tagPath);
        return HostHeapWcsDup(value.c_str());
    } catch (const Util::BaseException&) {
        return nullptr;
    }
}
