// Page files packed on the packer's helper threads and unpacked into rows of 4-byte pixels
// give the pixels a load of the file straight into a raster gives, for RGB and inks, rows
// that follow each other or are padded, pages of one row and of several blocks; each file
// goes once read; a file shorter than its header says, a missing one and packed bytes cut
// short or run on give codes.
#include "pipeDevices/Shadeview/PagePacker.h"

#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace shadeview;
namespace fs = std::filesystem;

struct PageCase {
    int width, height, channels;
    int padding; // bytes after each row of the raster
};

// Pixels with flat runs, a gradient and noise, as a page of text on a shaded ground has.
std::string PixelBytes(const PageCase& page, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size_t(page.width) * size_t(page.height) * size_t(page.channels), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t pixel = i / size_t(page.channels);
        const int x = int(pixel % size_t(page.width)), y = int(pixel / size_t(page.width));
        bytes[i] = char(y % 7 == 0 ? random() : (x * 3 + y + int(i % size_t(page.channels)) * 50) / 4);
    }
    return bytes;
}

std::string Header(const PageCase& page)
{
    if (page.channels == 3)
        return "P6\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n255\n";
    return "P7\nWIDTH " + std::to_string(page.width) + "\nHEIGHT " + std::to_string(page.height) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
}

// The raster a load of the file straight into memory makes, each row padded.
std::vector<uint8_t> Spread(const PageCase& page, const std::string& pixels)
{
    const size_t step = size_t(page.width) * 4 + size_t(page.padding);
    std::vector<uint8_t> raster(step * size_t(page.height), 0xEE);
    for (int y = 0; y < page.height; ++y) {
        uint8_t* room = raster.data() + step * size_t(y);
        const size_t rowBytes = size_t(page.width) * size_t(page.channels);
        uint8_t* in = room + size_t(page.width) * 4 - rowBytes;
        std::memcpy(in, pixels.data() + rowBytes * size_t(y), rowBytes);
        SpreadPixels(room, in, size_t(page.width), page.channels == 4);
    }
    return raster;
}

class PagePackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/velumi-packer-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static RawPageHeader Parsed(const std::string& file)
    {
        RawPageHeader header;
        EXPECT_TRUE(ParseRawPageHeader(file.substr(0, kRawPageHeaderLimit), &header));
        return header;
    }

    std::string m_folder;
};

TEST_F(PagePackerTest, PackedPagesUnpackToThePixelsOfTheirFiles)
{
    const PageCase cases[] = {
        {1275, 1650, 3, 0}, // several blocks of rows
        {640, 480, 4, 0},   {333, 101, 3, 12}, {1, 1, 3, 0}, {2000, 1, 4, 4}, {7, 900, 3, 0},
    };
    PagePacker packer;
    std::vector<std::shared_ptr<PackedPage>> packed;
    std::vector<std::string> pixels, files;
    // Every page given before any is waited for: the helper threads take them as they come.
    for (size_t i = 0; i < std::size(cases); ++i) {
        pixels.push_back(PixelBytes(cases[i], unsigned(i)));
        const std::string file = Header(cases[i]) + pixels.back();
        files.push_back(Write("p" + std::to_string(i), file));
        packed.push_back(packer.Add(files.back(), Parsed(file)));
    }
    ASSERT_EQ(packer.Finish(), kErrNone);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const PageCase& page = cases[i];
        SCOPED_TRACE(std::to_string(page.width) + "x" + std::to_string(page.height) + "x" +
                     std::to_string(page.channels) + " padding " + std::to_string(page.padding));
        EXPECT_FALSE(fs::exists(files[i]));
        ASSERT_EQ(packed[i]->code, kErrNone);
        const std::vector<uint8_t> expected = Spread(page, pixels[i]);
        // Padding as the raster had it: the unpacking writes the pixels of each row only.
        std::vector<uint8_t> raster(expected.size(), 0xEE);
        ASSERT_EQ(UnpackPage(*packed[i], raster.data(), ptrdiff_t(page.width) * 4 + page.padding), kErrNone);
        EXPECT_TRUE(raster == expected);
        if (page.width * page.height > 100000) {
            EXPECT_LT(packed[i]->packedBytes(), pixels[i].size() / 2);
        }
    }
}

