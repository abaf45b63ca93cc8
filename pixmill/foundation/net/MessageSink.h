// Reader of one whole message: the constructor reads the header and every entry up to
// the end line, or raises. Input from a peer is never trusted: lines, blocks and the
// number of entries are bounded (MessageLimits), a received file stays inside its
// folder, and a message cut short raises instead of coming back half filled.
#pragma once

#include "pixmill/foundation/net/Message.h"
#include "pixmill/foundation/net/MessageLimits.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <memory>
#include <string>

namespace Util {

class MessageSink {
public:
    enum LineKind { LineEnd, LineText, LineBlock, LineFile };
    struct ParamLine {
        LineKind kind = LineEnd;
        std::wstring name;
        std::wstring value;    // text parameters, escapes undone
        int64_t count = 0;     // block and file parameters
        std::wstring fileName; // file parameters
    };

    // directory: where file parameters are saved; null or empty refuses them. Limits
    // come from the properties. Over a limit the connection under the stream, when it
    // is a socket, is shut down: the rest of the message cannot be skipped safely.
    MessageSink(StreamBuffer* in, const wchar_t* directory);
    MessageSink(StreamBuffer* in, const wchar_t* directory, const MessageLimits& limits);
    MessageSink(const MessageSink&) = delete;
    MessageSink& operator=(const MessageSink&) = delete;
    virtual ~MessageSink() = default;

    const std::wstring& GetName() const { return m_name; }
    int32_t GetMajorVersion() const { return m_major; }
    int32_t GetMinorVersion() const { return m_minor; }
    // The entry stored under exactly that name, or null. A received file is stored
    // under the parameter name, ":" and the file name.
    const MessageEntry* GetEntry(const wchar_t* name) const;
    const MessageEntryMap& GetEntries() const { return m_entries; }

    // Splits one line; raises MessageException on an illegal line or escape.
    static ParamLine ParseParamLine(const std::wstring& line);

private:
    void ReadMessage();
    void CheckHeader(const std::wstring& line);
    std::unique_ptr<MessageEntry> ReadEntry();
    std::unique_ptr<MessageEntry> ReceiveFile(const ParamLine& param);
    bool ReadBoundedLine(std::wstring& line);
    [[noreturn]] void RefuseOverLimit(const wchar_t* format, int32_t limit);
    void CountBytes(int64_t count);

    StreamBuffer* m_in;
    MessageLimits m_limits;
    std::wstring m_name;
    int32_t m_major = 0;
    int32_t m_minor = 0;
    MessageEntryMap m_entries;
    std::wstring m_directory;
    bool m_ended = false;
    int32_t m_entryLines = 0;
    int64_t m_receivedBytes = 0;
};

} // namespace Util
