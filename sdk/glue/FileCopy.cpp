/*
 * Copies files through C streams in blocks, with wide paths turned into UTF-8 first. Both public
 * copies run through CopyInto and differ only in the mode the target is opened with; each failure
 * goes through Fail, which pairs the code with an optional message.
 */
#include "sdk/glue/FileCopy.h"

#include "sdk/OxSDK_Errors.h"

#include <cstdio>
#include <cwchar>
#include <memory>

namespace oxsdk {

// Each wchar_t is taken as one whole code point. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes
// C3 A9; U+20AC gives E2 82 AC. A null text gives an empty string.
std::string NativePathBytes(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text ? text : L""; *p; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

constexpr size_t kBlockBytes = 65536;

// unique_ptr does not call this for a null stream, so a failed fopen needs no test here.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Returns the code it was given, so a caller can report and return in one statement.
int Fail(int code, const wchar_t* format, const wchar_t* path, std::wstring* message)
{
    if (message) {
        wchar_t text[1024];
        std::swprintf(text, 1024, format, path ? path : L"");
        *message = text;
    }
    return code;
}

// Binary streams: no byte-order mark is written or expected, no line ends are changed.
int CopyInto(const wchar_t* target, const wchar_t* source, const char* targetMode, std::wstring* message)
{
    // The source is opened first: if it is missing, the target has not yet been created or
    // truncated.
    FilePtr in(std::fopen(NativePathBytes(source).c_str(), "rb"));
    if (!in)
        return Fail(kErrCantOpenFile, L"Can't open file: %ls.", source, message);
    FilePtr out(std::fopen(NativePathBytes(target).c_str(), targetMode));
    if (!out)
        return Fail(kErrCantOpenFile, L"Can't open file: %ls.", target, message);
    auto block = std::make_unique<unsigned char[]>(kBlockBytes);
    for (;;) {
        const size_t got = std::fread(block.get(), 1, kBlockBytes, in.get());
        // A short block is still written; only a read that yields nothing ends the loop, and
        // ferror then tells a failed read from the end of the file.
        if (got == 0) {
            if (std::ferror(in.get()))
                return Fail(kErrFileMangled, L"Read failed for file: %ls.", source, message);
            break;
        }
        if (std::fwrite(block.get(), 1, got, out.get()) != got)
            return Fail(kErrDiskFull, L"Write failed for file: %ls.", target, message);
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
    // release gives up ownership, or the stream would be closed twice.
    if (std::fclose(out.release()) != 0)
        return Fail(kErrDiskFull, L"Write failed for file: %ls.", target, message);
    return kErrNone;
}

} // namespace

int CuCopyFile(const wchar_t* target, const wchar_t* source, std::wstring* message)
{
    return CopyInto(target, source, "wb", message);
}

int CuAppendFile(const wchar_t* target, const wchar_t* source, std::wstring* message)
{
    return CopyInto(target, source, "ab", message);
}

} // namespace oxsdk
