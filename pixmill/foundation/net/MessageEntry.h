// One named value of a message: a text, a block of bytes, or the path of a file
// received to disk. Texts (and paths) are held as the 16-bit units of their persisted
// form, NUL-terminated, so the size always counts the bytes that Persist writes.
#pragma once

#include "pixmill/foundation/stream/StreamBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Util {

class MessageEntry {
public:
    // Pieces in which blocks and files are read from a stream.
    static constexpr size_t kReadPiece = 65536;

    MessageEntry() = default;
    // A text entry, or with isFile set an entry naming a file. A null name is empty.
    MessageEntry(const wchar_t* name, const wchar_t* value, bool isFile);
    // Reads a block of count bytes; raises "Message read failed at byte %d of %d." when
    // the stream ends first. Memory grows with the bytes that arrive, not the count.
    MessageEntry(const wchar_t* name, StreamBuffer& in, int64_t count);
    // Receives count bytes into a new file at path (parents created); the entry's value
    // is the path. A file cut short is removed before the failure passes on.
    MessageEntry(const wchar_t* name, StreamBuffer& in, int64_t count, const std::wstring& path);

    MessageEntry(const MessageEntry&) = default;
    // Copies flags and data; the target keeps its own name.
    MessageEntry& operator=(const MessageEntry& other);

    // Tag 00 00 80 3F, text flag, file flag, 8-byte little-endian size, data.
    void Persist(StreamBuffer& out) const;
    // Reads what Persist wrote; the number of data bytes. maxSize bounds the size a
    // stream may announce ("Block size too large" above it).
    int64_t Restore(StreamBuffer& in, int64_t maxSize = INT32_MAX);

    const std::wstring& GetName() const { return m_name; }
    bool IsText() const { return m_text; }
    bool IsFile() const { return m_file; }
    int64_t GetSize() const { return static_cast<int64_t>(m_data.size()); }
    // Null when the size is 0.
    const uint8_t* GetData() const { return m_data.empty() ? nullptr : m_data.data(); }
    // The text (or path) of a text or file entry; empty for a block.
    std::wstring GetText() const;

private:
    void ReadBlock(StreamBuffer& in, int64_t count);
    void SetText(const wchar_t* value);

    bool m_text = false;
    bool m_file = false;
    std::vector<uint8_t> m_data;
    std::wstring m_name;
};

} // namespace Util
