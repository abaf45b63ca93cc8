// dump-gnash: describes a movie with KEY=VALUE lines and writes the frames asked for as PNG
// screenshots. Exit 0 for success; see Flipbook.h for the others.
//
//   dump-gnash [-1] [-r N] [-j WIDTH] [-k HEIGHT] [--screenshot-file PATTERN]
//              [--screenshot LIST|last] [--max-advances N] [-t SECONDS] MOVIE
//
// LIST is frame numbers from 0 joined by commas; PATTERN's "%f" becomes the frame number
// or "last". The movie plays without real time, so --max-advances changes nothing.
#include "platform/flipbook/Flipbook.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

using flipbook::MovieError;

// A width or height of 0 means "not given", which is free for that use because -j and -k accept
// nothing below 1. The timed flag tells "-t 0" from no -t at all.
struct Options {
    int width = 0, height = 0;
    std::string pattern;
    std::string screenshots;
    bool timed = false;
    double seconds = 0;
    std::string movie;
};

[[noreturn]] void Usage(const std::string& message) { throw MovieError{flipbook::kExitUsage, message}; }

// Takes the whole text or nothing: "12x" stops at the x and is refused, as is empty text. errno is
// cleared first because strtol sets it on overflow but never resets it.
long Number(const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || errno || value < low || value > high)
        Usage(std::string("not a number in range: ") + text);
    return value;
}

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so the value is not looked at again as an option or as
        // the movie.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-1") {
        } else if (arg == "-r" || arg == "--max-advances") {
            // Called only to step over the value; without it "-r 12" would make 12 the movie.
            value();
        } else if (arg == "-j") {
            options.width = int(Number(value(), 1, flipbook::kMaxOutputSide));
        } else if (arg == "-k") {
            options.height = int(Number(value(), 1, flipbook::kMaxOutputSide));
        } else if (arg == "--screenshot-file") {
            options.pattern = value();
        } else if (arg == "--screenshot") {
            options.screenshots = value();
        } else if (arg == "-t") {
            char* end = nullptr;
            const char* text = value();
            options.seconds = std::strtod(text, &end);
            // The finite check is needed because strtod also accepts "inf" and "nan", and a NaN
            // would pass the test for a negative time.
            if (!*text || *end || !std::isfinite(options.seconds) || options.seconds < 0)
                Usage(std::string("not a time: ") + text);
            options.timed = true;
        } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
            // A lone "-" does not get here, as its size is 1; it is taken as the movie's name.
            Usage("unknown option " + arg);
        } else if (options.movie.empty()) {
            options.movie = arg;
        } else {
            Usage("more than one movie");
        }
    }
    if (options.movie.empty())
        Usage("no movie");
    if (!options.screenshots.empty() && options.pattern.empty())
        Usage("--screenshot without --screenshot-file");
    return options;
}

// Replaces every "%f", so "a-%f.png" with "12" gives "a-12.png". The loop ends because the
// inserted text, digits or "last", never forms a new "%f". Without "%f" all frames share one name
// and the last one written stays.
std::string ShotName(const std::string& pattern, const std::string& frame)
{
    std::string name = pattern;
    for (size_t at; (at = name.find("%f")) != std::string::npos;)
        name.replace(at, 2, frame);
    return name;
}

void WritePng(const std::string& path, const flipbook::Image& image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    // The frames are opaque: stored as RGB.
    std::vector<uint8_t> rgb(size_t(image.width) * size_t(image.height) * 3);
    // Copies three of every four bytes: i steps through RGBA and j through RGB, and the loop is
    // bounded by the smaller buffer.
    for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3)
        std::memcpy(&rgb[j], &image.rgba[i], 3);
    png.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are packed without padding, which is how rgb
    // was filled.
    if (!png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr))
        throw MovieError{flipbook::kExitDamaged, "could not write " + path + ": " + png.message};
}

void PrintInfo(const flipbook::MovieInfo& info)
{
    std::cout << "VERSION=" << info.version << "\nWIDTH=" << info.width << "\nHEIGHT=" << info.height
              << "\nNUMFRAMES=" << info.frames << "\nFRAMERATE=" << flipbook::RateText(info.rate88) << "\n";
    if (info.compressed)
        std::cout << "COMPRESSED=1\n";
}

int Run(const Options& options)
{
    std::ifstream in(options.movie, std::ios::binary);
    if (!in)
        throw MovieError{flipbook::kExitDamaged, "cannot open " + options.movie};
    // Read with a bound: a compressed movie is never larger than its inflated cap.
    std::string file;
    char chunk[65536];
    // The last, short read sets the fail state but still delivers bytes, hence the gcount test. A
    // file of 100000 bytes comes as 65536 and then 34464.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        file.append(chunk, size_t(in.gcount()));
        // The 8 extra bytes are the file header, which the cap on the movie's body does not count.
        if (file.size() > flipbook::kMaxMovieBytes + 8)
            throw MovieError{flipbook::kExitTooLarge, "the movie file is larger than the cap"};
    }
    // The constructor throws for a damaged movie before anything is printed; a failure while
    // drawing comes after the information lines are out.
    const flipbook::Movie movie(file);
    const flipbook::MovieInfo& info = movie.Info();
    PrintInfo(info);
    if (options.screenshots.empty())
        return 0;
    // One given side sets the other by the movie's ratio: 550 x 400 with -j 275 gives a height of
    // 200. The result is at least 1, so a very flat movie still has a row.
    int width = options.width, height = options.height;
    if (width == 0 && height == 0)
        width = info.width, height = info.height;
    else if (width == 0)
        width = int(std::max<int64_t>(1, std::llround(double(info.width) * height / info.height)));
    else if (height == 0)
        height = int(std::max<int64_t>(1, std::llround(double(info.height) * width / info.width)));
    std::set<int> wanted;
    std::map<int, std::string> names;
    if (options.screenshots == "last") {
        const double rate = info.rate88 / 256.0;
        // Without -t a huge number stands for "past the end" and is cut to the last frame below.
        // With -t 2.5 at 12 frames a second it is frame 30, or 19 if the movie has 20 frames.
        const double at = std::floor(options.timed ? options.seconds * rate : 1e18);
        const int frame = int(std::max(0.0, std::min(at, double(info.frames - 1))));
        if (info.frames > 0)
            wanted.insert(frame), names[frame] = "last";
    } else {
        std::stringstream list(options.screenshots);
        for (std::string item; std::getline(list, item, ',');) {
            // An empty item, as in "1,,2", is a usage error. Repeated numbers collapse in the set,
            // and a number past the movie's end simply gets no picture.
            const int frame = int(Number(item.c_str(), 0, 0x7FFFFFFF));
            wanted.insert(frame);
            names[frame] = std::to_string(frame);
        }
    }
    // The callback runs inside Play, so holding names and options by reference is enough.
    movie.Play(wanted, width, height, [&](int frame, const flipbook::Image& image) {
        WritePng(ShotName(options.pattern, names[frame]), image);
    });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(Parse(argc, argv));
    } catch (const MovieError& error) {
        std::cerr << "dump-gnash: " << error.message << "\n";
        return error.exitCode;
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported with the same exit code as a movie over one of the
        // caps.
        std::cerr << "dump-gnash: out of memory\n";
        return flipbook::kExitTooLarge;
    }
}
