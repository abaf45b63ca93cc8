// Streaming writer of one message: the header goes out at construction and every
// parameter as it is added; End writes the end line and flushes.
#pragma once

#include "pixmill/foundation/stream/StreamBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Util {

class MessageSource {
public:
    static constexpr int32_t kProtocolMajor = 3;
    static constexpr int32_t kProtocolMinor = 0;

    enum State : int32_t { StateOpen = 0, StateDataPending = 1, StateEnded = 2 };

    // The stream buffer is not owned.
    MessageSource(StreamBuffer* out, const wchar_t* name);
    MessageSource(const MessageSource&) = delete;
    MessageSource& operator=(const MessageSource&) = delete;
    // Ends an open message; a failure cannot be reported from here and is dropped.
    virtual ~MessageSource();

    // Every add refuses (MessageException) while block data is pending and after End.
    void AddParam(const wchar_t* name, int32_t value);
    void AddIntListParam(const wchar_t* name, const std::vector<int32_t>& values);
    void AddTextParam(const wchar_t* name, const wchar_t* value);
    void AddBlobParam(const wchar_t* name, const void* bytes, size_t count);
    // A file parameter: the receiver stores the bytes as fileName below its file folder
    // and lists the entry as name + ":" + fileName.
    void AddFileParam(const wchar_t* name, const wchar_t* fileName, const void* bytes, size_t count);
    // Announces count bytes under "ResponseData"; WriteParamData supplies them.
    void BeginResponseData(uint64_t count);
    void WriteParamData(const void* bytes, size_t count);
    void End();

    // Shared with Message, which writes the same lines.
    static void WriteHeader(StreamBuffer& out, const wchar_t* name, int32_t major, int32_t minor);
    static void WriteTextLine(StreamBuffer& out, const wchar_t* name, const wchar_t* value);
    static void WriteBlockLine(StreamBuffer& out, const wchar_t* name, uint64_t count);
    static void WriteEndLine(StreamBuffer& out);

private:
    void CheckCanAdd() const;

    StreamBuffer* m_out;
    std::wstring m_name;
    int32_t m_major = 1;
    int32_t m_minor = 0;
    State m_state = StateOpen;
    uint64_t m_pending = 0;
};

} // namespace Util
