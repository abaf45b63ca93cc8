/*
 * Implements the script class File over the virtual file system. An object's ScriptFileData holds
 * the qualified path and at most one open stream, either reading or appending; OpenStream switches
 * direction by closing first. A shared object works on a native file borrowed through
 * ScriptNativeFileLoan, others on a PiffFile. Open streams are listed per thread, so that a clash
 * between objects of one thread is refused instead of waiting for a lock. Line reads go through
 * ReadLine, which tracks the position, and writes flush before they return. Path queries leave the
 * stream alone.
 */
#include "pixmill/script/objects/File.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/ScriptSources.h"
#include "pixmill/script/objects/ObjectData.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace vfs = VirtualFileSystem;

// ---- The native-file loan ---------------------------------------------------------------

ScriptNativeFileLoan::ScriptNativeFileLoan(ScriptNativeFileLoan&& other) noexcept
    : m_nativePath(std::exchange(other.m_nativePath, nullptr)), m_path(std::move(other.m_path)),
      m_reading(other.m_reading)
{
}

// The loan held so far moves into old, whose destructor gives it back once the new one is in
// place. Because this is noexcept, a failure to save that old file is logged there and not thrown.
// The source ends with a null path and so releases nothing.
ScriptNativeFileLoan& ScriptNativeFileLoan::operator=(ScriptNativeFileLoan&& other) noexcept
{
    if (this != &other) {
        ScriptNativeFileLoan old(std::move(*this));
        m_nativePath = std::exchange(other.m_nativePath, nullptr);
        m_path = std::move(other.m_path);
        m_reading = other.m_reading;
    }
    return *this;
}

// A destructor must not throw, so a failed save ends in the log. Code that has to know whether the
// file was saved calls Release itself first, as ScriptFileData::Close does.
ScriptNativeFileLoan::~ScriptNativeFileLoan()
{
    Util::GuardValue<int>(0, [&] {
        try {
            Release();
        } catch (const Util::BaseException& e) {
            Log::Error(L"%ls", e.GetMessageText());
        }
        return 0;
    });
}

// Gives back an earlier loan first, and when that fails throws without borrowing the new file.
// When the new file cannot be had, the path is set to null again, so the destructor has nothing to
// release.
void ScriptNativeFileLoan::Acquire(const std::wstring& path, bool forReading)
{
    Release();
    // An append stream asks for the file with its contents kept ("w" would empty a
    // memory file); the release names "w" so the file is saved back.
    ErrorCode code = vfs::acquireNativeFile(&m_nativePath, path.c_str(), forReading ? L"r" : L"a");
    if (code != kErrNone) {
        m_nativePath = nullptr;
        throw Util::BaseException(L"Open %ls failed: %ls", path.c_str(), vfs::errorTextForPath(code, path.c_str()));
    }
    m_path = path;
    m_reading = forReading;
}

void ScriptNativeFileLoan::Release()
{
    if (!m_nativePath)
        return;
    // Cleared before the call, so that a failed release is not tried a second time by the
    // destructor.
    wchar_t* native = std::exchange(m_nativePath, nullptr);
    ErrorCode code = vfs::releaseNativeFile(native, m_path.c_str(), m_reading ? L"r" : L"w");
    if (code != kErrNone)
        throw Util::BaseException(L"Failed to save %ls. Error is %ld", m_path.c_str(), static_cast<long>(code));
}

// ---- Files held by the objects of one thread ------------------------------------------------
// A stream's lock waits while another holder keeps the file, which is right for other
// threads and processes; but an object waiting for a lock that another File object of its
// own thread holds would wait for ever, and no time limit ends a waiting lock. So each
// thread keeps the files its objects hold open, and a clash with one of them is refused
// at once. Files are known by device and inode where they are native, so two mounts of
// one folder name the same file.

namespace {

// One open stream of this thread. The owner pointer serves only to find the entries of an object
// again; it is compared, not followed.
struct HeldFile {
    std::wstring key;
    bool writing;
    const ScriptFileData* owner;
};

// Per thread, since only a wait of a thread for itself can never end; a file held by another
// thread is left to the normal lock.
thread_local std::vector<HeldFile> t_heldFiles;

// Answers "device:inode", for instance "2049:77", for a native file that exists. A file that is
// not native, or not there yet, is known by its path text, so two spellings of such a path count
// as two files.
std::wstring HeldFileKey(const std::wstring& path)
{
    std::wstring native;
    if (vfs::getNativePath(path.c_str(), native, L"write") && !native.empty()) {
        struct stat record;
        if (::stat(CuNativePath(native).c_str(), &record) == 0)
            return std::to_wstring(record.st_dev) + L":" + std::to_wstring(record.st_ino);
    }
    return path;
}

} // namespace

