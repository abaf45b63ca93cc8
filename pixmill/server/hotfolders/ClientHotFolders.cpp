/*
 * Keeps a registry of client hot folders and turns files that settle in them into batches of jobs
 * for this same server. A Register command builds a record, checks where its folder lies, sends an
 * init job and saves the record; at startup the saved records are read back and checked again. One
 * watcher thread passes over the records about once a second, and a folder that changed and then
 * stayed quiet has its files moved to a numbered folder under _completed and submitted over a
 * socket. Commands and passes share one registry lock, while a second lock guards the stop flag.
 */
#include "pixmill/server/hotfolders/ClientHotFolders.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/script/ScriptSources.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/ServerThreads.h"
#include "pixmill/server/hotfolders/ConfiguredHotFolders.h"
#include "pixmill/server/hotfolders/HotFolderJobs.h"
#include "pixmill/server/hotfolders/OutputNaming.h"
#include "pixmill/server/requests/VRLBuilder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The first number in the file, and the reader accepts an equal one alone. A change to the order
// or number of stored fields needs a new value here; files saved before it are then dropped at
// restore instead of being read shifted.
constexpr uint32_t kPersistVersion = 2;
constexpr size_t kMaxPersistText = 65536;     // UTF-16 units of one text
constexpr uint32_t kMaxPersistEntries = 4096; // entries of one job map
// Receive timeout that Connect puts on the socket. It limits one wait for data, not the whole
// submission, so a batch of many jobs may run longer than this.
constexpr int kJobReplySeconds = 600;

// The two locks have an order: the watcher and RunCommand take stopMutex while they hold mutex, so
// code that holds stopMutex must not go on to take mutex, or the two can deadlock.
struct Registry {
    std::mutex mutex; // HotFolderMutex: the registry, every HotFolder, the watcher's passes
    // Keyed by the folder text exactly as the client sent it. Two spellings of one folder are two
    // keys, and RefuseClientFolderPlace catches that case by comparing the real folders.
    std::map<std::wstring, std::shared_ptr<HotFolder>> folders;
    std::thread watcher;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stop = false;
    // When false, Persist and Unpersist leave the disk alone but still set and reset m_persisted,
    // so Retire decides about the kill job in the same way with or without saving.
    bool persistence = true;
};

Registry& State()
{
    static auto* registry = new Registry; // lives past static teardown
    return *registry;
}

// Takes stopMutex itself, so a caller must not already hold it: the mutex is not recursive.
// Holding the registry mutex is fine.
bool Stopping()
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.stopMutex);
    return r.stop;
}

void HfLog(const std::wstring& text) { Log::Debug(L"HF: %ls", text.c_str()); }

// Base 0 reads "16", "0x10" and "020" all as 16. The fallback stands in for a missing or empty
// value; text that holds no number gives 0, not the fallback.
long Setting(const wchar_t* key, long fallback)
{
    const wchar_t* text = Props::GetString(nullptr, key);
    return text && *text ? std::wcstol(text, nullptr, 0) : fallback;
}

// The position of a prefix is the index into HotFolderData::maps under which the constructor
// stores its entries. It must agree with the constants that read them, such as MapJob, and the
// persistence file stores the maps by that index too.
const wchar_t* kMapPrefixes[] = {L"_init_", L"_kill_", L"_err_", L"_pre_", L"_job_", L"_saveParam_", L"_post_"};

// ---- Persistence file ------------------------------------------------------------------

class PersistWriter {
public:
    // Low byte first whatever the machine's byte order: 258 becomes the bytes 02 01 00 00.
    // PersistReader::U32 puts them together in the same order.
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // Two bytes per UTF-16 unit, low byte first, then a zero unit as the end mark: "A" becomes 41
    // 00 00 00. No length is written, so a zero unit inside the text would end it early for the
    // reader.
    void Text(const std::wstring& text)
    {
        for (char16_t unit : CuWideToUtf16(text)) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        bytes.append(2, '\0');
    }
    std::string bytes;
};

// A cursor over the file's bytes. The reads check with Need before they touch memory and throw a
// BaseException on short or odd input, which makes Restore drop the file. A half-read record
// therefore never reaches the registry.
class PersistReader {
public:
    explicit PersistReader(const std::string& bytes) : m_bytes(bytes) {}
    uint32_t U32()
    {
        Need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(m_bytes[m_at + i])) << (8 * i);
        m_at += 4;
        return v;
    }
    uint8_t U8()
    {
        Need(1);
        return static_cast<uint8_t>(m_bytes[m_at++]);
    }
    std::wstring Text()
    {
        std::u16string units;
        for (;;) {
            Need(2);
            const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(m_bytes[m_at]) |
                                                        (static_cast<uint8_t>(m_bytes[m_at + 1]) << 8));
            m_at += 2;
            if (unit == 0)
                break;
            // Tested before the unit is added, so a text of exactly 65536 units passes and one
            // more is refused. The check stops a file without an end mark from growing the string
            // up to the file's size.
            if (units.size() >= kMaxPersistText)
                throw Util::BaseException(L"Hot Folder persistence file refused: a text is too long");
            units += unit;
        }
        return CuUtf16ToWide(units);
    }
    // Reads what MessageEntry::Persist wrote: four fixed bytes, a text flag, a file flag and an
    // 8-byte length, low byte first, which makes the 14 bytes asked for; the data follows. The
    // name is not part of the entry, so the caller reads it beforehand and passes it in.
    Util::MessageEntry Entry(const std::wstring& name)
    {
        Need(14);
        static const unsigned char kTag[4] = {0x00, 0x00, 0x80, 0x3F};
        if (std::memcmp(m_bytes.data() + m_at, kTag, 4) != 0)
            throw Util::BaseException(L"Hot Folder persistence file refused: an entry is not recognised");
        const bool text = m_bytes[m_at + 4] != 0;
        const bool file = m_bytes[m_at + 5] != 0;
        uint64_t size = 0;
        for (int i = 0; i < 8; ++i)
            size |= static_cast<uint64_t>(static_cast<uint8_t>(m_bytes[m_at + 6 + i])) << (8 * i);
        m_at += 14;
        // Compared with what is left instead of adding size to m_at: a huge 64-bit length could
        // wrap the sum round and pass. Need has already ensured that m_at does not lie beyond the
        // end.
        if (size > m_bytes.size() - m_at)
            throw Util::BaseException(L"Hot Folder persistence file refused: an entry announces more than it holds");
        const std::string data = m_bytes.substr(m_at, static_cast<size_t>(size));
        m_at += static_cast<size_t>(size);
        if (text || file) {
            std::wstring value =
                CuUtf16ToWide(CuUtf16FromBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
            // Cuts the value at its first zero unit. Without one, find returns npos, which erase
            // would answer with an exception; min turns it into the length, where erase removes
            // nothing.
            value.erase(std::min(value.find(L'\0'), value.size()));
            // An entry with both flags set is taken as text, so a file entry needs the file flag
            // alone.
            return Util::MessageEntry(name.c_str(), value.c_str(), file && !text);
        }
        // With neither flag set the data is no text, and it is handed over through a stream with
        // its exact length, so zero bytes in it survive.
        Util::MemStream stream(data.data(), data.size());
        Util::StreamBuffer in(&stream, 16384);
        return Util::MessageEntry(name.c_str(), in, static_cast<int64_t>(data.size()));
    }
    bool AtEnd() const { return m_at == m_bytes.size(); }

private:
    // The subtraction cannot wrap below zero because m_at moves forward just by amounts that were
    // checked first. Code that advances m_at must keep to that.
    void Need(size_t count) const
    {
        if (count > m_bytes.size() - m_at)
            throw Util::BaseException(L"Hot Folder persistence file refused: it ends early");
    }
    // A reference, not a copy: the string passed to the constructor must outlive the reader.
    const std::string& m_bytes;
    size_t m_at = 0;
};

// This order is the order of the texts in the persistence file, for writing and reading alike.
// Moving, adding or removing a field changes the format: the loops that count to 12 and
// kPersistVersion must change with it. The index must be below 12.
std::wstring* TextFields(HotFolderData& d, size_t i)
{
    std::wstring* fields[] = {&d.client,
                              &d.folder,
                              &d.destination,
                              &d.userFolder,
                              &d.userDestination,
                              &d.destinationExtension,
                              &d.nativeFolder,
                              &d.batchNumber,
                              &d.clientId,
                              &d.completedFolder,
                              &d.nativeCompletedFolder,
                              &d.tempFolder};
    return fields[i];
}

// Turns "a//b///c" into "a/b/c". The restoring constructor needs it because GetPersistPath doubles
// a slash: "hotfolders:/a" is saved under "hotfolders//a", while a directory walk may report the
// same place with one slash.
std::wstring CollapsedSlashes(const std::wstring& path)
{
    std::wstring out;
    for (wchar_t c : path) {
        if (!(c == L'/' && !out.empty() && out.back() == L'/'))
            out += c;
    }
    return out;
}

// Writes beside the target and renames over it, so a reader of the path finds the earlier file or
// the complete new one, not a part. On failure the temporary file is removed and the earlier file
// stays.
bool WriteWhole(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".new";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the write cannot
    // land in the link's target. Mode 0600 keeps the client's parameters from other users.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    // One write may accept fewer bytes than offered, so the loop goes on from where it stopped. An
    // error or a zero count leaves done short, and the function reports failure.
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    const bool ok = done == bytes.size() && close(fd) == 0;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A file that is missing, irregular or too large comes back as an empty string, just like an empty
// file. The persistence reader then fails on its first number, so the caller needs no separate
// error path.
std::string ReadWhole(const std::string& path)
{
    std::string bytes;
    // O_NONBLOCK keeps the open from hanging on a named pipe that nobody writes to; the
    // regular-file test after it then refuses the pipe. O_NOFOLLOW refuses a symbolic link as the
    // last part of the path.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat status {};
    // 16 << 20 is 16777216 bytes. A file of that size or more is not read at all, which bounds the
    // memory one saved record can take at startup.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < (16 << 20)) {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

// An empty result means that nothing can be saved: GetPersistPath passes it on, a new registration
// is refused, and startup restores nothing.
std::wstring PersistRoot()
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(L"cache:/HotFolderPersist", native, L"cache") || native.empty())
        return std::wstring();
    return native + L"/persist";
}

