/*
 * Parses one incoming message from a stream into a map of entries, with all reading done inside
 * the constructor. ReadMessage takes the header line, then calls ReadEntry until the end line;
 * ReadEntry splits a line with ParseParamLine, checks the count against the limits and lets
 * MessageEntry read the bytes that follow. The stream position is shared by these steps: a line
 * must be consumed exactly up to its end, or block bytes would be read from the wrong place. Going
 * over one of the MessageLimits bounds ends in RefuseOverLimit, while malformed input just raises.
 */
#include "pixmill/foundation/net/MessageSink.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/path/CuMakePath.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cwctype>

namespace Util {

namespace {

constexpr int64_t kLargestBlock = INT32_MAX;

// Digits, optionally a dot and more digits: the integer part, and the first digit after
// the dot (ten times the fraction, cut). Read by hand so 2.3 gives 2 and 3 exactly.
bool ReadVersion(const std::wstring& line, size_t& pos, int32_t& major, int32_t& minor)
{
    size_t start = pos;
    int64_t whole = 0;
    while (pos < line.size() && std::iswdigit(line[pos])) {
        // Clamped at each digit, so a long run of digits stays at INT32_MAX and the 64-bit product
        // cannot overflow.
        whole = std::min<int64_t>(whole * 10 + (line[pos] - L'0'), INT32_MAX);
        ++pos;
    }
    bool anyDigit = pos > start;
    int32_t tenth = 0;
    // The dot counts only with a digit behind it: "2.37" gives 2 and 3, ".5" gives 0 and 5, and
    // "2." stops before the dot.
    if (pos < line.size() && line[pos] == L'.' && pos + 1 < line.size() && std::iswdigit(line[pos + 1])) {
        tenth = line[pos + 1] - L'0';
        pos += 2;
        while (pos < line.size() && std::iswdigit(line[pos]))
            ++pos;
        anyDigit = true;
    }
    if (!anyDigit)
        return false;
    major = static_cast<int32_t>(whole);
    minor = tenth;
    return true;
}

std::wstring Unescaped(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\') {
            out += text[i];
            continue;
        }
        wchar_t next = i + 1 < text.size() ? text[i + 1] : L'\0';
        switch (next) {
        case L'\\':
            out += L'\\';
            break;
        case L'n':
            out += L'\n';
            break;
        case L'r':
            out += L'\r';
            break;
        default:
            throw MessageException(L"Illegal escape char %d", static_cast<int>(next));
        }
        ++i;
    }
    return out;
}

// A C integer literal (0x hex, leading 0 octal); no number gives 0. Saturates.
int64_t ReadCount(const std::wstring& text) { return static_cast<int64_t>(std::wcstoll(text.c_str(), nullptr, 0)); }

// A name from a peer may only lead further down: no root, no specifier, no "..".
void CheckRelativeFileName(const std::wstring& name)
{
    bool refused = CuIsSeparator(name[0]) || CuSkipSpecifier(name.c_str()) != nullptr;
    size_t start = 0;
    while (!refused && start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !CuIsSeparator(name[end]))
            ++end;
        // Compares whole parts: "a/../b" is refused at its second part, while "..a" passes.
        refused = name.compare(start, end - start, L"..") == 0;
        start = end + 1;
    }
    if (refused)
        throw BaseException(L"Illegal path: %ls", name.c_str());
}

} // namespace

MessageSink::MessageSink(StreamBuffer* in, const wchar_t* directory)
    : MessageSink(in, directory, MessageLimits::FromProperties())
{
}

MessageSink::MessageSink(StreamBuffer* in, const wchar_t* directory, const MessageLimits& limits)
    : m_in(in), m_limits(limits), m_directory(directory ? directory : L"")
{
    ReadMessage();
}

const MessageEntry* MessageSink::GetEntry(const wchar_t* name) const
{
    auto it = m_entries.find(std::wstring_view(name ? name : L""));
    return it == m_entries.end() ? nullptr : &it->second;
}

void MessageSink::RefuseOverLimit(const wchar_t* format, int32_t limit)
{
    // The rest of the message is still unread and would be taken for the next one, so a socket is
    // shut down first; on another kind of stream the exception is all that happens.
    if (auto* socket = dynamic_cast<Socket*>(m_in->GetStream()))
        socket->Shutdown();
    throw MessageException(format, limit);
}

void MessageSink::CountBytes(int64_t count)
{
    // The running total covers the whole message: with a limit of 100, blocks of 60 and 50 are
    // refused at the second, though each would fit alone.
    m_receivedBytes += count;
    if (m_receivedBytes > m_limits.maxMessageSize)
        RefuseOverLimit(L"Message larger than %d bytes", m_limits.maxMessageSize);
}

// ReadLine's line ends (CR, LF, CR LF; NUL dropped), with a bound on the length.
bool MessageSink::ReadBoundedLine(std::wstring& line)
{
    line.clear();
    const size_t most = static_cast<size_t>(std::max(m_limits.maxLineLength, 0));
    for (;;) {
        // Plain characters straight from the buffer: a character at a time was a twentieth of
        // a small request's time in the worker.
        if (line.size() < most)
            m_in->TakePlainText(line, most - line.size());
        wchar_t ch = m_in->GetChar();
        // Text cut off by the end of input still counts as a line; false comes back when no text
        // was collected.
        if (ch == StreamBuffer::kEndOfInput)
            return !line.empty();
        // CR LF is one line end, so the character after CR is looked at and, if it is an ordinary
        // one, put back for the next read.
        if (ch == L'\r') {
            wchar_t next = m_in->GetChar();
            if (next != L'\n' && next != 0 && next != StreamBuffer::kEndOfInput)
                m_in->UngetChar(next);
            return true;
        }
        if (ch == L'\n')
            return true;
        if (ch == 0)
            continue;
        // Tested before appending: a line of exactly the limit passes if its end comes next.
        if (line.size() >= static_cast<size_t>(m_limits.maxLineLength))
            RefuseOverLimit(L"Message line longer than %d characters", m_limits.maxLineLength);
        line += ch;
    }
}

