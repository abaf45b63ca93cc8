#include "pixmill/foundation/StringFormat.h"

#include <cstdio>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

// Most texts fit the first scratch, which lives on the stack; longer ones go to the heap.
constexpr size_t kFirstScratch = 512;
constexpr size_t kScratch = 16384;
// Beyond this a failing vswprintf is taken as a format fault, not a short buffer.
constexpr size_t kLargestScratch = size_t(16) << 20;

int FormatInto(std::wstring& out, wchar_t* scratch, size_t room, const wchar_t* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int written = std::vswprintf(scratch, room, format, copy);
    va_end(copy);
    if (written >= 0)
        out.assign(scratch, static_cast<size_t>(written));
    return written;
}

// vswprintf cannot tell a short buffer from a bad format, so the scratch grows until the
// result fits or the limit says the format itself failed. It is never cleared first:
// vswprintf writes what it hands back.
int FormatWide(std::wstring& out, const wchar_t* format, va_list args)
{
    if (!format)
        return -1;
    wchar_t first[kFirstScratch];
    if (int written = FormatInto(out, first, kFirstScratch, format, args); written >= 0)
        return written;
    for (size_t room = kScratch; room <= kLargestScratch; room *= 4) {
        std::unique_ptr<wchar_t[]> scratch(new wchar_t[room]);
        if (int written = FormatInto(out, scratch.get(), room, format, args); written >= 0)
            return written;
    }
    return -1;
}

} // namespace

int WStringFormatV(std::wstring& target, const wchar_t* format, va_list args)
{
    std::wstring result;
    const int length = FormatWide(result, format, args);
    if (length >= 0)
        target = std::move(result);
    return length;
}

int WStringFormat(std::wstring& target, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = WStringFormatV(target, format, args);
    va_end(args);
    return length;
}

std::wstring WStringFormatted(const wchar_t* format, ...)
{
    std::wstring text;
    va_list args;
    va_start(args, format);
    WStringFormatV(text, format, args);
    va_end(args);
    return text;
}

int WStringAppendFormatV(std::wstring& target, const wchar_t* format, va_list args)
{
    std::wstring result;
    const int length = FormatWide(result, format, args);
    if (length >= 0)
        target += result;
    return length;
}

int WStringAppendFormat(std::wstring& target, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = WStringAppendFormatV(target, format, args);
    va_end(args);
    return length;
}

int StringFormatV(std::string& target, const char* format, va_list args)
{
    if (!format)
        return -1;
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0)
        return -1;
    std::vector<char> scratch(static_cast<size_t>(needed) + 1);
    std::vsnprintf(scratch.data(), scratch.size(), format, args);
    target.assign(scratch.data(), static_cast<size_t>(needed));
    return needed;
}

int StringFormat(std::string& target, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = StringFormatV(target, format, args);
    va_end(args);
    return length;
}
