/*
 * Builds a request's outcome, carries it between processes as a byte stream and turns errors into
 * an HTML page and a log entry. SetPath, AppendText and SetError store their own kind of result
 * and then set the type, so the last successful call decides which one counts; results of other
 * kinds stay stored. SetError also builds the page, which picks up requestUrl as it stands at that
 * moment. Write and the stream constructor are mirror images and must change together, field by
 * field.
 */
#include "pixmill/script/Response.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/BlobReader.h"
#include "pixmill/foundation/stream/Stream.h"
#include "pixmill/script/EngineLifecycle.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace {

// Every header takes at least its two 8-byte counts.
constexpr int64_t kSmallestHeader = 16;

// A missing property becomes an empty text, because a std::wstring must not be built from a null
// pointer.
std::wstring PropertyText(const wchar_t* key)
{
    const wchar_t* value = Props::GetString(nullptr, key);
    return value ? value : L"";
}

// Uses localtime_r with a local buffer, so threads don't share the static result that
// std::localtime returns.
std::tm LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Each UTF-16 unit on its own, as the wire form codes it: characters beyond U+FFFF are
// split into their surrogates first.
void AppendUnitUtf8(std::string& out, uint32_t unit)
{
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        // Two-byte form: 0xE9 gives 0xC3 (its top bits, 3) and 0xA9 (its low six bits, 0x29).
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

std::string PerUnitUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            // Example: U+1F600 leaves v = 0xF600, giving the units 0xD83D and 0xDE00. They are
            // coded as ED A0 BD and ED B8 80, six bytes where standard UTF-8 has four, so a strict
            // UTF-8 decoder won't accept them.
            const uint32_t v = code - 0x10000;
            AppendUnitUtf8(out, 0xD800 | (v >> 10));
            AppendUnitUtf8(out, 0xDC00 | (v & 0x3FF));
        } else {
            // Values above 0x10FFFF have no surrogate pair and become U+FFFD. A surrogate already
            // alone in the text passes through as its own three bytes.
            AppendUnitUtf8(out, code > 0xFFFF ? 0xFFFD : code);
        }
    }
    return out;
}

} // namespace

bool IsErrorResponseType(int32_t type)
{
    return type == ResponseTypeError || type == ResponseTypeWorkerError || type == ResponseTypeWorkerLost;
}

Response::Response(const std::wstring& url) : requestUrl(url) {}

// Reads the fields in exactly the order Write puts them out; nothing in the stream names a field,
// so one shift would misread all that follow.
Response::Response(Util::Stream& in)
{
    Util::BlobReader blob(in, L"Response blob");
    type = static_cast<int32_t>(blob.ReadLittleEndian(4));
    resultPath = blob.ReadText();
    streamFilePath = blob.ReadText();
    errorText = blob.ReadText();
    errorPage = blob.ReadText();
    const uint64_t headerCount = blob.ReadCount(kSmallestHeader);
    for (uint64_t i = 0; i < headerCount; ++i) {
        // The name is read in its own statement because C++ leaves the evaluation order of
        // function arguments open; two reads inside one call could swap name and value. A repeated
        // name, even in other case, keeps the last value.
        std::wstring name = blob.ReadText();
        headers.insert_or_assign(std::move(name), blob.ReadText());
    }
    const auto blockSize = static_cast<int64_t>(blob.ReadLittleEndian(8));
    const uint64_t byteCount = blob.ReadCount(1);
    // Checked before the casts and the allocation below: the count must fit a signed 64-bit size,
    // and a block size of zero or less is refused.
    if (blockSize <= 0 || byteCount > static_cast<uint64_t>(INT64_MAX))
        blob.Refuse(L"the memory result's sizes are invalid");
    Util::Blob block(blockSize);
    block.Install(blockSize, static_cast<int64_t>(byteCount), 0);
    if (byteCount)
        blob.ReadExact(block.GetData(), static_cast<size_t>(byteCount));
    // The capacity comes a second time, after the bytes, and has to equal the count read before
    // them. The length is applied only once it is known to lie within that capacity.
    const uint64_t capacity = blob.ReadLittleEndian(8);
    const uint64_t length = blob.ReadLittleEndian(8);
    if (capacity != byteCount || length > capacity)
        blob.Refuse(L"the memory result's length is larger than its bytes");
    block.SetLength(static_cast<int64_t>(length));
    memoryResult.Swap(block);
    statusCode = static_cast<int32_t>(blob.ReadLittleEndian(4));
    requestUrl = blob.ReadText();
}

