// The server's record of one request: its parsed URL, the HTTP headers the front end
// forwarded, the uploaded files, its job and batch numbers and its temporary folders,
// and the blob form in which the server hands it to a worker.
//
// Blob (all integers little-endian; a text is an 8-byte count of UTF-16 units, then each
// unit on its own as 1 to 3 bytes of UTF-8; a map is an 8-byte entry count, then key and
// value of each entry in map order):
//   dataCenter, reserved, useCache, noCache (1 byte each), URL parts (map), URL
//   parameters (map), job number (4), batch number (4), job temporary folder (text),
//   batch temporary folder (text), file parameters (map), headers (map).
// A blob from outside is read with every count checked against the bytes left first.
#pragma once

#include "pixmill/script/ScriptRequestView.h"
#include "pixmill/server/requests/RequestScript.h"
#include "pixmill/server/requests/TempFolder.h"
#include "pixmill/server/requests/VRL.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Util {
class MessageSink;
class Stream;
} // namespace Util
struct Response;
struct WorkerDispatchInfo;

// Header names compare without regard to case (A-Z folded).
using HeaderMap = Util::UrlTextMap;
HeaderMap MakeHeaderMap();

struct Request final : public ScriptRequestView {
    // An empty request; the caller attaches a URL.
    Request();
    // From a received message: the "url" text, the "HttpHeaders" block and the
    // "FileParam:<name>" files. Throws what the URL's parsing or the headers throw.
    Request(int32_t connection, int32_t jobNumber, uint32_t batchNumber, bool keepTempFolder,
            const Util::MessageSink& message);
    // The request section of a blob (the stream stands after the URL's maps).
    explicit Request(Util::Stream& blob);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    // The stored path of an uploaded file, or null.
    const wchar_t* GetFileParamPath(const wchar_t* fileName) const;
    void GetFileParamNames(std::vector<std::wstring>& names) const;
    // The first path recorded for a file name stays.
    void AddFileParam(const std::wstring& fileName, const std::wstring& path);
    // Lines "Name:value" separated by LF; a line without ':' throws Util::BaseException
    // "Bad http headers for VRL". A header already present keeps its first value.
    void ParseHeaders(const wchar_t* text);
    void ParseHeaders(std::wstring_view text);

    // Runs the request and leaves its outcome in response: a shared result that exists
    // already answers at once (when the URL uses the cache); otherwise, with dispatch
    // information, a worker runs it (the dispatch handed to SetWorkerDispatch), without,
    // this process runs it as a script (RunRequestScript). kRequestFailed (0xFFFF) when
    // the response is an error (type 4), else 0. Throws what a dispatch or the cache
    // lookup throws.
    int32_t Execute(Response& response, WorkerDispatchInfo* info = nullptr);

    // What the request's script reads of it (HttpRequest).
    const wchar_t* Parameter(const wchar_t* name) const override;
    std::vector<std::wstring> ParameterNames() const override;
    bool NotCached() const override;
    const wchar_t* UrlPart(const wchar_t* name) const override;
    const wchar_t* Header(const wchar_t* name) const override;
    std::vector<std::wstring> HeaderNames() const override;
    const wchar_t* FileParam(const wchar_t* name) const override { return GetFileParamPath(name); }
    std::vector<std::wstring> FileParamNames() const override;
    int32_t JobId() const override { return jobNumber; }
    int32_t BatchId() const override { return static_cast<int32_t>(batchNumber); }
    const std::wstring& JobTempDir() const override { return jobTempFolder; }
    const std::wstring& BatchTempDir() const override { return batchTempFolder; }

    HeaderMap headers = MakeHeaderMap();
    Util::UrlTextMap fileParams{StringDictLess{false}};
    int32_t jobNumber = 0;
    uint32_t batchNumber = 0;
    std::wstring jobTempFolder;
    std::wstring batchTempFolder;
    std::unique_ptr<Util::VRL> requestUrl;
    std::unique_ptr<TempFolder> tempFolder;
};

// Runs the request as a Ductus script in the calling thread (RequestScript.h).
inline void RunRequestScript(Request& request, Response& response, const wchar_t* prefix)
{
    RunRequestScript(request, request.requestUrl.get(), response, prefix);
}

inline constexpr int32_t kRequestFailed = 0xFFFF;

// How a request reaches a worker (the worker pool hands its dispatch over when it starts;
// null takes it back). Request::Execute with dispatch information calls it; without one
// set, such a call throws Util::BaseException "No worker dispatch for request".
using WorkerDispatch = void (*)(Request& request, Response& response, WorkerDispatchInfo& info);
void SetWorkerDispatch(WorkerDispatch dispatch);

// The job temporary folder of a connection ("%ls/%d" of local.JobTempPath) and its
// file-parameter folder (job folder + "/FileParams").
void MakeRequestTempPaths(int32_t connection, std::wstring& jobTempFolder, std::wstring& fileParamFolder);
// "%ls/%d" of local.BatchTempPath and the batch number.
std::wstring BatchTempFolderOf(uint32_t batchNumber);

// Maps in the blob form. Reading assigns each entry (a later duplicate replaces an
// earlier one) into the map as it is ordered.
void WriteStringMap(Util::Stream& out, const Util::UrlTextMap& map);
void ReadStringMap(Util::Stream& in, Util::UrlTextMap& map);

// The whole blob of a request (its URL may be null: the URL fields are then empty).
void WriteRequestBlob(Util::Stream& out, const Request& request);
// Rebuilds a request and its URL from a blob; the request has no TempFolder, so a
// worker never removes the server's folders. Throws Util::BaseException for a blob that
// is cut short or announces more than it holds.
std::unique_ptr<Request> ReadRequestBlob(Util::Stream& in);
