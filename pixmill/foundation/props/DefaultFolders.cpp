/*
 * Works out per-user folder texts from the environment, with the password database and fixed paths
 * behind it, and reads the machine's name. The path functions only build text; EnsurePrivateFolder
 * is the one that touches the disk, so a caller passes it the text from PrivateTempFolder before
 * putting files there. The effective user id is used both for the temporary folder's name and for
 * its ownership test, so the two agree.
 */
#include "pixmill/foundation/props/DefaultFolders.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Props {
namespace {

std::wstring Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? CuWidePath(value) : std::wstring();
}

std::wstring HomeFolder()
{
    std::wstring home = Environment("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    struct passwd record;
    struct passwd* found = nullptr;
    // A user without an entry gives return value 0 with found still null, so both are tested.
    if (getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return CuWidePath(found->pw_dir);
    return L"/";
}

} // namespace

std::wstring DataRoot()
{
    // The XDG rule: a relative XDG_DATA_HOME is ignored.
    std::wstring xdg = Environment("XDG_DATA_HOME");
    if (!xdg.empty() && xdg[0] == L'/')
        return CuMakePath(xdg + L"/velumi", false, L'/');
    // HOME may be relative, so this path is made absolute; the XDG branch has already required a
    // leading slash.
    return CuMakePath(HomeFolder() + L"/.local/share/velumi", true, L'/');
}

std::wstring DataFolder(const wchar_t* name) { return DataRoot() + L"/" + name; }

std::wstring PrivateTempFolder()
{
    std::wstring base = Environment("TMPDIR");
    if (base.empty() || base[0] != L'/')
        base = L"/tmp";
    // With TMPDIR unset and user id 1000 this gives /tmp/velumi-1000.
    return CuMakePath(base + L"/velumi-" + std::to_wstring(geteuid()), false, L'/');
}

void EnsurePrivateFolder(const std::wstring& folder)
{
    std::string native = CuNativePath(folder);
    if (mkdir(native.c_str(), 0700) == 0)
        return;
    // Saved at once, because the lstat below may overwrite errno. Failures other than EEXIST, such
    // as a missing parent, go straight to the raise.
    int made = errno;
    struct stat info;
    // lstat: a link planted at the name by someone else is never followed.
    if (made == EEXIST && lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid())
        return;
    throw Util::BaseException(L"Temporary folder %ls is not a folder of this user", folder.c_str());
}

std::wstring HostName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even when it is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return L"localhost";
    return CuUtf8ToWideString(name);
}

} // namespace Props
