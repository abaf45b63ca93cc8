/*
 * Decodes SGI images into rasters through the host's function suites and fills the descriptor by
 * which the engine calls in. Probing, info and reading all begin with the same header check, which
 * consumes 512 bytes and leaves the stream at the pixel data or the row tables. Reading then turns
 * the header into a layout string, has the engine make a converter for it, and fills the row
 * buffers the converter hands out, from verbatim or run-length data. Once made, the converter has
 * to be closed and freed on success and failure alike, and the context's old target is replaced
 * after the new raster is complete.
 */
#include "pipeDevices/Sgi/SgiFormat.h"

#include "sdk/OxSDK_FXF.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

namespace sgi {
namespace {

constexpr int kCreateRaster = 0x01;
// The file stores its bottom row first, so the converter has to hand out rows from the bottom or
// the image would stand on its head.
constexpr int kBottomUp = 0x04;
constexpr int kKeepRaster = 0;
constexpr int kDeleteRaster = 1;
// As the file's first two bytes this is 0x01 0xDA: 1 * 256 + 218 = 474.
constexpr int kMagic = 474;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kLayoutChars = 32;

// clang-format off
constexpr ParamTableEntry kReading[] = {
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kWriting[] = {
    {kParamTypeBool, L"Compress", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

struct Header {
    int storage = 0; // 0 verbatim, 1 run-length encoded
    int bytesPerChannel = 0;
    int width = 0, height = 0, channels = 0;
};

// Big-endian 16-bit value, whatever the host's byte order. The result is at most 65535, so the
// casts to int in SgiReadHeader lose nothing.
unsigned Word(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

// Reads and checks the header; with a layout buffer (kLayoutChars) also builds the pixel
// layout, 8 for a channel count the engine has no layout for.
int SgiReadHeader(PiffHandle* file, Header* header, wchar_t* layout)
{
    uint8_t bytes[kHeaderBytes];
    // The item size is 1, so the result counts bytes and a file shorter than the header shows up
    // as a smaller number.
    const size_t got = oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), static_cast<void*>(bytes), size_t(1),
                                           kHeaderBytes, file);
    // The length is tested first, so the comparisons after it do not look at bytes that were not
    // filled.
    if (got != kHeaderBytes || Word(bytes) != kMagic || bytes[2] > 1 || (bytes[3] != 1 && bytes[3] != 2))
        return kErrFileTypeWrong;
    header->storage = bytes[2];
    header->bytesPerChannel = bytes[3];
    // Zero sizes pass here, so the row code has to cope with empty rows.
    header->width = static_cast<int>(Word(bytes + 6));
    header->height = static_cast<int>(Word(bytes + 8));
    header->channels = static_cast<int>(Word(bytes + 10));
    // Stops before the channel count is judged. That is how a two-channel file is certain for the
    // probe yet gives kErrUnsupportedFeatures when it is read.
    if (!layout)
        return kErrNone;
    // Two bytes per channel and three channels give ">!r16g16b16"; the longest layout, with alpha,
    // has 14 characters and fits the buffer.
    const int bits = 8 * header->bytesPerChannel;
    switch (header->channels) {
    case 1:
        std::swprintf(layout, kLayoutChars, L">w%d", bits);
        return kErrNone;
    case 3:
        std::swprintf(layout, kLayoutChars, L">!r%dg%db%d", bits, bits, bits);
        return kErrNone;
    case 4:
        std::swprintf(layout, kLayoutChars, L">!r%dg%db%da%d", bits, bits, bits, bits);
        return kErrNone;
    default:
        // Leaves the caller an empty string instead of an unset buffer.
        layout[0] = L'\0';
        return kErrUnsupportedFeatures;
    }
}

int SgiDeclare(PipeContext* context, bool reading)
{
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, reading ? kReading : kWriting);
}

// Certain for a header that passes, a channel count it cannot read included; not this format
// otherwise, so that files of other formats are never claimed.
int SgiProbe(PipeContext*, PiffHandle* file, int* score)
{
    const int64_t start = oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(0), file);
    Header header;
    const int code = SgiReadHeader(file, &header, nullptr);
    // The position is restored before the code is looked at, so a refusal also leaves the stream
    // where it was found.
    oxsdk::CallForCode(&OxSDK_PiffSuite::Seek, file, start, 0);
    if (code != kErrNone)
        return code;
    if (score)
        *score = FileFormatScoreCertain;
    return kErrNone;
}

// Raster types count from 1, so type 6 is "Gray-8". A type outside the table gives null, and
// SgiInfo then reports no facts.
const wchar_t* RasterTypeName(int rasterType)
{
    static constexpr const wchar_t* kNames[] = {L"RGB-24",  L"RGBA-32", L"CMYK-32", L"CMYKA-40", L"Pal-8",
                                                L"Gray-8",  L"RGB-15",  L"RGB-16",  L"RGBA-16",  L"RGB-18",
                                                L"Alpha-8", L"HLS-24",  L"HSV-24"};
    return rasterType >= 1 && rasterType <= 13 ? kNames[rasterType - 1] : nullptr;
}

int SgiInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    Header header;
    wchar_t layout[kLayoutChars];
    int code = SgiReadHeader(file, &header, layout);
    if (code != kErrNone)
        return code;
    int type = 0;
    const wchar_t* name = nullptr;
    if (oxsdk::CallForCode(&OxSDK_FXFSuite::GetLayoutType, static_cast<const wchar_t*>(layout), &type) == kErrNone)
        name = RasterTypeName(type);
    // The three facts are written together or not at all; their absence is not an error, and the
    // result is still kErrNone.
    if (name && oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionarySetInt)) {
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Width", header.width);
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Height", header.height);
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySet, out, L"Format", name);
    }
    return kErrNone;
}