// Throws the retry error when an object of this thread holds the file in a conflicting way. An
// object's own entry counts as well, so callers close their own stream before they ask.
void RefuseHeldFile(const std::wstring& path, bool writing)
{
    if (t_heldFiles.empty()) // the common case: no File object of this run holds a file
        return;
    const std::wstring key = HeldFileKey(path);
    for (const HeldFile& held : t_heldFiles) {
        // Two readers may share a file; one writer on either side is enough for a clash.
        if (held.key == key && (writing || held.writing))
            throw Util::BaseException(L"Open %ls failed: %ls", path.c_str(), CuGetErrorText(kErrLockRetry));
    }
}

// ---- The record -------------------------------------------------------------------------

void ScriptFileData::StreamRelease::operator()(Util::Stream* stream) const
{
    if (stream)
        stream->Release();
}

ScriptFileData::ScriptFileData(std::wstring qualifiedPath) : path(std::move(qualifiedPath)) {}

// Takes the object out of the thread's list, which would otherwise keep a dangling owner and go on
// refusing the file. Flushing and reporting failures belong to Close, which the finaliser calls
// before this runs.
ScriptFileData::~ScriptFileData()
{
    std::erase_if(t_heldFiles, [this](const HeldFile& held) { return held.owner == this; });
}

// Made on first use, over the stream open at that time. It needs an open stream, and Close drops
// it together with that stream, so a buffer is not carried over to another one.
Util::StreamBuffer& ScriptFileData::Buffer()
{
    if (!buffer)
        buffer = std::make_unique<Util::StreamBuffer>(stream.get(), Util::StreamBuffer::kDefaultSize);
    return *buffer;
}

// Leaves a stream already open in the wanted direction as it is, with its position. Otherwise it
// closes the old one, which may throw for a failed write, and opens anew: reading from the start,
// writing in append mode, so existing contents stay.
void ScriptFileData::OpenStream(bool forReading)
{
    if (stream) {
        if (reading == forReading)
            return;
        Close();
    }
    RefuseHeldFile(path, !forReading);
    const wchar_t* mode = forReading ? L"r" : L"a";
    const int32_t streamType = forReading ? 0 : Util::TypeDetect;
    // The new loan and stream stay in locals until both exist, so a failed open leaves the object
    // closed and not half open. On the way out the stream goes first, then the native file under
    // it.
    ScriptNativeFileLoan loan;
    std::unique_ptr<Util::Stream, StreamRelease> opened;
    if (shared) {
        loan.Acquire(path, forReading);
        opened.reset(new Util::File(std::wstring(loan.NativePath()), mode, streamType));
    } else {
        opened.reset(new PiffFile(path.c_str(), mode, streamType));
    }
    // The key is worked out after the open, because a file that the open has just created has a
    // device and inode only now. RefuseHeldFile above could know it by its path alone.
    t_heldFiles.push_back({HeldFileKey(path), !forReading, this});
    nativeFile = std::move(loan);
    stream = std::move(opened);
    reading = forReading;
    lineNumber = 0;
}

// Empties the members before anything can fail, so after an exception the object counts as closed
// and can be opened again. lineNumber is left alone: when a script reads three lines, closes and
// reads the next, ReadLine reopens the file, skips three lines and returns the fourth.
void ScriptFileData::Close()
{
    std::erase_if(t_heldFiles, [this](const HeldFile& held) { return held.owner == this; });
    // Released in reverse order also when flushing fails: buffer, stream, native file.
    ScriptNativeFileLoan loan = std::move(nativeFile);
    std::unique_ptr<Util::Stream, StreamRelease> closing = std::move(stream);
    std::unique_ptr<Util::StreamBuffer> flushing = std::move(buffer);
    if (flushing)
        flushing->Flush();
    flushing.reset();
    // A written remote file is sent on close: its failure is the write's failure.
    int32_t code = 0;
    // The cast holds because an unshared stream is made as a PiffFile, and SetShared closes the
    // stream before it changes the flag. The code is kept until the stream is freed, then thrown.
    if (closing && !shared && !reading)
        code = static_cast<PiffFile*>(closing.get())->Close();
    closing.reset();
    // Comes after the stream is gone, since the release saves the native file back and must find
    // all its bytes written. For an unshared file the loan is empty and this does nothing.
    loan.Release();
    if (code != kErrNone)
        throw Util::BaseException(L"Could not write file '%ls' (%ls)", path.c_str(),
                                  vfs::errorTextForPath(code, path.c_str()));
}

