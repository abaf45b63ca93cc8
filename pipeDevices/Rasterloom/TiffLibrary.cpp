#include "pipeDevices/Rasterloom/TiffLibrary.h"

#include "sdk/glue/OpenedLibrary.h"

namespace rasterloom {

TiffLibrary::TiffLibrary(const char* fileName)
{
    oxsdk::OpenedLibrary library(fileName);
#define RASTERLOOM_TIFF_RESOLVE(name) library.Resolve(name, "TIFF" #name);
    RASTERLOOM_TIFF_CALLS(RASTERLOOM_TIFF_RESOLVE)
#undef RASTERLOOM_TIFF_RESOLVE
    m_failure = library.failure();
}

const TiffLibrary& Tiff()
{
    static const TiffLibrary library(kTiffLibraryName);
    return library;
}

} // namespace rasterloom