// Bytes left after the current position; -1 when the stream cannot tell.
int64_t BytesLeft(const OxSDK_PiffSuite& piff, PiffHandle* file)
{
    // SgiRead takes a negative result as "unknown" and skips its size check.
    const int64_t length = piff.GetLength(file), position = piff.Tell(file);
    return length >= 0 && position >= 0 ? length - position : -1;
}

int ReadVerbatim(const OxSDK_PiffSuite& piff, const OxSDK_FXFSuite& fxf, FXF* converter, PiffHandle* file,
                 const Header& header)
{
    // Channels lie in separate planes, so a row holds one sample per pixel: 4 pixels of 2 bytes
    // make 8 bytes.
    const size_t rowBytes = size_t(header.width) * size_t(header.bytesPerChannel);
    uint8_t* row = nullptr;
    for (int answer; (answer = fxf.NextWriteRow(converter, &row)) != 0;) {
        if (answer != 1)
            continue; // a new plane starts; its first row comes with the next answer
        // The row is asked for as one item, so a partly read row counts as a failure.
        if (piff.Read(row, rowBytes, 1, file) != 1)
            return kErrFileTooShort;
    }
    return kErrNone;
}

// Expands one compressed row into exactly width bytes; 6 when a packet runs past the bytes
// stored for the row. A row that ends early is filled with 0.
int ExpandRow(const uint8_t* packed, size_t packedBytes, uint8_t* row, size_t width)
{
    size_t in = 0, out = 0;
    while (in < packedBytes && out < width) {
        // The low 7 bits are a count and the high bit marks literal bytes. With width 3, the bytes
        // 82 0A 0B 05 0C copy 0A 0B, then repeat 0C; the run of 5 is cut to the 1 pixel left.
        const uint8_t count = packed[in++];
        const size_t n = std::min<size_t>(count & 0x7F, width - out);
        // The loop guarantees room in the row, so n is 0 just when the count is 0, which ends the
        // row.
        if (n == 0)
            break;
        if (count & 0x80) {
            // The position never passes packedBytes, so the unsigned subtraction cannot wrap.
            if (packedBytes - in < n)
                return kErrFileMangled;
            std::memcpy(row + out, packed + in, n);
            in += n;
        } else {
            if (in >= packedBytes)
                return kErrFileMangled;
            std::memset(row + out, packed[in++], n);
        }
        out += n;
    }
    if (out < width) // a row of no pixels may have no buffer
        std::memset(row + out, 0, width - out);
    return kErrNone;
}

