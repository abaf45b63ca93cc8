/*
 * Runs one request URL in the calling process and hands back its result path and error text.
 * ExecuteVRLInProcess clears the outputs and turns exceptions into a failure code, while RunUrl
 * starts the pipeline, parses the URL and executes the request. The buffer-taking calls wrap this
 * and copy both strings out, cut to the caller's lengths.
 */
#include "pixmill/server/InProcessRequest.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/VRL.h"

#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <memory>

namespace {

// In-process requests carry a number of their own, so results named after it ("nc=1")
// never meet: the process id in the high bits and a counter in the low ten bits keep
// the numbers of live processes apart.
int32_t NextInProcessRequestNumber()
{
    static std::atomic<uint32_t> counter{0};
    const uint32_t run = counter.fetch_add(1) & 0x3FFu;
    // 21 bits of process id above 10 of counter leave the sign bit clear: id 5 with run 3 gives 5
    // * 1024 + 3 = 5123.
    return static_cast<int32_t>(((static_cast<uint32_t>(::getpid()) & 0x1FFFFFu) << 10) | run);
}

int RunUrl(const wchar_t* url, std::wstring& resultPath, std::wstring& errorText, bool useCache)
{
    StartInProcessRequests();
    auto parsed = std::make_unique<Util::VRL>(url);
    parsed->useCache = useCache ? 1 : 0;
    const wchar_t* urlPart = parsed->GetPart(L"url");
    Response response(urlPart ? urlPart : L"");
    Request request;
    // The request owns the parsed URL from here, so whatever is needed from it is read above.
    request.requestUrl = std::move(parsed);
    request.jobNumber = NextInProcessRequestNumber();
    const int result = request.Execute(response, nullptr) == 0 ? 0 : kRequestFailed;
    // Copied on failure too, since the error text travels in the response.
    resultPath = response.resultPath;
    errorText = response.errorText;
    return result;
}

} // namespace

int ExecuteVRLInProcess(const wchar_t* url, std::wstring& resultPath, std::wstring& errorText, bool useCache)
{
    resultPath.clear();
    errorText.clear();
    return Util::GuardValue<int>(kRequestFailed, [&]() -> int {
        try {
            return RunUrl(url, resultPath, errorText, useCache);
        } catch (const Util::BaseException& e) {
            // Caught inside the guard because the message must reach the caller; the guard alone
            // gives only the code.
            errorText = e.GetMessageText();
            Log::Severe(L"Process VRL failed because %ls", e.GetMessageText());
            return kRequestFailed;
        }
    });
}

void CopyToBuffer(const std::wstring& text, wchar_t* buffer, size_t length)
{
    // A length of 0 must leave here, or length - 1 below would wrap.
    if (!buffer || length == 0)
        return;
    // One place is kept for the terminator: "abcdef" into a length of 4 gives "abc".
    const size_t count = std::min(text.size(), length - 1);
    std::wmemcpy(buffer, text.data(), count);
    buffer[count] = L'\0';
}

int ProcessVRL(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength)
{
    return ProcessVRLWithError(url, resultPath, resultPathLength, nullptr, 0);
}

int ProcessVRLWithError(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength, wchar_t* errorText,
                        size_t errorTextLength)
{
    return Util::GuardValue<int>(kRequestFailed, [&]() -> int {
        std::wstring path, error;
        const int result = ExecuteVRLInProcess(url, path, error, true);
        // Done whatever the result, so after a failed run the buffers hold its texts, not old
        // contents.
        CopyToBuffer(path, resultPath, resultPathLength);
        CopyToBuffer(error, errorText, errorTextLength);
        return result;
    });
}