bool ScriptFileData::ReadLine(std::wstring& out, uint32_t index)
{
    if (lineNumber < 0 || index < static_cast<uint32_t>(lineNumber))
        Close();
    OpenStream(true);
    if (!stream || !reading)
        return false;
    Util::StreamBuffer& lines = Buffer();
    // A PiffFile can exist without a handle; there is nothing to read then, and the caller gets
    // the same answer as at the end of the file.
    if (!shared && !static_cast<PiffFile*>(stream.get())->GetHandle())
        return false;
    std::wstring skipped;
    // Skipped lines are read in full, so going forward costs the lines between, and going back
    // costs all lines from the start.
    while (static_cast<uint32_t>(lineNumber) < index) {
        if (lineNumber == INT32_MAX || !lines.ReadLine(skipped))
            return false;
        ++lineNumber;
    }
    // The count is signed: a file of more lines ends there.
    if (lineNumber == INT32_MAX || !lines.ReadLine(out))
        return false;
    ++lineNumber;
    return true;
}

// Appends the bytes and flushes at once, so a failure of the stream shows in this call and not in
// a later, unrelated one. A count of 0 still opens the file for writing.
bool ScriptFileData::WriteBytes(const void* bytes, size_t count)
{
    OpenStream(false);
    if (!stream || reading)
        return false;
    Util::StreamBuffer& out = Buffer();
    out.WriteBytes(bytes, count);
    out.Flush();
    return true;
}

namespace {

// ---- Values ---------------------------------------------------------------------------------

jseVariable NewBuffer(jseContext cx, const std::vector<uint8_t>& bytes)
{
    jseVariable result = jseCreateVariable(cx, jseTypeBuffer);
    jsePutBuffer(cx, result, bytes.data(), bytes.size());
    return result;
}

// A script number as a byte count: NaN and negatives are 0, too large ones the largest.
uint64_t ByteCount(jseContext cx, jseVariable var)
{
    jseVariable number = jseCreateConvertedVariable(cx, var, jseToNumber);
    double value = number ? jseGetNumber(cx, number) : 0.0;
    if (number)
        jseDestroyVariable(cx, number);
    // Written as a negation because a comparison with NaN is false, which sends NaN here along
    // with zero and negatives.
    if (!(value > 0))
        return 0;
    // The constant is 2 to the power of 64. Converting a double of that size or more to uint64_t
    // is undefined, so it is cut off before the cast.
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Runs a method's body with the object's record; no value when `this` is no File object.
template <class Body>
jseVariable WithRecord(jseContext cx, Body body)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ScriptFileData* file = ObjectData::OfThis<ScriptFileData>(cx);
        return file ? body(*file) : nullptr;
    });
}

// A failure of the body becomes the message "<format>" with the path and its text.
template <class Body>
bool ReportingAs(jseContext cx, const wchar_t* format, const std::wstring& path, Body body)
{
    try {
        return body();
    } catch (const Util::BaseException& e) {
        ReportScriptError(cx, format, path.c_str(), e.GetMessageText());
        return false;
    }
}

// ---- Construction and finalisation ------------------------------------------------------

void FinalizeFile(jseContext cx, jseVariable object)
{
    ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The object gives up its record here, so the record is freed at the end of the body even
        // when Close throws.
        std::unique_ptr<ScriptFileData> file = ObjectData::Release<ScriptFileData>(cx, object);
        // No script runs to hear a collected object's failure: the log does.
        try {
            if (file)
                file->Close();
        } catch (const Util::BaseException& e) {
            Log::Error(L"%ls", e.GetMessageText());
        }
        return nullptr;
    });
}

const jseObjectCallbacks kFileCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeFile, nullptr, {}};

jseVariable Construct(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        std::wstring path;
        // Qualified once, when the object is made, so that later calls of its methods work from
        // the same full path.
        vfs::qualifyPath(ScriptPathText(cx, argv[0]).c_str(), L"write", false, path);
        ObjectData::Attach(cx, jseGetCurrentThisVariable(cx), std::make_unique<ScriptFileData>(std::move(path)),
                           &kFileCallbacks);
        return nullptr;
    });
}

// ---- Names ------------------------------------------------------------------------------------

jseVariable GetType(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, L"File"); });
}

// The part of the path; an empty text when no file system makes it.
jseVariable PathPart(jseContext cx, int32_t part)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        wchar_t* text = nullptr;
        // The path part comes from the host heap, so it is freed with HostHeapFree; held takes it
        // over only when the call succeeded.
        std::unique_ptr<wchar_t, void (*)(void*)> held(nullptr, HostHeapFree);
        if (vfs::getPathPart(part, &text, file.path.c_str(), nullptr) == kErrNone)
            held.reset(text);
        return ScriptString(cx, held ? held.get() : L"");
    });
}

