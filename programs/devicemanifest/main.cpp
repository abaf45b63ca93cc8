// devicemanifest: the build's recording host. Loads each device of a folder alone in a
// command-line runner and writes the folder's manifest (what each device registers), which
// lets the runner leave a device unloaded until its first use.
#include "pixmill/Exports.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kScriptRunner = 2; // the application kind renderhost -scriv names itself with

std::wstring Wide(const char* text)
{
    std::wstring wide(std::mbstowcs(nullptr, text, 0) + 1, L'\0');
    wide.resize(std::mbstowcs(wide.data(), text, wide.size()));
    return wide;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, ""); // a folder named in the locale's encoding
    if (argc != 2 || static_cast<size_t>(-1) == std::mbstowcs(nullptr, argv[1], 0)) {
        std::fprintf(stderr, "usage: %s DEVICES-FOLDER\n", argc > 0 ? argv[0] : "devicemanifest");
        return 2;
    }
    OxSDK_SetApplicationName(L"Scriv", kScriptRunner);
    const int result = WriteDeviceManifest(Wide(argv[1]).c_str());
    if (result != 0)
        std::fprintf(stderr, "devicemanifest: no manifest written for %s\n", argv[1]);
    return result;
}
