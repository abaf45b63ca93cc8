// The outcome of one request: what its script answers (a result path, a file to stream,
// bytes held in memory or an error with its HTML page), the status code and header lines
// to send and the request URL it answers. A request run fills it; the server reads it to
// build its reply and carries it from a worker in the serialised form below.
//
// Serialised form (integers little-endian; a text is Stream::WriteString's counted form):
//   type (4), result path, stream file path, error text, error page, header count (8),
//   each header's name and value, block size (8), byte count C = capacity (8), C bytes of
//   the memory result, capacity (8), length (8), status code (4), request URL.
#pragma once

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/net/Blob.h"

#include <cstdint>
#include <map>
#include <string>

namespace Util {
class Stream;
}

// The response types; 4, 5 and 7 are the error types.
enum ResponseType : int32_t {
    ResponseTypeNone = 0,
    ResponseTypePath = 1,           // the result path ("ResponsePath")
    ResponseTypeFile = 2,           // the bytes of the stream file path
    ResponseTypeBlob = 3,           // the memory result ("ResponseData")
    ResponseTypeError = 4,          // the error text ("ResponseError")
    ResponseTypeWorkerError = 5,    // an error a worker reported after answering itself
    ResponseTypeProcessHandled = 6, // the script answered the client itself
    ResponseTypeWorkerLost = 7,     // the worker ended while running the request
};

bool IsErrorResponseType(int32_t type);

// Header names compare without regard to case (A-Z folded).
using ResponseHeaderMap = std::map<std::wstring, std::wstring, StringDictLess>;

struct Response {
    static constexpr int64_t kBlockSize = 16384;

    explicit Response(const std::wstring& requestUrl = std::wstring());
    // Reads the serialised form (a worker's "Response" blob). Every count is checked
    // against the bytes left first; a cut or lying blob raises Util::BaseException
    // "Response blob refused: ...".
    explicit Response(Util::Stream& in);
    Response(const Response&) = delete;
    // Copies everything but the memory result, which moves (other is left without one).
    Response& operator=(Response& other);

    void Write(Util::Stream& out) const;

    // Formats the error text (printf style), sets type 4 and rebuilds the page; an
    // empty text leaves the previous page.
    void SetError(const wchar_t* format, ...);
    // The path normalised with '/' ("." and ".." resolved, made absolute from the current
    // folder unless it starts with a separator or a specifier); type 1.
    void SetPath(const std::wstring& path);
    // Appends the text as UTF-8 (each UTF-16 unit on its own, 1 to 3 bytes) to the memory
    // result; type 3. Lets Blob::SetLength's error pass.
    void AppendText(const std::wstring& text);
    void SetHeader(const std::wstring& name, const std::wstring& value);
    // The header's value (name without regard to case), or null.
    const wchar_t* GetHeader(const std::wstring& name) const;
    const std::wstring& GetStreamFilePath() const { return streamFilePath; }
    void BuildErrorPage();
    // Appends the error's entry to the script-errors log; false when writing failed
    // (the error text then says why).
    bool LogScriptError();
    // Installs a memory result made elsewhere (block size, capacity and length travel
    // with it); the old one is released.
    void TakeMemoryResult(Util::Blob& block) { memoryResult.Swap(block); }

    int32_t type = ResponseTypeNone;
    std::wstring resultPath;
    std::wstring streamFilePath;
    std::wstring errorText;
    std::wstring errorPage;
    ResponseHeaderMap headers{StringDictLess{true}};
    Util::Blob memoryResult{kBlockSize};
    int32_t statusCode = 200;
    std::wstring requestUrl;
};

// Escaping for the error page: tab as three "&nbsp;", line feed as "<br>", '<', '>' and
// '&' as "&#60;", "&#62;" and "&amp;"; everything else unchanged.
std::wstring EscapeHtmlText(const std::wstring& text);

// The script-errors log entry for an error text: the headline with the time and host, the
// request URL when there is one, the text indented by two spaces, ending in a blank line.
std::wstring ScriptErrorLogEntry(const std::wstring& errorText, const std::wstring& requestUrl);