jseVariable GetFileName(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 3); }
jseVariable GetFileNameNoExt(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 4); }
jseVariable GetFileExtension(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 2); }
jseVariable GetFilePath(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 0); }
jseVariable GetFilePathNoExt(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 1); }
jseVariable GetParentPath(jseContext cx, unsigned, jseVariable*) { return PathPart(cx, 5); }

// ---- Copy and clear -----------------------------------------------------------------------------

struct HandleClose {
    // Drops the code that close returns. Where that code matters, as for the target of a copy, the
    // handle is released from the pointer and closed by hand.
    void operator()(PiffHandle* handle) const { vfs::close(handle); }
};
using OpenHandle = std::unique_ptr<PiffHandle, HandleClose>;

constexpr size_t kCopyPiece = 31500;

// Copies the file, or count bytes of it from offset, to the destination. The script gets false
// when one of the two files cannot be opened, and no value when an exception was reported.
jseVariable Copy(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        try {
            std::wstring destination = ScriptPathText(cx, argv[0]);
            // Ends the object's own use of the source first; a stream it still had open for
            // writing would make the next check refuse the copy.
            file.Close();
            RefuseHeldFile(file.path, false);
            RefuseHeldFile(destination, true);
            // A copy onto its own source would wait for ever for the lock its reading side holds.
            std::wstring qualified;
            vfs::qualifyPath(destination.c_str(), L"write", false, qualified);
            if (HeldFileKey(qualified) == HeldFileKey(file.path))
                throw Util::BaseException(L"Open %ls failed: %ls", destination.c_str(), CuGetErrorText(kErrLockRetry));
            PiffHandle* opened = nullptr;
            if (ErrorCode code = vfs::open(&opened, file.path.c_str(), L"rb"); code != kErrNone) {
                ReportScriptError(cx, L"Could not read file '%ls' (%ls)", file.path.c_str(),
                                  vfs::errorTextForPath(code, file.path.c_str()));
                return ScriptBoolean(cx, false);
            }
            OpenHandle source(opened);
            int32_t offset = argc > 1 ? jseGetInt32Datum(cx, argv[1], nullptr) : 0;
            // Without a third argument the largest count stands for "up to the end of the file".
            uint64_t count = argc > 2 ? ByteCount(cx, argv[2]) : std::numeric_limits<uint64_t>::max();
            source->kind->seek(source.get(), offset, Util::SeekBegin);

            vfs::makeParentDirs(destination.c_str());
            if (ErrorCode code = vfs::open(&opened, destination.c_str(), L"wb"); code != kErrNone) {
                ReportScriptError(cx, L"Could not write file '%ls' (%ls)", destination.c_str(),
                                  vfs::errorTextForPath(code, destination.c_str()));
                return ScriptBoolean(cx, false);
            }
            OpenHandle target(opened);
            std::vector<uint8_t> piece(kCopyPiece);
            uint64_t read = 0;
            uint64_t written = 0;
            // Ends at the end of the source or once more than count bytes were read. For a count
            // of 40000 the first piece of 31500 is written whole; of the second, if it is full
            // too, 8500 bytes are kept, and 63000 read then exceeds the count. When the bytes read
            // equal the count exactly, one more piece is read of which nothing is kept.
            for (;;) {
                size_t got = source->kind->read(piece.data(), 1, piece.size(), source.get());
                if (got == 0)
                    break;
                size_t keep = static_cast<size_t>(std::min<uint64_t>(got, count - written));
                if (keep)
                    written += target->kind->write(piece.data(), 1, keep, target.get());
                read += got;
                if (read > count)
                    break;
            }
            source.reset();
            // Closed by hand for its code: a written file may be sent or saved only on close, so a
            // failure can first show here.
            if (ErrorCode code = vfs::close(target.release()); code != kErrNone)
                ReportScriptError(cx, L"Could not write file '%ls' (%ls)", destination.c_str(),
                                  vfs::errorTextForPath(code, destination.c_str()));
            return ScriptBoolean(cx, true);
        } catch (const Util::BaseException& e) {
            ReportScriptError(cx, L"File copy failed: %ls", e.GetMessageText());
            return nullptr;
        }
    });
}

jseVariable Clear(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        try {
            // Asked before the open, because mode "w" would create a file that is missing, and
            // clearing is not meant to do that.
            if (!vfs::exists(file.path.c_str()))
                return ScriptBoolean(cx, false);
            // Lets go of the object's own hold, so the check that follows can be refused only for
            // the sake of another File object of this thread.
            file.Close();
            RefuseHeldFile(file.path, true);
            PiffHandle* opened = nullptr;
            if (vfs::open(&opened, file.path.c_str(), L"w") != kErrNone) {
                ReportScriptError(cx, L"Could not clear file '%ls'", file.path.c_str());
                return ScriptBoolean(cx, false);
            }
            // The open itself has emptied the file; the handle is held just to be closed at the
            // end of the scope.
            OpenHandle emptied(opened);
            return ScriptBoolean(cx, true);
        } catch (const Util::BaseException& e) {
            ReportScriptError(cx, L"Clear failed: %ls", e.GetMessageText());
            return nullptr;
        }
    });
}

