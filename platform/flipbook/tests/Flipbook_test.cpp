// The player on movies made here byte by byte: frame counting, rates, and damaged or
// hostile movies that must end with a code, never a crash or a hang.
#include "platform/flipbook/Flipbook.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>

namespace {

// Low byte first, as the movie format stores its numbers: 0x1880 becomes 80 18. Values must fit 16
// bits, since the upper half is cut off.
std::string U16(unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }

std::string Tag(int code, const std::string& body)
{
    // The 16-bit tag header holds the code above six bits of length. A length of 63 is the mark
    // for a separate 32-bit length, so a body of exactly 63 bytes already needs the long form.
    // Tag(1, "") gives 0x0040, written 40 00.
    if (body.size() < 63)
        return U16(unsigned(code << 6) | unsigned(body.size())) + body;
    return U16(unsigned(code << 6) | 0x3F) + U32(uint32_t(body.size())) + body;
}

// RECT of 15-bit fields 0, xMax, 0, yMax (twips).
std::string Rect15(unsigned xMax, unsigned yMax)
{
    // Five bits of field width and four fields of 15 make 65 bits, so nine bytes, with the last
    // seven bits left zero.
    std::string packed(9, '\0');
    int at = 0;
    // Writes the highest bit first. The position carries over between calls, because fields are
    // not aligned to bytes.
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++at)
            if ((value >> i) & 1)
                packed[size_t(at / 8)] = char(packed[size_t(at / 8)] | (0x80 >> (at % 8)));
    };
    put(15, 5);
    for (unsigned v : {0u, xMax, 0u, yMax})
        put(v, 15);
    return packed;
}

// Builds an uncompressed version 4 movie and adds the End tag itself. Sizes are in pixels, 20
// twips each; the fields are signed, so a side above 819 pixels (16380 twips) reads back as
// negative.
std::string Movie(const std::string& tags, unsigned width = 20, unsigned height = 10, unsigned rate = 0x1880,
                  unsigned frames = 1)
{
    std::string body = Rect15(width * 20, height * 20) + U16(rate) + U16(frames) + tags + Tag(0, "");
    // The length field counts the whole file, including the eight bytes in front of the body.
    return "FWS" + std::string(1, char(4)) + U32(uint32_t(8 + body.size())) + body;
}

