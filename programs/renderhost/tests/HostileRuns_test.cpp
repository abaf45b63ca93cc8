// What a hostile script or file does to the real runner: small files that declare huge
// pictures and commands asked for huge rasters are refused before the process's memory
// grows (peak resident size by /usr/bin/time), waits for another's file lock end at the
// run's time limit, and JSON.parse of deep nesting cannot outlast it.
#include "pixmill/media/formats/tests/HostileSizes.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitScriptFailed = 2;
constexpr const char* kPixelLimitText = "Raster larger than the pixel limit (global.MaxRasterPixels)";
constexpr const char* kMemoryLimitText = "Raster memory limit reached (local.MaxRasterMemory)";
constexpr const char* kLockRetryText = "Failed to acquire lock. Retry";
// Headroom over a trivial run's peak: a trivial run peaks at about 20 MiB without the
// sanitizers, so this is the 64 MiB bound there; the sanitizers' own baseline is larger.
constexpr long kHeadroomKiB = 44 * 1024;

struct Outcome {
    int exitCode = -1;
    std::string out;
    long peakKiB = 0; // maximum resident set size of the runner
    double seconds = 0;
};

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostileRunsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::chmod(pattern, 0755);
        for (const char* folder : {"data", "tmp", "work", "limited"})
            fs::create_directories(m_root / folder);
        Write("limited/global.properties", "MaxRasterPixels=4194304\n");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path Write(const std::string& name, const std::string& text)
    {
        const fs::path path = m_root / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path Work(const std::string& name) const { return m_root / "work" / name; }

    // Runs a script under /usr/bin/time -v in the work folder; propertiesFolder empty
    // keeps the shipped configuration.
    Outcome Run(const std::string& script, const std::string& propertiesFolder = {})
    {
        const fs::path scriptPath = Write("work/run.dct", script);
        const fs::path outPath = m_root / "stdout.txt", timePath = m_root / "time.txt";
        std::vector<std::string> all{"/usr/bin/time", "-v", "-o", timePath.string(), RENDERHOST_PROGRAM, "-scriv"};
        if (!propertiesFolder.empty())
            all.insert(all.end(), {"-propdir", (m_root / propertiesFolder).string()});
        all.push_back(scriptPath.string());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string data = (m_root / "data").string(), tmp = (m_root / "tmp").string();
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir((m_root / "work").c_str()) != 0)
                ::_exit(120);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        Outcome outcome;
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(outPath);
        const std::string times = ReadAll(timePath);
        const std::string key = "Maximum resident set size (kbytes): ";
        const size_t at = times.find(key);
        if (at != std::string::npos)
            outcome.peakKiB = std::atol(times.c_str() + at + key.size());
        return outcome;
    }

    fs::path m_root;
};