// ---- Where clients may have hot folders -------------------------------------------------

// A watcher moves everything in its folder: a client's folder must lie inside a mount made
// for them, and must neither be, hold nor lie inside a folder the server keeps its own
// files in (its results would move away under clients that hold their paths).

using FolderId = std::pair<dev_t, ino_t>;

// stat follows symbolic links, so the id belongs to the folder a link leads to. No value means
// that the path could not be looked up, for example because it does not exist.
std::optional<FolderId> IdOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderId(info.st_dev, info.st_ino);
}

// The folder and every folder above it, told apart by device and inode, so that a second
// name of a folder (a bind mount) is the same folder.
std::vector<FolderId> ChainOf(const std::string& real)
{
    // For "/srv/hot/a" the chain holds the ids of "/srv/hot/a", "/srv/hot", "/srv" and "/", in
    // that order. A level that cannot be looked up is left out, so the front is the folder itself
    // just when the folder exists; callers that depend on this must check it.
    std::vector<FolderId> chain;
    std::string at = real;
    for (;;) {
        if (auto id = IdOf(at))
            chain.push_back(*id);
        if (at == "/" || at.empty())
            break;
        const size_t slash = at.rfind('/');
        // The parent of "/srv" is "/", because its one slash stands at position 0. The root is
        // looked up before the loop ends, so it closes the chain.
        at = slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
    }
    return chain;
}

// Links resolved as far as the path exists; the rest kept as written.
std::string Canonical(const std::wstring& native)
{
    std::error_code error;
    std::string path = std::filesystem::weakly_canonical(CuWideToUtf8String(native), error).string();
    if (error)
        return std::string();
    // The text comparisons expect no trailing slash: "/a/" would otherwise differ from "/a". The
    // root keeps its single slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Strictly below: a folder is not under itself. The character after the prefix must be a slash, so
// "/a/b" is under "/a" but "/ab" is not. The root is handled apart because it already ends in the
// slash the test looks for.
bool LexicallyUnder(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return path != "/";
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Blanks and tabs around a piece are cut and empty pieces are dropped: "a; ;b " split at ';' gives
// "a" and "b". Blanks inside a piece stay, as paths may hold them.
std::vector<std::wstring> ListPieces(const std::wstring& text, const wchar_t* separators)
{
    std::vector<std::wstring> pieces;
    std::wstring piece;
    auto flush = [&] {
        const size_t first = piece.find_first_not_of(L" \t");
        if (first != std::wstring::npos)
            pieces.push_back(piece.substr(first, piece.find_last_not_of(L" \t") + 1 - first));
        piece.clear();
    };
    for (wchar_t c : text) {
        if (std::wcschr(separators, c))
            flush();
        else
            piece += c;
    }
    flush();
    return pieces;
}

// The mounts named in local.ClientHotFolderMounts (';' or ',' between names, a trailing
// ':' allowed); "hotfolders" when the key is missing, none when it is empty.
std::vector<std::wstring> ClientMounts()
{
    // Lookup tells a missing key from an empty one, which the text alone would not. The difference
    // matters: a missing key opens the default mount, while an empty one leaves clients no mount,
    // so their registrations are refused.
    std::vector<std::wstring> mounts;
    if (!Props::Lookup(nullptr, L"local.ClientHotFolderMounts", nullptr))
        return {L"hotfolders"};
    for (std::wstring name : ListPieces(Props::GetString(nullptr, L"local.ClientHotFolderMounts"), L";,")) {
        if (name.ends_with(L':'))
            name.pop_back();
        if (!name.empty())
            mounts.push_back(name);
    }
    return mounts;
}

std::wstring MountListText(const std::vector<std::wstring>& mounts)
{
    std::wstring text;
    for (const std::wstring& mount : mounts)
        text += (text.empty() ? L"" : L", ") + mount + L":";
    return text.empty() ? std::wstring(L"none") : text;
}

// One folder together with the word that names its kind. The word is shown to the client in the
// refusal, as in "the server's cache folder", so the server's native path is not disclosed there.
struct ServerFolder {
    const wchar_t* what;
    std::wstring native;
};

// The folders the server keeps its own files in, as native paths.
std::vector<ServerFolder> ServerFolders()
{
    // Built anew for each check, from the settings as they read at that moment. One setting may
    // name several folders, which add splits at ';'; an empty setting adds nothing.
    std::vector<ServerFolder> folders;
    auto add = [&](const wchar_t* what, const std::wstring& list) {
        for (const std::wstring& piece : ListPieces(list, L";"))
            folders.push_back({what, piece});
    };
    auto setting = [](const wchar_t* key) { return std::wstring(Props::GetString(nullptr, key)); };
    add(L"results", setting(L"paths.MediaResultsPath"));
    add(L"temporary", setting(L"paths.TempPath"));
    add(L"temporary", setting(L"local.TempPath"));
    add(L"cache", setting(L"paths.MediaCachePath"));
    add(L"log", setting(L"paths.LocalLogsPath"));
    add(L"log", setting(L"paths.GlobalLogFilePath"));
    add(L"script errors", setting(L"paths.ScriptErrorsPath"));
    add(L"scripts", setting(L"paths.ScriptsPath"));
    add(L"system scripts", setting(L"paths.SysPath"));
    add(L"dependencies", setting(L"paths.DependenciesPath"));
    add(L"devices", setting(L"paths.ExternalDevicePath"));
    if (auto store = Props::GetGlobalDictionary()) {
        for (const std::wstring& folder : store->Folders())
            add(L"properties", folder);
    }
    const std::wstring installation = ScriptLinkInstallationTree();
    if (!installation.empty() && installation != L"/") // no tree at all rather than everything
        add(L"installation", installation);
    for (const std::wstring& configured : ConfiguredHotFolderPaths())
        add(L"configured hot", configured);
    return folders;
}

// The folders mounted strictly below the real path (bind mounts among them), by id: what
// they show lies below the folder too, though no path of it passes through the folder.
std::vector<FolderId> MountsBelow(const std::string& real)
{
    // If the mount table cannot be opened the list stays empty, and Overlap is left with its tests
    // by path and by chain.
    std::vector<FolderId> ids;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point ...; blanks and the like are written \ooo.
        std::istringstream fields(line);
        std::string skip, escaped;
        fields >> skip >> skip >> skip >> skip >> escaped;
        std::string point;
        for (size_t i = 0; i < escaped.size(); ++i) {
            // Decodes one escape of three octal digits: "my\040dir" becomes "my dir". The bound
            // makes sure that three characters follow the backslash. Without decoding, a mount
            // point with a blank in its name would be looked up under a path that does not exist.
            if (escaped[i] == '\\' && i + 3 < escaped.size() &&
                std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
                point += static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += escaped[i];
            }
        }
        if (LexicallyUnder(point, real)) {
            if (auto id = IdOf(point))
                ids.push_back(*id);
        }
    }
    return ids;
}

// Why the native folder may not be a client's hot folder beside the one given (empty
// when it may): it is, holds or lies inside the other.
std::wstring Overlap(const std::string& real, const std::vector<FolderId>& chain, const std::vector<FolderId>& mounted,
                     const std::wstring& otherNative)
{
    // The folder under test is "/srv/hot/a" in these examples: against "/srv/hot" the answer is
    // "lies inside", against "/srv/hot/a/tmp" it is "holds", against itself "is". An other folder
    // that cannot be resolved gives no overlap.
    const std::string other = Canonical(otherNative);
    if (other.empty())
        return std::wstring();
    const std::optional<FolderId> otherId = IdOf(other);
    // An existing folder is searched by id in the chain, which also finds it under a second name.
    // One that does not exist yet has no id, so its path text has to do.
    const bool inside = otherId ? std::find(chain.begin(), chain.end(), *otherId) != chain.end()
                                : real == other || LexicallyUnder(real, other);
    if (inside)
        return real == other || (otherId && !chain.empty() && chain.front() == *otherId) ? L"is" : L"lies inside";
    if (LexicallyUnder(other, real))
        return L"holds";
    // Path text misses a folder reached through a bind mount. Here the chain above the other
    // folder is searched for the tested folder's own id, then for the ids of the mounts below it;
    // a hit means that moving files from the tested folder would reach into the other.
    if (otherId && !chain.empty()) {
        const std::vector<FolderId> above = ChainOf(other);
        if (std::find(above.begin(), above.end(), chain.front()) != above.end())
            return L"holds";
        for (const FolderId& below : mounted) {
            if (std::find(above.begin(), above.end(), below) != above.end())
                return L"holds";
        }
    }
    return std::wstring();
}

} // namespace

