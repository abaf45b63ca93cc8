// libtiff opened on first use: most runs never read a TIFF, and loading libtiff with the
// libraries it needs (zstd, lzma, Lerc, jbig, webp ...) is paid by every process that loads
// this device. The device is therefore not linked with libtiff; the first TIFF read or write
// opens it and resolves the calls the codecs make, each typed from libtiff's own declaration.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <string>

namespace rasterloom {

// The libtiff calls the codec makes, each name resolved as "TIFF" followed by it.
#define RASTERLOOM_TIFF_CALLS(X)                                                                                       \
    X(ClientOpenExt)                                                                                                   \
    X(Close)                                                                                                           \
    X(ComputeTile)                                                                                                     \
    X(CurrentDirOffset)                                                                                                \
    X(DefaultStripSize)                                                                                                \
    X(GetField)                                                                                                        \
    X(GetFieldDefaulted)                                                                                               \
    X(GetStrileByteCount)                                                                                              \
    X(GetStrileOffset)                                                                                                 \
    X(IsCODECConfigured)                                                                                               \
    X(IsTiled)                                                                                                         \
    X(NumberOfStrips)                                                                                                  \
    X(NumberOfTiles)                                                                                                   \
    X(OpenOptionsAlloc)                                                                                                \
    X(OpenOptionsFree)                                                                                                 \
    X(OpenOptionsSetErrorHandlerExtR)                                                                                  \
    X(OpenOptionsSetMaxSingleMemAlloc)                                                                                 \
    X(OpenOptionsSetWarningHandlerExtR)                                                                                \
    X(RGBAImageOK)                                                                                                     \
    X(ReadDirectory)                                                                                                   \
    X(ReadEncodedStrip)                                                                                                \
    X(ReadEncodedTile)                                                                                                 \
    X(ReadRGBAImageOriented)                                                                                           \
    X(ReadScanline)                                                                                                    \
    X(ScanlineSize)                                                                                                    \
    X(SetField)                                                                                                        \
    X(SetSubDirectory)                                                                                                 \
    X(TileRowSize)                                                                                                     \
    X(TileSize)                                                                                                        \
    X(WriteDirectory)                                                                                                  \
    X(WriteScanline)

// One opened copy of the library. The calls are set only when loaded() is true. The library
// stays open until the process ends, as a linked one would: a thread still decoding while
// the process exits or the device is unloaded must not find it unmapped.
class TiffLibrary {
public:
    // Opens the library of that file name (dlopen's search) and resolves every call.
    explicit TiffLibrary(const char* fileName);
    TiffLibrary(const TiffLibrary&) = delete;
    TiffLibrary& operator=(const TiffLibrary&) = delete;

    bool loaded() const { return m_failure.empty(); }
    // Why it is not loaded: the library's name and the loader's message.
    const std::string& failure() const { return m_failure; }

#define RASTERLOOM_TIFF_MEMBER(name) decltype(&::TIFF##name) name = nullptr;
    RASTERLOOM_TIFF_CALLS(RASTERLOOM_TIFF_MEMBER)
#undef RASTERLOOM_TIFF_MEMBER

private:
    std::string m_failure;
};

// The file name of the libtiff the device was built against.
inline constexpr const char* kTiffLibraryName = "libtiff.so.6";

// Handlers for libtiff's open options: the first error's text ("module: message") kept in
// the std::string user points at, warnings ignored.
int KeepFirstTiffError(TIFF* tiff, void* user, const char* module, const char* format, va_list args);
int IgnoreTiffWarning(TIFF* tiff, void* user, const char* module, const char* format, va_list args);

// The process's libtiff, opened by the first call (once, whichever thread comes first). A
// failure is kept too: the library is not retried.
const TiffLibrary& Tiff();

} // namespace rasterloom
