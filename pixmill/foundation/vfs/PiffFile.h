// A counted stream over an open virtual file. The stream type follows the file's
// byte-order mark for reading and appending, and writing puts the mark at position 0.
#pragma once

#include "pixmill/foundation/stream/Stream.h"
#include "sdk/OxSDK_FileSys.h"

#include <string>

class PiffFile : public Util::Stream {
public:
    // Stream type 0: detect for 'r' modes, 8-bit text otherwise. Throws
    // Util::FileException when the file does not open or its mark contradicts the type.
    PiffFile(const wchar_t* path, const wchar_t* mode, int32_t streamType = 0);
    ~PiffFile() override;

    int64_t GetSize() override;
    void Write(const void* bytes, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    int Seek(int64_t offset, int origin) override; // true, or throws
    int64_t Tell() override;

    PiffHandle* GetHandle() const { return m_handle; }
    // Closes the file now and answers the close's code (a remote file sends itself on
    // close, which may fail); the stream then reads and writes nothing.
    int32_t Close();
    const std::wstring& GetPath() const { return m_path; }

private:
    void CheckProbedType(int32_t probed, bool markFound);
    void SettleTypeForAppend(const wchar_t* mode);

    std::wstring m_path;
    PiffHandle* m_handle = nullptr;
};

namespace VirtualFileSystem {
// Reads a byte-order mark at the handle's position: 6 FE FF, 7 FF FE, 5 EF BB BF (the
// position then stays after it and markFound is set); otherwise 4 and the position
// returns to 0.
int32_t probeByteOrderMark(PiffHandle* handle, bool* markFound);
} // namespace VirtualFileSystem
