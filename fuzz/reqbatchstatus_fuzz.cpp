// Batch status files as the server reads them back from a batch's folder: the whole
// input is the file. A record is refused with the engine's exception or read into one
// that writes and reads back the same; stored blob lengths are checked against their own
// length field and the bytes left, so a damaged file is refused, not over-read.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/server/batches/BatchRecord.h"

#include <string>

namespace {

std::string Written(const BatchStatusRecord& record)
{
    Util::MemStream out;
    record.Write(out);
    return std::string(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BatchStatusRecord record;
    try {
        Util::MemStream in(data, size);
        record.Read(in);
        fuzz::Check(in.Tell() >= 0 && static_cast<uint64_t>(in.Tell()) <= size, "reading stays inside the file");
    } catch (const Util::BaseException&) {
        return 0;
    }
    fuzz::Check(record.valid, "a read record is valid");
    for (const JobBlob& blob : {record.jobErrors, record.jobExecuting})
        fuzz::Check(!blob || (blob->size() >= 6 && blob->size() <= 0xffff), "blobs keep their bounds");
    const std::string once = Written(record);
    BatchStatusRecord again;
    try {
        Util::MemStream back(once.data(), once.size());
        again.Read(back);
    } catch (...) {
        fuzz::Check(false, "a written record reads back");
    }
    fuzz::Check(again == record, "a written record reads back the same");
    return 0;
}