// Returns quietly when the folder's mount is allowed and throws otherwise. It works on the text
// alone and touches no file, so it can run before anything that would reveal whether a path
// exists.
void RefuseClientFolderMount(const std::wstring& folder)
{
    // The pointer lies just behind the colon, hence the minus one: in "hotfolders:/a" it is at
    // position 11, and the first 10 characters give "hotfolders". A path without a specifier
    // leaves the name empty, which matches no mount.
    const wchar_t* rest = CuSkipSpecifier(folder.c_str());
    const std::wstring specifier = rest ? folder.substr(0, static_cast<size_t>(rest - folder.c_str()) - 1) : L"";
    const std::vector<std::wstring> mounts = ClientMounts();
    for (const std::wstring& mount : mounts) {
        if (!specifier.empty() && CuCompareNoCase(mount.c_str(), specifier.c_str()) == 0)
            return;
    }
    throw Util::BaseException(L"Invalid HotFolder Request - '%ls' is not in a mount for client hot folders (%ls)",
                              folder.c_str(), MountListText(mounts).c_str());
}

// Checks in turn the mount's name, the folder's existence, its place inside a root of the mount,
// and its overlap with the server's folders and other registrations. The first breach throws. The
// last argument holds native paths, and the caller leaves out the folder's own registration, which
// would otherwise count as an overlap.
void RefuseClientFolderPlace(const std::wstring& folder, const std::wstring& native,
                             const std::vector<std::wstring>& registered)
{
    RefuseClientFolderMount(folder);
    const std::string real = Canonical(native);
    const std::vector<FolderId> chain = ChainOf(real);
    // ChainOf skips levels it cannot look up, so for a missing folder the front would be a parent.
    // Comparing it with the folder's own id ensures that the tests below speak of the folder and
    // not of something above it.
    if (real.empty() || chain.empty() || chain.front() != IdOf(real))
        throw Util::BaseException(L"Invalid HotFolder Request - specified location is not a directory");
    // Strictly inside the mount's folder: its own folder would take every client's folder.
    const std::wstring specifier =
        folder.substr(0, static_cast<size_t>(CuSkipSpecifier(folder.c_str()) - folder.c_str()) - 1);
    bool inMount = false;
    // A mount may have several native roots, and lying below one of them is enough. Being a root
    // itself is refused at once, even if another root lies above it.
    for (const std::wstring& root : VirtualFileSystem::nativeMountRoots(specifier.c_str())) {
        const std::optional<FolderId> rootId = IdOf(Canonical(root));
        if (!rootId)
            continue;
        if (*rootId == chain.front())
            throw Util::BaseException(L"Invalid HotFolder Request - '%ls' is its mount's own folder; a client's "
                                      L"hot folder lies inside it",
                                      folder.c_str());
        // The search starts one past the front because the front is the folder itself, which must
        // not count as its own parent. The chain cannot be empty here.
        inMount = inMount || std::find(chain.begin() + 1, chain.end(), *rootId) != chain.end();
    }
    if (!inMount)
        throw Util::BaseException(L"Invalid HotFolder Request - '%ls': %ls", folder.c_str(),
                                  VirtualFileSystem::errorTextForPath(kErrDotDotInPath, folder.c_str()));
    const std::vector<FolderId> mounted = MountsBelow(real);
    for (const ServerFolder& own : ServerFolders()) {
        const std::wstring how = Overlap(real, chain, mounted, own.native);
        if (!how.empty())
            throw Util::BaseException(L"Invalid HotFolder Request - '%ls' %ls the server's %ls folder", folder.c_str(),
                                      how.c_str(), own.what);
    }
    for (const std::wstring& other : registered) {
        const std::wstring how = Overlap(real, chain, mounted, other);
        if (!how.empty())
            throw Util::BaseException(L"Invalid HotFolder Request - '%ls' %ls another registered hot folder",
                                      folder.c_str(), how.c_str());
    }
}

namespace {

// ---- Messages on the server connection -------------------------------------------------

std::unique_ptr<Util::MessageSink> ReadReply(Util::BufferedSocket& connection)
{
    return std::make_unique<Util::MessageSink>(&connection, nullptr);
}

// A missing entry and one that is not text both give an empty string, which the callers that want
// a number turn into 0.
std::wstring ReplyText(const Util::MessageSink& reply, const wchar_t* name)
{
    const Util::MessageEntry* entry = reply.GetEntry(name);
    return entry && entry->IsText() ? entry->GetText() : std::wstring();
}

// ---- The watcher ----------------------------------------------------------------------

void WatchThread()
{
    // The registry lock is held for the whole round, including a batch that is submitted in it, so
    // commands wait until then. The stop flag is read between folders, which lets a stop go ahead
    // once the current Pass returns.
    Registry& r = State();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            for (auto& [folder, record] : r.folders) {
                if (Stopping())
                    break;
                record->Pass(now);
            }
        }
        std::unique_lock<std::mutex> lock(r.stopMutex);
        // Waits up to a second, or until the stop. The condition is tested before sleeping too, so
        // a stop that was signalled during the round is not missed.
        if (r.stopSignal.wait_for(lock, std::chrono::seconds(1), [&] { return r.stop; }))
            return;
    }
}

// Can be called repeatedly: a running watcher is left as it is. The stop mutex is held throughout,
// so two callers cannot both start a thread. Failure becomes a BaseException, the type that
// RunCommand and Restore handle.
void EnsureWatcher()
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.stopMutex);
    if (r.watcher.joinable())
        return;
    if (r.stop) // the server stops: no watcher may start after the stop joined the last one
        throw Util::BaseException(L"Couldn't start Hot Folder update thread");
    LoadPendingDevices(); // the registries are written only while one thread looks things up
    try {
        r.watcher = std::thread(WatchThread);
    } catch (const std::system_error&) {
        throw Util::BaseException(L"Couldn't start Hot Folder update thread");
    }
}

// Rebuilds one record from its saved file. A BaseException from any step here, a refused place as
// well as a damaged file, removes the file, so the same record is not tried again at the next
// start.
void Restore(const std::string& path)
{
    const std::string bytes = ReadWhole(path);
    try {
        EnsureWatcher();
        Registry& r = State();
        std::lock_guard<std::mutex> lock(r.mutex); // the record is checked against the others
        auto record = std::make_shared<HotFolder>(CuUtf8ToWideString(path), bytes);
        r.folders[record->Data().folder] = record;
    } catch (const Util::BaseException& e) {
        Log::Debug(L"HF: HotFolder::HotFolder: EX = %ls", e.GetMessageText());
        Log::Warning(L"HF: a saved client hot folder was dropped (%ls): %ls", CuUtf8ToWideString(path).c_str(),
                     e.GetMessageText());
        unlink(path.c_str());
    }
}

// Callback of the directory walk; the context must be the vector that InitClientHotFolders passes.
// The slash in the suffix makes it match the whole file name, so "oldhotfolder.dat" is not
// collected.
int32_t CollectFile(int32_t kind, const wchar_t* path, void* context)
{
    if (kind == CuWalkFile && std::wstring_view(path).ends_with(L"/hotfolder.dat"))
        static_cast<std::vector<std::string>*>(context)->push_back(CuWideToUtf8String(path));
    return CuWalkContinue;
}

// ---- The command ---------------------------------------------------------------------

const std::wstring* Find(const HotFolderEntries& message, const wchar_t* name)
{
    // One buffer per thread, so the result is good just until the next call of Find on that
    // thread, and callers copy it before they ask for another name. Null means that the entry is
    // missing or is not text.
    static thread_local std::wstring text;
    auto at = message.find(name);
    if (at == message.end() || !at->second.IsText())
        return nullptr;
    text = at->second.GetText();
    return &text;
}

// With a null name the reply carries no parameter, which is how Register and Unregister report
// success. Failures come back as a ResponseError parameter.
void Reply(Util::BufferedSocket& connection, const wchar_t* name, const wchar_t* value)
{
    Util::MessageSource reply(&connection, L"reply");
    if (name)
        reply.AddTextParam(name, value);
    reply.End();
}

// Runs one Register, Status or Unregister and sends one reply. The registry lock is held to the
// end, so the watcher cannot work on a record while it is replaced or removed. A failure to send
// the reply from the handler below leaves the function as an exception.
void RunCommand(const HotFolderEntries& message, const std::wstring& receivedFolder, Util::BufferedSocket& connection)
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        const std::wstring* sub = Find(message, L"SubCommand");
        if (!sub)
            throw Util::BaseException(L"Invalid HotFolder Request - no SubCommand specified");
        const std::wstring subCommand = *sub;
        const std::wstring* dir = Find(message, L"_hotFolderDir");
        if (!dir)
            throw Util::BaseException(L"Invalid HotFolder Request - no Hot Folder specified");
        const std::wstring folder = *dir;
        const std::wstring* id = Find(message, L"_clientId");
        // Copied at once because the next Find overwrites the buffer that the pointer leads to. An
        // absent id stays apart from an empty one, which Matches depends on.
        const std::optional<std::wstring> clientId = id ? std::optional<std::wstring>(*id) : std::nullopt;
        const std::wstring* number = Find(message, L"_batchNumber");
        const std::optional<std::wstring> batchNumber = number ? std::optional<std::wstring>(*number) : std::nullopt;
        auto existing = r.folders.find(folder);
        if (subCommand == L"Register") {
            HfLog(L"REGISTER");
            EnsureWatcher();
            if (existing != r.folders.end()) {
                std::shared_ptr<HotFolder> old = existing->second;
                // Unpersist must come before Retire: it resets the flag that Retire reads to
                // decide on the kill job. The old record is gone before the new one is built, so
                // if the new one is refused, the folder is no longer registered.
                old->Unpersist();
                HfLog(L"ERASE: " + folder);
                r.folders.erase(existing);
                old->Retire();
            }
            HfLog(L"ADD: " + folder);
            auto record = std::make_shared<HotFolder>(message, receivedFolder);
            r.folders[folder] = record;
            Reply(connection, nullptr, nullptr);
        } else if (subCommand == L"Status") {
            // A request without a client id or a batch number is answered "Dead", as is one whose
            // values belong to an earlier registration of the same folder.
            const bool alive =
                existing != r.folders.end() &&
                existing->second->Matches(clientId ? &*clientId : nullptr, batchNumber ? &*batchNumber : nullptr);
            if (!alive)
                HfLog(WStringFormatted(L"DEAD: %ls (%ls, %ls)", folder.c_str(), clientId ? clientId->c_str() : L"",
                                       batchNumber ? batchNumber->c_str() : L""));
            Reply(connection, L"Status", alive ? L"Alive" : L"Dead");
        } else if (subCommand == L"Unregister") {
            HfLog(L"UNREGISTER");
            // Both values must match, so a late Unregister from an earlier registration cannot
            // remove the one that has taken its place.
            if (existing == r.folders.end() ||
                !existing->second->Matches(clientId ? &*clientId : nullptr, batchNumber ? &*batchNumber : nullptr))
                throw Util::BaseException(L"Unregistered Hot Folder path passed to Unregister request");
            // This second owner keeps the record alive after erase, because Retire still has to
            // send its kill job.
            std::shared_ptr<HotFolder> old = existing->second;
            old->Unpersist();
            HfLog(L"ERASE: " + folder);
            r.folders.erase(existing);
            old->Retire();
            Reply(connection, nullptr, nullptr);
        } else {
            throw Util::BaseException(L"Invalid HotFolder Request - unknown SubCommand specified");
        }
    } catch (const Util::BaseException& e) {
        HfLog(WStringFormatted(L"HotFolder::DoRequest: EX = %ls", e.GetMessageText()));
        Reply(connection, L"ResponseError", e.GetMessageText());
    }
}

} // namespace