Response& Response::operator=(Response& other)
{
    // Without this test, self-assignment would lose the memory result: the last swap below would
    // exchange it for the empty blob.
    if (this == &other)
        return *this;
    type = other.type;
    resultPath = other.resultPath;
    streamFilePath = other.streamFilePath;
    errorText = other.errorText;
    errorPage = other.errorPage;
    headers = other.headers;
    statusCode = other.statusCode;
    requestUrl = other.requestUrl;
    // Two swaps move the bytes without copying them. The first hands over other's blob and leaves
    // the old one in other; the second replaces that with an empty blob of the same block size,
    // and the old bytes go when the local ends. The copies that can throw come earlier, so a
    // failure there leaves other's bytes in place.
    Util::Blob empty(other.memoryResult.GetBlockSize());
    memoryResult.Swap(other.memoryResult);
    other.memoryResult.Swap(empty);
    return *this;
}

void Response::Write(Util::Stream& out) const
{
    Util::WriteLittleEndian(out, static_cast<uint32_t>(type), 4);
    out.WriteString(resultPath);
    out.WriteString(streamFilePath);
    out.WriteString(errorText);
    out.WriteString(errorPage);
    Util::WriteLittleEndian(out, headers.size(), 8);
    for (const auto& [name, value] : headers) {
        out.WriteString(name);
        out.WriteString(value);
    }
    const auto capacity = static_cast<uint64_t>(memoryResult.GetCapacity());
    Util::WriteLittleEndian(out, static_cast<uint64_t>(memoryResult.GetBlockSize()), 8);
    Util::WriteLittleEndian(out, capacity, 8);
    if (capacity) {
        // Bytes past the length carry nothing; zeros keep the blob free of old memory.
        out.Write(memoryResult.GetData(), static_cast<size_t>(memoryResult.GetLength()));
        static const uint8_t kZeros[4096] = {};
        // Pads up to the capacity, since the reader expects that many bytes. With capacity 16384
        // and length 10000, 6384 zeros go out as 4096 and then 2288.
        for (uint64_t left = capacity - static_cast<uint64_t>(memoryResult.GetLength()); left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
            out.Write(kZeros, n);
            left -= n;
        }
    }
    Util::WriteLittleEndian(out, capacity, 8);
    Util::WriteLittleEndian(out, static_cast<uint64_t>(memoryResult.GetLength()), 8);
    Util::WriteLittleEndian(out, static_cast<uint32_t>(statusCode), 4);
    out.WriteString(requestUrl);
}

// Formats into a local text first, so an argument may point into the current errorText. A
// formatting failure leaves the text empty but still sets the error type.
void Response::SetError(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text;
    const int length = WStringFormatV(text, format ? format : L"", args);
    va_end(args);
    errorText = length < 0 ? std::wstring() : std::move(text);
    type = ResponseTypeError;
    BuildErrorPage();
}

void Response::SetPath(const std::wstring& path)
{
    resultPath = CuMakePath(path, true, L'/');
    type = ResponseTypePath;
}

