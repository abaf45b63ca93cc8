// A big PNG save filters its rows on a thread of its own ahead of the compressor: the file
// must be the one libpng writes alone, byte for byte, for every layout, level and chunk the
// save writes; a save that fails midway stops the thread and leaves nothing behind.
#include "pipeDevices/Rasterloom/Codec.h"
#include "pipeDevices/Rasterloom/PngRows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Picture {
    RlPixels pixels;
    int32_t width, height;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> palette;

    int bpp() const { return pixels == RlPixelsGray8 || pixels == RlPixelsPal8 ? 1 : 4; }

    RlImage image() const
    {
        RlImage image{};
        image.width = width;
        image.height = height;
        image.pixels = pixels;
        image.firstRow = bytes.data();
        image.rowStep = ptrdiff_t(width) * bpp();
        image.transparentIndex = -1;
        if (pixels == RlPixelsPal8) {
            image.palette = palette.data();
            image.paletteCount = int32_t(palette.size() / 3);
        }
        return image;
    }
};

// Bands that make each filter win somewhere: black rows (none), repeated rows (up), smooth
// gradients (sub, average) and noise over a slope (Paeth among others).
Picture MakePicture(RlPixels pixels, int32_t width, int32_t height)
{
    Picture picture{pixels, width, height, {}, {}};
    const int bpp = picture.bpp();
    picture.bytes.resize(size_t(width) * size_t(height) * size_t(bpp));
    std::mt19937 random(7);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.bytes.data() + size_t(y) * size_t(width) * size_t(bpp);
        const int band = y * 4 / height;
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < bpp; ++c) {
                int value = 0;
                switch (band) {
                case 0:
                    break;
                case 1:
                    value = (x * 3 + c * 17) & 0xFF;
                    break;
                case 2:
                    value = (x + y * 2 + c * 30) & 0xFF;
                    break;
                default:
                    value = ((x + y) / 4 + int(random() % 48)) & 0xFF;
                    break;
                }
                row[size_t(x) * size_t(bpp) + size_t(c)] = uint8_t(value);
            }
        }
    }
    if (pixels == RlPixelsPal8) {
        for (int i = 0; i < 256; ++i)
            picture.palette.insert(picture.palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    }
    return picture;
}

struct Written {
    std::vector<uint8_t> bytes;
    size_t room = SIZE_MAX; // a full disk after this many bytes
};

size_t Take(void* user, const void* bytes, size_t count)
{
    Written* written = static_cast<Written*>(user);
    const size_t taken = std::min(count, written->room - std::min(written->room, written->bytes.size()));
    written->bytes.insert(written->bytes.end(), static_cast<const uint8_t*>(bytes),
                          static_cast<const uint8_t*>(bytes) + taken);
    return taken;
}

int Encode(const Picture& picture, RlPngOptions options, Written* written, bool plain)
{
    options.plainRows = plain ? 1 : 0;
    RlSink sink{written, Take};
    const RlImage image = picture.image();
    RlError error{};
    return RlPngEncode(&sink, &image, &options, &error);
}

// The chunks of a file, runs of the same name counted: what a failure shows.
std::string Chunks(const std::vector<uint8_t>& file)
{
    std::string names, last;
    int run = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length =
            size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
        const std::string name(reinterpret_cast<const char*>(&file[at + 4]), 4);
        if (name != last && run > 0)
            names += last + (run > 1 ? "x" + std::to_string(run) : "") + " ";
        run = name == last ? run + 1 : 1;
        last = name;
        at += 12 + length;
    }
    return names + last + (run > 1 ? "x" + std::to_string(run) : "");
}

std::string Describe(RlPixels pixels)
{
    switch (pixels) {
    case RlPixelsGray8:
        return "grey";
    case RlPixelsBgrx:
        return "RGB";
    case RlPixelsBgra:
        return "RGBA";
    default:
        return "palette";
    }
}

// Each layout about 1.2 MB of rows (above the size that filters ahead), and sizes at the edges.
struct Kind {
    RlPixels pixels;
    int32_t width, height;
};
const Kind kKinds[] = {
    {RlPixelsGray8, 1200, 1000}, {RlPixelsBgrx, 700, 580},  {RlPixelsBgra, 600, 500},
    {RlPixelsPal8, 500, 400},    {RlPixelsBgrx, 2, 180000}, {RlPixelsGray8, 400000, 3},
};

