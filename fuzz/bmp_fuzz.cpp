// BMP files as the load command and the file information read them: the input is the
// whole file, written to a scratch folder mounted as "read" (tmpfs when there is one).
// Every file loads or is refused with a code; nothing crashes or overruns.
#include "FuzzInput.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_folder;
std::string g_file;

void RemoveScratch()
{
    unlink(g_file.c_str());
    rmdir(g_folder.c_str());
}

void MountScratch()
{
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                       : std::getenv("TMPDIR")       ? std::getenv("TMPDIR")
                                                     : "/tmp";
    std::string pattern = std::string(base) + "/velumi-bmp-fuzz-XXXXXX";
    fuzz::Check(mkdtemp(pattern.data()) != nullptr, "a scratch folder");
    g_folder = pattern;
    g_file = g_folder + "/f.bmp";
    std::atexit(RemoveScratch);
    std::wstring folder = CuWidePath(g_folder.c_str());
    Util::MutexLock lock(VirtualFileSystem::nativeMountMutex());
    VirtualFileSystem::mountNative(L"read", folder.c_str(), false, false);
}

PipeContextPtr BmpContext()
{
    PipeContext* raw = nullptr;
    fuzz::Check(PipeContextCreate(&raw, nullptr) == kErrNone, "a context");
    PipeContextPtr context(raw);
    context->params->setString(L"Name", L"f.bmp");
    context->params->setString(L"Type", L"BMP");
    return context;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MountScratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(g_file.c_str(), "wb");
    fuzz::Check(file && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "the file is written");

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