void Response::AppendText(const std::wstring& text)
{
    const std::string bytes = PerUnitUtf8(text);
    // The old length is the write offset and must be taken before SetLength changes it. The data
    // pointer is fetched after the growth, and the type is set last, so an error thrown by
    // SetLength leaves it as it was.
    const int64_t at = memoryResult.GetLength();
    memoryResult.SetLength(at + static_cast<int64_t>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(memoryResult.GetData() + at, bytes.data(), bytes.size());
    type = ResponseTypeBlob;
}

void Response::SetHeader(const std::wstring& name, const std::wstring& value) { headers.insert_or_assign(name, value); }

// The pointer refers to the text held in the map; setting the same header again can invalidate it.
const wchar_t* Response::GetHeader(const std::wstring& name) const
{
    auto found = headers.find(name);
    return found == headers.end() ? nullptr : found->second.c_str();
}

void Response::BuildErrorPage()
{
    if (errorText.empty())
        return;
    try {
        wchar_t when[64] = {};
        const std::tm local = LocalNow();
        std::wcsftime(when, 64, L"%m/%d/%Y %H:%M:%S", &local);
        // The page grows in a local and is moved into errorPage only when complete, so a failure
        // keeps the previous page. In that case errorText is replaced by the reason, and the type
        // is left alone.
        std::wstring page = L"<html>\n<body>\n<b>";
        page += when;
        page += L" ***** " + EscapeHtmlText(PropertyText(L"local.RenderhostHostName")) +
                L" reported an error *****</b><br><br>";
        page += L"<tt>\n";
        if (!requestUrl.empty())
            page += L"VRL: " + EscapeHtmlText(requestUrl) + L"<br><br>\n";
        page += EscapeHtmlText(errorText);
        page += L"</tt>\n</body>\n</html>";
        errorPage = std::move(page);
    } catch (const Util::BaseException& e) {
        errorText = std::wstring(L"Could not generate script error html because ") + e.GetMessageText();
        Log::Severe(L"%ls", errorText.c_str());
    } catch (const std::bad_alloc&) {
        errorText = L"Could not generate script error html because memory ran out";
        Log::Severe(L"%ls", errorText.c_str());
    }
}

bool Response::LogScriptError()
{
    if (errorText.empty())
        return true;
    const std::wstring enabled = PropertyText(L"global.ScriptErrorLogging");
    // An unset or empty property means logging is on; a non-empty value other than "true", in
    // whatever case, turns it off, and that counts as success.
    if (!enabled.empty() && CuCompareNoCase(enabled.c_str(), L"true") != 0)
        return true;
    try {
        const std::wstring entry = ScriptErrorLogEntry(errorText, requestUrl);
        // Having no log to write to is not a failure either: the entry is dropped and the result
        // stays true.
        if (auto log = ScriptErrorsLog())
            log->WriteText(Log::LevelError, entry.c_str());
        return true;
    } catch (const Util::BaseException& e) {
        errorText = std::wstring(L"Could not write script errors because ") + e.GetMessageText();
        Log::Severe(L"%ls", errorText.c_str());
        return false;
    }
}

std::wstring EscapeHtmlText(const std::wstring& text)
{
    return CuReplaceChars(
        text, {{L'\t', L"&nbsp;&nbsp;&nbsp;"}, {L'\n', L"<br>"}, {L'<', L"&#60;"}, {L'>', L"&#62;"}, {L'&', L"&amp;"}});
}

std::wstring ScriptErrorLogEntry(const std::wstring& errorText, const std::wstring& requestUrl)
{
    // The tm fields count years from 1900 and months from 0, hence the two additions below.
    const std::tm t = LocalNow();
    std::wstring entry = WStringFormatted(L"%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                          t.tm_hour, t.tm_min, t.tm_sec);
    entry += L" ***** " + PropertyText(L"local.RenderhostHostName") + L" reported an error *****\n\n";
    if (!requestUrl.empty())
        entry += L"  VRL: " + requestUrl + L"\n\n";
    // The indent waits for a line's first character, so blank lines get no trailing spaces:
    // "a\n\nb" becomes "  a\n\n  b".
    bool lineStart = true;
    for (wchar_t c : errorText) {
        if (lineStart && c != L'\n')
            entry += L"  ";
        entry += c;
        lineStart = c == L'\n';
    }
    // Counts the line feeds already at the end and adds just those lacking for two: "boom\n" gets
    // one more, while a text ending in three keeps them all. An empty error text adds nothing, as
    // the part before it already ends in two.
    size_t lineFeeds = 0;
    for (auto it = entry.rbegin(); it != entry.rend() && *it == L'\n'; ++it)
        ++lineFeeds;
    if (lineFeeds == 0)
        entry += L"\n\n";
    else if (lineFeeds == 1)
        entry += L"\n";
    return entry;
}
