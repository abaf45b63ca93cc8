// The FXF and Packbits suites as a format device drives them, with hostile layouts and
// rows: external rows of any content go into a new raster and back out, through the own
// row buffer or rows the caller places; packed rows of any content go
// through the unpack slots. The unpack slots take no source length, so the source is
// padded to twice the target bytes and one more, the most complete runs can take.
#include "FuzzInput.h"

#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// clang-format off
// The layouts format devices pass.
const wchar_t* const kLayouts[] = {
    L"b8g8r8", L"r8g8b8a8", L"b8g8r8o8", L"w1", L"w2", L"w4", L"w8", L"W-8", L"p1", L"p4", L"p8", L"/p2",
    L"b5g5r5,<", L"b5g6r5,<", L">r5g5b5,", L"a1r5g5b5", L"b6g6r6", L"/r8g8b8", L"/a8r8g8b8", L"!r8g8b8",
    L"c8m8y8k8", L"k8y8m8c8a8", L"b16g16r16",
};
// clang-format on

// The next byte of the row source, cycling through it (zeros when it is empty).
struct RowSource {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return size == 0 ? 0 : data[at++ % size]; }
};

// Rows the caller places (flag 0x20) come in blocks of exactly one pass, every row of
// the region at the pass's row bytes, so the sanitizer sees a converter step past the
// rows it was given; the own buffer's spare bytes would hide a short step.
struct PassBlocks {
    std::vector<std::unique_ptr<uint8_t[]>> held;

    void Next(const OxSDK_FXFSuite& fxf, FXF* converter, int rows)
    {
        FXFInfo info{};
        fxf.GetInfo(converter, &info);
        const size_t bytes = static_cast<size_t>(std::max(info.rowBytes, 0)) * static_cast<size_t>(rows);
        held.push_back(std::make_unique<uint8_t[]>(std::max<size_t>(bytes, 1)));
        std::memset(held.back().get(), 0, std::max<size_t>(bytes, 1));
        info.row = held.back().get();
        fxf.SetInfo(converter, &info);
    }
};

void DriveFxf(fuzz::Input& input)
{
    const OxSDK_FXFSuite& fxf = FXFSuite();
    const OxSDK_RasterSuite& raster = RasterSuite();
    const uint8_t choice = input.Byte();
    const int width = 1 + input.Byte() % 40;
    const int height = 1 + input.Byte() % 24;
    const uint8_t mode = input.Byte();
    const int flags = 0x01 | (mode & 0x06); // create the raster; black palette, bottom-up
    const int callerRows = mode & 0x20;
    // Mostly the layouts devices pass; otherwise any text the rest begins with, whose
    // bytes then also serve as the rows.
    RowSource rows{input.Rest(), input.RestSize()};
    const std::wstring layout = choice < 0xF0 ? std::wstring(kLayouts[choice % (sizeof kLayouts / sizeof kLayouts[0])])
                                              : input.Text().substr(0, 24);

    FXF* reader = nullptr;
    if (fxf.New(layout.c_str(), width, height, 0, flags | callerRows, &reader) != kErrNone) {
        fuzz::Check(reader == nullptr, "a refused converter is not handed out");
        return;
    }
    PassBlocks blocks;
    if (callerRows)
        blocks.Next(fxf, reader, height);
    int got = 0;
    int steps = 0;
    uint8_t* row = nullptr;
    for (int state; (state = fxf.NextWriteRow(reader, &row)) != 0;) {
        fuzz::Check(++steps <= 16 * height + 16, "the row walk ends");
        if (state != 1) {
            if (callerRows)
                blocks.Next(fxf, reader, height);
            continue;
        }
        fuzz::Check(row != nullptr, "a row to fill");
        const int bytes = fxf.GetRowBytes(reader);
        for (int i = 0; i < bytes; ++i)
            row[i] = rows.Next();
        ++got;
    }
    fuzz::Check(got >= height, "every row is asked for");
    Raster* made = fxf.TakeRaster(reader);
    fxf.Close(reader, 1);
    fxf.FreeAndNull(reinterpret_cast<void**>(&reader));
    fuzz::Check(made != nullptr && raster.GetWidth(reinterpret_cast<PipeObj*>(made)) == width, "the raster is made");

    FXF* writer = nullptr;
    if (fxf.NewForRaster(layout.c_str(), made, 0, callerRows, &writer) == kErrNone) {
        if (callerRows)
            blocks.Next(fxf, writer, height);
        unsigned sum = 0;
        steps = 0;
        for (int state; (state = fxf.NextReadRow(writer)) != 0;) {
            fuzz::Check(++steps <= 16 * height + 16, "the row walk ends");
            if (state != 1 && callerRows)
                blocks.Next(fxf, writer, height);
            const uint8_t* out = fxf.GetRow(writer);
            if (state != 1 || !out)
                continue;
            const int bytes = fxf.GetRowBytes(writer);
            for (int i = 0; i < bytes; ++i)
                sum += out[i];
        }
        fxf.Close(writer, 0);
        fxf.FreeAndNull(reinterpret_cast<void**>(&writer));
        (void)sum;
    }
    raster.Dispose(made);
}

