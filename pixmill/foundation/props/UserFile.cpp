/*
 * Saves the user-modified values of a property table under the table's file name with "_user"
 * added. The whole text is first built in memory by a walk over the tree, then written to a
 * temporary file that takes the old one's place, so a failure while collecting or writing leaves
 * the old file as it was. Failures raised as Util::BaseException are logged and come back as -1.
 */
#include "pixmill/foundation/props/UserFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/NativePlace.h"

#include <cerrno>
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

// So C:\a is written as C:\\a; other characters pass unchanged.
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

// A marked value b in sub-table a comes out as a.b=text, with nothing after the equals sign when
// the text is absent. Unmarked values are skipped, and the recursion goes one call deeper per
// level.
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

bool WriteAll(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        // A write may take only part of the bytes, or be interrupted before taking any; a return
        // of zero counts as failure so the loop cannot spin.
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

// The settings go to an owner-only file made beside the old one (O_EXCL | O_NOFOLLOW),
// reach the disk, and only then replace it: a full disk or a crash leaves the old
// settings whole, and a link planted at the name is replaced, never written through.
void ReplaceFile(const std::wstring& path, const uint8_t* bytes, size_t count)
{
    const std::string native = CuNativePath(path);
    const size_t slash = native.rfind('/');
    // "/a/x" gives folder "/a", "/x" gives "/", and a bare "x" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    // The open folder is used for creating, renaming and removing, so all three act in the same
    // place even if its path changes meanwhile.
    const VirtualFileSystem::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string tempName;
    VirtualFileSystem::UniqueFd out(dir ? VirtualFileSystem::CreateTempBeside(dir.get(), name, tempName) : -1);
    if (!out)
        throw Util::FileException(L"Could not open file %ls.", path.c_str());
    // release gives the descriptor up, so it is not closed a second time; if an earlier step
    // fails, out still owns and closes it.
    const bool written = WriteAll(out.get(), bytes, count) && ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
    if (!written || ::renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        throw Util::FileException(L"Write failed for file: %ls.", path.c_str());
    }
    ::fsync(dir.get());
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
        Util::MemStream bytes(Util::MemStream::ModeWrite, Util::TypeText);
        {
            Util::StreamBuffer out(&bytes, kUserFileBuffer);
            PutText(out, kUserFileHeader);
            // With no marked values the file is still written, holding just the header, so
            // settings that are no longer marked disappear from it.
            WriteUserValues(out, *table, std::wstring());
            out.Flush();
        }
        try {
            ReplaceFile(path, bytes.GetData(), static_cast<size_t>(bytes.GetSize()));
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
