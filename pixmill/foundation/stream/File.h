// A file on disk (or a standard handle) as a stream. A file opened by path holds a
// byte-range lock on bytes 0 to 99 for its whole life: shared for readers, exclusive
// for writers and appenders, so readers never see a half-written file. The locks are
// open-file-description locks: two opens in one process exclude each other as two
// processes do. Only regular files open, without blocking on a FIFO at the path.
#pragma once

#include "pixmill/foundation/stream/Stream.h"

#include <string>

namespace Util {

class File : public Stream {
public:
    static constexpr int64_t kLockLength = 100;

    // mode: only the first letter counts: 'r' read, 'a' append, anything else write
    // (truncating). The paths "stdout", "stderr" and "stdin" name the standard handles
    // (type 3, no lock, never closed; text written to stdout and stderr is coded as
    // UTF-8). streamType 0: 1 for read/append, 4 for write.
    // Raises Util::FileException when the file cannot be opened or its byte-order mark
    // contradicts the requested type.
    File(const std::wstring& path, const wchar_t* mode, int32_t streamType = 0);
    File(const std::wstring& path, const char* mode, int32_t streamType = 0);
    ~File() override;

    int64_t GetSize() override;
    // Files opened by path always append; a new file of type 5, 6 or 7 first gets its mark.
    void Write(const void* bytes, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    int Seek(int64_t offset, int origin) override; // 1 on success, raises otherwise
    int64_t Tell() override;

    const std::wstring& GetPath() const { return m_path; }
    int GetHandle() const { return m_fd; }
    bool HasByteOrderMark() const { return m_hasMark; }

    // Deletes the file when the stream is destroyed (after unlock and close).
    void SetDeleteOnClose(bool on) { m_deleteOnClose = on; }
    // Unlocks and closes the handle now; later reads and writes raise.
    void Close();

    // Reads a byte-order mark at the start; returns 5, 6 or 7 with the position behind
    // the mark, or 4 with the position back at the start.
    int32_t ProbeByteOrderMark();

private:
    // The bare file the constructors delegate to: once it has run, an open that is refused
    // runs the destructor, which closes what was opened.
    struct Bare {};
    File(Bare, const std::wstring& path, int32_t streamType) : Stream(streamType), m_path(path) {}

    void OpenByPath(wchar_t modeLetter, int32_t streamType);
    int32_t ProbeForAppend(int32_t streamType);
    void RefuseMismatch(int32_t requested, int32_t found) const;
    void WriteMarkIfEmpty();

    std::wstring m_path;
    int m_fd = -1;
    bool m_ownsHandle = false;
    bool m_hasMark = false;
    bool m_deleteOnClose = false;
};

} // namespace Util