// ---- Persistence file -------------------------------------------------------------------

std::string WriteHotFolderPersist(const HotFolderData& data)
{
    // The layout is the version, the twelve texts, then for each job map a count followed by names
    // and entries, then two numbers and two flag bytes. ReadHotFolderPersist consumes the same
    // order, and nothing in the file names a field, so the two functions must change together.
    PersistWriter out;
    out.U32(kPersistVersion);
    // TextFields hands out pointers that can be written through because the reader fills fields
    // with them. Here they are just read.
    HotFolderData& d = const_cast<HotFolderData&>(data);
    for (size_t i = 0; i < 12; ++i)
        out.Text(*TextFields(d, i));
    for (const HotFolderJobMap& map : data.maps) {
        out.U32(static_cast<uint32_t>(map.size()));
        for (const auto& [name, entry] : map) {
            out.Text(name);
            // A fresh stream for each entry. The inner block flushes and destroys the buffer
            // before the bytes are taken, so nothing is left waiting in it and the stored data is
            // complete.
            Util::MemStream stream(Util::MemStream::ModeReadWrite, 0);
            {
                Util::StreamBuffer buffer(&stream, 16384);
                entry.Persist(buffer);
                buffer.Flush();
            }
            out.bytes.append(reinterpret_cast<const char*>(stream.GetData()), static_cast<size_t>(stream.GetSize()));
        }
    }
    out.U32(static_cast<uint32_t>(data.quietDelay));
    out.U32(static_cast<uint32_t>(data.batchFolderNumber));
    out.bytes += static_cast<char>(data.keepOriginals ? 1 : 0);
    out.bytes += static_cast<char>(data.perBatchResults ? 1 : 0);
    return out.bytes;
}

// Turns the bytes into data or throws a BaseException; it gives back no partial result. It checks
// form and number ranges alone. Whether the paths are still allowed is for the restoring
// constructor to decide.
HotFolderData ReadHotFolderPersist(const std::string& bytes)
{
    PersistReader in(bytes);
    HotFolderData data;
    if (in.U32() != kPersistVersion) {
        HfLog(L"Rejected persistence file for ");
        throw Util::BaseException(L"Hot Folder not restored - incompatible persistence file found");
    }
    for (size_t i = 0; i < 12; ++i)
        *TextFields(data, i) = in.Text();
    // The count is checked before the loop relies on it, so a damaged number cannot start a run of
    // billions of steps. Should a name occur twice, the later entry stays.
    for (HotFolderJobMap& map : data.maps) {
        const uint32_t count = in.U32();
        if (count > kMaxPersistEntries)
            throw Util::BaseException(L"Hot Folder persistence file refused: too many entries");
        for (uint32_t i = 0; i < count; ++i) {
            const std::wstring name = in.Text();
            map.insert_or_assign(name, in.Entry(name));
        }
    }
    data.quietDelay = static_cast<int32_t>(in.U32());
    data.batchFolderNumber = static_cast<int32_t>(in.U32());
    data.keepOriginals = in.U8() != 0;
    data.perBatchResults = in.U8() != 0;
    // The delay is in seconds, up to one day (86400), and batch folders are numbered from 1. A
    // negative value comes back negative through the unsigned read, since -1 is stored as FF FF FF
    // FF, and is refused here.
    if (data.quietDelay < 0 || data.quietDelay > 86400 || data.batchFolderNumber < 1)
        throw Util::BaseException(L"Hot Folder persistence file refused: a number is out of range");
    return data;
}

// Reads pairs of the form key:value separated by commas. From a:"x, y", b:{p, q}, c:1 it gives a =
// x, y without the quotes, b = {p, q} with its braces, and c = 1. A key that occurs again replaces
// the earlier value.
std::map<std::wstring, std::wstring> ParseDestParams(const std::wstring& text)
{
    std::map<std::wstring, std::wstring> params;
    size_t i = 0;
    auto space = [&](size_t at) { return at < text.size() && std::iswspace(static_cast<wint_t>(text[at])); };
    for (;;) {
        while (space(i))
            ++i;
        if (i >= text.size())
            break;
        // Without a further colon, the whole rest becomes a key with an empty value. An empty key
        // ends the parsing, and the pairs found so far are kept.
        const size_t colon = text.find(L':', i);
        const std::wstring key = text.substr(i, colon == std::wstring::npos ? std::wstring::npos : colon - i);
        if (key.empty())
            break;
        i = colon == std::wstring::npos ? text.size() : colon + 1;
        while (space(i))
            ++i;
        const size_t start = i;
        bool quoted = false;
        int braces = 0;
        while (i < text.size()) {
            const wchar_t c = text[i];
            // A blank or comma ends the value when it stands outside quotes and braces. Braces
            // inside quotes are not counted, so a quoted value may hold a single one.
            if (!quoted && braces == 0 && (std::iswspace(static_cast<wint_t>(c)) || c == L','))
                break;
            if (c == L'"')
                quoted = !quoted;
            else if (!quoted && c == L'{')
                ++braces;
            else if (!quoted && c == L'}' && braces > 0)
                --braces;
            ++i;
        }
        // A quote or brace left open drops its pair and ends the parsing: a:1, b:{x gives a alone.
        if (quoted || braces != 0)
            break;
        std::wstring value = text.substr(start, i - start);
        while (space(i))
            ++i;
        if (i < text.size())
            ++i; // the separating ','
        if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
            value = value.substr(1, value.size() - 2);
        params[key] = value;
    }
    return params;
}

// ---- The record ------------------------------------------------------------------------

namespace {

// The native folders of the other registrations (the registry lock is held).
std::vector<std::wstring> OtherRegistrations(const std::wstring& folder)
{
    std::vector<std::wstring> natives;
    for (const auto& [key, record] : State().folders) {
        if (key != folder)
            natives.push_back(record->Data().nativeFolder);
    }
    return natives;
}

// A pre-job file's key names a file directly inside PreFiles, nothing above or below it.
bool IsPreFileKey(const std::wstring& key)
{
    // "look.icc" passes; "..", "a/b" and "a\b" do not. Two dots in a row are refused anywhere in
    // the key, so "a..b" fails as well.
    return !key.empty() && key != L"." && key.find(L"..") == std::wstring::npos &&
           key.find_first_of(L"/\\") == std::wstring::npos;
}

} // namespace