// A byte-range lock another process holds on the first bytes of a file, as the engine
// takes them (open-file-description locks), until released.
class HeldLock {
public:
    explicit HeldLock(const fs::path& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 100;
        m_held = m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool Held() const { return m_held; }
    void Release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_held = false;
};

TEST_F(HostileRunsTest, HugeRastersAreRefusedBeforeThePeakMemoryGrows)
{
    const Outcome trivial = Run("print('small\\n');", "limited");
    ASSERT_EQ(trivial.exitCode, kExitOk) << trivial.out;
    ASSERT_GT(trivial.peakKiB, 0) << "no peak from /usr/bin/time";
    struct Case {
        std::string what;
        std::string script;
    };
    std::vector<Case> cases;
    for (const hostilesizes::HostileFile& file : hostilesizes::AllHostileFiles()) {
        std::ofstream(Work(file.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
        cases.push_back({file.name, std::string("var m = new Media(); m.load({name: '") + file.name + "'});"});
    }
    const std::string canvas = "var m = new Media(); m.makeCanvas({Xs: 64, Ys: 64}); ";
    cases.push_back({"makeCanvas", "var m = new Media(); m.makeCanvas({Xs: 100000, Ys: 100000});"});
    cases.push_back({"scale", canvas + "m.scale({Xs: 100000, Ys: 100000, Alg: 'Best'});"});
    cases.push_back({"zoom", canvas + "m.zoom({Xs: 100000, Ys: 100000});"});
    for (const Case& c : cases) {
        const Outcome run = Run(c.script + "\nprint('not refused\\n');", "limited");
        EXPECT_EQ(run.exitCode, kExitScriptFailed) << c.what << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, kPixelLimitText)) << c.what << "\n" << run.out;
        EXPECT_LE(run.peakKiB, trivial.peakKiB + kHeadroomKiB) << c.what;
        std::cout << "peak " << c.what << ": " << run.peakKiB << " KiB (trivial run " << trivial.peakKiB << " KiB)\n";
    }
}

TEST_F(HostileRunsTest, ALegitimateLargePictureLoadsWithTheDefaults)
{
    // Run-length rows as writers code them: runs of at most 255 and an end of line a row.
    hostilesizes::Bytes rows;
    for (int y = 0; y < 3000; ++y) {
        for (int x = 0; x < 15; ++x)
            rows.insert(rows.end(), {255, static_cast<uint8_t>(x & 1)});
        rows.insert(rows.end(), {175, 1, 0, 0});
    }
    rows.insert(rows.end(), {0, 1});
    hostilesizes::Bytes picture{'B', 'M'};
    const uint32_t offset = 14 + 40 + 8;
    hostilesizes::Le(picture, offset + rows.size(), 4), hostilesizes::Le(picture, 0, 4);
    hostilesizes::Le(picture, offset, 4), hostilesizes::Le(picture, 40, 4);
    hostilesizes::Le(picture, 4000, 4), hostilesizes::Le(picture, 3000, 4), hostilesizes::Le(picture, 1, 2);
    hostilesizes::Le(picture, 8, 2), hostilesizes::Le(picture, 1, 4), hostilesizes::Le(picture, rows.size(), 4);
    hostilesizes::Le(picture, 2835, 4), hostilesizes::Le(picture, 2835, 4), hostilesizes::Le(picture, 2, 4);
    hostilesizes::Le(picture, 0, 4);
    picture.insert(picture.end(), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
    picture.insert(picture.end(), rows.begin(), rows.end());
    std::ofstream(Work("large.bmp"), std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    const std::string script = "var m = new Media(); m.load({name: 'large.bmp'});\n"
                               "print(m.getWidth() + 'x' + m.getHeight() + '\\n');";
    const Outcome defaults = Run(script);
    EXPECT_EQ(defaults.exitCode, kExitOk) << defaults.out;
    EXPECT_TRUE(Contains(defaults.out, "4000x3000")) << defaults.out;
    const Outcome limited = Run(script, "limited");
    EXPECT_EQ(limited.exitCode, kExitScriptFailed) << limited.out;
    EXPECT_TRUE(Contains(limited.out, kPixelLimitText)) << limited.out;
}

TEST_F(HostileRunsTest, LockWaitsEndAtTheRunsTimeLimit)
{
    struct Case {
        const char* what;
        const char* limit; // the script's own limit; the runner itself runs without one
        int releaseAfterMs;
        int exitCode;
        const char* printed;
        double mostSeconds;
    };
    // The holder always lets go in the end, so a wait that ignored the limit shows as a
    // failure here rather than as a test that never ends.
    const Case cases[] = {
        {"limited run, lock held past the limit", "System.pushScriptTimeout(2);\n", 20000, kExitScriptFailed,
         kLockRetryText, 10},
        {"limited run, lock released in time", "System.pushScriptTimeout(20);\n", 1000, kExitOk, "read 4", 15},
        {"run without limit waits for the holder", "", 3000, kExitOk, "read 4", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path held = Write("work/held.txt", "held");
        HeldLock lock(held);
        ASSERT_TRUE(lock.Held());
        std::promise<void> ran;
        std::thread releaser([&, finished = ran.get_future()] {
            finished.wait_for(std::chrono::milliseconds(c.releaseAfterMs));
            lock.Release();
        });
        const Outcome run =
            Run(std::string(c.limit) + "print('read ' + new File('held.txt').readAll().length + '\\n');");
        ran.set_value();
        releaser.join();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.printed)) << run.out;
        EXPECT_LT(run.seconds, c.mostSeconds);
        if (c.exitCode == kExitOk) {
            EXPECT_GE(run.seconds, c.releaseAfterMs / 1000.0) << "did not wait for the holder";
        }
    }
}

TEST_F(HostileRunsTest, DeeplyNestedJsonIsRefusedWithinTheTimeLimit)
{
    struct Case {
        int depth;
        const char* printed;
    };
    const Case cases[] = {
        {1000000, "refused: Error: JSON.parse: arrays and objects nested more than 10000 deep"},
        {10000, "parsed"},
    };
    for (const Case& c : cases) {
        const Outcome run =
            Run("System.pushScriptTimeout(1);\nvar n = " + std::to_string(c.depth) +
                ";\nvar s = '['.repeat(n) + ']'.repeat(n);\n"
                "try { JSON.parse(s); print('parsed\\n'); } catch (e) { print('refused: ' + e + '\\n'); }\n"
                "print(JSON.parse('{\"a\": \"[[{\", \"b\": [1, {\"c\": 2}]}').b[1].c + '\\n');");
        EXPECT_EQ(run.exitCode, kExitOk) << c.depth << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, c.printed)) << c.depth << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, "\n2\n")) << run.out;
    }
}

