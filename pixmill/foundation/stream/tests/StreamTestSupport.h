// Helpers shared by the stream tests: byte texts written as hex, files read and written
// whole, the message an action raises. Scratch folders are TestSupport::TempFolder.
#pragma once

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace StreamTest {

using Bytes = std::vector<uint8_t>;

// "61 E2 82 AC" -> bytes.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair)
        out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

// What a thrown Util::BaseException says; "(nothing raised)" when the action returns.
inline std::wstring MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"(nothing raised)";
}

inline Bytes Contents(Util::MemStream& stream) { return Bytes(stream.GetData(), stream.GetData() + stream.GetSize()); }

inline Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Output of a shell command (only fixed commands built by the tests themselves).
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

} // namespace StreamTest
