// A counted stream over an open virtual file.
#include "pixmill/foundation/vfs/PiffFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <cstring>
#include <memory>
#include <utility>

namespace VirtualFileSystem {

// Two bytes settle the UTF-16 marks, and a third is read only after EF BB. Call it on a handle at
// the start of the file: the bytes are taken from the current position, but the rewind goes to
// position 0.
int32_t probeByteOrderMark(PiffHandle* handle, bool* markFound)
{
    *markFound = false;
    uint8_t mark[3] = {};
    size_t got = handle->kind->read(mark, 1, 2, handle);
    if (got == 2) {
        if (mark[0] == 0xFE && mark[1] == 0xFF) {
            *markFound = true;
            return Util::TypeUTF16BE;
        }
        if (mark[0] == 0xFF && mark[1] == 0xFE) {
            *markFound = true;
            return Util::TypeUTF16LE;
        }
        if (mark[0] == 0xEF && mark[1] == 0xBB && handle->kind->read(mark + 2, 1, 1, handle) == 1 && mark[2] == 0xBF) {
            *markFound = true;
            return Util::TypeUTF8;
        }
    }
    // Up to three bytes may be consumed by now, for example EF BB 41, so the rewind gives them
    // back to the next read as content. Files shorter than two bytes come here as well.
    handle->kind->seek(handle, 0, Util::SeekBegin);
    return Util::TypeText;
}

} // namespace VirtualFileSystem

namespace {

// Binary and 8-bit text are left out: for them, leading bytes that look like a mark are content
// and are neither skipped nor checked.
bool ProbesMark(int32_t type)
{
    return type == Util::TypeDetect || type == Util::TypeUTF8 || type == Util::TypeUTF16BE || type == Util::TypeUTF16LE;
}

// The mark each text type writes at position 0.
struct Mark {
    const uint8_t* bytes;
    size_t size;
};

Mark MarkOf(int32_t type)
{
    static const uint8_t utf8[] = {0xEF, 0xBB, 0xBF};
    static const uint8_t be[] = {0xFE, 0xFF};
    static const uint8_t le[] = {0xFF, 0xFE};
    switch (type) {
    case Util::TypeUTF8:
        return {utf8, sizeof utf8};
    case Util::TypeUTF16BE:
        return {be, sizeof be};
    case Util::TypeUTF16LE:
        return {le, sizeof le};
    default:
        // The zero size tells Write that there is no mark to put out.
        return {nullptr, 0};
    }
}

} // namespace

// The order matters: type 0 is replaced first, an append then settles its type from the existing
// file, and only after that is the real handle opened. Reading modes probe that handle itself,
// which leaves it just past the mark, so the first Read returns content.
PiffFile::PiffFile(const wchar_t* path, const wchar_t* mode, int32_t streamType)
    : Util::Stream(streamType), m_path(path ? path : L"")
{
    m_crlf = true;
    m_diskFile = false;
    wchar_t first = mode ? mode[0] : 0;
    if (m_streamType == 0)
        m_streamType = first == L'r' ? Util::TypeDetect : Util::TypeText;
    // The probe uses a handle of its own, which is closed again before the file is opened for
    // appending.
    if (first == L'a' && ProbesMark(m_streamType))
        SettleTypeForAppend(mode);

    ErrorCode code = VirtualFileSystem::open(&m_handle, m_path.c_str(), mode);
    // A wait for another's lock that the run's time limit ended says so.
    if (code == kErrLockRetry)
        throw Util::FileException(L"Could not open file %ls, error %d: %ls", m_path.c_str(), static_cast<int>(code),
                                  CuGetErrorText(code));
    if (code != kErrNone)
        throw Util::FileException(L"Could not open file %ls, error %d: %ls.", m_path.c_str(), static_cast<int>(code),
                                  VirtualFileSystem::errorTextForPath(code, m_path.c_str()));
    // Closed again when the checks refuse the file: the destructor will not run then.
    std::unique_ptr<PiffHandle, decltype(&VirtualFileSystem::close)> opened(m_handle, &VirtualFileSystem::close);
    if (first == L'r' && ProbesMark(m_streamType)) {
        bool found = false;
        int32_t probed = VirtualFileSystem::probeByteOrderMark(m_handle, &found);
        CheckProbedType(probed, found);
    } else if (m_streamType == Util::TypeDetect) {
        // Append modes have replaced TypeDetect by now and reading modes took the branch above, so
        // this catches other modes for which the caller asked for detection explicitly.
        throw Util::FileException(L"Stream type \"TypeDetect\" not allowed for writing. File: %ls", m_path.c_str());
    }
    // All checks passed, so the handle stays open and Close or the destructor ends it.
    opened.release();
}

