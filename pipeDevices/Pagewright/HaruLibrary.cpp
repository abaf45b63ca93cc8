#include "pipeDevices/Pagewright/HaruLibrary.h"

#include <dlfcn.h>

#include <type_traits>

namespace pagewright {

namespace {

// The loader's last message, never null.
std::string LoaderMessage()
{
    const char* message = dlerror();
    return message ? message : "no message";
}

} // namespace

HaruLibrary::HaruLibrary(const char* fileName)
{
    // RTLD_NOW: a library that lacks a symbol it needs fails here, not in the middle of a
    // save; RTLD_LOCAL keeps its symbols (and its libpng) from the engine and the devices.
    void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        m_failure = std::string(fileName) + " cannot be opened: " + LoaderMessage();
        return;
    }
    const auto resolve = [this, handle, fileName](auto& slot, const char* symbol) {
        if (!m_failure.empty())
            return;
        dlerror();
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
        if (!slot)
            m_failure = std::string(fileName) + " has no " + symbol + ": " + LoaderMessage();
    };
#define PAGEWRIGHT_HARU_RESOLVE(name) resolve(name, "HPDF_" #name);
    PAGEWRIGHT_HARU_CALLS(PAGEWRIGHT_HARU_RESOLVE)
#undef PAGEWRIGHT_HARU_RESOLVE
}

const HaruLibrary& Haru()
{
    static const HaruLibrary library(kHaruLibraryName);
    return library;
}

} // namespace pagewright
