// Property files: single key lines with and without a comment block, and whole files
// in every stream coding, read the way property files are loaded (undecodable bytes end
// the file with the stream's exception).
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/props/PropertyFile.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.Byte();

    if (flags & 1) {
        Props::PropertyTable table;
        Props::ApplyLine(&table, input.Text(false), flags & 2 ? L"# LABEL: x\n# TYPE: int\n# HELP: h\n" : nullptr,
                         L"/tmp/h.properties", flags & 4, flags & 8);
        return 0;
    }

    Util::MemStream stream(input.Rest(), input.RestSize());
    stream.SetStreamType(2 + (flags >> 1) % 6);
    Util::StreamBuffer buffer(&stream, 1 + (flags >> 4));
    auto root = std::make_shared<Props::PropertyTable>();
    auto target = std::make_shared<Props::PropertyTable>();
    Props::InsertEntry(root.get(), L"h", 1, Props::PropertyEntry::MakeTable(target));
    try {
        Props::ParseStream(target.get(), &buffer, root.get(), L"/tmp/h.properties", flags & 2);
    } catch (const Util::BaseException&) {
        // undecodable bytes end the file
    }
    return 0;
}
