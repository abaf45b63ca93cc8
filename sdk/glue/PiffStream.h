// A stream over a virtual file that somebody else opened: the byte operations go through
// the engine's Piff suite to the handle. The stream never opens, closes or frees the
// handle; whoever opened it closes it once the stream is gone.
#pragma once

#include "sdk/OxSDK_FileSys.h"
#include "sdk/glue/Stream.h"

class OxSDK_PiffStream : public Util::Stream {
public:
    // Raw 16-bit text coding (type 2) and the disk-file flag, like the engine's file streams.
    explicit OxSDK_PiffStream(PiffHandle* handle) : Util::Stream(2, true), m_handle(handle) {}

    // Unknown: callers that need the length ask the Piff suite.
    int64_t GetSize() override { return -1; }
    // Every byte, or Util::BaseException "OxSDK_PiffStream: write failed" (also without
    // the Piff suite).
    void Write(const void* bytes, size_t count) override;
    // The bytes read; 0 at the end of the file and without the Piff suite.
    size_t Read(void* buffer, size_t count) override;
    // 0, or Util::BaseException "OxSDK_PiffStream: Seek failed" (also without the suite).
    int Seek(int64_t offset, int origin) override;
    // -1 without the suite.
    int64_t Tell() override;

    PiffHandle* Handle() const { return m_handle; }

private:
    PiffHandle* m_handle;
};
