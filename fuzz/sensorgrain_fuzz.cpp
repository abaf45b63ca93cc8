// The camera raw device's readers of dcraw's output and its argument builder on memory
// input, without dcraw: a PPM header and its rows, the lines of "dcraw -i -v", and a
// request's PassThrough and AdjustWhiteBalance texts turned into arguments.
#include "fuzz/FuzzInput.h"
#include "pipeDevices/Sensorgrain/DcrawArguments.h"
#include "pipeDevices/Sensorgrain/DcrawOutput.h"
#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// Hands the bytes out in short reads, as a pipe does.
class MemorySource : public sensorgrain::ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}
    size_t Read(void* buffer, size_t count) override
    {
        // A read gives the smallest of what is asked for, the step and what is left. With a step
        // of 5, a 12-byte input read in large requests comes as 5, 5, 2 and then 0 at the end.
        // m_at cannot pass m_size, so the subtraction does not wrap.
        const size_t take = std::min({count, m_step, m_size - m_at});
        std::memcpy(buffer, m_data + m_at, take);
        m_at += take;
        return take;
    }

private:
    // Borrowed, so the input bytes must outlive the source.
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_at = 0;
};

// Rows are read only for sizes a raster would allow here; the engine's limits stand
// before them in the device.
constexpr uint64_t kMaxPixels = uint64_t(1) << 20;

void ReadPpm(sensorgrain::ByteReader& in)
{
    try {
        const sensorgrain::PpmHeader header = sensorgrain::ReadPpmHeader(in);
        fuzz::Check(header.width > 0 && header.height > 0 && header.maxValue == 255, "a header of 8-bit samples");
        // Large headers leave before any row buffer is allocated. Both sides are widened first, so
        // 65536 by 65536 compares as 2^32 instead of overflowing 32 bits.
        if (uint64_t(header.width) * uint64_t(header.height) > kMaxPixels)
            return;
        std::vector<uint8_t> row;
        std::vector<uint8_t> bgra(size_t(header.width) * 4);
        for (int y = 0; y < header.height; ++y) {
            sensorgrain::ReadPpmRow(in, header.width, &row);
            fuzz::Check(row.size() == size_t(header.width) * 3, "a whole row");
            sensorgrain::PpmRowToBgra(row.data(), header.width, bgra.data());
        }
    } catch (const Util::BaseException&) {
    }
}

// Nothing is caught here, unlike in ReadPpm: an exception raised by any text leaves the entry
// point and counts as a failure.
void ReadInfo(sensorgrain::ByteReader& in)
{
    sensorgrain::RawInfo info;
    std::string line;
    // All lines feed the same info, so the checks after the loop judge what they add up to.
    while (in.ReadLine(&line, 4096)) {
        fuzz::Check(line.size() <= 4096 && line.find('\n') == std::string::npos, "one bounded line");
        sensorgrain::ParseInfoLine(line, &info);
    }
    fuzz::Check(info.texts.size() <= 9, "each key once");
    fuzz::Check(info.width >= 0 && info.height >= 0 && info.thumbWidth >= 0 && info.thumbHeight >= 0,
                "sizes are not negative");
}

void BuildArguments(fuzz::Input& input)
{
    sensorgrain::RawReadOptions options;
    options.hasAdjustWhiteBalance = input.Flag();
    options.hasPassThrough = true;
    const std::wstring text = input.Text();
    // Text a|b gives a as PassThrough and b as the white balance; later bars stay in the second
    // part. Without a bar, substr runs to the end and the second part is empty.
    const size_t split = text.find(L'|');
    options.passThrough = text.substr(0, split);
    options.adjustWhiteBalance = split == std::wstring::npos ? L"" : text.substr(split + 1);
    try {
        // The file name starts with a dash and has to come back as ./-file, which a command line
        // cannot take for an option.
        const std::vector<std::wstring> arguments = sensorgrain::ReadArguments(options, L"-file");
        fuzz::Check(arguments.size() <= sensorgrain::kMaxArguments, "the argument table holds them");
        fuzz::Check(arguments.front() == L"-c" && arguments.back() == L"./-file", "the fixed first and last");
        for (const std::wstring& argument : arguments) {
            fuzz::Check(!argument.empty(), "no empty argument");
            fuzz::Check(std::none_of(argument.begin(), argument.end(), [](wchar_t c) { return std::iswspace(c); }),
                        "no white space inside an argument");
            // Matches exactly two characters, such as -p or +z; a longer argument like -pz is not
            // matched.
            const bool fileOption = argument.size() == 2 && (argument[0] == L'-' || argument[0] == L'+') &&
                                    std::wcschr(L"PKpz", argument[1]) != nullptr;
            fuzz::Check(!fileOption, "no option that names or changes a file");
        }
    } catch (const sensorgrain::ArgumentError& error) {
        fuzz::Check(!error.message.empty(), "a refusal says why");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const int mode = input.Byte() % 3;
    // The step runs from 1 to 64; at 0 every read would return nothing and look like the end.
    // Leading bytes 4 and 64 give mode 1 and step 1. Both bytes are consumed in every mode.
    const size_t step = 1 + input.Byte() % 64;
    if (mode == 2) {
        BuildArguments(input);
        return 0;
    }
    MemorySource source(input.Rest(), input.RestSize(), step);
    sensorgrain::ByteReader in(source);
    if (mode == 0)
        ReadPpm(in);
    else
        ReadInfo(in);
    return 0;
}