// Builds a record from a Register message. The values are collected first and then checked, and
// files are moved or a job sent just after the checks have passed, so a refused request leaves
// nothing behind. The caller holds the registry lock, because the check against other
// registrations reads the map.
HotFolder::HotFolder(const HotFolderEntries& message, const std::wstring& receivedFolder)
{
    HotFolderData& d = m_data;
    auto text = [&](const wchar_t* name) {
        const std::wstring* value = Find(message, name);
        return value ? *value : std::wstring();
    };
    d.client = text(L"client");
    d.batchNumber = text(L"_batchNumber");
    d.clientId = text(L"_clientId");
    // Client "c1" with batch number "7" gives "temp:/HotFolderTemp/c1/_7_". At this point it is
    // just text; nothing is created there until both parts have been checked for dot segments.
    d.tempFolder =
        WStringFormatted(L"%ls/%ls/_%ls_", L"temp:/HotFolderTemp", d.clientId.c_str(), d.batchNumber.c_str());
    std::vector<std::wstring> preFileKeys;
    for (const auto& [fullName, entry] : message) {
        // "FileParam:" is ten characters long. Cutting it lets delivered files and plain texts
        // share the name tests below, while fullName still tells which of the two an entry was.
        std::wstring name = fullName;
        if (name.starts_with(L"FileParam:"))
            name = name.substr(10);
        const std::wstring value = entry.IsText() ? entry.GetText() : std::wstring();
        if (name == L"_hotFolderDir")
            d.folder = value;
        else if (name == L"_hotFolderDest")
            d.destination = value;
        else if (name == L"_hotFolderUserDir")
            d.userFolder = value;
        else if (name == L"_hotFolderUserDest")
            d.userDestination = value;
        else if (name == L"_destExt")
            d.destinationExtension = value;
        else if (name == L"_keepOriginals" || name == L"_perBatchResults") {
            std::wstring lower;
            for (wchar_t c : value)
                lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
            (name == L"_keepOriginals" ? d.keepOriginals : d.perBatchResults) = lower == L"true";
        } else if (name.starts_with(L"_pre_filekey_")) {
            continue; // read with its file
        } else if (name.starts_with(L"_pre_file_")) {
            // Only a file this message delivered; a text naming a path is not taken.
            const std::wstring key = name.substr(10);
            if (entry.IsFile() && fullName.starts_with(L"FileParam:") && IsPreFileKey(key))
                preFileKeys.push_back(key);
            else
                HfLog(WStringFormatted(L"Refused pre-job file value '%ls'", fullName.c_str()));
        } else {
            // "_job_param_size" has the prefix at position 4, so maps[4] gets the name
            // "param_size". The "_pre_file" branches above must come first, or these names would
            // land in the map for "_pre_". A bare prefix with nothing after it is ignored.
            for (size_t m = 0; m < 7; ++m) {
                const std::wstring prefix = kMapPrefixes[m];
                if (name.size() > prefix.size() && name.starts_with(prefix)) {
                    d.maps[m].insert_or_assign(name.substr(prefix.size()), entry);
                    break;
                }
            }
        }
    }
    // try_emplace keeps the client's entry or adds an empty one, so the reference is valid in both
    // cases. The added pair stands last and replaces an earlier addext when the text is parsed.
    // The changed text stays in the job map and so travels with the file jobs.
    Util::MessageEntry& params =
        d.maps[MapJob].try_emplace(L"param__destParams", L"param__destParams", L"", false).first->second;
    params = Util::MessageEntry(L"param__destParams", (params.GetText() + L", addext: false").c_str(), false);
    m_destParams = ParseDestParams(params.GetText());

    if (d.folder.empty())
        throw Util::BaseException(L"Invalid HotFolder Request - no Hot Folder specified");
    if (HasDotSegment(d.folder))
        throw Util::BaseException(L"Invalid HotFolder Request - a path holds '.' or '..' segments");
    RefuseClientFolderMount(d.folder); // before anything says whether a folder exists elsewhere
    if (!VirtualFileSystem::isDirectory(d.folder.c_str())) {
        // The native file is asked for just to learn the error code, which tells a path refused
        // for its '..' from one that is no directory. Whatever was lent is given back at once.
        wchar_t* loaned = nullptr;
        const ErrorCode code = VirtualFileSystem::acquireNativeFile(&loaned, d.folder.c_str(), L"r");
        if (loaned)
            VirtualFileSystem::releaseNativeFile(loaned, d.folder.c_str(), L"r");
        if (code == kErrDotDotInPath)
            throw Util::BaseException(L"Invalid HotFolder Request - '%ls': %ls", d.folder.c_str(),
                                      VirtualFileSystem::errorTextForPath(code, d.folder.c_str()));
        throw Util::BaseException(L"Invalid HotFolder Request - specified location is not a directory");
    }
    if (d.destination.empty())
        throw Util::BaseException(L"Invalid HotFolder Request - no destination specified");
    if (d.destinationExtension.empty())
        throw Util::BaseException(L"Invalid HotFolder Request - no destination extension specified");
    if (d.batchNumber.empty())
        throw Util::BaseException(L"Invalid HotFolder Request - no Batch Number specified");
    if (d.clientId.empty())
        throw Util::BaseException(L"Invalid HotFolder Request - no Client ID specified");
    // The client id and batch number become parts of the temp folder's path, so a ".." in them
    // would lead the moves below out of it.
    if (HasDotSegment(d.clientId) || HasDotSegment(d.batchNumber) || HasDotSegment(d.folder))
        throw Util::BaseException(L"Invalid HotFolder Request - a path holds '.' or '..' segments");
    if (!VirtualFileSystem::getNativePath(d.folder.c_str(), d.nativeFolder, L"write") || d.nativeFolder.empty())
        throw Util::BaseException(L"Can't resolve Hot Folder path '%ls'", d.folder.c_str());
    RefuseClientFolderPlace(d.folder, d.nativeFolder, OtherRegistrations(d.folder));
    if (GetPersistPath().empty())
        throw Util::BaseException(L"Invalid HotFolder Request - the folder cannot be saved");
    // Moved only once the identity that names the temp folder has passed its checks.
    for (const std::wstring& key : preFileKeys) {
        const std::wstring source = receivedFolder + L"/_pre_file_" + key;
        const std::wstring target = d.tempFolder + L"/PreFiles/" + key;
        if (receivedFolder.empty() || VirtualFileSystem::makeParentDirs(target.c_str()) != 0 ||
            VirtualFileSystem::rename(source.c_str(), target.c_str()) != 0) {
            HfLog(WStringFormatted(L"Could not move %ls to %ls", source.c_str(), target.c_str()));
            continue; // the pre job is not handed a path that holds nothing
        }
        // With key "k1" and the text "lut" under "_pre_filekey_k1", the pre job gets an entry
        // "param_lut" that holds the moved file's path and is marked as a file. A file without
        // such a text is moved but handed to no parameter.
        const std::wstring* parameter = Find(message, (L"_pre_filekey_" + key).c_str());
        if (parameter && !parameter->empty()) {
            const std::wstring entryName = L"param_" + *parameter;
            d.maps[MapPre].insert_or_assign(entryName, Util::MessageEntry(entryName.c_str(), target.c_str(), true));
        }
    }
    // The snapshot keeps this pointer for ScanFilter, so the record must stay at its address for
    // as long as it lives. The registry therefore holds it by shared pointer and does not copy it.
    m_snapshot = std::make_unique<DirSnapshot>(d.nativeFolder, &HotFolder::ScanFilter, this, SnapNoInitialScan);
    // The leading underscore matters: ScanFilter leaves such names out at depth 0, so files moved
    // into this folder are not picked up as new ones.
    d.completedFolder = d.folder + L"/_completed";
    d.nativeCompletedFolder = d.nativeFolder + L"/_completed";
    // A failed init job is logged and does not undo the registration. Saving comes last, so a
    // record refused by a check above leaves no file to be restored.
    submitInitKillJob(true);
    Persist();
    HfLog(WStringFormatted(L"Now watching directory '%ls':", d.folder.c_str()));
    HfLog(WStringFormatted(L"   Temp Dir: %ls", d.tempFolder.c_str()));
}

// Rebuilds a record from its saved file. No init job is sent, as the client's registration is
// carried on and not begun again. The constructor throws when the file or its folder no longer
// passes, and Restore then drops the file.
HotFolder::HotFolder(const std::wstring& persistPath, const std::string& bytes)
{
    m_data = ReadHotFolderPersist(bytes);
    HotFolderData& d = m_data;
    if (d.folder.empty() || HasDotSegment(d.folder) || HasDotSegment(d.clientId) || HasDotSegment(d.batchNumber))
        throw Util::BaseException(L"Hot Folder persistence file refused: a path holds '.' or '..' segments");
    // The folder named inside the file must lead back to the place the file was found in. A file
    // that was copied or renamed to another place is refused, so one folder cannot be restored
    // from two files.
    if (CollapsedSlashes(GetPersistPath()) != CollapsedSlashes(persistPath))
        throw Util::BaseException(L"Hot Folder persistence file refused: it is not where its folder is saved");
    // The native folder is resolved again: the mount may have moved since.
    if (!VirtualFileSystem::getNativePath(d.folder.c_str(), d.nativeFolder, L"write") || d.nativeFolder.empty())
        throw Util::BaseException(L"Can't resolve Hot Folder path '%ls'", d.folder.c_str());
    // The rules may have changed since it was saved: it passes them again or is dropped.
    RefuseClientFolderPlace(d.folder, d.nativeFolder, OtherRegistrations(d.folder));
    d.completedFolder = d.folder + L"/_completed";
    d.nativeCompletedFolder = d.nativeFolder + L"/_completed";
    // The saved text already holds the pair the first constructor added, so it is parsed as it
    // stands. Without the entry there are no parameters, and BuildOutputName uses its fallback
    // name.
    auto params = d.maps[MapJob].find(L"param__destParams");
    m_destParams = ParseDestParams(params == d.maps[MapJob].end() ? std::wstring() : params->second.GetText());
    m_snapshot = std::make_unique<DirSnapshot>(d.nativeFolder, &HotFolder::ScanFilter, this, SnapNoInitialScan);
    // Marks the record as saved without writing it again; the file it came from is still in place.
    m_persisted = true;
    HfLog(WStringFormatted(L"Restored Hot Folder %ls", d.folder.c_str()));
}

HotFolder::~HotFolder() = default;

// A null pointer stands for a value the request left out and does not match, not even when the
// record's own value is empty.
bool HotFolder::Matches(const std::wstring* clientId, const std::wstring* batchNumber) const
{
    return clientId && batchNumber && *clientId == m_data.clientId && *batchNumber == m_data.batchNumber;
}

std::wstring HotFolder::GetPersistPath() const
{
    const std::wstring root = PersistRoot();
    // A zero character would cut the path short where it is passed on as a C string, and dot
    // segments would lead out of the persist folder. Either gives an empty path, which the first
    // constructor turns into a refusal.
    if (root.empty() || m_data.folder.find(L'\0') != std::wstring::npos || HasDotSegment(m_data.folder))
        return std::wstring();
    // "hotfolders:/a" gives root/hotfolders//a/hotfolder.dat. Without a colon the whole text
    // serves as both parts, so "in" gives root/in/in/hotfolder.dat. The place follows from the
    // folder alone, which lets Unpersist find the file again.
    const size_t colon = m_data.folder.find(L':');
    const std::wstring head = colon == std::wstring::npos ? m_data.folder : m_data.folder.substr(0, colon);
    const std::wstring tail = colon == std::wstring::npos ? m_data.folder : m_data.folder.substr(colon + 1);
    if (head.find_first_of(L"/\\") != std::wstring::npos)
        return std::wstring();
    std::wstring path = root + L"/" + head + L"/" + tail + L"/hotfolder.dat";
    for (wchar_t& c : path) {
        if (c == L'\\')
            c = L'/';
    }
    return path;
}