std::string Compressed(const std::string& movie)
{
    // Only what follows the first eight bytes is compressed. Version and length stay readable, and
    // the length remains that of the inflated movie.
    uLongf size = compressBound(uLong(movie.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(movie.data()) + 8,
              uLong(movie.size() - 8), 9);
    out.resize(size);
    return "CWS" + movie.substr(3, 5) + out;
}

std::string Deflated(const std::string& bytes)
{
    uLongf size = compressBound(uLong(bytes.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
              uLong(bytes.size()), 9);
    out.resize(size);
    return out;
}

// Bytes that do not compress much, so a cut stream loses pixels.
std::string Varied(size_t count)
{
    std::string out;
    // Gives 0, 37, 74 and so on up to 222, then 8; the sequence repeats after 251 bytes.
    for (size_t i = 0; i < count; ++i)
        out += char(i * 37 % 251);
    return out;
}

std::string Fixture(const std::string& name)
{
    // A file that cannot be opened yields an empty string, not an error here.
    std::ifstream in(VELUMI_SOURCE_DIR "/platform/flipbook/tests/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 0 for a movie that loads and plays. Only MovieError is turned into a code; another
// exception escapes and fails the test.
int ExitOf(const std::string& file, bool play = true)
{
    try {
        flipbook::Movie movie(file);
        if (play)
            movie.Play({0, 1, 2}, movie.Info().width, movie.Info().height, [](int, const flipbook::Image&) {});
        return 0;
    } catch (const flipbook::MovieError& error) {
        return error.exitCode;
    }
}

TEST(Flipbook, FramesAreTheShowFramesOfTheMainTimelineNotTheHeadersCount)
{
    // The header claims seven frames while the body holds three ShowFrame tags, so the two counts
    // cannot be mistaken for each other.
    const flipbook::Movie movie(Compressed(Movie(Tag(1, "") + Tag(1, "") + Tag(1, ""), 20, 10, 0x1880, 7)));
    EXPECT_EQ(movie.Info().frames, 3);
    EXPECT_EQ(movie.Info().headerFrames, 7);
    EXPECT_EQ(movie.Info().width, 20);
    EXPECT_EQ(movie.Info().height, 10);
    EXPECT_TRUE(movie.Info().compressed);
    // The rate is a count of 256ths: 0x1880 is 6272, and 6272 / 256 is 24.5.
    EXPECT_EQ(flipbook::RateText(0x1880), "24.5");
    EXPECT_EQ(flipbook::RateText(0x0100), "1");
    EXPECT_EQ(flipbook::RateText(0x0001), "0.00390625");
}

TEST(Flipbook, BackgroundAloneIsDrawnAtTheAskedSize)
{
    const flipbook::Movie movie(Movie(Tag(9, "\x10\x20\x30") + Tag(1, "")));
    int shots = 0;
    // Frame 5 does not exist in this one-frame movie; it must be passed over without a shot or an
    // error.
    movie.Play({0, 5}, 4, 2, [&](int frame, const flipbook::Image& image) {
        ++shots;
        EXPECT_EQ(frame, 0);
        // An assertion here leaves only the lambda, which is enough to keep the indexing below
        // inside the buffer.
        ASSERT_EQ(image.rgba.size(), 4u * 2 * 4);
        EXPECT_EQ(image.rgba[0], 0x10);
        EXPECT_EQ(image.rgba[1], 0x20);
        EXPECT_EQ(image.rgba[2], 0x30);
    });
    // Without this count the test would also pass if the callback never ran.
    EXPECT_EQ(shots, 1);
}

TEST(Flipbook, DamagedAndHostileMoviesEndWithACode)
{
    const std::string good = Movie(Tag(1, ""));
    // 200 MiB of zeros pack into a small stream but inflate well past the 64 MiB movie cap.
    std::string bomb(200u << 20, '\0');
    uLongf size = compressBound(uLong(bomb.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(bomb.data()),
              uLong(bomb.size()), 9);
    packed.resize(size);
    bomb.clear();
    // A placed character that is a solid-colour shape.
    const std::string solid = Tag(2, U16(1) + std::string("\x00\x01\x00\xff\x00\x00\x00\x10\x00", 9)) +
                              Tag(26, "\x02" + U16(1) + U16(1)) + Tag(1, "");
    // Each row breaks one thing. The cut tag loses the End tag and half of the ShowFrame header;
    // the bitmap past the cap claims 65535 x 65535 pixels against a cap of 16777216; the cut
    // bitmap needs 4 x 4 x 4 = 64 bytes but keeps nine bytes of its stream.
    const struct {
        const char* name;
        std::string file;
        int exit;
    } cases[] = {
        {"no signature", "GIF89a", flipbook::kExitDamaged},
        {"header cut", good.substr(0, 12), flipbook::kExitDamaged},
        {"tag cut", good.substr(0, good.size() - 3), flipbook::kExitDamaged},
        {"compressed cut", Compressed(good).substr(0, 14), flipbook::kExitDamaged},
        {"zlib bomb", "CWS\x0a" + U32(0xFFFFFFF0u) + packed, flipbook::kExitTooLarge},
        {"frame of negative size", Movie(Tag(1, ""), 1500, 1500).replace(8, 9, Rect15(0x7FFF, 0x7FFF)),
         flipbook::kExitTooLarge},
        {"vector shape", Movie(solid), flipbook::kExitUnsupported},
        {"bitmap past the cap", Movie(Tag(20, U16(1) + "\x05" + U16(65535) + U16(65535) + Deflated("x")) + Tag(1, "")),
         flipbook::kExitTooLarge},
        {"bitmap data cut",
         Movie(Tag(20, U16(1) + "\x05" + U16(4) + U16(4) + Deflated(Varied(64)).substr(0, 9)) + Tag(1, "")),
         flipbook::kExitDamaged},
        {"bitmap format 4 with alpha",
         Movie(Tag(36, U16(1) + "\x04" + U16(1) + U16(1) + Deflated("abcd")) + Tag(1, "")), flipbook::kExitUnsupported},
        {"JPEG that is none", Movie(Tag(21, U16(1) + "\xff\xd8 no JPEG at all") + Tag(1, "")), flipbook::kExitDamaged},
        {"matrix that flattens", Fixture("flat-matrix.swf"), flipbook::kExitUnsupported},
        {"long tag past the end", Movie(U16(20 << 6 | 0x3F) + U32(0xFFFFFFFFu)), flipbook::kExitDamaged},
    };
    // The expectation does not stop the loop, so one run reports every failing row by name.
    for (const auto& each : cases)
        EXPECT_EQ(ExitOf(each.file), each.exit) << each.name;
}

TEST(Flipbook, PlacementMatricesStretchTheBitmap)
{
    const flipbook::Movie movie(Fixture("stretched.swf"));
    ASSERT_EQ(movie.Info().width, 12);
    movie.Play({0}, 12, 4, [](int, const flipbook::Image& image) {
        // Pixels 2x and 2x + 1 show the bitmap's column x: red 10x, green 20y, blue 200.
        for (int x = 0; x < 12; ++x) {
            // Reads row 3, where green is 20 * 3 = 60. For x = 5 the offset is 4 * 41 = 164 and
            // the bitmap column is 2, so red is 20.
            const uint8_t* p = &image.rgba[size_t(4 * (12 * 3 + x))];
            EXPECT_EQ(p[0], 10 * (x / 2)) << x;
            EXPECT_EQ(p[1], 60);
            EXPECT_EQ(p[2], 200);
        }
    });
}

} // namespace