// ---- Queries and changes by path ------------------------------------------------------------

template <class Query>
jseVariable PathQuery(jseContext cx, Query query)
{
    // Works from the path alone: the object's stream is neither opened nor closed by the queries
    // built on this.
    return WithRecord(cx, [&](ScriptFileData& file) { return query(file.path.c_str()); });
}

jseVariable Remove(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx, [&](const wchar_t* path) { return ScriptBoolean(cx, vfs::remove(path) == 0); });
}

// A request's system script asks for its script file, which the include finder of this
// thread then found in the request before: one stat answers as the full look would.
jseVariable Exists(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(
        cx, [&](const wchar_t* path) { return ScriptBoolean(cx, KnownScriptFileExists(path) || vfs::exists(path)); });
}

jseVariable IsDirectory(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx, [&](const wchar_t* path) { return ScriptBoolean(cx, vfs::isDirectory(path)); });
}

// isFile warns "No file system found for isFile() for %ls" when nothing takes the path.
jseVariable IsFile(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx, [&](const wchar_t* path) { return ScriptBoolean(cx, vfs::isFile(path)); });
}

jseVariable GetSize(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx,
                     [&](const wchar_t* path) { return ScriptNumber(cx, static_cast<double>(vfs::getSize(path))); });
}

jseVariable GetLastModified(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx,
                     [&](const wchar_t* path) { return ScriptNumber(cx, static_cast<double>(vfs::getModDate(path))); });
}

jseVariable GetLastAccessed(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx,
                     [&](const wchar_t* path) { return ScriptNumber(cx, static_cast<double>(vfs::getAccDate(path))); });
}

jseVariable Rename(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        // The record keeps its old path after a successful rename, so further calls on the same
        // object still go to the old name.
        bool renamed = vfs::rename(file.path.c_str(), ScriptPathText(cx, argv[0]).c_str()) == 0;
        if (!renamed)
            ReportScriptError(cx, L"Could not rename file '%ls'", file.path.c_str());
        return ScriptBoolean(cx, renamed);
    });
}

jseVariable MakeDirectory(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        // Every folder above a placeholder inside the path: the path and its parents.
        CuPath inside(CuMakePath(file.path, false, L'/'), L'/');
        // For a path "a/b" the call gets "a/b/x" and makes "a" and "a/b". The placeholder itself
        // is not created.
        inside.AppendPathComponent(L"x");
        bool made = vfs::makeParentDirs(inside.GetText().c_str()) == 0;
        if (!made)
            ReportScriptError(cx, L"Could not create directory '%ls'", file.path.c_str());
        return ScriptBoolean(cx, made);
    });
}

jseVariable RemoveDirectory(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        bool recursive = argc > 0 && jseGetBooleanDatum(cx, argv[0], nullptr) != 0;
        bool removed = vfs::removeDir(file.path.c_str(), recursive) == 0;
        if (!removed)
            ReportScriptError(cx, L"Could not remove directory '%ls'", file.path.c_str());
        return ScriptBoolean(cx, removed);
    });
}

jseVariable ClearCached(jseContext cx, unsigned, jseVariable*)
{
    return PathQuery(cx, [&](const wchar_t* path) { return ScriptBoolean(cx, vfs::clearCached(path) == 0); });
}

// ---- Lines and bytes ------------------------------------------------------------------------

jseVariable Length(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        // lines is both the count and the index asked for, so after the first call each read goes
        // on where the last one stopped. In a file of three lines, indexes 0 to 2 succeed, index 3
        // fails and the answer is 3. The position stays at the end, so readNextLine finds nothing
        // more afterwards.
        uint32_t lines = 0;
        std::wstring line;
        bool read = ReportingAs(cx, L"Could not read file '%ls': %ls", file.path, [&] {
            while (file.ReadLine(line, lines))
                ++lines;
            return true;
        });
        // A failure part of the way through gives 0 and not the lines counted until then.
        return ScriptNumber(cx, read ? lines : 0);
    });
}

// The script gets no value both past the last line and after a failure; only the failure also
// reports an error.
jseVariable LineAt(jseContext cx, ScriptFileData& file, uint32_t index)
{
    std::wstring line;
    bool found =
        ReportingAs(cx, L"Could not read file '%ls': %ls", file.path, [&] { return file.ReadLine(line, index); });
    return found ? ScriptString(cx, line) : nullptr;
}

