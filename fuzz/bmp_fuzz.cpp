// BMP files as the load command and the file information read them: the input is the
// whole file, put in the memory file system and named with its "mem:" path, as a script
// names a file. Every file loads or is refused with a code; nothing crashes or overruns.
#include "fuzz/FormatFuzzSupport.h"
#include "fuzz/FuzzInput.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"

namespace {

constexpr const wchar_t* kName = L"mem:/fuzz/f.bmp";

PipeContextPtr BmpContext()
{
    PipeContext* raw = nullptr;
    fuzz::Check(PipeContextCreate(&raw, nullptr) == kErrNone, "a context");
    PipeContextPtr context(raw);
    context->params->setString(L"Name", kName);
    context->params->setString(L"Type", L"BMP");
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    formatfuzz::PutInput(kName, data, size);

    PipeContextPtr load = BmpContext();
    int code = ExecuteLoad(0, load.get());
    fuzz::Check(code >= 0, "load answers a code");
    fuzz::Check(code != kErrNone || load->target != nullptr, "a load that succeeds gives an object");
    if (load->target) {
        DeletePipeObj(load->target);
        load->target = nullptr;
    }

    PipeContextPtr info = BmpContext();
    StringDict* facts = StringDictNew(1);
    fuzz::Check(LoadIntoContext(info.get(), FileInfoWithFormat, facts) >= 0, "info answers a code");
    StringDictFree(facts);
    return 0;
}