// ---- Crafted pictures ------------------------------------------------------------------

using hostilesizes::Bytes;
using hostilesizes::Le;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A GIF screen with a two-colour global table.
Bytes GifScreen(int width, int height)
{
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    Le(b, width, 2), Le(b, height, 2);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    return b;
}

// A frame whose data is one pixel of colour 1 (codes clear, 1, end), whatever size it declares.
Bytes GifFrame(int left, int top, int width, int height)
{
    Bytes b{','};
    Le(b, left, 2), Le(b, top, 2), Le(b, width, 2), Le(b, height, 2);
    b.insert(b.end(), {0, 2, 2, 0x4C, 0x01, 0});
    return b;
}

Bytes GifOfOnePixelFrames(int frames, int side)
{
    Bytes b = GifScreen(side, side);
    for (int i = 0; i < frames; ++i)
        Append(b, GifFrame(i % side, i / side % side, 1, 1));
    b.push_back(';');
    return b;
}

// One-pixel frames at random places, with a 2-colour local table each when asked.
Bytes GifOfScatteredFrames(int frames, int side, bool localTables)
{
    std::mt19937 random(96);
    Bytes b = GifScreen(side, side);
    for (int i = 0; i < frames; ++i) {
        Bytes frame = GifFrame(int(random() % unsigned(side)), int(random() % unsigned(side)), 1, 1);
        if (localTables) {
            frame[9] = 0x80;
            frame.insert(frame.begin() + 10, {uint8_t(random()), uint8_t(random()), uint8_t(random()),
                                              uint8_t(random()), uint8_t(random()), uint8_t(random())});
        }
        Append(b, frame);
    }
    b.push_back(';');
    return b;
}

// One-pixel frames, each in a colour of its own from a local table: past the 256th the
// screen's colours no longer fit in one palette and every later frame is true colour.
Bytes GifOfColouredFrames(int frames, int side)
{
    Bytes b = GifScreen(side, side);
    for (int i = 0; i < frames; ++i) {
        Bytes frame = GifFrame(i % side, i / side % side, 1, 1);
        frame[9] = 0x80;
        frame.insert(frame.begin() + 10, {0, 0, 0, uint8_t(i), uint8_t(i >> 8), 77});
        Append(b, frame);
    }
    b.push_back(';');
    return b;
}

// One IFD entry: a SHORT or LONG value.
void TiffTag(Bytes& b, int tag, int type, uint32_t value)
{
    Le(b, tag, 2), Le(b, type, 2), Le(b, 1, 4);
    Le(b, value, type == 3 ? 2 : 4);
    if (type == 3)
        Le(b, 0, 2);
}

