#include "sdk/glue/FileCopy.h"

#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/TextCoding.h"

#include <cstdio>
#include <cwchar>
#include <memory>

namespace oxsdk {
namespace {

constexpr size_t kBlockBytes = 65536;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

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
    FilePtr in(std::fopen(ToUtf8(source ? source : L"").c_str(), "rb"));
    if (!in)
        return Fail(kErrCantOpenFile, L"Can't open file: %ls.", source, message);
    FilePtr out(std::fopen(ToUtf8(target ? target : L"").c_str(), targetMode));
    if (!out)
        return Fail(kErrCantOpenFile, L"Can't open file: %ls.", target, message);
    auto block = std::make_unique<unsigned char[]>(kBlockBytes);
    for (;;) {
        const size_t got = std::fread(block.get(), 1, kBlockBytes, in.get());
        if (got == 0) {
            if (std::ferror(in.get()))
                return Fail(kErrFileMangled, L"Read failed for file: %ls.", source, message);
            break;
        }
        if (std::fwrite(block.get(), 1, got, out.get()) != got)
            return Fail(kErrDiskFull, L"Write failed for file: %ls.", target, message);
    }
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