TEST_F(PagePackerTest, FilesThatAreNotTheirPagesAndDamagedPackedBytesGiveCodes)
{
    const PageCase page{300, 200, 3, 0};
    const std::string whole = Header(page) + PixelBytes(page, 7);
    PagePacker packer;
    const std::string shortFile = Write("short", whole.substr(0, whole.size() - 1000));
    auto cut = packer.Add(shortFile, Parsed(whole));
    auto missing = packer.Add(m_folder + "/missing", Parsed(whole));
    EXPECT_EQ(packer.Finish(), kErrFileMangled);
    EXPECT_EQ(cut->code, kErrFileMangled);
    EXPECT_FALSE(fs::exists(shortFile));
    EXPECT_EQ(missing->code, kErrCantOpenFile);
    std::vector<uint8_t> raster(size_t(page.width) * 4 * size_t(page.height));
    EXPECT_EQ(UnpackPage(*cut, raster.data(), page.width * 4), kErrFileMangled);

    PagePacker again;
    auto good = again.Add(Write("good", whole), Parsed(whole));
    ASSERT_EQ(again.Finish(), kErrNone);
    ASSERT_EQ(UnpackPage(*good, raster.data(), page.width * 4), kErrNone);
    // The packed frame as one piece, then cut, run on or split at other places.
    std::vector<uint8_t> frame;
    for (const std::vector<uint8_t>& chunk : good->chunks)
        frame.insert(frame.end(), chunk.begin(), chunk.end());
    const struct {
        const char* name;
        size_t keep; // bytes of the packed frame kept
        std::string added;
        size_t piece; // bytes a chunk
    } cases[] = {
        {"whole, in pieces of 1000 bytes", frame.size(), "", 1000},
        {"whole, in pieces of 1 byte", frame.size(), "", 1},
        {"cut short", frame.size() / 2, "", 1000},
        {"last byte gone", frame.size() - 1, "", 1000},
        {"nothing", 0, "", 1000},
        {"bytes after the frame", frame.size(), "more", 1000},
        {"a second frame", frame.size(), std::string(frame.begin(), frame.end()), 100000},
    };
    std::vector<uint8_t> expected = raster;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<uint8_t> bytes(frame.begin(), frame.begin() + ptrdiff_t(each.keep));
        bytes.insert(bytes.end(), each.added.begin(), each.added.end());
        PackedPage pieces;
        pieces.header = good->header;
        pieces.code = kErrNone;
        for (size_t at = 0; at < bytes.size(); at += each.piece)
            pieces.chunks.emplace_back(bytes.begin() + ptrdiff_t(at),
                                       bytes.begin() + ptrdiff_t(std::min(bytes.size(), at + each.piece)));
        const bool intact = each.keep == frame.size() && each.added.empty();
        std::fill(raster.begin(), raster.end(), 0);
        EXPECT_EQ(UnpackPage(pieces, raster.data(), page.width * 4), intact ? kErrNone : kErrFileMangled);
        if (intact) {
            EXPECT_TRUE(raster == expected);
        }
    }
}

// The packer's owner may go while pages are still waiting (a read that failed): they are
// dropped unpacked, the running ones end first.
TEST_F(PagePackerTest, APackerLeftWithPagesWaitingEndsItsThreads)
{
    const PageCase page{800, 600, 3, 0};
    const std::string whole = Header(page) + PixelBytes(page, 3);
    std::vector<std::shared_ptr<PackedPage>> packed;
    {
        PagePacker packer;
        for (int i = 0; i < 8; ++i)
            packed.push_back(packer.Add(Write("p" + std::to_string(i), whole), Parsed(whole)));
    }
    for (const auto& each : packed)
        EXPECT_TRUE(each->code == kErrNone || (each->code == -1 && each->chunks.empty())) << each->code;
}

} // namespace