// Grey 8-bit pages, each one strip of the given bytes (compression 1 or 8).
Bytes TiffPages(int pages, uint32_t width, uint32_t height, int compression, const Bytes& strip)
{
    Bytes b{'I', 'I', 42, 0};
    Le(b, 8, 4);
    for (int page = 0; page < pages; ++page) {
        const uint32_t data = static_cast<uint32_t>(b.size()) + 2 + 9 * 12 + 4;
        const uint32_t next = page + 1 < pages ? static_cast<uint32_t>(data + strip.size() + strip.size() % 2) : 0;
        Le(b, 9, 2);
        TiffTag(b, 256, 4, width), TiffTag(b, 257, 4, height), TiffTag(b, 258, 3, 8);
        TiffTag(b, 259, 3, static_cast<uint32_t>(compression)), TiffTag(b, 262, 3, 1), TiffTag(b, 273, 4, data);
        TiffTag(b, 277, 3, 1), TiffTag(b, 278, 4, height), TiffTag(b, 279, 4, static_cast<uint32_t>(strip.size()));
        Le(b, next, 4);
        Append(b, strip);
        if (strip.size() % 2)
            b.push_back(0);
    }
    return b;
}

// A chain of directories of three entries (a 1 x 1 page whose strip is the file's last
// byte): reading the chain alone outlasts a run's time limit.
Bytes TiffDirectoryChain(uint32_t count)
{
    constexpr uint32_t kDirectory = 2 + 3 * 12 + 4;
    Bytes b{'I', 'I', 42, 0};
    Le(b, 8, 4);
    const uint32_t strip = 8 + count * kDirectory;
    b.reserve(strip + 1);
    for (uint32_t i = 0; i < count; ++i) {
        Le(b, 3, 2);
        TiffTag(b, 256, 4, 1), TiffTag(b, 257, 4, 1), TiffTag(b, 273, 4, strip);
        Le(b, i + 1 < count ? static_cast<uint32_t>(b.size()) + 4 : 0, 4);
    }
    b.push_back(0x80);
    return b;
}

Bytes Deflated(size_t zeros)
{
    const Bytes plain(zeros, 0);
    uLongf size = compressBound(static_cast<uLong>(zeros));
    Bytes out(size);
    compress2(out.data(), &size, plain.data(), static_cast<uLong>(zeros), 9);
    out.resize(size);
    return out;
}

