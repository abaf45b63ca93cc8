// libHaru opened on first use: PDF saves are rare, and loading libHaru with libpng and zlib
// is paid by every process that loads this device. The device is therefore not linked with
// it; the first PDF save opens it and resolves the calls the document makes, each typed from
// libHaru's own declaration.
#pragma once

#include <hpdf.h>

#include <string>

namespace pagewright {

// The libHaru calls the document makes, each name resolved as "HPDF_" followed by it.
#define PAGEWRIGHT_HARU_CALLS(X)                                                                                       \
    X(New)                                                                                                             \
    X(Free)                                                                                                            \
    X(SetCompressionMode)                                                                                              \
    X(LoadJpegImageFromFile)                                                                                           \
    X(LoadPngImageFromFile)                                                                                            \
    X(Dict_GetItem)                                                                                                    \
    X(Image_GetSize)                                                                                                   \
    X(AddPage)                                                                                                         \
    X(Page_SetWidth)                                                                                                   \
    X(Page_SetHeight)                                                                                                  \
    X(Page_GetHeight)                                                                                                  \
    X(Page_SetRGBFill)                                                                                                 \
    X(Page_Rectangle)                                                                                                  \
    X(Page_Fill)                                                                                                       \
    X(Page_CreateDestination)                                                                                          \
    X(Destination_SetXYZ)                                                                                              \
    X(SetOpenAction)                                                                                                   \
    X(Page_DrawImage)                                                                                                  \
    X(SaveToStream)                                                                                                    \
    X(GetStreamSize)                                                                                                   \
    X(ReadFromStream)                                                                                                  \
    X(GetError)                                                                                                        \
    X(GetErrorDetail)

// One opened copy of the library. The calls are set only when loaded() is true. It stays
// open until the process ends, as a linked one would.
class HaruLibrary {
public:
    // Opens the library of that file name (dlopen's search) and resolves every call.
    explicit HaruLibrary(const char* fileName);
    HaruLibrary(const HaruLibrary&) = delete;
    HaruLibrary& operator=(const HaruLibrary&) = delete;

    bool loaded() const { return m_failure.empty(); }
    // Why it is not loaded: the library's name and the loader's message.
    const std::string& failure() const { return m_failure; }

#define PAGEWRIGHT_HARU_MEMBER(name) decltype(&::HPDF_##name) name = nullptr;
    PAGEWRIGHT_HARU_CALLS(PAGEWRIGHT_HARU_MEMBER)
#undef PAGEWRIGHT_HARU_MEMBER

private:
    std::string m_failure;
};

// The file name of the libHaru the device was built against.
inline constexpr const char* kHaruLibraryName = "libhpdf-2.3.0.so";

// The process's libHaru, opened by the first call (once, whichever thread comes first). A
// failure is kept too: the library is not retried.
const HaruLibrary& Haru();

} // namespace pagewright
