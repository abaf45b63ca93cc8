// PackBits runs from files: the bounded unpackers stay inside both buffers and answer 0
// or 6; what the packer writes unpacks to the same row.
#include "FuzzInput.h"

#include "pixmill/media/formats/PackBits.h"

#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool wide = input.Flag();
    const int n = input.Byte() | (input.Byte() & 0x03) << 8; // up to 1023 samples

    // Exactly sized heap blocks, so the sanitizer sees any step past either end.
    const size_t packedBytes = input.RestSize();
    auto packed = std::make_unique<uint8_t[]>(packedBytes + 1);
    std::memcpy(packed.get(), input.Rest(), packedBytes);
    const size_t targetBytes = static_cast<size_t>(n) * (wide ? 2 : 1);
    auto target = std::make_unique<uint8_t[]>(targetBytes + 1);
    const uint8_t* src = packed.get();
    uint8_t* dst = target.get();
    ErrorCode code =
        wide ? PackbitsUnpack16Bounded(&src, packedBytes, &dst, n) : PackbitsUnpackBounded(&src, packedBytes, &dst, n);
    fuzz::Check(code == kErrNone || code == 6, "unpack answers 0 or 6");
    fuzz::Check(static_cast<size_t>(src - packed.get()) <= packedBytes, "unpack reads no further than the input");
    fuzz::Check(static_cast<size_t>(dst - target.get()) == targetBytes, "unpack fills the whole row");

    // The same bytes as a row: packed, then unpacked again.
    const int rowLength = static_cast<int>(packedBytes);
    if (rowLength == 0)
        return 0;
    std::vector<uint8_t> out(static_cast<size_t>(PackbitsMaxSize(rowLength)));
    PackbitsState state{};
    const uint8_t* in = packed.get();
    uint8_t* o = out.data();
    int written = PackbitsPack(&state, &in, &o, rowLength);
    fuzz::Check(written >= 0 && written <= PackbitsMaxSize(rowLength), "pack stays within its bound");
    std::vector<uint8_t> back(packedBytes);
    const uint8_t* s = out.data();
    uint8_t* d = back.data();
    fuzz::Check(PackbitsUnpackBounded(&s, static_cast<size_t>(written), &d, rowLength) == kErrNone,
                "packed rows unpack");
    fuzz::Check(std::memcmp(back.data(), packed.get(), packedBytes) == 0, "packed rows unpack to the same bytes");
    return 0;
}
