// One request URL run twice in one process through the engine's exports: the first run
// executes the script, the second answers from the shared result the first left. Prints
// both times and their ratio; engine start-up counts in neither.
//   request_cache URL [PROPERTIES-FOLDER]
#include "pixmill/Exports.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* text)
{
    std::wstring out(std::mbstowcs(nullptr, text, 0), L'\0');
    std::mbstowcs(out.data(), text, out.size());
    return out;
}

// Milliseconds of one run; exits when the request fails.
double TimedRun(const std::wstring& url)
{
    std::vector<wchar_t> path(4096), error(65536);
    const auto start = std::chrono::steady_clock::now();
    const int result = ProcessVRLWithError(url.c_str(), path.data(), path.size(), error.data(), error.size());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
        std::fprintf(stderr, "request failed: %ls\n", error.data());
        std::exit(3);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [PROPERTIES-FOLDER]\n", argv[0]);
        return 2;
    }
    OxSDK_SetApplicationName(L"Renderhost", 2);
    if (InitializeRenderhost(argc > 2 ? Wide(argv[2]).c_str() : L"default", nullptr) != 0)
        return 1;
    const std::wstring url = Wide(argv[1]);
    const double first = TimedRun(url);
    const double second = TimedRun(url);
    std::printf("first-run-ms %.2f cached-run-ms %.2f ratio %.3f\n", first, second, second / first);
    DisposeRenderhost();
    return 0;
}
