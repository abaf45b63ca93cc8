/*
 * Expands the header's call list into one lookup per function pointer, so a call added there needs
 * no edit here.
 */
#include "pipeDevices/Pagewright/HaruLibrary.h"

#include "sdk/glue/OpenedLibrary.h"

namespace pagewright {

HaruLibrary::HaruLibrary(const char* fileName)
{
    // Gone when the constructor returns, so its failure text is kept in m_failure, which loaded()
    // tests.
    oxsdk::OpenedLibrary library(fileName);
#define PAGEWRIGHT_HARU_RESOLVE(name) library.Resolve(name, "HPDF_" #name);
    PAGEWRIGHT_HARU_CALLS(PAGEWRIGHT_HARU_RESOLVE)
#undef PAGEWRIGHT_HARU_RESOLVE
    m_failure = library.failure();
}

const HaruLibrary& Haru()
{
    static const HaruLibrary library(kHaruLibraryName);
    return library;
}

} // namespace pagewright
