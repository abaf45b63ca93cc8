// Response blobs as the server receives them from a worker: the whole input is the blob.
// A blob is refused with the engine's exception or read into a response that writes and
// reads back to the same bytes; every count is checked against the bytes left before
// anything is allocated, so an inflated blob is refused, not a memory bomb.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/script/Response.h"

#include <memory>
#include <string>

namespace {

std::string Written(const Response& response)
{
    Util::MemStream out;
    response.Write(out);
    return std::string(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<Response> response;
    try {
        Util::MemStream in(data, size);
        response = std::make_unique<Response>(in);
        fuzz::Check(in.Tell() >= 0 && static_cast<uint64_t>(in.Tell()) <= size, "reading stays inside the blob");
    } catch (const Util::BaseException&) {
        return 0; // refused: cut, or counts past the end
    }
    fuzz::Check(response->memoryResult.GetLength() <= response->memoryResult.GetCapacity(),
                "the length stays inside the buffer");
    fuzz::Check(static_cast<uint64_t>(response->memoryResult.GetCapacity()) <= size, "no buffer beyond the blob");
    const std::string once = Written(*response);
    std::unique_ptr<Response> again;
    try {
        Util::MemStream back(once.data(), once.size());
        again = std::make_unique<Response>(back);
    } catch (...) {
        fuzz::Check(false, "a written response reads back");
    }
    fuzz::Check(Written(*again) == once, "a written response reads back the same");
    return 0;
}