TEST(PngRows, ASaveFilteredAheadIsTheFileLibpngWritesAlone)
{
    const uint8_t exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    for (const Kind& kind : kKinds) {
        const Picture picture = MakePicture(kind.pixels, kind.width, kind.height);
        struct Variant {
            const char* name;
            RlPngOptions options;
        };
        const Variant variants[] = {
            {"default", {0, -1, nullptr, 0, nullptr, 0}},
            {"level 0", {0, 0, nullptr, 0, nullptr, 0}},
            {"level 1", {0, 1, nullptr, 0, nullptr, 0}},
            {"level 9", {0, 9, nullptr, 0, nullptr, 0}},
            {"interlaced", {1, -1, nullptr, 0, nullptr, 0}},
            {"Exif and XMP", {0, -1, exif, sizeof exif, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", 0}},
        };
        for (const Variant& variant : variants) {
            SCOPED_TRACE(Describe(kind.pixels) + " " + std::to_string(kind.width) + "x" + std::to_string(kind.height) +
                         ", " + variant.name);
            Written ahead, plain;
            ASSERT_EQ(Encode(picture, variant.options, &ahead, false), kErrNone);
            ASSERT_EQ(Encode(picture, variant.options, &plain, true), kErrNone);
            EXPECT_GT(plain.bytes.size(), 100u);
            EXPECT_TRUE(ahead.bytes == plain.bytes) << Chunks(ahead.bytes) << " against " << Chunks(plain.bytes);
            // A file may carry one Exif block; libpng given its info at the end writes a second.
            const std::string chunks = Chunks(plain.bytes);
            const size_t exif = chunks.find("eXIf");
            EXPECT_EQ(exif != std::string::npos, variant.options.exif != nullptr) << chunks;
            if (exif != std::string::npos)
                EXPECT_TRUE(chunks.find("eXIf", exif + 4) == std::string::npos && chunks[exif + 4] != 'x') << chunks;
        }
    }
}

// The rows themselves, made on the thread or on the caller's: the same filters, and every
// filter chosen somewhere; undone, they give the pixels back.
TEST(PngRows, RowsMadeAheadUndoToThePixelsWithEveryFilterUsed)
{
    const Picture picture = MakePicture(RlPixelsBgra, 300, 400);
    const RlImage image = picture.image();
    RlPngRows* ahead = RlPngRowsStart(&image, 1);
    RlPngRows* inline_ = RlPngRowsStart(&image, 0);
    ASSERT_NE(ahead, nullptr);
    ASSERT_NE(inline_, nullptr);
    const size_t length = RlPngRowsLength(ahead);
    ASSERT_EQ(length, 1u + 300u * 4u);
    std::vector<uint8_t> above(length - 1, 0), row(length - 1);
    bool used[5] = {};
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* filtered = RlPngRowsNext(ahead);
        const uint8_t* same = RlPngRowsNext(inline_);
        ASSERT_EQ(std::memcmp(filtered, same, length), 0) << "row " << y;
        ASSERT_LT(filtered[0], 5) << "row " << y;
        used[filtered[0]] = true;
        for (size_t i = 0; i < length - 1; ++i) {
            const int left = i >= 4 ? row[i - 4] : 0, up = above[i], corner = i >= 4 ? above[i - 4] : 0;
            int predicted = 0;
            if (filtered[0] == 1)
                predicted = left;
            else if (filtered[0] == 2)
                predicted = up;
            else if (filtered[0] == 3)
                predicted = (left + up) / 2;
            else if (filtered[0] == 4) {
                const int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up),
                          pc = std::abs(p - corner);
                predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
            }
            row[i] = uint8_t(filtered[1 + i] + predicted);
        }
        const uint8_t* pixels = picture.bytes.data() + size_t(y) * 300 * 4;
        for (int32_t x = 0; x < 300; ++x) {
            const uint8_t* p = pixels + 4 * x;
            const uint8_t expected[4] = {p[2], p[1], p[0], p[3]};
            ASSERT_EQ(std::memcmp(row.data() + 4 * x, expected, 4), 0) << "row " << y << " pixel " << x;
        }
        above.swap(row);
    }
    RlPngRowsEnd(ahead);
    RlPngRowsEnd(inline_);
    for (int filter = 0; filter < 5; ++filter)
        EXPECT_TRUE(used[filter]) << "filter " << filter << " never chosen";
}

// A disk that fills at any point of the image data: the save fails with its code, the
// thread ahead is stopped wherever it is, and nothing leaks (the sanitizer build checks).
TEST(PngRows, ASaveFailingMidwayStopsTheRowsAhead)
{
    const Picture picture = MakePicture(RlPixelsBgrx, 700, 580);
    Written whole;
    ASSERT_EQ(Encode(picture, {0, 1, nullptr, 0, nullptr, 0}, &whole, false), kErrNone);
    for (size_t room : {size_t(0), size_t(60), size_t(9000), whole.bytes.size() / 2, whole.bytes.size() - 5}) {
        SCOPED_TRACE("room " + std::to_string(room));
        Written full;
        full.room = room;
        EXPECT_EQ(Encode(picture, {0, 1, nullptr, 0, nullptr, 0}, &full, false), kErrDiskFull);
    }
    // Stopped before a row is asked for, and after a few.
    const RlImage image = picture.image();
    RlPngRowsEnd(RlPngRowsStart(&image, 1));
    RlPngRows* rows = RlPngRowsStart(&image, 1);
    ASSERT_NE(rows, nullptr);
    for (int i = 0; i < 3; ++i)
        RlPngRowsNext(rows);
    RlPngRowsEnd(rows);
}

} // namespace