jseVariable Read(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRecord(cx,
                      [&](ScriptFileData& file) { return LineAt(cx, file, jseGetUint32Datum(cx, argv[0], nullptr)); });
}

jseVariable ReadNextLine(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        // After readBinary the line number is -1; it is raised to 0 here, and ReadLine, seeing the
        // negative number, reopens the file and returns its first line.
        return LineAt(cx, file, static_cast<uint32_t>(std::max(file.lineNumber, 0)));
    });
}

// Adds the text at the end of the file, since OpenStream appends; a script that wants to replace
// the contents calls clear first. The missing parent folders are made before the open, which needs
// them.
jseVariable Write(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        vfs::makeParentDirs(file.path.c_str());
        std::wstring text = ScriptText(cx, argv[0]);
        bool written = ReportingAs(cx, L"Could not write file '%ls': %ls", file.path, [&] {
            file.OpenStream(false);
            if (!file.stream || file.reading)
                return false;
            Util::StreamBuffer& out = file.Buffer();
            // The coder writes a line feed without a carriage return before it as CR LF
            // on the streams that ask for it.
            out.PutString(text);
            out.Flush();
            return true;
        });
        return ScriptBoolean(cx, written);
    });
}

// The bytes of an Array-like object: each element's low 8 bits, taken in pieces so an
// object claiming a huge length never needs its whole length in memory.
constexpr size_t kBinaryPiece = 65536;

// Writes the elements in pieces of up to 65536 bytes: a length of 70000 goes out as 65536 and then
// 4464. The result is true only when all pieces were written; an exception ends the loop at once.
bool WriteElements(jseContext cx, ScriptFileData& file, jseVariable object)
{
    size_t length = jseGetArrayLength(cx, object);
    std::vector<uint8_t> piece;
    piece.reserve(std::min(length, kBinaryPiece));
    bool written = true;
    for (size_t index = 0; index < length; ++index) {
        jseVariable element =
            jseIndexMemberEx(cx, object, static_cast<long>(index), jseTypeUndefined, jseDontCreateMember);
        // Only the low byte counts, so 300 becomes 44 and -1 becomes 255. A missing element is
        // written as 0, and looking it up does not add it to the object.
        piece.push_back(static_cast<uint8_t>(element ? jseGetLong(cx, element) & 0xFF : 0));
        if (element)
            jseDestroyVariable(cx, element);
        if (piece.size() == kBinaryPiece || index + 1 == length) {
            // The write stands before the && so that it is carried out even when an earlier piece
            // returned false.
            written = file.WriteBytes(piece.data(), piece.size()) && written;
            piece.clear();
        }
    }
    static const uint8_t kNone = 0;
    // An object of length 0 skips the loop, so this empty write opens the file in its place, as a
    // write of an empty buffer does.
    return length ? written : file.WriteBytes(&kNone, 0);
}

jseVariable WriteBinary(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        vfs::makeParentDirs(file.path.c_str());
        jseDataType type = jseGetType(cx, argv[0]);
        bool written = ReportingAs(cx, L"Could not write file '%ls': %ls", file.path, [&] {
            if (type == jseTypeObject)
                return WriteElements(cx, file, argv[0]);
            // Any type but object and buffer gives false without an error message, and the file is
            // not opened for it.
            if (type != jseTypeBuffer)
                return false;
            size_t length = 0;
            const void* bytes = jseGetBuffer(cx, argv[0], &length);
            return file.WriteBytes(bytes, length);
        });
        return ScriptBoolean(cx, written);
    });
}

// Reads count bytes from offset, or from the current position when no offset or a negative one is
// given. A count of 0 or less means the rest. In a file of 100 bytes, offset 90 with count 20
// gives the last 10 bytes, and offset 150 is cut to 100 and gives none.
jseVariable ReadBinary(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        long count = jseGetIntegerDatum(cx, argv[0], nullptr);
        long offset = argc > 1 ? jseGetIntegerDatum(cx, argv[1], nullptr) : -1;
        std::vector<uint8_t> bytes;
        ReportingAs(cx, L"Could not read file '%ls': %ls", file.path, [&] {
            file.OpenStream(true);
            // After bytes, the next line read starts again at the first line.
            file.lineNumber = -1;
            Util::StreamBuffer& in = file.Buffer();
            int64_t size = std::max<int64_t>(file.stream->GetSize(), 0);
            if (offset >= 0)
                in.Seek(std::min<int64_t>(offset, size), Util::SeekBegin);
            // Tell is asked of the buffer and not of the stream, which may already be further on
            // than the bytes handed out.
            int64_t remaining = std::max<int64_t>(size - in.Tell(), 0);
            int64_t wanted = count > 0 && count < remaining ? count : remaining;
            bytes.resize(static_cast<size_t>(wanted));
            bytes.resize(in.ReadBytes(bytes.data(), bytes.size()));
            return true;
        });
        return NewBuffer(cx, bytes);
    });
}