// A progressive JPEG header of 13000 x 13000 with one DC scan of a few bytes: every Huffman
// code is the one-bit code of a zero difference.
Bytes ShortProgressiveJpeg()
{
    Bytes b{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0, 17, 8});
    hostilesizes::Be(b, 13000, 2), hostilesizes::Be(b, 13000, 2);
    b.insert(b.end(), {3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
    b.insert(b.end(), {0xFF, 0xC4, 0, 20, 0x00, 1});
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    b.insert(b.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 0, 0});
    b.insert(b.end(), 1400, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// Small files that declare huge or many pictures, at the shipped settings: each is refused
// with its code or loaded, in bounded time and memory. The bounds are wide (the sanitizers
// and a loaded machine); bench numbers are in the report, not here.
TEST_F(HostileRunsTest, CraftedPicturesAreRefusedOrLoadedInBoundedTimeAndMemory)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int exitCode;
        std::string printed;
        const char* properties;
    };
    // The limits as shipped (no setting), with the devices of this build.
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    for (const char* folder : {"shipped", "small"})
        fs::create_directories(m_root / folder);
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    Write("small/local.properties", "MaxRasterMemory=536870912\nExternalDevicePath=" + devices.string() + "\n");
    // The runner's default share is a worker's: half of the memory among the shipped 10 workers.
    const bool fitsDefault = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 2 / 10 > 3200000000u;
    const Case cases[] = {
        {"screen.gif",
         [] {
             Bytes b = GifScreen(65535, 65535);
             Append(b, GifFrame(0, 0, 1, 1));
             b.push_back(';');
             return b;
         }(),
         kExitScriptFailed, kPixelLimitText, "shipped"},
        {"frame.gif",
         [] {
             Bytes b = GifScreen(30, 20);
             Append(b, GifFrame(0, 0, 65310, 65535));
             b.push_back(';');
             return b;
         }(),
         kExitOk, "loaded 30x20 1", "shipped"},
        {"many.gif", GifOfOnePixelFrames(100000, 16), kExitOk, "loaded 16x16 100000", "shipped"},
        // 3 GB of frames that differ by one pixel each: the frames share the pages they
        // did not change. The shipped memory limit is half of the machine's memory.
        {"frames.gif", GifOfOnePixelFrames(3000, 1000), fitsDefault ? kExitOk : kExitScriptFailed,
         fitsDefault ? "loaded 1000x1000 3000" : kMemoryLimitText, "shipped"},
        {"limited.gif", GifOfOnePixelFrames(3000, 1000), kExitScriptFailed, kMemoryLimitText, "small"},
        // The same frames at random places, and with a 2-colour table each: refused before
        // they are decoded, or loaded where the share holds them.
        {"scattered.gif", GifOfScatteredFrames(3000, 1000, false), fitsDefault ? kExitOk : kExitScriptFailed,
         fitsDefault ? "loaded 1000x1000 3000" : "the file's 3000 frames of 1000x1000 need", "shipped"},
        {"scattered-local.gif", GifOfScatteredFrames(3000, 1000, true), fitsDefault ? kExitOk : kExitScriptFailed,
         fitsDefault ? "loaded 1000x1000 3000" : "the file's 3000 frames of 1000x1000 need", "shipped"},
        {"colours.gif", GifOfColouredFrames(100000, 16), kExitOk, "loaded 16x16 100000", "shipped"},
        {"colours-limited.gif", GifOfColouredFrames(3000, 1000), kExitScriptFailed, kMemoryLimitText, "small"},
        {"pages.tif", TiffPages(20000, 1, 1, 1, Bytes{0x80}), kExitOk, "loaded 1x1 20000", "shipped"},
        {"strip.tif", TiffPages(1, 8192, 8192, 8, Deflated(size_t(8192) * 8192)), kExitOk, "loaded 8192x8192 1",
         "shipped"},
        {"progressive.jpg", ShortProgressiveJpeg(), kExitScriptFailed, "cannot hold the 13000x13000 picture",
         "shipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Work(c.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const Outcome run =
            Run(std::string("var m = new Media(); m.load({name: '") + c.name +
                    "'});\nprint('loaded ' + m.getWidth() + 'x' + m.getHeight() + ' ' + m.getFrameCount() + '\\n');",
                c.properties);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.printed)) << run.out;
        EXPECT_LT(run.seconds, 30.0);
        EXPECT_LT(run.peakKiB, 1024 * 1024);
        std::cout << c.name << " (" << c.bytes.size() << " bytes): " << run.seconds << " s, peak " << run.peakKiB / 1024
                  << " MiB\n";
    }
}

// A GIF screen of full-screen frames whose data holds no pixel (codes clear and end), each
// behind a graphic control block: 22 bytes a frame of the whole screen. Refused (below).
Bytes GifOfEmptyFrames(int frames, int side)
{
    Bytes b = GifScreen(side, side);
    for (int i = 0; i < frames; ++i) {
        b.insert(b.end(), {0x21, 0xF9, 4, 0x04, 5, 0, 0, 0});
        b.push_back(',');
        Le(b, 0, 2), Le(b, 0, 2), Le(b, side, 2), Le(b, side, 2);
        b.insert(b.end(), {0, 2, 1, 0x2C, 0});
    }
    b.push_back(';');
    return b;
}

