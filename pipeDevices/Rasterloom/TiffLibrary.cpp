/*
 * Opens libtiff at run time and fills the table of call pointers that the TIFF code goes through.
 * Tiff() builds that table once and shares it; the two handlers are passed to libtiff when a file
 * is opened.
 */
#include "pipeDevices/Rasterloom/TiffLibrary.h"

#include "sdk/glue/OpenedLibrary.h"

#include <cstdio>

namespace rasterloom {

TiffLibrary::TiffLibrary(const char* fileName)
{
    oxsdk::OpenedLibrary library(fileName);
#define RASTERLOOM_TIFF_RESOLVE(name) library.Resolve(name, "TIFF" #name);
    RASTERLOOM_TIFF_CALLS(RASTERLOOM_TIFF_RESOLVE)
#undef RASTERLOOM_TIFF_RESOLVE
    m_failure = library.failure();
}

int KeepFirstTiffError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* message = static_cast<std::string*>(user);
    // Later errors are usually consequences of the first.
    if (message->empty()) {
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        *message = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

const TiffLibrary& Tiff()
{
    static const TiffLibrary library(kTiffLibraryName);
    return library;
}

} // namespace rasterloom