// Reads the stream directly, past the line buffer, into memory sized by what the stream says of
// itself. A single Read may return less than asked, so it is repeated until nothing comes. The
// file is closed before the result is made, and a stream that ended short of its size gives no
// value.
jseVariable ReadAll(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        file.OpenStream(true);
        int64_t size = std::max<int64_t>(file.stream->GetSize(), 0);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        size_t got = 0;
        while (got < bytes.size()) {
            size_t more = file.stream->Read(bytes.data() + got, bytes.size() - got);
            if (more == 0)
                break;
            got += more;
        }
        file.Close();
        return got == bytes.size() ? NewBuffer(cx, bytes) : nullptr;
    });
}

// ---- Folders ----------------------------------------------------------------------------------

struct Listing {
    jseContext cx;
    jseVariable array;
    // Index of the next free array slot; it moves on only after an entry has been stored, so a
    // failed entry leaves no gap.
    long next = 0;
};

// Adds a File object for each entry and keeps the walk out of sub-folders.
int32_t AddFileToArray(int32_t kind, const wchar_t* path, void* context) noexcept
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        auto* listing = static_cast<Listing*>(context);
        if (kind != 0 && kind != 1)
            return 0;
        jseContext cx = listing->cx;
        jseStack stack = jseCreateStack(cx);
        jseVariable name = ScriptString(cx, path ? path : L"");
        jsePush(cx, stack, name, 1);
        jseVariable made = nullptr;
        // Calls the script constructor, so each entry becomes a full File object with its own
        // record. An entry that cannot be built is left out.
        if (!CallGlobalFunction(cx, L"File", stack, &made) || !made)
            return 0;
        jseVariable slot = jseIndexMemberEx(cx, listing->array, listing->next, jseTypeObject, 0);
        if (!slot) {
            jseDestroyVariable(cx, made);
            return 0;
        }
        jseAssign(cx, slot, made);
        jseDestroyVariable(cx, slot);
        jseDestroyVariable(cx, made);
        ++listing->next;
        return kind;
    });
}

jseVariable List(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        Listing listing{cx, nullptr};
        if (!NewEmptyArray(cx, &listing.array)) {
            // No array could be made, so the script is stopped with an error and not handed an
            // empty list.
            jseLibSetErrorFlag(cx);
            return nullptr;
        }
        vfs::walk(file.path.c_str(), AddFileToArray, &listing);
        return listing.array;
    });
}

// The bytes free to us on the volume of the native folder; 0 when it cannot be asked.
uint64_t FreeBytes(const wchar_t* nativeFolder)
{
    struct statvfs volume {};
    std::string folder = CuNativePath(nativeFolder);
    if (::statvfs(folder.c_str(), &volume) != 0)
        return 0;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // before the product: 2000000 blocks of 4096 bytes are 8192000000 bytes, more than 32 bits
    // hold.
    return static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_frsize);
}

jseVariable FreeSpaceGB(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        std::wstring folder = file.path;
        // statvfs needs something that exists, and the path may name a file not written yet, so
        // its parent folder is asked in its place.
        if (!vfs::isDirectory(folder.c_str()))
            folder = CuPath(CuMakePath(file.path, false, L'/'), L'/').GetParentPath();
        vfs::NativeFile native(folder.c_str(), L"write");
        uint64_t free = FreeBytes(native.nativePath());
        native.release();
        // Divides by 2 to the power of 30, so 8192000000 bytes are about 7.63.
        return ScriptNumber(cx, static_cast<double>(free) / 1073741824.0);
    });
}

// ---- Sharing and locks ------------------------------------------------------------------------

jseVariable CloseFile(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        file.Close();
        return nullptr;
    });
}

jseVariable IsShared(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ScriptFileData& file) { return ScriptBoolean(cx, file.shared); });
}

jseVariable SetShared(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRecord(cx, [&](ScriptFileData& file) -> jseVariable {
        // Must come before the flag changes, because Close decides by shared how the open stream
        // has to be closed. When it throws, the flag keeps its old value.
        file.Close();
        file.shared = jseGetBooleanDatum(cx, argv[0], nullptr) != 0;
        return nullptr;
    });
}