// A failed write is logged and the registration goes on; such a folder is just not restored after
// a restart. The flag is set in either case: it says that the folder is to be kept, not that a
// file exists.
void HotFolder::Persist()
{
    Registry& r = State();
    if (r.persistence) {
        const std::wstring path = GetPersistPath();
        HfLog(WStringFormatted(L"Persisting: %ls\n", path.c_str()));
        CuMakeParentDirectories(path.c_str());
        if (!WriteWhole(CuWideToUtf8String(path), WriteHotFolderPersist(m_data)))
            Log::Error(L"HF: could not save the hot folder %ls", m_data.folder.c_str());
    }
    m_persisted = true;
}

// Takes back the saved file and resets the flag, which tells a following Retire that the folder is
// really given up.
void HotFolder::Unpersist()
{
    if (State().persistence) {
        const std::wstring path = GetPersistPath();
        HfLog(WStringFormatted(L"Unpersisting: %ls\n", path.c_str()));
        if (!path.empty())
            unlink(CuWideToUtf8String(path).c_str());
    }
    m_persisted = false;
}

// Sends the kill job just for a folder that Unpersist has been called on. One that is still marked
// as saved will be restored, so its client must not see it ended.
void HotFolder::Retire()
{
    HfLog(WStringFormatted(L"KILL: %ls", m_data.folder.c_str()));
    if (!m_persisted)
        submitInitKillJob(false);
    HfLog(WStringFormatted(L"No longer watching directory '%ls'", m_data.folder.c_str()));
}

