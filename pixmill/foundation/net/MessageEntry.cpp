/*
 * Builds message values from text or from a stream, and saves and reloads them in a tagged binary
 * form. Texts and file paths go through SetText into the same byte vector that blocks use, and the
 * two flags tell GetText whether it holds text. Blocks and files arrive in pieces of at most
 * kReadPiece bytes; a file's bytes go straight to disk, and the vector holds its path. Persist and
 * Restore must agree on the 14-byte head, and the name is not part of the persisted form.
 */
#include "pixmill/foundation/net/MessageEntry.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/NativePath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Util {

namespace {

const uint8_t kPersistTag[4] = {0x00, 0x00, 0x80, 0x3F}; // 1.0f, little-endian
const wchar_t kUnrecognized[] = L"MessageEntry::Restore - Unrecognized persistence file";

// The received file, removed again unless the whole body arrived.
class ReceivedFile {
public:
    explicit ReceivedFile(const std::wstring& path) : m_path(CuNativePath(path))
    {
        // An existing file is emptied, and a symbolic link as the last path part is refused. When
        // the open fails the constructor raises and the destructor does not run, so nothing is
        // unlinked.
        m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd < 0)
            throw FileException(L"Could not create file: %ls", path.c_str());
    }
    ~ReceivedFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_complete)
            unlink(m_path.c_str());
    }
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;

    void Append(const uint8_t* bytes, size_t count, const std::wstring& path)
    {
        // write may take fewer bytes than asked, so the rest is offered again; an interrupted call
        // is simply repeated.
        while (count > 0) {
            ssize_t written = write(m_fd, bytes, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw FileException(L"Could not create file: %ls", path.c_str());
            bytes += written;
            count -= static_cast<size_t>(written);
        }
    }
    void Complete() { m_complete = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_complete = false;
};

// ReadBytes may return less than asked, so this loops until count bytes are in; 0 means the stream
// ended early.
void ReadExactly(StreamBuffer& in, void* buffer, size_t count)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        size_t n = in.ReadBytes(out + done, count - done);
        if (n == 0)
            throw BaseException(kUnrecognized);
        done += n;
    }
}

} // namespace

MessageEntry::MessageEntry(const wchar_t* name, const wchar_t* value, bool isFile)
    : m_text(!isFile), m_file(isFile), m_name(name ? name : L"")
{
    SetText(value);
}

MessageEntry::MessageEntry(const wchar_t* name, StreamBuffer& in, int64_t count) : m_name(name ? name : L"")
{
    ReadBlock(in, count);
}

MessageEntry::MessageEntry(const wchar_t* name, StreamBuffer& in, int64_t count, const std::wstring& path)
    : m_name(name ? name : L"")
{
    int32_t made = CuMakeParentDirectories(path.c_str());
    if (made != 0)
        throw PipeException(static_cast<uint32_t>(made));
    // Declared before the loop, so a failed read or write unwinds through its destructor, which
    // closes and removes the partial file.
    ReceivedFile file(path);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(count, kReadPiece)));
    int64_t done = 0;
    while (done < count) {
        size_t wanted = static_cast<size_t>(std::min<int64_t>(count - done, kReadPiece));
        size_t n = in.ReadBytes(piece.data(), wanted);
        if (n == 0)
            throw BaseException(L"Message read failed at byte %ld of %ld.", static_cast<long>(done),
                                static_cast<long>(count));
        file.Append(piece.data(), n, path);
        done += static_cast<int64_t>(n);
    }
    // Reached when all count bytes are written; with count 0 the loop is skipped, an empty file
    // stays, and the entry holds no path.
    file.Complete();
    m_file = true;
    if (count > 0)
        SetText(path.c_str());
}

MessageEntry& MessageEntry::operator=(const MessageEntry& other)
{
    m_text = other.m_text;
    m_file = other.m_file;
    m_data = other.m_data;
    return *this;
}

void MessageEntry::SetText(const wchar_t* value)
{
    std::string bytes = CuUtf16ToBytes(CuWideToUtf16(value ? value : L""));
    // The terminator counts in the size: "ab" takes 6 bytes and an empty or null text 2.
    bytes.append(2, '\0');
    m_data.assign(bytes.begin(), bytes.end());
}

std::wstring MessageEntry::GetText() const
{
    if (!m_text && !m_file)
        return {};
    std::wstring text = CuUtf16ToWide(CuUtf16FromBytes(m_data.data(), m_data.size()));
    size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

// Grows with what arrives, so a count announced by a peer costs nothing until the
// bytes are really there.
void MessageEntry::ReadBlock(StreamBuffer& in, int64_t count)
{
    m_data.clear();
    int64_t done = 0;
    while (done < count) {
        // With count 100000, the first round makes room for 65536; if 40000 arrive, the next asks
        // for the remaining 60000.
        size_t wanted = static_cast<size_t>(std::min<int64_t>(count - done, kReadPiece));
        m_data.resize(static_cast<size_t>(done) + wanted);
        size_t n = in.ReadBytes(m_data.data() + done, wanted);
        if (n == 0)
            throw BaseException(L"Message read failed at byte %d of %d.", static_cast<int>(done),
                                static_cast<int>(count));
        done += static_cast<int64_t>(n);
    }
    m_data.resize(static_cast<size_t>(done));
}

void MessageEntry::Persist(StreamBuffer& out) const
{
    uint8_t head[14];
    std::memcpy(head, kPersistTag, 4);
    head[4] = m_text ? 1 : 0;
    head[5] = m_file ? 1 : 0;
    uint64_t size = m_data.size();
    // Lowest byte first, whatever the machine's own order: size 260 gives 04 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i)
        head[6 + i] = static_cast<uint8_t>(size >> (8 * i));
    out.WriteBytes(head, sizeof head);
    out.WriteBytes(m_data.data(), m_data.size());
}

int64_t MessageEntry::Restore(StreamBuffer& in, int64_t maxSize)
{
    uint8_t head[14];
    ReadExactly(in, head, sizeof head);
    if (std::memcmp(head, kPersistTag, 4) != 0)
        throw BaseException(kUnrecognized);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= static_cast<uint64_t>(head[6 + i]) << (8 * i);
    // Compared unsigned, so a size with the top bit set is refused here and cannot turn negative
    // in the cast below.
    if (size > static_cast<uint64_t>(maxSize))
        throw MessageException(L"Block size too large");
    ReadBlock(in, static_cast<int64_t>(size));
    m_text = head[4] != 0;
    m_file = head[5] != 0;
    return static_cast<int64_t>(size);
}

} // namespace Util