// A lock value: given ones are read as unsigned 32-bit and passed on as signed.
int32_t LockValue(jseContext cx, unsigned argc, jseVariable* argv, unsigned index)
{
    // A script's 4294967295 therefore arrives as -1, the same value as an argument left out.
    return argc > index ? static_cast<int32_t>(jseGetUint32Datum(cx, argv[index], nullptr)) : -1;
}

// Runs a lock operation of the path's kind: false when no file system takes the path,
// true when the kind has no such operation, else whether the operation answered 0. The
// operation gets null for a kind whose record is too short to hold the lock slots.
template <class Operation>
jseVariable LockCall(jseContext cx, Operation operation)
{
    return WithRecord(cx, [&](ScriptFileData& file) {
        FileSystemKind* kind = nullptr;
        if (vfs::resolve(file.path.c_str(), nullptr, &kind, nullptr, nullptr, nullptr) != kErrNone || !kind)
            return ScriptBoolean(cx, false);
        return ScriptBoolean(cx, operation(kind->size >= FILE_SYSTEM_KIND_SIZE ? kind : nullptr, file.path.c_str()));
    });
}

jseVariable AcquireLock(jseContext cx, unsigned argc, jseVariable* argv)
{
    return LockCall(cx, [&](FileSystemKind* kind, const wchar_t* path) {
        // The tests stop at the first that holds, so the lock arguments are converted only when
        // the kind has the operation.
        return !kind || !kind->acquireLock ||
               kind->acquireLock(path, LockValue(cx, argc, argv, 0), LockValue(cx, argc, argv, 1)) == 0;
    });
}

jseVariable ReleaseLock(jseContext cx, unsigned, jseVariable*)
{
    return LockCall(cx, [](FileSystemKind* kind, const wchar_t* path) {
        return !kind || !kind->releaseLock || kind->releaseLock(path) == 0;
    });
}

// clang-format off
const jseFunctionDescription kFileTable[] = {
    ScriptClassRow(L"File", Construct, 1, -1),
    ScriptMethodRow(L"getType", GetType, 0, -1),
    ScriptMethodRow(L"getFileName", GetFileName, 0, -1),
    ScriptMethodRow(L"getFileNameNoExt", GetFileNameNoExt, 0, -1),
    ScriptMethodRow(L"getFileExtension", GetFileExtension, 0, -1),
    ScriptMethodRow(L"getFilePath", GetFilePath, 0, -1),
    ScriptMethodRow(L"getFilePathNoExt", GetFilePathNoExt, 0, -1),
    ScriptMethodRow(L"getParentPath", GetParentPath, 0, -1),
    ScriptMethodRow(L"copy", Copy, 1, -1),
    ScriptMethodRow(L"clear", Clear, 0, -1),
    ScriptMethodRow(L"remove", Remove, 0, -1),
    ScriptMethodRow(L"exists", Exists, 0, -1),
    ScriptMethodRow(L"isDirectory", IsDirectory, 0, -1),
    ScriptMethodRow(L"isFile", IsFile, 0, -1),
    ScriptMethodRow(L"getSize", GetSize, 0, -1),
    ScriptMethodRow(L"getLastModified", GetLastModified, 0, -1),
    ScriptMethodRow(L"getLastAccessed", GetLastAccessed, 0, -1),
    ScriptMethodRow(L"length", Length, 0, -1),
    ScriptMethodRow(L"rename", Rename, 1, -1),
    ScriptMethodRow(L"write", Write, 1, -1),
    ScriptMethodRow(L"writeBinary", WriteBinary, 1, -1),
    ScriptMethodRow(L"readBinary", ReadBinary, 1, 2),
    ScriptMethodRow(L"read", Read, 1, -1),
    ScriptMethodRow(L"readNextLine", ReadNextLine, 0, -1),
    ScriptMethodRow(L"readAll", ReadAll, 0, 0),
    ScriptMethodRow(L"mkdir", MakeDirectory, 0, -1),
    ScriptMethodRow(L"rmdir", RemoveDirectory, 0, -1),
    ScriptMethodRow(L"list", List, 0, -1),
    ScriptMethodRow(L"clearCached", ClearCached, 0, -1),
    ScriptMethodRow(L"close", CloseFile, 0, -1),
    ScriptMethodRow(L"freeSpaceGB", FreeSpaceGB, 0, -1),
    ScriptMethodRow(L"isShared", IsShared, 0, -1),
    ScriptMethodRow(L"setShared", SetShared, 1, -1),
    ScriptMethodRow(L"acquireLock", AcquireLock, 0, 2),
    ScriptMethodRow(L"releaseLock", ReleaseLock, 0, 0),
    kScriptTableEnd,
};
// clang-format on

} // namespace

int AddFileLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kFileTable, context);
}