// Small files of many large pages, at the shipped settings: each is refused before its pages
// are decoded or loads holding only what its pages really need (the pages of a TIFF after
// the first are decoded when first wanted). Reading every page still works. (An animation's
// frames that repeat the last frame share its memory: frames.gif above.)
TEST_F(HostileRunsTest, ManyLargePagesAreRefusedOrLoadedInBoundedMemory)
{
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    fs::create_directories(m_root / "shipped");
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::string make = "/usr/bin/python3 " VELUMI_SOURCE_DIR "/programs/renderhost/tests/make_many_pages.py '" +
                             (m_root / "work").string() + "' 11000";
    ASSERT_EQ(std::system(make.c_str()), 0);
    constexpr long kBoundKiB = 300 * 1024;
    const std::string load = "var m = new Media(); m.load({name: '%'});\n";
    const std::string count = "print('loaded ' + m.getFrameCount() + '\\n');";
    struct Case {
        const char* file;
        std::string script;
        const char* printed;
    };
    const Case cases[] = {
        {"forty.tif", load + count, "loaded 40"},
        {"many.tif", load + count, "the file's 11000 pages need"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string script = c.script;
        for (size_t at; (at = script.find('%')) != std::string::npos;)
            script.replace(at, 1, c.file);
        const Outcome run = Run(script, "shipped");
        std::cout << c.file << " (" << fs::file_size(Work(c.file)) << " bytes): peak " << run.peakKiB / 1024
                  << " MiB, exit " << run.exitCode << "\n";
        EXPECT_TRUE(Contains(run.out, c.printed)) << run.out;
        if (run.exitCode == kExitOk)
            EXPECT_LT(run.peakKiB, kBoundKiB);
        else
            EXPECT_TRUE(Contains(run.out, kMemoryLimitText)) << run.out;
    }
}

// A TIFF cut inside its pages is a damaged file to a load of every page and to the file's
// information; the whole file loads and counts its three pages.
TEST_F(HostileRunsTest, ACutTiffIsADamagedFile)
{
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    fs::create_directories(m_root / "shipped");
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::string make = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                             "pages = [Image.effect_mandelbrot((300, 200), (-2, -1, 1, 1), 50 + 40 * i).convert('RGB') "
                             "for i in range(3)]\npages[0].save(sys.argv[1] + '/three.tif', save_all=True, "
                             "append_images=pages[1:], compression='tiff_lzw')\nwhole = open(sys.argv[1] + "
                             "'/three.tif', 'rb').read()\nopen(sys.argv[1] + '/cut.tif', 'wb').write(whole[:len(whole) "
                             "* 3 // 4])\" '" +
                             (m_root / "work").string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    struct Case {
        const char* script;
        int exitCode;
        const char* printed;
    };
    const Case cases[] = {
        {"var m = new Media(); m.load({name: 'three.tif'}); print('frames ' + m.getFrameCount() + '\\n');", kExitOk,
         "frames 3"},
        {"print('info ' + Media.getFileInfo({name: 'three.tif'}).Frames + '\\n');", kExitOk, "info 3"},
        {"var m = new Media(); m.load({name: 'cut.tif'}); print('frames ' + m.getFrameCount() + '\\n');",
         kExitScriptFailed, "the file ends inside the directory of page 3"},
        {"print('info ' + Media.getFileInfo({name: 'cut.tif'}).Frames + '\\n');", kExitScriptFailed, "File Too Short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Outcome run = Run(c.script, "shipped");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.printed)) << run.out;
    }
}

// A reader of many pages or frames stops between them once the run's time limit has passed,
// and so does the walk along a TIFF's directories before any page is read.
TEST_F(HostileRunsTest, LoadsOfManyPagesOrFramesEndAtTheRunsTimeLimit)
{
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    fs::create_directories(m_root / "shipped");
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::pair<const char*, Bytes> files[] = {
        {"pages.tif", TiffPages(20000, 1, 1, 1, Bytes{0x80})},
        {"frames.gif", GifOfOnePixelFrames(300000, 16)},
        {"chain.tif", TiffDirectoryChain(1u << 20)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        std::ofstream(Work(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const Outcome run = Run(std::string("System.pushScriptTimeout(1);\nvar m = new Media(); m.load({name: '") +
                                    name + "'});\nprint('loaded\\n');",
                                "shipped");
        EXPECT_EQ(run.exitCode, kExitScriptFailed) << run.out;
        EXPECT_TRUE(Contains(run.out, "Time limit reached")) << run.out;
        // The code and message show the limit ended the load; the bound is wide, as a
        // sanitized runner's start and end take seconds on a loaded machine.
        EXPECT_LT(run.seconds, 30.0);
    }
}

} // namespace

// ---- Crafted metadata and frames that cost more than their bytes -----------------------

namespace {

// A PNG chunk: length, type, data and CRC.
void PngChunk(Bytes& png, const char* type, const Bytes& data)
{
    hostilesizes::Be(png, data.size(), 4);
    const size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    Append(png, data);
    hostilesizes::Be(png, crc32(0, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt)), 4);
}

Bytes Zlib(const Bytes& plain)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9);
    out.resize(size);
    return out;
}

// A grey 1 x 1 PNG with the chunk given before its pixels.
Bytes PngWith(const char* type, const Bytes& data)
{
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    hostilesizes::Be(header, 1, 4), hostilesizes::Be(header, 1, 4);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    PngChunk(png, "IHDR", header);
    PngChunk(png, type, data);
    PngChunk(png, "IDAT", Zlib(Bytes{0, 0x80}));
    PngChunk(png, "IEND", {});
    return png;
}

// Exif whose directory has tags of text and bytes, known and unknown, that all point at
// the one value of valueBytes behind it.
Bytes SharedValueExif(int tags, uint32_t valueBytes)
{
    static const uint16_t kTags[][2] = {{270, 2}, {271, 2}, {305, 2}, {33432, 2}, {37510, 7}, {50000, 7}};
    Bytes b{'I', 'I', 42, 0};
    Le(b, 8, 4);
    const uint32_t value = 8 + 2 + 12 * uint32_t(tags) + 4;
    Le(b, uint64_t(tags), 2);
    for (int i = 0; i < tags; ++i) {
        const uint16_t* tag = kTags[size_t(i) % std::size(kTags)];
        Le(b, tag[0], 2), Le(b, tag[1], 2), Le(b, valueBytes, 4), Le(b, value, 4);
    }
    Le(b, 0, 4);
    b.insert(b.end(), valueBytes, 'A');
    b.back() = 0;
    return b;
}

// A zTXt raw profile of an Exif block: its bytes as hexadecimal digits behind a header that
// says count bytes (the digits of a larger count are zeros).
Bytes RawProfilePng(const Bytes& exif, uint64_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "\nexif\n" + std::to_string(count) + "\n";
    text.reserve(text.size() + 2 * count);
    for (uint8_t byte : exif)
        text += kDigits[byte >> 4], text += kDigits[byte & 15];
    text.append(2 * (count - exif.size()), '0');
    Bytes data{'R', 'a', 'w', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', ' ',
               't', 'y', 'p', 'e', ' ', 'e', 'x', 'i', 'f', 0,   0};
    Append(data, Zlib(Bytes(text.begin(), text.end())));
    return PngWith("zTXt", data);
}

// The user and system time /usr/bin/time gave for the last run.
double CpuSeconds(const fs::path& root)
{
    const std::string times = ReadAll(root / "time.txt");
    double seconds = 0;
    for (const std::string key : {"User time (seconds): ", "System time (seconds): "}) {
        const size_t at = times.find(key);
        if (at != std::string::npos)
            seconds += std::atof(times.c_str() + at + key.size());
    }
    return seconds;
}

// Small files whose metadata or frames once cost far more than their size: a PNG's Exif of
// thousands of tags sharing one value, a compressed raw profile that inflates to a gigabyte,
// an animation of hundreds of frames that hold no pixel. Each is refused or read within a
// bound of CPU time and peak memory over a trivial run's (wide: the sanitizers, a loaded
// machine), through a load with metadata, the Metadata object and the README's thumbnail.
TEST_F(HostileRunsTest, CraftedMetadataAndFramesAreRefusedOrReadCheaply)
{
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    fs::create_directories(m_root / "shipped");
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const Outcome trivial = Run("print('small\\n');", "shipped");
    ASSERT_EQ(trivial.exitCode, kExitOk) << trivial.out;
    const double trivialCpu = CpuSeconds(m_root);
    const std::pair<const char*, Bytes> files[] = {
        {"shared.png", PngWith("eXIf", SharedValueExif(5000, 65000))},
        // 60 MB of Exif in a profile of about 120 KB, and one at a real Exif's size whose
        // 2000 tags share a value of 1.9 MB.
        {"profile.png", RawProfilePng(SharedValueExif(1, 16), 60000000)},
        {"shared-profile.png", RawProfilePng(SharedValueExif(2000, 1900000), 1900000 + 8 + 2 + 24000 + 4)},
        {"empty.gif", GifOfEmptyFrames(300, 2000)},
    };
    for (const auto& [name, bytes] : files)
        std::ofstream(Work(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string withMetadata = "var m = new Media(); m.load({name: '%', LoadMetadata: true});\n"
                                     "var exif = m.getMetadata('Exif');\n"
                                     "print('read ' + (exif == null ? 0 : exif.length) + '\\n');";
    const std::string metadataObject = "var exif = new Metadata('%').load('Exif');\n"
                                       "print('read ' + (exif == null ? 0 : exif.length) + '\\n');";
    const std::string thumbnail = "var m = new Media(); m.load({name: '%', MaxWidth: 320, MaxHeight: 240});\n"
                                  "m.scale({Xs: 320, Constrain: true, Alg: 'Best'});\n"
                                  "m.save({name: 'thumbnail.gif'});\nprint('read ' + m.getWidth() + '\\n');";
    struct Case {
        const char* file;
        const std::string& script;
        int exitCode;
        const char* printed;
    };
    // A load with metadata keeps the picture and leaves out the Exif it refuses.
    const Case cases[] = {
        {"shared.png", withMetadata, kExitOk, "read "},
        {"shared.png", metadataObject, kExitOk, "read "},
        {"profile.png", withMetadata, kExitOk, "read 0\n"},
        {"profile.png", metadataObject, kExitScriptFailed, "File Mangled"},
        {"shared-profile.png", metadataObject, kExitOk, "read "},
        {"empty.gif", thumbnail, kExitScriptFailed, "Frame 1 of the file holds no pixels"},
    };
    constexpr double kMostCpuSeconds = 8;
    constexpr long kMostKiB = 300 * 1024;
    for (const Case& c : cases) {
        std::string script = c.script;
        for (size_t at; (at = script.find('%')) != std::string::npos;)
            script.replace(at, 1, c.file);
        SCOPED_TRACE(script);
        const Outcome run = Run(script, "shipped");
        const double cpu = CpuSeconds(m_root);
        std::cout << c.file << " (" << fs::file_size(Work(c.file)) << " bytes): CPU " << cpu << " s (trivial run "
                  << trivialCpu << " s), peak " << run.peakKiB / 1024 << " MiB (trivial run " << trivial.peakKiB / 1024
                  << " MiB), exit " << run.exitCode << "\n";
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.printed)) << run.out;
        EXPECT_LT(cpu, trivialCpu + kMostCpuSeconds);
        EXPECT_LT(run.peakKiB, trivial.peakKiB + kMostKiB);
    }
}

// The file information of a PDF whose page tree lies in compressed object streams counts its
// pages as qpdf does.
TEST_F(HostileRunsTest, FileInformationCountsThePagesOfAPdfInObjectStreams)
{
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    fs::create_directories(m_root / "shipped");
    Write("shipped/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::string plain = Work("plain.pdf").string(), streams = Work("streams.pdf").string();
    ASSERT_EQ(std::system(("/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o " + plain +
                           " -c 'showpage showpage showpage showpage showpage'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("/usr/bin/qpdf --object-streams=generate " + plain + " " + streams).c_str()), 0);
    ASSERT_EQ(std::system(("/usr/bin/qpdf --show-npages " + streams + " > " + Work("npages.txt").string()).c_str()), 0);
    const std::string npages = ReadAll(Work("npages.txt"));
    ASSERT_EQ(npages, "5\n");
    const Outcome run = Run("print('frames ' + Media.getFileInfo({name: 'streams.pdf'}).Frames + '\\n');", "shipped");
    EXPECT_EQ(run.exitCode, kExitOk) << run.out;
    EXPECT_TRUE(Contains(run.out, "frames " + npages)) << run.out;
}

} // namespace
