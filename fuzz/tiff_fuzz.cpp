// Fuzzes the TIFF device's reader (libtiff): the page count, then every page, or the pages
// the last input byte picks (read, not taken away, so the seeds stay plain TIFF files); the
// last page read is encoded again.
#include "fuzz/CodecFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t pick = size > 0 ? data[size - 1] : 0;
    codecfuzz::Memory memory{data, size};
    RlSource source = codecfuzz::MemorySource(memory);
    RlLimits limits = codecfuzz::FuzzLimits();
    RlError countError{};
    const int pages = RlTiffPageCount(&source, &limits, &countError);
    memory.at = 0;
    const int32_t chosen[2] = {1 + (pick & 3), 1 + (pick >> 2 & 3)};
    RlTiffOptions options{};
    options.pages = pick & 0x80 ? chosen : nullptr;
    options.pageCount = 2;
    codecfuzz::Frames frames;
    RlTarget target = frames.Target();
    RlError error{};
    int code = RlTiffDecode(&source, &target, &options, &limits, &error);
    codecfuzz::CheckDecode(code, error, frames);
    // Pages picked before a damaged directory load, though the file has no page count.
    const bool damagedLater =
        options.pages && (countError.code == kErrFileTooShort || countError.code == kErrFileMangled);
    fuzz::Check(code != kErrNone || pages > 0 || damagedLater, "a file that loads has pages");
    if (code == kErrNone)
        codecfuzz::EncodeAgain(frames);
    return 0;
}
