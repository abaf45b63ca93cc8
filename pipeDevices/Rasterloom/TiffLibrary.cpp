#include "pipeDevices/Rasterloom/TiffLibrary.h"

#include <dlfcn.h>

#include <type_traits>

namespace rasterloom {

namespace {

// The loader's last message, never null.
std::string LoaderMessage()
{
    const char* message = dlerror();
    return message ? message : "no message";
}

} // namespace

TiffLibrary::TiffLibrary(const char* fileName)
{
    // RTLD_NOW: a library that lacks a symbol it needs fails here, not in the middle of a
    // decode; RTLD_LOCAL keeps its symbols from the engine and the other devices.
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
#define RASTERLOOM_TIFF_RESOLVE(name) resolve(name, "TIFF" #name);
    RASTERLOOM_TIFF_CALLS(RASTERLOOM_TIFF_RESOLVE)
#undef RASTERLOOM_TIFF_RESOLVE
}

const TiffLibrary& Tiff()
{
    static const TiffLibrary library(kTiffLibraryName);
    return library;
}

} // namespace rasterloom