void DrivePackbits(fuzz::Input& input)
{
    const OxSDK_PackbitsSuite& packbits = PackbitsSuite();
    const bool wide = input.Flag();
    const int n = input.Byte() | (input.Byte() & 0x03) << 8; // up to 1023 units
    const size_t targetBytes = static_cast<size_t>(n) * (wide ? 2 : 1);
    const size_t sourceBytes = std::max(input.RestSize(), 2 * targetBytes + 1);
    // Exactly sized heap blocks, so the sanitizer sees any step past either end.
    auto source = std::make_unique<uint8_t[]>(sourceBytes);
    std::memset(source.get(), 0, sourceBytes);
    std::memcpy(source.get(), input.Rest(), input.RestSize());
    auto target = std::make_unique<uint8_t[]>(targetBytes + 1);
    if (wide) {
        fuzz::Check(packbits.Unpack16(source.get(), target.get(), n) == kErrNone, "the 16-bit unpack answers 0");
        return;
    }
    const uint8_t* src = source.get();
    uint8_t* dst = target.get();
    ErrorCode code = packbits.Unpack(&src, &dst, n);
    fuzz::Check(code == kErrNone || code == kErrFileMangled, "unpack answers 0 or 6");
    fuzz::Check(dst == target.get() + targetBytes, "unpack fills the whole row");
    fuzz::Check(static_cast<size_t>(src - source.get()) <= 2 * targetBytes, "unpack reads complete runs only");
    if (n == 0)
        return;
    // The unpacked row packs within the bound and unpacks to itself.
    std::vector<uint8_t> packed(static_cast<size_t>(packbits.MaxSize(n)));
    PackbitsState work{};
    const uint8_t* in = target.get();
    uint8_t* out = packed.data();
    int written = packbits.Pack(&work, &in, &out, n);
    fuzz::Check(written > 0 && written <= packbits.MaxSize(n), "pack stays within its bound");
    std::vector<uint8_t> back(2 * targetBytes + 1);
    std::memcpy(back.data(), packed.data(), static_cast<size_t>(written));
    std::vector<uint8_t> again(targetBytes);
    const uint8_t* s = back.data();
    uint8_t* d = again.data();
    fuzz::Check(packbits.Unpack(&s, &d, n) == kErrNone, "packed rows unpack");
    fuzz::Check(std::memcmp(again.data(), target.get(), targetBytes) == 0, "packed rows unpack to themselves");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        return true;
    }();
    (void)started;
    fuzz::Input input(data, size);
    if (input.Flag())
        DriveFxf(input);
    else
        DrivePackbits(input);
    return 0;
}
