// The office device's property readers on memory input: exiftool's output lines and the
// converter's UTF-16LE properties file, read, written again and read back.
#include "fuzz/FuzzInput.h"
#include "pipeDevices/Docbridge/OfficeProperties.h"

#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::string_view bytes(reinterpret_cast<const char*>(input.Rest()), input.RestSize());

    std::vector<std::string> lines;
    for (size_t start = 0; start <= bytes.size() && lines.size() < 40;) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        lines.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    const docbridge::Properties fromExiftool = docbridge::ParseExiftoolLines(lines);
    fuzz::Check(!fromExiftool.empty() && fromExiftool.back().first == L"Format", "the format is always set last");

    int shortAt = 0;
    const docbridge::Properties fromFile = docbridge::ParsePropertiesFile(bytes, &shortAt);
    fuzz::Check(fromFile.size() <= 12, "at most twelve lines are stored");
    fuzz::Check(shortAt >= -1 && shortAt < 12, "a short file stops inside its twelve lines");

    // What the converter writes from those values reads back complete.
    const std::string written = docbridge::WritePropertiesFile(fromExiftool);
    int again = 0;
    docbridge::ParsePropertiesFile(written, &again);
    fuzz::Check(again == -1, "a written properties file has its twelve lines");
    return 0;
}
