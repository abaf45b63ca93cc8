#include "pixmill/foundation/props/UserFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/BufferedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Props {
namespace {

constexpr size_t kUserFileBuffer = 16384;
constexpr const wchar_t* kUserFileHeader =
    L"# This file contains modifications made to properties by the\n"
    L"# user via the Velumi Administration Tool.\n\n";

// Character by character: the file's lines end in LF alone, whatever line ends the
// stream would give formatted text.
void PutText(Util::StreamBuffer& out, const std::wstring& text)
{
    for (wchar_t c : text)
        out.PutChar(c);
}

std::wstring DoubleBackslashes(const std::wstring& text)
{
    std::wstring doubled;
    for (wchar_t c : text) {
        if (c == L'\\')
            doubled += c;
        doubled += c;
    }
    return doubled;
}

void WriteUserValues(Util::StreamBuffer& out, const PropertyTable& table, const std::wstring& prefix)
{
    for (const auto& [name, entry] : table.entries) {
        std::wstring key = prefix.empty() ? name : prefix + L"." + name;
        if (PropertyTable* sub = entry.SubTable())
            WriteUserValues(out, *sub, key);
        else if (PropertyValue* record = entry.Record(); record && entry.userModified)
            PutText(out, key + L"=" + DoubleBackslashes(record->value.value_or(L"")) + L"\n");
    }
}

// Creates the file owner-only, and narrows an existing one, before it is opened for
// writing: the values may be passwords.
void RestrictToOwner(const std::wstring& path)
{
    int fd = open(CuNativePath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool restricted = fd >= 0 && fchmod(fd, 0600) == 0;
    if (fd >= 0)
        close(fd);
    if (!restricted)
        throw Util::FileException(L"Could not open file %ls.", path.c_str());
}

} // namespace

int WriteUserFile(PropertyTable* table)
{
    if (!table || table->name.empty())
        return -1;
    if (table->readOnly)
        return 0;
    std::wstring path = table->name + L"_user";
    try {
        RestrictToOwner(path);
        Util::BufferedFile out(path, L"wb", 0, kUserFileBuffer);
        PutText(out, kUserFileHeader);
        WriteUserValues(out, *table, std::wstring());
        try {
            out.Flush();
        } catch (const Util::BaseException& e) {
            Log::Error(L"Write of %ls failed. %ls", table->name.c_str(), e.GetMessageText());
            return -1;
        }
    } catch (const Util::BaseException& e) {
        Log::Error(L"%ls", e.GetMessageText());
        return -1;
    }
    return 0;
}

} // namespace Props