// Opens a new connection to this very server, on the port it listens on or, if that is 0, on the
// configured one. Failure is thrown, so callers connect inside their try block and call Finish
// afterwards.
void HotFolder::Connect()
{
    const long port = ServerListenPort() ? ServerListenPort() : Setting(L"local.MediaSocketPort", 0);
    m_connection =
        std::make_unique<Util::BufferedSocket>(ServerSelfAddress(), static_cast<uint16_t>(port), Util::TypeText);
    // A reply that never comes (a stop under way) ends the submission instead of the watcher.
    timeval limit{kJobReplySeconds, 0};
    setsockopt(m_connection->GetSocket().GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// May be called without a connection, as after a failed Connect. A failed flush is ignored because
// the connection is given up anyway, and both submission paths call this outside their try blocks.
void HotFolder::Finish()
{
    if (m_connection) {
        try {
            m_connection->Flush();
        } catch (const Util::BaseException&) {
        }
    }
    m_connection.reset();
}

// Batch 0 makes SubmitJob send a job of its own, outside a batch. A client that gave no script for
// it causes an exception there, which ends here as a log line, so such a folder can still be
// registered and removed.
void HotFolder::submitInitKillJob(bool init)
{
    try {
        Connect();
        SubmitJob(m_data.maps[init ? MapInit : MapKill], 0, 0, false, false, {});
        HfLog(WStringFormatted(L"SENT %ls", init ? L"INIT" : L"KILL"));
    } catch (const Util::BaseException& e) {
        HfLog(WStringFormatted(L"HotFolder::submitInitKillJob: EX = %ls", e.GetMessageText()));
    }
    Finish();
}

// Zero leaves an entry out of the snapshot. A busy file is left out too but also sets m_busy,
// which makes Pass treat the folder as still changing, so a half-copied file holds its whole batch
// back.
int32_t HotFolder::ScanFilter(ScanEntry& entry, int32_t depth, void* self)
{
    if (depth == 0 && entry.name.starts_with(L"_"))
        return 0;
    if (entry.IsDirectory() && entry.name.starts_with(L"."))
        return 0;
    const struct stat* status = entry.Status();
    if (status && S_ISREG(status->st_mode) && IsFileBusy(entry.path)) {
        static_cast<HotFolder*>(self)->m_busy = true;
        return 0;
    }
    return SnapRecord | SnapDescend;
}

void HotFolder::Pass(int64_t now)
{
    // Reset before the rescan, because the filter sets it during the scan. For the same reason the
    // test below must read it after RescanChanged.
    m_busy = false;
    if (m_snapshot->RescanChanged() || m_busy) {
        m_lastChange = now;
        return;
    }
    // Zero in m_lastChange means that nothing is waiting. With a delay of 5 and a last change at
    // second 100, second 105 is still too early, as 5 is not greater than 5, and second 106
    // submits. A further change starts the wait again.
    if (m_lastChange != 0 && now - m_lastChange > m_data.quietDelay) {
        submitBatch();
        m_lastChange = 0;
    }
}

// ---- Submission ---------------------------------------------------------------------------

namespace {

// Carries the walk's state through the callback's untyped pointer. The length belongs to the
// native folder, as the walk reports native paths, while the moves use the virtual one. The list
// gets just the files whose move succeeded.
struct WalkContext {
    HotFolder* folder = nullptr;
    std::wstring batchFolder;
    std::vector<std::wstring> moved;
    size_t nativeLength = 0;
    std::wstring virtualFolder;
};

int32_t MoveToBatchFolder(const std::wstring& path, int32_t directory, int32_t, void* context)
{
    auto& walk = *static_cast<WalkContext*>(context);
    // The folder itself is passed over. For a native folder "/srv/hot", 8 characters long, the
    // path "/srv/hot/sub/a.tif" gives the relative path "sub/a.tif"; the extra one skips the
    // slash.
    if (path.size() <= walk.nativeLength)
        return 1;
    const std::wstring relative = path.substr(walk.nativeLength + 1);
    const std::wstring source = WStringFormatted(L"%ls/%ls", walk.virtualFolder.c_str(), relative.c_str());
    if (directory) {
        // What the scan left out of an emptied folder goes; anything else keeps it.
        for (const wchar_t* name : {L".DS_Store", L"Thumbs.db", L".ini"})
            VirtualFileSystem::remove((source + L"/" + name).c_str());
        VirtualFileSystem::removeDir(source.c_str(), false);
        return 1;
    }
    const std::wstring target = walk.batchFolder + L"/" + relative;
    // The relative path is kept, so two files of the same name in different subfolders do not meet
    // in the batch folder.
    if (VirtualFileSystem::makeParentDirs(target.c_str()) != 0 ||
        VirtualFileSystem::rename(source.c_str(), target.c_str()) != 0) {
        Log::Error(L"HotFolder::submitBatch: EX = %ls",
                   WStringFormatted(L"Could not move %ls to %ls", source.c_str(), target.c_str()).c_str());
        return 0; // it stays and goes with the next batch
    }
    walk.moved.push_back(target);
    return 1;
}

// Reads the setting anew for each batch. A backslash takes the next character with it, so
// \.tmp$;a\;b gives the two patterns \.tmp$ and a\;b. A pattern that does not compile is logged
// and left out, and the others still apply.
std::vector<std::unique_ptr<CuPRegex>> IgnorePatterns()
{
    std::vector<std::unique_ptr<CuPRegex>> patterns;
    const wchar_t* setting = Props::GetString(nullptr, L"local.HotFolderIgnorePattern");
    const std::wstring text = setting ? setting : L"";
    std::wstring piece;
    auto flush = [&] {
        if (!piece.empty()) {
            auto pattern = std::make_unique<CuPRegex>();
            try {
                pattern->Compile(CuWideToUtf8String(piece).c_str(), CuPRegex::kCaseless);
                patterns.push_back(std::move(pattern));
            } catch (const CuPRegex::exception&) {
                Log::Warning(L"HF: ignore pattern refused: %ls", piece.c_str());
            }
        }
        piece.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 1 < text.size()) {
            piece += text[i];
            piece += text[++i];
        } else if (text[i] == L';') {
            flush();
        } else {
            piece += text[i];
        }
    }
    flush();
    return patterns;
}

// "param_lut" sets the URL parameter "lut"; names that fit none of the forms are passed over. With
// textOnly set, a file entry counts as unusable and its parameter is set to null. An unusable
// script clears the script, which the callers then refuse.
void AddUrlParams(VRLBuilder& builder, const HotFolderJobMap& map, bool textOnly)
{
    for (const auto& [name, entry] : map) {
        const bool usable = entry.IsText() || (!textOnly && entry.IsFile());
        const std::wstring value = usable ? entry.GetText() : std::wstring();
        if (name == L"script") {
            builder.script = usable ? value : std::wstring();
        } else if (name == L"function") {
            builder.SetFunction(usable ? value.c_str() : nullptr);
        } else if (name.starts_with(L"param_") && name.size() > 6) {
            if (usable)
                builder.SetParam(name.substr(6), value);
            else
                builder.SetParam(name.substr(6), static_cast<const wchar_t*>(nullptr));
        }
    }
}

} // namespace

// Moves the files of the last scan to a new batch folder, then submits the jobs over one
// connection in this order: error job, pre job, a job for each file, post job. The files are moved
// first, so later arrivals in the hot folder cannot mix with the batch.
void HotFolder::submitBatch()
{
    HotFolderData& d = m_data;
    // With folders 1 and 2 present and a stored number of 1, the batch gets 3. The raised number
    // is not saved here; after a restart the search climbs again from the saved one.
    int32_t n = d.batchFolderNumber;
    while (VirtualFileSystem::exists(WStringFormatted(L"%ls/%d", d.completedFolder.c_str(), n).c_str()))
        ++n;
    d.batchFolderNumber = n;
    WalkContext walk;
    walk.folder = this;
    walk.batchFolder = WStringFormatted(L"%ls/%d", d.completedFolder.c_str(), n);
    walk.nativeLength = d.nativeFolder.size();
    walk.virtualFolder = d.folder;
    // Holding the counted pointer keeps the tree alive for the whole walk.
    const CountedPtr<SnapshotTree> tree = m_snapshot->Current();
    DirSnapshot::Walk(tree.get(), 0, &MoveToBatchFolder, &walk);
    // A change that left no file to move, such as a deletion, ends here without opening a
    // connection.
    if (walk.moved.empty())
        return;
    HfLog(WStringFormatted(L"Submitting a batch of %d files from %ls", static_cast<int32_t>(walk.moved.size()),
                           walk.batchFolder.c_str()));
    try {
        Connect();
        {
            Util::MessageSource open(m_connection.get(), L"OpenPersistentSocket");
            open.End();
        }
        uint32_t batch = 0;
        {
            Util::MessageSource start(m_connection.get(), L"StartBatch");
            start.AddTextParam(L"client", d.client.c_str());
            start.End();
            // The id goes back as a signed number: 4294967295 is sent as "-1". Reading it as a
            // wide signed number and narrowing it to 32 bits accepts both spellings of the same
            // id.
            batch = static_cast<uint32_t>(
                std::wcstoll(ReplyText(*ReadReply(*m_connection), L"BatchIdParam").c_str(), nullptr, 0));
        }
        const std::wstring group = std::to_wstring(n);
        // The error job is optional. The pre and post jobs are not: without a script SubmitJob
        // throws, and the handler below ends the batch.
        if (!d.maps[MapError].empty())
            SubmitJob(d.maps[MapError], -3, batch, false, false, {{L"_hfGroupId", group}});
        SubmitJob(d.maps[MapPre], -1, batch, false, true, {{L"_hfGroupId", group}});
        // A client can drop a script.dct at the top of the hot folder; it is moved along with the
        // other files and then passed to each file job of this batch. It is not processed as an
        // input itself, since names ending in .dct are skipped below.
        std::wstring overrideScript = walk.batchFolder + L"/script.dct";
        if (!VirtualFileSystem::exists(overrideScript.c_str()))
            overrideScript.clear();
        // This count starts anew with each batch, while filesSubmitted runs on for as long as the
        // record lives. BuildOutputName picks between them.
        filesInBatch = 0;
        const auto patterns = IgnorePatterns();
        for (const std::wstring& file : walk.moved) {
            if (Stopping())
                throw Util::BaseException(L"The server stops; the batch's files stay in %ls", walk.batchFolder.c_str());
            const std::wstring name = LastPathComponent(file);
            bool skip = name.starts_with(L".") || EndsWithNoCase(name, L".dct");
            const std::string utf8 = CuWideToUtf8String(name);
            for (const auto& pattern : patterns)
                skip = skip || !pattern->Match(utf8.c_str(), 0).empty();
            if (skip)
                continue;
            SubmitFileJob(batch, file, walk.batchFolder, overrideScript);
            // Both counts go up after the submission, so the first file of a batch is named with
            // 0. Skipped files leave no gap in the numbers.
            ++filesSubmitted;
            ++filesInBatch;
        }
        // Waits for the jobs before it, because it is told through _hfDeleteOriginalsDir whether
        // the originals may go, and the file jobs still read them.
        SubmitJob(d.maps[MapPost], -2, batch, true, false,
                  {{L"_hfOriginalsDir", walk.batchFolder},
                   {L"_hfDeleteOriginalsDir", d.keepOriginals ? L"false" : L"true"},
                   {L"_hfGroupId", group}});
        {
            Util::MessageSource end(m_connection.get(), L"EndBatch");
            end.AddTextParam(L"BatchIdParam", std::to_wstring(static_cast<int32_t>(batch)).c_str());
            end.End();
            ReadReply(*m_connection);
        }
        Util::MessageSource close(m_connection.get(), L"ClosePersistentSocket");
        close.End();
    } catch (const Util::BaseException& e) {
        // The moved files stay in the batch folder and are not submitted again, since the watcher
        // does not look into _completed.
        Log::Error(L"HotFolder::submitBatch: EX = %ls", e.GetMessageText());
    }
    Finish();
}

// Batch 0 stands for a single job and sends the client's name instead of a batch id. The job
// number tells the kinds apart: -1 pre, -2 post, -3 error, 0 init or kill. The result is the id
// from the reply, or 0 if it has none.
uint32_t HotFolder::SubmitJob(const HotFolderJobMap& map, int32_t job, uint32_t batch, bool waitPrevious,
                              bool holdSubsequent, const std::map<std::wstring, std::wstring>& extra)
{
    if (!m_connection)
        throw Util::BaseException(L"No connection to the server");
    const wchar_t* name = batch == 0 ? L"ParsedVRL" : (job == -3 ? L"BatchErrorJob" : L"BatchJob");
    VRLBuilder builder;
    AddUrlParams(builder, map, false);
    for (const auto& [key, value] : extra)
        builder.SetParam(key, value);
    builder.SetParam(L"_hotFolderTemp", m_data.tempFolder);
    builder.SetParam(L"_jobId", std::to_wstring(job));
    // Checked before the message is begun, so no half-written message is left on a connection that
    // may still be in use.
    if (builder.script.empty())
        throw Util::BaseException(L"A script must be specified to create a complete VRL");
    const std::wstring url = builder.GetUrl();
    {
        Util::MessageSource message(m_connection.get(), name);
        if (batch != 0) {
            message.AddTextParam(L"BatchIdParam", std::to_wstring(static_cast<int32_t>(batch)).c_str());
            // The error job is sent without the ordering flags; they place the pre and post jobs
            // among the others of the batch.
            if (job != -3) {
                message.AddTextParam(L"BatchBlock", L"0");
                message.AddTextParam(L"BatchWaitPrevious", waitPrevious ? L"1" : L"0");
                message.AddTextParam(L"BatchHoldSubsequent", holdSubsequent ? L"1" : L"0");
            }
        } else {
            message.AddTextParam(L"client", m_data.client.c_str());
        }
        message.AddTextParam(L"url", url.c_str());
        AddHotFolderJobKey(message);
        message.End();
    }
    std::unique_ptr<Util::MessageSink> reply = ReadReply(*m_connection);
    return static_cast<uint32_t>(std::wcstoll(ReplyText(*reply, L"JobIdParam").c_str(), nullptr, 0));
}

void HotFolder::SubmitFileJob(uint32_t batch, const std::wstring& file, const std::wstring& batchFolder,
                              const std::wstring& overrideScript)
{
    VRLBuilder builder;
    // Just text entries are passed on here; file entries of this map reach the job as null
    // parameters.
    AddUrlParams(builder, m_data.maps[MapJob], true);
    builder.SetParam(L"_jobId", std::to_wstring(m_data.batchFolderNumber));
    builder.SetParam(L"_hotFolderTemp", m_data.tempFolder);
    builder.SetParam(L"_sourceFile", file);
    // The file "…/_completed/3/sub/x.tif" in the batch folder "…/_completed/3" gives "sub/x.tif".
    // The min keeps substr from throwing should the file's path be shorter than the folder's.
    const std::wstring relative = file.substr(std::min(file.size(), batchFolder.size() + 1));
    // The presence of forceCase decides between two sets of naming parameters: without that key,
    // the older reading of namingMode applies.
    const std::wstring name = BuildOutputName(relative, GetDestParam(L"forceCase") == nullptr);
    // In batch 3 with results kept per batch, this is "/3", and "x.png" goes to
    // destination/3/x.png. The same tail is put behind userDestination, so the two paths name the
    // same result.
    const std::wstring batchPart =
        m_data.perBatchResults ? L"/" + std::to_wstring(m_data.batchFolderNumber) : std::wstring();
    const std::wstring destPath = m_data.destination + batchPart + L"/" + name;
    HfLog(WStringFormatted(L"_destPath = %ls", destPath.c_str()));
    builder.SetParam(L"_destPath", destPath);
    builder.SetParam(L"_userFile", m_data.userDestination + batchPart + L"/" + name);
    // The constructor cut this prefix off when it sorted the entries into maps, so it is put back
    // for the job.
    for (const auto& [saveName, entry] : m_data.maps[MapSave]) {
        if (entry.IsText())
            builder.SetParam(L"_saveParam_" + saveName, entry.GetText());
        else
            builder.SetParam(L"_saveParam_" + saveName, static_cast<const wchar_t*>(nullptr));
    }
    if (!overrideScript.empty())
        builder.SetParam(L"_ductus", overrideScript);
    if (builder.script.empty())
        throw Util::BaseException(L"A script must be specified to create a complete VRL");
    {
        Util::MessageSource message(m_connection.get(), L"BatchJob");
        message.AddTextParam(L"BatchIdParam", std::to_wstring(static_cast<int32_t>(batch)).c_str());
        message.AddTextParam(L"url", builder.GetUrl().c_str());
        AddHotFolderJobKey(message);
        message.End();
    }
    ReadReply(*m_connection);
}

const std::wstring* HotFolder::GetDestParam(const std::wstring& key) const
{
    auto at = m_destParams.find(key);
    return at == m_destParams.end() ? nullptr : &at->second;
}

// Builds the result's name, with its subfolder if kept, from the destination parameters. A needed
// parameter that is missing throws NotFound, and the name then falls back to the file's own name
// with the destination extension: "sub/a.tif" with ".png" gives "a.png", without the subfolder.
std::wstring HotFolder::BuildOutputName(const std::wstring& relative, bool legacy) const
{
    struct NotFound {};
    auto need = [&](const wchar_t* key) -> const std::wstring& {
        const std::wstring* value = GetDestParam(key);
        if (!value)
            throw NotFound{};
        return *value;
    };
    // Just the first character counts, so "1" and "10" are the same here. An empty value equals
    // nothing, while a missing one leads to the fallback name.
    auto is = [&](const wchar_t* key, wchar_t c) { return !need(key).empty() && need(key)[0] == c; };
    auto number = [&](const wchar_t* key) { return static_cast<int32_t>(std::wcstol(need(key).c_str(), nullptr, 0)); };
    const size_t separator = relative.find_last_of(L"/\\");
    const std::wstring namePart = separator == std::wstring::npos ? relative : relative.substr(separator + 1);
    std::wstring name;
    try {
        std::wstring subFolder;
        if (separator != std::wstring::npos && separator > 0) {
            if (!is(L"maintainSubfolderHierarchy", L'1'))
                subFolder = relative.substr(0, separator);
        }
        OutputNaming naming;
        wchar_t mode = need(L"namingMode").empty() ? L'\0' : need(L"namingMode")[0];
        // The older numbering is mapped to the newer: 0 becomes 1, 1 becomes 0, and 2 becomes 0
        // with a text to insert. Another value turns off both mode branches below, leaving the
        // defaults of OutputNaming.
        if (legacy) {
            if (mode == L'0')
                mode = L'1';
            else if (mode == L'1')
                mode = L'0';
            else if (mode == L'2') {
                naming.insertText = need(L"addToFileName");
                mode = L'0';
            } else
                mode = L'\0';
        }
        if (mode == L'1' || mode == L'2' || mode == L'3') {
            naming.templateText = need(L"lastSaveFilename");
            if (mode != L'1') {
                naming.renumberBeforeExtension = mode == L'2';
                naming.renumberAtEnd = mode == L'3';
                const std::wstring* reset = GetDestParam(L"resetForEachBatch");
                const bool perBatch = reset && !reset->empty() && (*reset)[0] == L'1';
                // The file's index times the increment: the fourth file has index 3 and with an
                // increment of 5 gets 15. The index counts within the batch or over the record's
                // life, depending on resetForEachBatch.
                naming.counter = (perBatch ? filesInBatch : filesSubmitted) * number(L"nameIncVal");
            }
        } else if (mode == L'4' || mode == L'0') {
            if (mode == L'4') {
                naming.templateText = need(L"buildString");
                naming.buildString = true;
            }
            // The extension comes from the parameters, from the source file, or from the
            // destination extension, in that order of tests. The older parameters give it without
            // a dot, so "png" gets one added.
            if (is(L"noExtension", L'0')) {
                if (is(L"useLocalExtension", L'1')) {
                    naming.extension = (legacy ? L"." : L"") + need(L"extension");
                } else if (legacy && is(L"useWriterExtension", L'0')) {
                    naming.extension = ExtensionOf(namePart);
                } else {
                    const std::wstring& ext = m_data.destinationExtension;
                    // "_web.png" gives ".png", while ".png" and "png" are taken whole: a dot at
                    // the very front does not split anything off.
                    const size_t dot = ext.rfind(L'.');
                    naming.extension = dot != std::wstring::npos && dot > 0 ? ext.substr(dot) : ext;
                }
                naming.doNotDuplicateExtension = is(L"dontDuplicateExtension", L'1');
            }
            naming.stripExtension = is(L"stripAllAfter1stDotFirst", L'1');
        }
        if (!legacy) {
            if (is(L"padNumbers", L'1'))
                naming.padWidth = number(L"padWidth");
            if (is(L"forceCase", L'1')) {
                naming.lowerCase = is(L"lowercase", L'1');
                naming.upperCase = !naming.lowerCase;
            }
        } else {
            // The older parameters number the name and the extension apart, each with its own
            // start, step and width, but both from the file's index in the batch.
            naming.counter = filesInBatch;
            if (is(L"appendCellNumber", L'1')) {
                naming.appendNameNumber = true;
                naming.nameStartValue = number(L"nameStartVal");
                naming.nameIncrement = number(L"nameIncVal");
                naming.namePadWidth = number(L"padWidth");
            }
            if (is(L"appendCellNumberExt", L'1')) {
                naming.appendExtensionNumber = true;
                naming.extensionStartValue = number(L"extStartVal");
                naming.extensionIncrement = number(L"extIncVal");
                naming.extensionPadWidth = number(L"padWidthExt");
            }
        }
        name = naming.BuildName(namePart);
        if (!name.empty() && !subFolder.empty())
            name = subFolder + L"/" + name;
    } catch (const NotFound&) {
        name.clear();
    }
    // A name that holds ".." could lead out of the destination folder, so it is replaced as well.
    // The fallback uses just the last part of the path.
    if (name.empty() || name.find(L"..") != std::wstring::npos)
        name = WithoutExtension(LastPathComponent(namePart)) + m_data.destinationExtension;
    return name;
}

// ---- Start, stop and the command ------------------------------------------------------

void PublishHotFolderPlaces()
{
    // Joins the configured hot folders and the native roots of the client mounts into one ';' list
    // and stores it as a property. Empty entries are left out, so the list has no empty pieces.
    std::wstring places;
    auto add = [&](const std::wstring& folder) {
        if (!folder.empty())
            places += (places.empty() ? L"" : L";") + folder;
    };
    for (const std::wstring& configured : ConfiguredHotFolderPaths())
        if (!configured.empty())
            add(Props::PathList(configured));
    for (const std::wstring& mount : ClientMounts())
        for (const std::wstring& root : VirtualFileSystem::nativeMountRoots(mount.c_str()))
            add(root);
    Props::SetValue(nullptr, L"local.HotFolderPlaces", places.c_str(), true, true);
}

void InitClientHotFolders()
{
    RegisterCommand(L"HotFolder", HandleHotFolderCommand);
    Registry& r = State();
    {
        std::lock_guard<std::mutex> lock(r.stopMutex);
        // Reset before the records are restored: EnsureWatcher refuses to start a thread while the
        // flag is set, and Restore would then drop the saved files.
        r.stop = false;
    }
    // The folders of the client mounts are made here, so clients find them to make theirs in.
    for (const std::wstring& mount : ClientMounts()) {
        for (const std::wstring& root : VirtualFileSystem::nativeMountRoots(mount.c_str())) {
            std::error_code error;
            std::filesystem::create_directories(CuWideToUtf8String(root), error);
            if (error)
                Log::Warning(L"HF: the folder of the mount %ls: could not be made", mount.c_str());
        }
    }
    r.persistence = Setting(L"local.HotFolders.PersistenceDisabled", 0) == 0;
    HfLog(WStringFormatted(L"Persistence is %ls", r.persistence ? L"Enabled" : L"Disabled"));
    // With persistence off the saved files are neither read nor removed, so they are restored once
    // it is on again.
    if (!r.persistence)
        return;
    const std::wstring root = PersistRoot();
    if (root.empty())
        return;
    std::vector<std::string> files;
    // The paths are collected first and restored afterwards, since Restore may delete a file and
    // would otherwise change the tree during the walk.
    CuWalkDirectory(root.c_str(), CollectFile, &files);
    for (const std::string& file : files)
        Restore(file);
}

// Sets the flag, wakes the watcher and joins it before the records go. The join must happen
// without the registry mutex, which the watcher may need to finish its round. The flag stays set,
// so a late Register cannot start a new watcher.
void StopClientHotFolders()
{
    Registry& r = State();
    {
        std::lock_guard<std::mutex> lock(r.stopMutex);
        r.stop = true;
    }
    r.stopSignal.notify_all();
    if (r.watcher.joinable())
        r.watcher.join();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.folders.clear(); // still saved: restored at the next start, no kill job
}

int HandleHotFolderCommand(DispatchContext& context)
{
    // The entries are copied to shared storage because the command may run on its own thread after
    // the dispatch, and with it the context, has ended.
    auto message = std::make_shared<HotFolderEntries>();
    if (context.message) {
        for (const auto& [name, entry] : context.message->GetEntries())
            message->insert_or_assign(name, entry);
    }
    const std::wstring receivedFolder = context.fileParamFolder;
    // On a persistent connection the command runs right here, and the connection stays with the
    // dispatch for further messages.
    if (context.IsPersistent()) {
        RunCommand(*message, receivedFolder, *context.connection);
        return 1;
    }
    // The command waits for its init or kill job, which this server serves: it cannot run
    // on a thread the dispatch of that job may need. It takes the connection over instead.
    auto held = std::make_shared<std::unique_ptr<Util::BufferedSocket>>(context.HandOver());
    // Without a connection to take over there is nowhere to send a reply, so the command is not
    // run and 0 is returned.
    if (!*held)
        return 0;
    // The received files must outlive the dispatch: the command moves them, then their
    // folder goes.
    context.tempFolderTaken = true;
    const std::wstring jobTempFolder = context.jobTempFolder;
    StartServerThread([held, message, receivedFolder, jobTempFolder] {
        try {
            // A BaseException that gets here arose while the error reply was being sent. It must
            // be caught, since an exception that leaves a thread's function ends the process.
            RunCommand(*message, receivedFolder, **held);
        } catch (const Util::BaseException& e) {
            Log::Debug(L"HF: reply not delivered: %ls", e.GetMessageText());
        }
        // The connection is released before the folder is removed, so the client does not wait for
        // the removal. Files that the command did not move go with the folder.
        held->reset();
        VirtualFileSystem::removeDir(jobTempFolder.c_str(), true);
    });
    return 1;
}
