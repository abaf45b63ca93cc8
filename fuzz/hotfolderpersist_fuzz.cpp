// Hot-folder persistence files as the server finds them at start: the whole input is the
// file. A file is refused with the engine's exception or read into a registration that
// writes back and reads back to the same bytes; every text and entry is checked against
// the bytes left, so an inflated count is refused, not a memory bomb.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/server/hotfolders/ClientHotFolders.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HotFolderData read;
    try {
        read = ReadHotFolderPersist(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const Util::BaseException&) {
        return 0;
    }
    const std::string once = WriteHotFolderPersist(read);
    try {
        fuzz::Check(WriteHotFolderPersist(ReadHotFolderPersist(once)) == once, "a written file reads back the same");
    } catch (...) {
        fuzz::Check(false, "a written file reads back");
    }
    return 0;
}
