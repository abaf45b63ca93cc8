/*
 * Builds a request from a received message or from a blob, runs it, and writes it out again as a
 * blob. Execute tries a shared result first, then hands the request to the worker dispatch or runs
 * its script in this process. The message constructor parses the URL and headers before it sets up
 * the temporary folder. WriteRequestBlob, ReadRequestBlob and the stream constructor share one
 * field order, so a change to one needs the same change in the others. The dispatch pointer is
 * process-wide and is set through SetWorkerDispatch.
 */
#include "pixmill/server/requests/Request.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/BlobReader.h"
#include "pixmill/foundation/stream/Stream.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/requests/RequestScript.h"
#include "pixmill/server/requests/WatcherJobTrust.h"

#include <atomic>

#include <string_view>

namespace {

constexpr std::wstring_view kFileParamPrefix = L"FileParam:";
// Every map entry takes at least its two 8-byte counts.
constexpr int64_t kSmallestEntry = 16;
constexpr const wchar_t* kBlobName = L"Request blob";

std::wstring PropertyText(const wchar_t* key)
{
    // A null value becomes an empty string, because a std::wstring must not be built from a null
    // pointer.
    const wchar_t* value = Props::GetString(nullptr, key);
    return value ? value : L"";
}

std::atomic<WorkerDispatch> gWorkerDispatch{nullptr};

} // namespace

void SetWorkerDispatch(WorkerDispatch dispatch) { gWorkerDispatch.store(dispatch); }

// The true asks StringDictLess to fold case; the maps of file parameters and URL texts pass false.
HeaderMap MakeHeaderMap() { return HeaderMap{StringDictLess{true}}; }

// Only builds the two strings. With local.JobTempPath "/tmp/jobs" and connection 12 they are
// "/tmp/jobs/12" and "/tmp/jobs/12/FileParams".
void MakeRequestTempPaths(int32_t connection, std::wstring& jobTempFolder, std::wstring& fileParamFolder)
{
    jobTempFolder = WStringFormatted(L"%ls/%d", PropertyText(L"local.JobTempPath").c_str(), connection);
    fileParamFolder = WStringFormatted(L"%ls/%ls", jobTempFolder.c_str(), L"FileParams");
}

std::wstring BatchTempFolderOf(uint32_t batchNumber)
{
    return WStringFormatted(L"%ls/%d", PropertyText(L"local.BatchTempPath").c_str(), static_cast<int>(batchNumber));
}

Request::Request() = default;

Request::Request(int32_t connection, int32_t job, uint32_t batch, bool keepTempFolder, const Util::MessageSink& message)
    : jobNumber(job), batchNumber(batch)
{
    const Util::MessageEntry* url = message.GetEntry(L"url");
    // A missing or non-text "url" goes to the VRL constructor as a null pointer, so what happens
    // then is decided there. The cast picks the pointer overload. If no exception leaves this
    // constructor, requestUrl is set.
    auto parsed = url && url->IsText() ? std::make_unique<Util::VRL>(std::wstring_view(url->GetText()))
                                       : std::make_unique<Util::VRL>(static_cast<const wchar_t*>(nullptr));

    const Util::MessageEntry* headerBlock = message.GetEntry(L"HttpHeaders");
    // Headers are taken only from a binary entry; a text or file entry of that name is ignored.
    if (headerBlock && !headerBlock->IsText() && !headerBlock->IsFile()) {
        const auto* data = reinterpret_cast<const char*>(headerBlock->GetData());
        std::wstring text;
        // If the conversion fails, whatever it left in text is cleared, so the request goes on
        // without headers instead of being refused.
        if (data && !CuUtf8TryToWide(std::string_view(data, static_cast<size_t>(headerBlock->GetSize())), text))
            text.clear();
        ParseHeaders(std::wstring_view(text));
    }

    std::wstring fileParamFolder;
    MakeRequestTempPaths(connection, jobTempFolder, fileParamFolder);
    auto folder = std::make_unique<TempFolder>(jobTempFolder, keepTempFolder ? 1 : 0);
    batchTempFolder = BatchTempFolderOf(batch);

    for (const auto& [name, entry] : message.GetEntries()) {
        if (!entry.IsFile() || !std::wstring_view(name).starts_with(kFileParamPrefix))
            continue;
        // "FileParam:photo.jpg" is stored under "photo.jpg", with the path of that name in the
        // FileParams folder. The path is only recorded here.
        const std::wstring fileName = name.substr(kFileParamPrefix.size());
        const std::wstring path = WStringFormatted(L"%ls/%ls", fileParamFolder.c_str(), fileName.c_str());
        Log::Debug(L"Adding file param '%ls'", path.c_str());
        AddFileParam(fileName, path);
    }
    requestUrl = std::move(parsed);
    tempFolder = std::move(folder);
    // Runs last because it is handed both the parsed headers and the URL.
    ApplyHotFolderTrust(headers, requestUrl.get(), message); // only the server's own watchers' jobs keep their marks
}

