/*
 * Joins a File to a StreamBuffer that writes through it. The destructor flushes in its own body,
 * while both bases, and so the file, still exist.
 */
#include "pixmill/foundation/stream/BufferedFile.h"

namespace Util {

BufferedFile::BufferedFile(const std::wstring& path, const wchar_t* mode, int32_t streamType, size_t bufferSize)
    : BufferedFileBody(path, mode, streamType), StreamBuffer(&file, bufferSize)
{
}

BufferedFile::BufferedFile(const std::wstring& path, const char* mode, int32_t streamType, size_t bufferSize)
    : BufferedFileBody(path, mode, streamType), StreamBuffer(&file, bufferSize)
{
}

BufferedFile::~BufferedFile() { FlushQuietly(); }

} // namespace Util
