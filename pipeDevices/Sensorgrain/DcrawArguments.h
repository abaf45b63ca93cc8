// What a read asks of dcraw, turned into its argument vector. Knows nothing of the engine:
// the device fills the options from the request, the tests and the fuzz target build
// vectors from texts.
#pragma once

#include <string>
#include <vector>

namespace sensorgrain {

// The read's parameters; a "has" flag says the request gave the parameter.
struct RawReadOptions {
    bool halfSize = false;
    bool thumbnail = false;
    bool fourColorInterpolate = false;
    bool noStretchRotateRaw = false;
    bool docMode = false;
    bool docModeNoScaling = false;
    bool useEmbeddedMatrix = true;
    bool hasBrighten = false;
    bool brighten = false;
    bool hasBrightness = false;
    double brightness = 1.72;
    int whiteBalance = 2; // 0 manual, 1 auto, 2 camera
    bool hasBlackPoint = false;
    int blackPoint = 0;
    bool hasAdjustWhiteBalance = false;
    std::wstring adjustWhiteBalance;
    bool hasInterpolationQuality = false;
    int interpolationQuality = -1;
    bool hasHighlightMode = false;
    int highlightMode = 0;
    bool hasSelect = false;
    int select = 0;
    bool hasNoiseThreshold = false;
    int noiseThreshold = 0;
    bool hasPassThrough = false;
    std::wstring passThrough;
};

// dcraw's arguments take a table of 64 entries with a null after the last.
constexpr size_t kMaxArguments = 63;

// Why a request cannot become arguments: the text for the context's error (code 13).
struct ArgumentError {
    std::wstring message;
};

// "-c", the parameters' arguments in their fixed order, then the path (a relative one
// gets "./"). Throws ArgumentError for a refused PassThrough piece, a bad
// AdjustWhiteBalance text or more than kMaxArguments arguments.
std::vector<std::wstring> ReadArguments(const RawReadOptions& options, const std::wstring& path);

// The PassThrough text cut at runs of white space, empty pieces dropped, each piece
// screened: a one-letter dcraw option that names or changes no file, followed by the
// numbers it takes. Throws ArgumentError naming the first refused piece.
std::vector<std::wstring> ScreenPassThrough(const std::wstring& text);

// Four finite non-negative numbers separated by commas, each as "%.8f". Throws
// ArgumentError otherwise.
std::vector<std::wstring> WhiteBalanceMultipliers(const std::wstring& text);

// A number in the form the argument vector takes ("%.8f" or "%d").
std::wstring FormatFixed(double value);
std::wstring FormatInt(int value);

} // namespace sensorgrain
