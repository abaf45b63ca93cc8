// A StreamBuffer that owns the File it codes for.
#pragma once

#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

namespace Util {

namespace detail {
// Built before the StreamBuffer base so the buffer can point at a live file.
struct BufferedFileBody {
    template <class Mode>
    BufferedFileBody(const std::wstring& path, Mode mode, int32_t streamType) : file(path, mode, streamType)
    {
    }
    File file;
};
} // namespace detail

class BufferedFile : private detail::BufferedFileBody, public StreamBuffer {
public:
    // Same arguments as File; "stdout", "stderr" and "stdin" give the standard handles.
    BufferedFile(const std::wstring& path, const wchar_t* mode, int32_t streamType = 0,
                 size_t bufferSize = kDefaultSize);
    BufferedFile(const std::wstring& path, const char* mode, int32_t streamType = 0, size_t bufferSize = kDefaultSize);
    // Flushes pending output (a failure is lost), then closes the file.
    ~BufferedFile() override;

    File& GetFile() { return file; }
};

} // namespace Util
