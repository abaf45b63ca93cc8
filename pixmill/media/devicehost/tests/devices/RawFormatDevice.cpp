// Test device on the glue's host call stubs and holders: the file format "DeviceRaw"
// (".bgra"), uncompressed and read and written only through the Piff, Raster, FXF and
// ImagePal suites. A file is the magic "VRAW", then width, height and palette size as
// little-endian 32-bit words. With no palette, blue, green, red and alpha bytes follow
// row after row; with one, its entries (blue, green, red, 255) and then a byte per pixel.
#include "sdk/OxSDK_FileSuites.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/glue/HostCalls.h"

#include <cstring>
#include <vector>

namespace {

constexpr char kMagic[4] = {'V', 'R', 'A', 'W'};
// 32768 per side. Values up to this fit an int, so the casts to int further down lose nothing.
constexpr uint32_t kMaxSide = 1u << 15;
constexpr int kCreateRaster = 0x01; // FXF: the converter makes the raster it fills
constexpr int kBorrowedRaster = 0;  // FXF close: the raster stays its owner's

// The records are looked up anew for each object. A suite the host does not offer leaves a null
// pointer, so complete() has to be asked before any of them is used.
struct Suites {
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    const OxSDK_RasterSuite* raster = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    const OxSDK_FXFSuite* fxf = oxsdk::SuiteRecord<OxSDK_FXFSuite>();
    const OxSDK_ImagePalSuite* pal = oxsdk::SuiteRecord<OxSDK_ImagePalSuite>();
    const OxSDK_PipeObjSuite* object = oxsdk::SuiteRecord<OxSDK_PipeObjSuite>();
    bool complete() const { return piff && raster && fxf && pal && object; }
};

// Zero colours means no palette and four bytes per pixel; 1 to 256 means one index byte per pixel.
struct Header {
    uint32_t width = 0, height = 0, colours = 0;
};

// On success the stream stands 16 bytes further on, at the palette or the first pixel. The header
// is filled in before its ranges are checked, so its values count only when the result is true.
bool ReadHeader(const Suites& s, PiffHandle* file, Header* header)
{
    char magic[4] = {};
    uint32_t words[3] = {};
    if (s.piff->Read(magic, 1, 4, file) != 4 || std::memcmp(magic, kMagic, 4) != 0 ||
        s.piff->ReadItemsLE(words, 4, 3, file) != 3)
        return false;
    *header = {words[0], words[1], words[2]};
    return header->width > 0 && header->width <= kMaxSide && header->height > 0 && header->height <= kMaxSide &&
           header->colours <= 256;
}

// Closes a converter and frees its block, deleting the raster only when it made it.
void Finish(const Suites& s, FXF* fxf, int deleteRaster)
{
    // Close comes first because it still needs the block that FreeAndNull releases. Only the local
    // copy is nulled; the caller's pointer must not be used afterwards.
    s.fxf->Close(fxf, deleteRaster);
    void* block = fxf;
    s.fxf->FreeAndNull(&block);
}

// Reads the palette into a new ImagePal (entries are red, green, blue).
ErrorCode ReadPalette(const Suites& s, PiffHandle* file, int count, ImagePal** out)
{
    std::vector<uint8_t> stored(4 * static_cast<size_t>(count));
    // Checked before the palette is made, so a short file leaves nothing to dispose.
    if (s.piff->Read(stored.data(), 1, stored.size(), file) != stored.size())
        return kErrFileMangled;
    ErrorCode code = s.pal->New(count, out);
    if (code != kErrNone)
        return code;
    uint8_t* entries = s.pal->GetEntries(*out);
    for (int i = 0; i < count; ++i) {
        // Turns the order round: stored 10, 20, 30, 255 becomes 30, 20, 10. The fourth byte is
        // skipped without a check.
        entries[3 * i] = stored[4 * i + 2];
        entries[3 * i + 1] = stored[4 * i + 1];
        entries[3 * i + 2] = stored[4 * i];
    }
    return kErrNone;
}

// Builds the raster completely before touching the context, so on any error the caller's target is
// still the old one.
int Read(PipeContext* context, PiffHandle* file)
{
    Suites s;
    if (!s.complete())
        return kErrInterfaceNotAvailable;
    Header header;
    if (!ReadHeader(s, file, &header))
        return kErrFileMangled;
    int colours = static_cast<int>(header.colours);
    // A header may claim far more than the file holds: check before the raster is made.
    size_t rowBytes = static_cast<size_t>(header.width) * (colours ? 1 : 4);
    // For 3 by 2 pixels this gives 4 * 4 + 3 * 2 = 22 bytes with four colours, and 12 * 2 = 24
    // without a palette. The sum is 64-bit because the largest sides alone need 4 GiB.
    int64_t needed = 4 * static_cast<int64_t>(colours) + static_cast<int64_t>(rowBytes) * header.height;
    // Measured from the current position, behind the header. Bytes left over after the picture are
    // accepted.
    if (s.piff->GetLength(file) - s.piff->Tell(file) < needed)
        return kErrFileMangled;
    ImagePal* palette = nullptr;
    if (colours > 0) {
        ErrorCode code = ReadPalette(s, file, colours, &palette);
        if (code != kErrNone)
            return code;
    }
    FXF* fxf = nullptr;
    ErrorCode code = s.fxf->New(colours ? L"p8" : L"b8g8r8a8", static_cast<int>(header.width),
                                static_cast<int>(header.height), 0, kCreateRaster, &fxf);
    // The palette belongs to no raster yet, so each way out up to SetPalette has to dispose it.
    if (code != kErrNone) {
        if (palette)
            s.pal->Dispose(palette);
        return code;
    }
    uint8_t* row = nullptr;
    while (code == kErrNone && s.fxf->NextWriteRow(fxf, &row) == 1) {
        if (s.piff->Read(row, 1, rowBytes, file) != rowBytes)
            code = kErrFileMangled;
        // With three colours the indices 0 to 2 pass and 3 is refused, so no pixel points behind
        // the palette. Without a palette the loop does not run.
        for (size_t x = 0; colours && code == kErrNone && x < rowBytes; ++x)
            if (row[x] >= colours)
                code = kErrFileMangled;
    }
    // Taking the raster moves it out of the converter, so the deleting Finish below leaves it
    // alone. After an error it is not taken, and Finish deletes it half filled.
    Raster* raster = code == kErrNone ? s.fxf->TakeRaster(fxf) : nullptr;
    Finish(s, fxf, 1);
    // No raster although no step reported an error is treated as lack of memory.
    if (!raster) {
        if (palette)
            s.pal->Dispose(palette);
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    }
    // From here on the palette goes with the raster and is not disposed here.
    if (palette)
        s.raster->SetPalette(raster, palette);
    if (context->target)
        oxsdk::DisposePipeObject(&context->target);
    context->target = oxsdk::AsPipeObj(raster);
    return kErrNone;
}

bool WriteHeader(const Suites& s, PiffHandle* file, const Header& header)
{
    const uint32_t words[3] = {header.width, header.height, header.colours};
    return s.piff->Write(kMagic, 1, 4, file) == 4 && s.piff->WriteItemsLE(words, 4, 3, file) == 3;
}

int Write(PipeContext* context, PiffHandle* file)
{
    Suites s;
    if (!s.complete())
        return kErrInterfaceNotAvailable;
    // A missing target and one that is not a raster are refused alike, before a byte is written.
    if (!context->target || s.object->GetType(context->target) != kPipeObjRaster)
        return kErrUnsupportedFeatures;
    Raster* raster = oxsdk::AsRaster(context->target);
    Header header;
    header.width = static_cast<uint32_t>(s.raster->GetWidth(context->target));
    header.height = static_cast<uint32_t>(s.raster->GetHeight(context->target));
    // Rasters of other types leave the palette null and are written as four-byte pixels.
    const ImagePal* palette = s.raster->GetType(raster) == kRasterTypePal8 ? s.raster->GetPalette(raster) : nullptr;
    ImagePalInfo info{};
    info.size = sizeof info;
    // If the info fails or the count is outside 1 to 256, colours stays 0 and the converter below
    // delivers full pixels instead of indices. Header, palette loop, converter format and row size
    // all follow this one value.
    if (palette && s.pal->GetInfo(palette, &info) == kErrNone && info.count > 0 && info.count <= 256)
        header.colours = static_cast<uint32_t>(info.count);
    if (!WriteHeader(s, file, header))
        return kErrDiskFull;
    for (uint32_t i = 0; i < header.colours; ++i) {
        const uint8_t* rgb = info.entries + 3 * i;
        // The reverse of ReadPalette: red, green, blue goes out as blue, green, red, and 255.
        const uint8_t entry[4] = {rgb[2], rgb[1], rgb[0], 255};
        if (s.piff->Write(entry, 1, 4, file) != 4)
            return kErrDiskFull;
    }
    FXF* fxf = nullptr;
    ErrorCode code = s.fxf->NewForRaster(header.colours ? L"p8" : L"b8g8r8a8", raster, 0, 0, &fxf);
    if (code != kErrNone)
        return code;
    size_t rowBytes = static_cast<size_t>(header.width) * (header.colours ? 1 : 4);
    // A short write ends the loop through the code but still passes through Finish, so the
    // converter is released either way.
    while (code == kErrNone && s.fxf->NextReadRow(fxf) == 1) {
        if (s.piff->Write(s.fxf->GetRow(fxf), 1, rowBytes, file) != rowBytes)
            code = kErrDiskFull;
    }
    // The raster is the context's own target and must outlive the converter.
    Finish(s, fxf, kBorrowedRaster);
    return code;
}

// Sets the score only when the header is accepted.
int Probe(PipeContext*, PiffHandle* file, int* score)
{
    Suites s;
    if (!s.complete())
        return kErrInterfaceNotAvailable;
    int64_t start = s.piff->Tell(file);
    Header header;
    bool ours = ReadHeader(s, file, &header);
    // The position is put back before the verdict, for a match and a refusal alike, so whoever
    // uses the stream next finds it where it was.
    s.piff->Seek(file, start, 0);
    if (!ours)
        return kErrFileTypeWrong;
    *score = FileFormatScoreCertain;
    return kErrNone;
}

// Writable: the engine rewrites the flags when the format configuration is applied.
FileFormatDescriptor g_raw = {FILE_FORMAT_DESCRIPTOR_SIZE,
                              1,
                              FileFormatKeepsAlpha,
                              L"DeviceRaw",
                              L"device.raw.bgra",
                              L".bgra",
                              Read,
                              Write,
                              Probe,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              L"application/x-velumi-bgra",
                              nullptr,
                              nullptr};
// The list is ended by a null pointer; new formats go before it.
FileFormatDescriptor* const kFormats[] = {&g_raw, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Raw format test device", L"Test data, no rights reserved"};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