// Reads in separate statements, so the fields leave the stream in the order WriteRequestBlob put
// them there. requestUrl and tempFolder stay null; ReadRequestBlob attaches the URL afterwards.
Request::Request(Util::Stream& blob)
{
    Util::BlobReader in(blob, kBlobName);
    jobNumber = static_cast<int32_t>(in.ReadLittleEndian(4));
    batchNumber = static_cast<uint32_t>(in.ReadLittleEndian(4));
    jobTempFolder = in.ReadText();
    batchTempFolder = in.ReadText();
    ReadStringMap(blob, fileParams);
    // headers already has its case-folding order from the member initializer, and ReadStringMap
    // inserts into the map as it stands, so lookups in a worker ignore case too.
    ReadStringMap(blob, headers);
}

Request::~Request() = default;

// The pointer leads into the stored string, so it must not be used after the request is gone.
const wchar_t* Request::GetFileParamPath(const wchar_t* fileName) const
{
    if (!fileName)
        return nullptr;
    auto found = fileParams.find(std::wstring_view(fileName));
    return found == fileParams.end() ? nullptr : found->second.c_str();
}

// Appends to names without clearing what the caller already has there.
void Request::GetFileParamNames(std::vector<std::wstring>& names) const
{
    for (const auto& entry : fileParams)
        names.push_back(entry.first);
}

int32_t Request::Execute(Response& response, WorkerDispatchInfo* info)
{
    // A request with "nc=1" neither uses nor produces a shared result: it always runs.
    std::wstring found;
    if (requestUrl && requestUrl->useCache && !requestUrl->noCache && requestUrl->FindCachedResult(found)) {
        std::wstring native;
        // The cache yields a virtual path, while the response needs a native one. If it can't be
        // mapped for reading, the request runs as if no result had been found.
        if (VirtualFileSystem::getNativePath(found.c_str(), native, L"read")) {
            response.SetPath(native);
            return 0;
        }
    }
    if (info) {
        // Loaded once, so the null check and the call use the same pointer even if
        // SetWorkerDispatch swaps it in between.
        WorkerDispatch dispatch = gWorkerDispatch.load();
        if (!dispatch)
            throw Util::BaseException(L"No worker dispatch for request");
        dispatch(*this, response, *info);
    } else {
        RunRequestScript(*this, response, nullptr);
    }
    // Neither way of running returns a status, so the outcome is read from the response they
    // filled in.
    return response.type == ResponseTypeError ? kRequestFailed : 0;
}

const wchar_t* Request::Parameter(const wchar_t* name) const
{
    return requestUrl && name ? requestUrl->GetParam(name) : nullptr;
}

std::vector<std::wstring> Request::ParameterNames() const
{
    std::vector<std::wstring> names;
    if (requestUrl)
        for (const auto& entry : requestUrl->Parameters())
            names.push_back(entry.first);
    return names;
}

// A request without a URL counts as cacheable, which agrees with the flags WriteRequestBlob writes
// for it (useCache 1, noCache 0).
bool Request::NotCached() const { return requestUrl && requestUrl->noCache; }

const wchar_t* Request::UrlPart(const wchar_t* name) const
{
    return requestUrl && name ? requestUrl->GetPart(name) : nullptr;
}

const wchar_t* Request::Header(const wchar_t* name) const
{
    if (!name)
        return nullptr;
    auto found = headers.find(std::wstring_view(name));
    return found == headers.end() ? nullptr : found->second.c_str();
}

std::vector<std::wstring> Request::HeaderNames() const
{
    std::vector<std::wstring> names;
    for (const auto& entry : headers)
        names.push_back(entry.first);
    return names;
}

