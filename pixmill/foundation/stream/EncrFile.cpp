/*
 * Reads and writes enciphered files whole, through a body held in memory. Writing only gathers
 * bytes; Close puts out the header, enciphers the body and stores it. The first Read loads the
 * file, skips the header, deciphers the rest and checks the marker, and later reads copy from
 * memory. Subclasses can shape the header and how refusals are handled.
 */
#include "pixmill/foundation/stream/EncrFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/EncrCipher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Util {

namespace {
constexpr size_t kWriteGrowth = 16384;
const wchar_t kInvalidFile[] = L"Invalid encrypted file: %ls.";
} // namespace

EncrFile::EncrFile(const std::wstring& path, const uint8_t* key, size_t keyLength, OpenMode mode)
    : Stream(TypeBinary), m_path(path), m_writeMode(mode == ModeWrite)
{
    SetKey(key, keyLength);
}

// Does not call Close, so a body still in memory is not written from here.
EncrFile::~EncrFile() { std::fill(m_key.begin(), m_key.end(), uint8_t{0}); }

// Keeps the complement of each byte, so 0x0F is held as 0xF0. The key in place at the first Read
// or at Close applies to the entire body.
void EncrFile::SetKey(const uint8_t* key, size_t length)
{
    m_key.assign(key, key + length);
    for (uint8_t& byte : m_key)
        byte = static_cast<uint8_t>(~byte);
}

void EncrFile::OnBadHeader(const std::wstring& path) { throw FileException(kInvalidFile, path.c_str()); }

void EncrFile::OnMissingMarker(const std::wstring& path) { throw FileException(kInvalidFile, path.c_str()); }

// Returns the offset just past the first empty line: "a=1\n\nBODY" gives 5. Without an empty line
// everything is consumed and no body remains.
size_t EncrFile::ReadHeaderEntries(const uint8_t* bytes, size_t count)
{
    size_t pos = 0;
    while (pos < count) {
        const void* lf = std::memchr(bytes + pos, '\n', count - pos);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - bytes) : count;
        bool empty = end == pos;
        pos = lf ? end + 1 : count;
        if (empty)
            break;
    }
    return pos;
}

void EncrFile::Write(const void* bytes, size_t count)
{
    if (!m_writeMode || m_written)
        throw FileException(L"Write failed for file: %ls.", m_path.c_str());
    // The marker has to precede the first byte written, as Load looks for it at the start of the
    // deciphered body.
    if (m_body.empty() && WritesMarker())
        m_body.assign(EncrCipher::kMarker, EncrCipher::kMarker + EncrCipher::kMarkerLength);
    // Growing by at least 16384 bytes keeps many small writes from reallocating each time.
    if (m_body.capacity() - m_body.size() < count)
        m_body.reserve(m_body.size() + std::max(count, kWriteGrowth));
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    m_body.insert(m_body.end(), in, in + count);
}

size_t EncrFile::Read(void* buffer, size_t count)
{
    if (m_writeMode)
        return 0;
    if (!m_loaded)
        Load();
    size_t n = std::min(count, m_body.size() - m_position);
    if (n > 0)
        std::memcpy(buffer, m_body.data() + m_position, n);
    m_position += n;
    return n;
}

std::vector<uint8_t> EncrFile::ReadWholeFile() const
{
    File file(m_path, L"r", TypeBinary);
    int64_t size = file.GetSize();
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = file.Read(bytes.data() + done, bytes.size() - done);
        if (n == 0)
            break;
        done += n;
    }
    // Drops the unfilled tail if the file yielded less than its reported size.
    bytes.resize(done);
    return bytes;
}

// The bytes before the body; 0 when a subclass accepted a bad header.
size_t EncrFile::SkipHeader(const std::vector<uint8_t>& file)
{
    m_version = 0;
    const char* header = GetHeaderText();
    size_t headerLength = std::strlen(header);
    if (file.size() < headerLength || std::memcmp(file.data(), header, headerLength) != 0) {
        OnBadHeader(m_path);
        // Reached only when an override returns instead of throwing; the whole file then counts as
        // body.
        return 0;
    }
    size_t pos = headerLength;
    std::string versionText;
    while (pos < file.size() && file[pos] != '\n')
        versionText += static_cast<char>(file[pos++]);
    if (pos < file.size())
        ++pos;
    // Text that is not a number gives 0, which CheckVersion gets to judge.
    m_version = std::strtod(versionText.c_str(), nullptr);
    CheckVersion(m_version, m_path);
    return pos + ReadHeaderEntries(file.data() + pos, file.size() - pos);
}

void EncrFile::Load()
{
    // Set before the work starts, so a failed load is not tried again and later reads find an
    // empty body.
    m_loaded = true;
    // A refused file serves nothing afterwards, not even what was deciphered of it.
    struct ForgetUnlessDone {
        std::vector<uint8_t>& body;
        bool done = false;
        ~ForgetUnlessDone()
        {
            if (!done)
                body.clear();
        }
    } forget{m_body};
    std::vector<uint8_t> file = ReadWholeFile();
    size_t start = std::min(SkipHeader(file), file.size());
    m_body.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
    EncrCipher::Decipher(m_key.data(), m_key.size(), m_body.data(), m_body.size());
    m_position = 0;
    bool marked = m_body.size() >= EncrCipher::kMarkerLength &&
                  std::memcmp(m_body.data(), EncrCipher::kMarker, EncrCipher::kMarkerLength) == 0;
    // By default this throws and the body is cleared. An override that returns keeps the
    // deciphered bytes as they are, without CheckPayload.
    if (!marked) {
        OnMissingMarker(m_path);
        forget.done = true;
        return;
    }
    // Counts the marker as well: 112 stored bytes leave a payload of 100.
    const size_t stored = m_body.size();
    m_body.erase(m_body.begin(), m_body.begin() + EncrCipher::kMarkerLength);
    CheckPayload(m_body, stored, m_path);
    forget.done = true;
}

void EncrFile::Close()
{
    if (!m_writeMode || m_written)
        return;
    // Set before the file is opened, so a second Close does nothing even if this one fails. The
    // body is enciphered in place and must not go through twice.
    m_written = true;
    // With nothing written, the marker alone is stored, so the file can still be recognised when
    // read.
    if (m_body.empty() && WritesMarker())
        m_body.assign(EncrCipher::kMarker, EncrCipher::kMarker + EncrCipher::kMarkerLength);
    File file(m_path, L"wb", TypeBinary);
    if (WritesHeader()) {
        std::string line = std::string(GetHeaderText()) + GetVersionText() + "\n";
        file.Write(line.data(), line.size());
        WriteHeaderEntries(file);
        // This empty line is where ReadHeaderEntries stops; without it the body would be taken for
        // header entries.
        file.Write("\n", 1);
    }
    EncrCipher::Encipher(m_key.data(), m_key.size(), m_body.data(), m_body.size());
    file.Write(m_body.data(), m_body.size());
}

// A failure to write is lost here; callers that need to know must use Close.
void EncrFile::CloseQuietly() noexcept
{
    try {
        Close();
    } catch (...) {
    }
}

} // namespace Util
