// platform/flipbook: a small SWF player for bitmap-only movies, the renderer the SWF device
// runs as dump-gnash. It reads plain and zlib-compressed movies, counts their frames and
// draws lossless and JPEG bitmaps shown through one-rectangle shapes; anything else that
// would draw is refused rather than drawn wrongly. Knows nothing of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace flipbook {

// Exit codes of dump-gnash, thrown with a message.
constexpr int kExitDamaged = 1;     // no movie, truncated, out of bounds
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitUnsupported = 3; // something that draws and is not drawn here
constexpr int kExitTooLarge = 4;    // past a stated cap

// The caps: the inflated movie, one bitmap, all bitmaps held at once, the output picture,
// and the pixels drawn over a whole run.
constexpr size_t kMaxMovieBytes = size_t(64) << 20;
constexpr int64_t kMaxBitmapPixels = int64_t(1) << 24;
constexpr int64_t kMaxHeldPixels = int64_t(1) << 25;
constexpr int64_t kMaxOutputPixels = int64_t(1) << 24;
constexpr int kMaxOutputSide = 100000;
constexpr int64_t kMaxDrawnPixels = int64_t(1) << 32;

struct MovieError {
    int exitCode;
    std::string message;
};

struct MovieInfo {
    int version = 0;
    int width = 0, height = 0; // the frame rectangle in pixels
    int frames = 0;            // ShowFrame tags of the main timeline
    int headerFrames = 0;      // what the header says
    uint16_t rate88 = 0;
    bool compressed = false;
};

// Red, green, blue, alpha bytes, top row first.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The 8.8 rate as a decimal ("24", "24.5", "0.00390625").
std::string RateText(uint16_t rate88);

class Movie {
public:
    // Reads the header and walks the main timeline; throws MovieError.
    explicit Movie(std::string_view file);

    const MovieInfo& Info() const { return m_info; }

    // Plays from the first frame without real time and hands each wanted frame (from 0)
    // to shot, drawn at width x height. Throws MovieError.
    void Play(const std::set<int>& wanted, int width, int height,
              const std::function<void(int, const Image&)>& shot) const;

private:
    MovieInfo m_info;
    int32_t m_origin[2] = {0, 0}; // the frame rectangle's corner in twips
    std::string m_body;           // the tags, after the header
};

// A JPEG stream decoded by libjpeg-turbo into RGBA (alpha 255); throws MovieError.
Image DecodeJpeg(const uint8_t* bytes, size_t size);

} // namespace flipbook