int ReadRunLength(const OxSDK_PiffSuite& piff, const OxSDK_FXFSuite& fxf, FXF* converter, PiffHandle* file,
                  const Header& header)
{
    if (header.bytesPerChannel != 1)
        return kErrUnsupportedFeatures;
    const size_t rows = size_t(header.height) * size_t(header.channels);
    std::vector<uint32_t> tables;
    std::vector<uint8_t> packed;
    try {
        // The first half holds the row offsets, the second half the row lengths, in the order they
        // stand in the file.
        tables.resize(2 * rows);
        packed.resize(3 * size_t(header.width));
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    if (piff.ReadItemsBE(tables.data(), 4, rows, file) != rows ||
        piff.ReadItemsBE(tables.data() + rows, 4, rows, file) != rows)
        return kErrFileTooShort;
    size_t channel = 0, rowInPlane = 0;
    uint8_t* row = nullptr;
    for (int answer; (answer = fxf.NextWriteRow(converter, &row)) != 0;) {
        if (answer != 1) {
            // An answer other than 0 or 1 starts the next plane and brings no row.
            ++channel;
            rowInPlane = 0;
            continue;
        }
        // Both tables run plane by plane: with height 9, row 4 of channel 2 is entry 2 * 9 + 4 =
        // 22.
        const size_t index = channel * size_t(header.height) + rowInPlane++;
        // Keeps the table lookups in bounds should the converter ask for more rows than the header
        // promised.
        if (index >= rows)
            return kErrFileMangled;
        const uint32_t offset = tables[index], length = tables[rows + index];
        // The buffer holds the longest row an encoder can make; a longer one is damage.
        if (length > packed.size())
            return kErrFileMangled;
        // Offsets count from the start of the file, so rows may be stored in any order. A length
        // of 0 reads nothing, and ExpandRow fills that row with zeros.
        if (piff.Seek(file, offset, 0) != kErrNone || (length && piff.Read(packed.data(), length, 1, file) != 1))
            return kErrFileTooShort;
        const int code = ExpandRow(packed.data(), length, row, size_t(header.width));
        if (code != kErrNone)
            return code;
    }
    return kErrNone;
}

// Close comes before the memory is released. FreeAndNull clears the local copy, so the caller's
// own pointer is stale afterwards and must not be used.
void FinishConverter(const OxSDK_FXFSuite& fxf, FXF* converter, int deleteRaster)
{
    fxf.Close(converter, deleteRaster);
    void* block = converter;
    fxf.FreeAndNull(&block);
}

int SgiRead(PipeContext* context, PiffHandle* file)
{
    Header header;
    wchar_t layout[kLayoutChars];
    int code = SgiReadHeader(file, &header, layout);
    if (code != kErrNone)
        return code;
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    const OxSDK_FXFSuite* fxf = oxsdk::SuiteRecord<OxSDK_FXFSuite>();
    if (!piff || !fxf)
        return kErrInterfaceNotAvailable;
    int type = 0;
    code = fxf->GetLayoutType(layout, &type);
    if (code != kErrNone)
        return code;
    if (header.storage == 1 && header.bytesPerChannel != 1)
        return kErrUnsupportedFeatures;
    // A header may claim far more than the file holds: refuse before the raster is made.
    const int64_t planes = int64_t(header.height) * header.channels;
    // Verbatim data needs each sample; run-length data needs at least the two 4-byte table entries
    // of each row. The 64-bit product matters: 65535 x 65535 with 4 channels of 2 bytes is about
    // 34 billion.
    const int64_t needed = header.storage == 0 ? planes * header.width * header.bytesPerChannel : 8 * planes;
    const int64_t left = BytesLeft(*piff, file);
    if (left >= 0 && left < needed)
        return kErrFileTooShort;
    FXF* converter = nullptr;
    code = fxf->New(layout, header.width, header.height, 0, kCreateRaster | kBottomUp, &converter);
    if (code != kErrNone)
        return code;
    code = header.storage == 0 ? ReadVerbatim(*piff, *fxf, converter, file, header)
                               : ReadRunLength(*piff, *fxf, converter, file, header);
    // A null raster has two causes, a failed decode or a failed hand-over, so the code below is
    // chosen by which one it was.
    Raster* raster = code == kErrNone ? fxf->TakeRaster(converter) : nullptr;
    if (!raster) {
        FinishConverter(*fxf, converter, kDeleteRaster);
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    }
    FinishConverter(*fxf, converter, kKeepRaster);
    // Disposing this late means a failed read leaves the context's previous target in place.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
    context->target = oxsdk::AsPipeObj(raster);
    return kErrNone;
}

} // namespace

// Filled by position, so the entries have to follow the field order of FileFormatDescriptor.
FileFormatDescriptor g_format = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                 1,
                                 FileFormatNoWrite,
                                 L"Silicon Graphics Image",
                                 L"SGI",
                                 L".sgi,.bw,.rgba",
                                 SgiRead,
                                 nullptr,
                                 SgiProbe,
                                 SgiDeclare,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 L"image/sgi",
                                 SgiInfo,
                                 nullptr};

} // namespace sgi
