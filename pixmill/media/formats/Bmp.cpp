// The BMP descriptor, probe and info; reading and writing are in BmpReader.cpp and
// BmpWriter.cpp.
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/BmpHeader.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/RasterType.h"

#include <cwchar>

FileFormatDescriptor* BmpFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        FileFormatKeepsAlpha,
        L"BMP",
        L"BMP",
        L".bmp",
        BmpRead,
        BmpWrite,
        BmpProbe,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        L"image/bmp",
        BmpInfo,
        nullptr,
    };
    return &descriptor;
}

// The score is written before the stream is read, so it is set for refused files too; only the
// return code tells a claim from a refusal. The stream goes back to its starting position either
// way.
int BmpProbe(PipeContext*, PiffHandle* file, int* score)
{
    if (score)
        *score = FileFormatScoreLikely;
    if (!file)
        return kErrFileTypeWrong;
    int64_t start = FormatTell(file);
    BmpFileHeader header{};
    // A short read fails the first test, so the magic and size are only looked at once the whole
    // record is in.
    bool claimed = VirtualFileSystem::readStruct(&header, kBmpFileHeaderLayout, file, false) == kErrNone &&
                   header.magic == kBmpMagic &&
                   (header.headerSize == kBmpCoreHeaderSize || header.headerSize == kBmpV5HeaderSize);
    FormatSeek(file, start);
    return claimed ? kErrNone : kErrFileTypeWrong;
}

namespace {

void SetDpi(StringDict* out, const wchar_t* key, float value)
{
    wchar_t text[64];
    // Six significant digits hide float noise: 72.0 becomes "72" and 71.9 becomes "71.9".
    std::swprintf(text, 64, L"%g", static_cast<double>(value));
    StringDictSet(out, key, text);
}

} // namespace

int BmpInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    return FormatInfoEdge(file, out, [](PiffHandle* file, StringDict* out) -> ErrorCode {
        BmpImage image;
        ErrorCode code = BmpReadHeaders(file, &image);
        if (code != kErrNone)
            return code;
        FormatSetInt(out, L"Width", image.width);
        FormatSetInt(out, L"Height", image.height);
        // Format follows the headers alone. For 32-bit masks without an alpha mask it names the
        // alpha layout, while BmpRead may still settle on the opaque one after scanning the
        // pixels. A type of 0 leaves the key out.
        if (RasterType type = BmpLayoutRasterType(image.layout))
            StringDictSet(out, L"Format", RasterTypeInfoByIndex(type).names[0]);
        SetDpi(out, L"XDpi", image.xDpi);
        SetDpi(out, L"YDpi", image.yDpi);
        return kErrNone;
    });
}
