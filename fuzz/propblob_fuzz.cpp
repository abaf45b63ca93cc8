// Serialised property trees as a worker receives them from the server: the whole input
// is the blob. A tree that is read dumps without failing, and written again it reads back
// to the same tree.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropertyTransfer.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "sdk/OxSDK_Errors.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Util::MemStream in(data, size);
    std::shared_ptr<Props::PropertyTable> table;
    try {
        table = Props::ReadTable(&in);
    } catch (ErrorCode) {
        return 0; // refused: cut, or counts past the end, or nested too deep
    } catch (const Util::BaseException&) {
        return 0; // refused: an unknown entry kind or a text cut short
    }
    fuzz::Check(in.Tell() >= 0 && static_cast<uint64_t>(in.Tell()) <= size, "read stays inside the blob");
    Props::DumpText(table.get());
    Util::MemStream out;
    Props::SerializeTable(table.get(), &out);
    std::shared_ptr<Props::PropertyTable> again;
    Util::MemStream back(out.GetData(), static_cast<size_t>(out.GetSize()));
    try {
        again = Props::ReadTable(&back);
    } catch (...) {
        fuzz::Check(false, "a written tree reads back");
    }
    fuzz::Check(Props::DumpText(again.get()) == Props::DumpText(table.get()), "a written tree reads back the same");
    return 0;
}
