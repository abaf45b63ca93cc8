// Request blobs as a worker receives them from the server: the whole input is the blob.
// A blob is refused with the engine's exception or read into a request that writes and
// reads back to the same bytes; every count is checked before anything is allocated,
// so an inflated blob is refused, not a memory bomb.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/server/requests/Request.h"

#include <string>

namespace {

std::string Written(const Request& request)
{
    Util::MemStream out;
    WriteRequestBlob(out, request);
    return std::string(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<Request> request;
    try {
        Util::MemStream in(data, size);
        request = ReadRequestBlob(in);
        fuzz::Check(in.Tell() >= 0 && static_cast<uint64_t>(in.Tell()) <= size, "reading stays inside the blob");
    } catch (const Util::BaseException&) {
        return 0; // refused: cut, or counts past the end
    }
    fuzz::Check(request->requestUrl != nullptr && !request->tempFolder, "a read request has its URL, no folder");
    request->requestUrl->GetRelUrl();
    const std::string once = Written(*request);
    std::unique_ptr<Request> again;
    try {
        Util::MemStream back(once.data(), once.size());
        again = ReadRequestBlob(back);
    } catch (...) {
        fuzz::Check(false, "a written request reads back");
    }
    fuzz::Check(Written(*again) == once, "a written request reads back the same");
    return 0;
}