void MessageSink::ReadMessage()
{
    std::wstring header;
    if (!ReadBoundedLine(header))
        throw MessageException(L"Could not read from stream");
    CheckHeader(header);
    while (std::unique_ptr<MessageEntry> entry = ReadEntry()) {
        std::wstring key = entry->GetName();
        m_entries.insert_or_assign(key, *entry);
    }
}

void MessageSink::CheckHeader(const std::wstring& line)
{
    if (line.compare(0, 4, L"OMSG") != 0)
        throw MessageException(L"Illegal Message");
    // With 1 as the expected major, "OMSG1.0 Save 2.3" takes pos over the protocol version 1.0,
    // then the name Save, then 2.3, which becomes m_major 2 and m_minor 3.
    size_t pos = 4;
    int32_t major = 0;
    int32_t minor = 0;
    if (!ReadVersion(line, pos, major, minor))
        throw MessageException(L"Missing Message version");
    if (major != MessageVersionException::kExpectedMajor)
        throw MessageVersionException(major, minor);
    while (pos < line.size() && std::iswspace(line[pos]))
        ++pos;
    size_t nameStart = pos;
    while (pos < line.size() && !std::iswspace(line[pos]))
        ++pos;
    m_name = line.substr(nameStart, pos - nameStart);
    // A header without a message version records 0.0.
    if (pos < line.size() && ReadVersion(line, ++pos, major, minor)) {
        m_major = major;
        m_minor = minor;
    }
}

MessageSink::ParamLine MessageSink::ParseParamLine(const std::wstring& line)
{
    ParamLine param;
    if (line == L":")
        return param;
    // The colon is looked for first, so "a@5:b" is a text named "a@5", and a block or file line
    // cannot hold a colon.
    size_t colon = line.find(L':');
    if (colon != std::wstring::npos) {
        param.kind = LineText;
        param.name = line.substr(0, colon);
        param.value = Unescaped(line.substr(colon + 1));
        return param;
    }
    size_t at = line.find(L'@');
    if (at == std::wstring::npos)
        throw MessageException(L"Illegal parameter");
    param.name = line.substr(0, at);
    size_t second = line.find(L'@', at + 1);
    if (second == std::wstring::npos) {
        param.kind = LineBlock;
        param.count = ReadCount(line.substr(at + 1));
        return param;
    }
    // "photo@12@a/b.png" gives name photo, count 12 and file name a/b.png.
    param.kind = LineFile;
    param.count = ReadCount(line.substr(at + 1, second - at - 1));
    param.fileName = line.substr(second + 1);
    if (param.fileName.empty())
        throw BaseException(L"Empty file name in file param");
    CheckRelativeFileName(param.fileName);
    return param;
}

std::unique_ptr<MessageEntry> MessageSink::ReadEntry()
{
    if (m_ended)
        return nullptr;
    std::wstring line;
    if (!ReadBoundedLine(line))
        throw MessageException(L"More data expected");
    ParamLine param = ParseParamLine(line);
    if (param.kind == LineEnd) {
        m_ended = true;
        return nullptr;
    }
    // The end line has returned already and is not counted, so exactly maxEntries parameters pass.
    if (++m_entryLines > m_limits.maxEntries)
        RefuseOverLimit(L"Message has more than %d parameters", m_limits.maxEntries);
    if (param.kind == LineText) {
        auto entry = std::make_unique<MessageEntry>(param.name.c_str(), param.value.c_str(), false);
        CountBytes(entry->GetSize());
        return entry;
    }
    if (param.count < 0)
        throw MessageException(L"Illegal block size");
    // A block above INT32_MAX raises and leaves the socket alone; a file that large goes on to the
    // next check, which shuts it down.
    if (param.kind == LineBlock && param.count > kLargestBlock)
        throw MessageException(L"Block size too large");
    if (param.count > m_limits.maxBlockSize)
        RefuseOverLimit(L"Message block larger than %d bytes", m_limits.maxBlockSize);
    // Charged before the bytes are read, so a message over its total is refused before memory or
    // disk is used for this entry.
    CountBytes(param.count);
    if (param.kind == LineFile)
        return ReceiveFile(param);
    return std::make_unique<MessageEntry>(param.name.c_str(), *m_in, param.count);
}

std::unique_ptr<MessageEntry> MessageSink::ReceiveFile(const ParamLine& param)
{
    if (m_directory.empty())
        throw MessageException(L"No file param path supplied to save incoming file to");
    std::wstring folder = CuMakePath(m_directory, true, L'/');
    std::wstring target = CuMakePath(folder + L"/" + param.fileName, true, L'/');
    // The name was checked already; this catches whatever the normaliser makes of it.
    std::wstring prefix = folder.back() == L'/' ? folder : folder + L"/";
    // The prefix ends in a slash, so for folder /in a target of /inbox/x fails; the folder itself
    // fails on length.
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0)
        throw BaseException(L"Illegal path: %ls", param.fileName.c_str());
    // With the file name in the key, two differently named files sent under one parameter name
    // stay separate entries.
    std::wstring key = param.name + L":" + param.fileName;
    return std::make_unique<MessageEntry>(key.c_str(), *m_in, param.count, target);
}

} // namespace Util