std::vector<std::wstring> Request::FileParamNames() const
{
    std::vector<std::wstring> names;
    GetFileParamNames(names);
    return names;
}

void Request::AddFileParam(const std::wstring& fileName, const std::wstring& path)
{
    fileParams.emplace(fileName, path);
}

void Request::ParseHeaders(const wchar_t* text)
{
    if (text)
        ParseHeaders(std::wstring_view(text));
}

// Splits each line at its first colon, so "Host:a:80" gives "Host" and "a:80". Nothing is trimmed:
// a space after the colon or a CR before the LF stays in the value. An empty line between two
// headers has no colon and throws; headers read before it stay in the map.
void Request::ParseHeaders(std::wstring_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        const size_t lineFeed = text.find(L'\n', at);
        const size_t end = lineFeed == std::wstring_view::npos ? text.size() : lineFeed;
        const std::wstring_view line = text.substr(at, end - at);
        const size_t colon = line.find(L':');
        if (colon == std::wstring_view::npos)
            throw Util::BaseException(L"Bad http headers for VRL");
        headers.emplace(std::wstring(line.substr(0, colon)), std::wstring(line.substr(colon + 1)));
        // After a final LF, at equals the text's size and the loop ends, so a closing line break
        // doesn't count as an empty line.
        at = lineFeed == std::wstring_view::npos ? text.size() : lineFeed + 1;
    }
}

void WriteStringMap(Util::Stream& out, const Util::UrlTextMap& map)
{
    Util::WriteLittleEndian(out, map.size(), 8);
    for (const auto& [key, value] : map) {
        out.WriteString(key);
        out.WriteString(value);
    }
}

void ReadStringMap(Util::Stream& in, Util::UrlTextMap& map)
{
    Util::BlobReader blob(in, kBlobName);
    // Two empty texts still take 16 bytes, so a count of 100 needs at least 1600 bytes to follow.
    const uint64_t count = blob.ReadCount(kSmallestEntry);
    for (uint64_t i = 0; i < count; ++i) {
        // The key is read in its own statement because C++ doesn't fix the order in which a call's
        // arguments are evaluated; with both reads inside the call, the value could be read first.
        std::wstring key = blob.ReadText();
        map.insert_or_assign(std::move(key), blob.ReadText());
    }
}

void WriteRequestBlob(Util::Stream& out, const Request& request)
{
    const Util::VRL* url = request.requestUrl.get();
    // Without a URL the flags are 0, 0, 1, 0 and two empty maps follow, so the layout is the same
    // and the reader needs no special case.
    const uint8_t flags[4] = {
        url ? url->dataCenter : uint8_t{0},
        url ? url->reserved : uint8_t{0},
        url ? url->useCache : uint8_t{1},
        url ? url->noCache : uint8_t{0},
    };
    out.Write(flags, sizeof flags);
    const Util::UrlTextMap none{StringDictLess{false}};
    WriteStringMap(out, url ? url->Parts() : none);
    WriteStringMap(out, url ? url->Parameters() : none);
    // A negative job number survives the trip: -1 is written as 0xFFFFFFFF and cast back to -1 by
    // the stream constructor.
    Util::WriteLittleEndian(out, static_cast<uint32_t>(request.jobNumber), 4);
    Util::WriteLittleEndian(out, request.batchNumber, 4);
    out.WriteString(request.jobTempFolder);
    out.WriteString(request.batchTempFolder);
    WriteStringMap(out, request.fileParams);
    WriteStringMap(out, request.headers);
}

std::unique_ptr<Request> ReadRequestBlob(Util::Stream& in)
{
    uint8_t flags[4];
    Util::BlobReader(in, kBlobName).ReadExact(flags, sizeof flags);
    Util::UrlTextMap parts{StringDictLess{false}};
    Util::UrlTextMap parameters{StringDictLess{false}};
    ReadStringMap(in, parts);
    ReadStringMap(in, parameters);
    auto url = std::make_unique<Util::VRL>(flags, std::move(parts), std::move(parameters));
    // Carries on in the same stream, so both URL maps must have been read by now. The rebuilt
    // request has a URL object even if the one written had none.
    auto request = std::make_unique<Request>(in);
    request->requestUrl = std::move(url);
    return request;
}