// The close's code is lost here; a caller that must know whether the close succeeded calls Close
// itself first.
PiffFile::~PiffFile() { Close(); }

int32_t PiffFile::Close()
{
    // The member is cleared before the close, so a second Close, or the destructor after one,
    // finds null and answers 0 instead of closing twice.
    PiffHandle* handle = std::exchange(m_handle, nullptr);
    return handle ? VirtualFileSystem::close(handle) : 0;
}

// Detection takes whatever the probe found. An explicit type is refused only when a different mark
// is present; a file without a mark is accepted, so TypeUTF16LE stays in force for unmarked data.
void PiffFile::CheckProbedType(int32_t probed, bool markFound)
{
    if (m_streamType == Util::TypeDetect)
        m_streamType = probed;
    else if (markFound && m_streamType != probed)
        throw Util::FileException(L"Specified stream type does not match BOM for %ls", m_path.c_str());
}

// Appending continues the coding the file already has. The probe reads the file that
// will be appended to: an unqualified path is qualified as the append will qualify it,
// not with the "read" mount a plain "r" open would pick.
void PiffFile::SettleTypeForAppend(const wchar_t* mode)
{
    std::wstring target;
    VirtualFileSystem::qualifyPath(m_path.c_str(), VirtualFileSystem::defaultSpecifierForMode(mode), false, target);
    PiffHandle* probe = nullptr;
    if (VirtualFileSystem::open(&probe, target.c_str(), L"r") != kErrNone) {
        // The file may not exist yet, so a failed open is no error here: detection falls back to
        // 8-bit text and an explicit type is kept.
        if (m_streamType == Util::TypeDetect)
            m_streamType = Util::TypeText;
        return;
    }
    bool found = false;
    int32_t probed = VirtualFileSystem::probeByteOrderMark(probe, &found);
    VirtualFileSystem::close(probe);
    CheckProbedType(probed, found);
}

int64_t PiffFile::GetSize()
{
    int64_t position = m_handle->kind->tell(m_handle);
    if (position >= 0 && m_handle->pushedBack >= 0)
        --position;
    if (position < 0)
        throw Util::FileException(L"tell failed for file: %ls.", m_path.c_str());
    if (m_handle->kind->seek(m_handle, 0, Util::SeekEnd) != 0)
        throw Util::FileException(L"seek failed for file: %ls.", m_path.c_str());
    // The size is the offset at the end of the file, which is why the current position had to be
    // asked for before the seek.
    int64_t size = m_handle->kind->tell(m_handle);
    m_handle->kind->seek(m_handle, position, Util::SeekBegin);
    return size;
}

void PiffFile::Write(const void* bytes, size_t count)
{
    // The position decides, not a flag, so the mark goes out with whichever write starts at 0,
    // even one with a count of 0. Five bytes written first to a TypeUTF8 stream make a file of 8
    // bytes.
    if (m_streamType != Util::TypeBinary && m_streamType != Util::TypeText && m_handle->kind->tell(m_handle) == 0) {
        Mark mark = MarkOf(m_streamType);
        if (mark.size && VirtualFileSystem::writeItems(mark.bytes, 1, mark.size, m_handle, false) != mark.size)
            throw Util::FileException(L"Write failed for file: %ls.", m_path.c_str());
    }
    if (count && VirtualFileSystem::writeItems(bytes, 1, count, m_handle, false) != count)
        throw Util::FileException(L"Write failed for file: %ls.", m_path.c_str());
}

size_t PiffFile::Read(void* buffer, size_t count)
{
    // With an item size of 1 the answer is a byte count, and it is smaller than count when the
    // file ends early.
    return VirtualFileSystem::readItems(buffer, 1, count, m_handle, false, 0);
}

int PiffFile::Seek(int64_t offset, int origin)
{
    // A pushed-back byte belongs to the old position; kept, it would be the first byte read at the
    // new one.
    m_handle->pushedBack = -1;
    if (m_handle->kind->seek(m_handle, offset, origin) != 0)
        throw Util::FileException(L"Seek failed for file: %ls.", m_path.c_str());
    return 1;
}

int64_t PiffFile::Tell()
{
    int64_t position = m_handle->kind->tell(m_handle);
    if (position < 0)
        throw Util::FileException(L"Tell failed for file: %ls.", m_path.c_str());
    return position;
}
