// Host facts read from Linux, checked against what the system's own tools say.
#include "pixmill/script/objects/SystemFacts.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/script/objects/tests/support/ToolOutput.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

} // namespace

// Pins down how a field is found in /proc/meminfo text: by its whole name, so "Mem" finds nothing
// although three lines start with it, and "MemAvailable" is not confused with "MemAvailableX". A
// kB value is multiplied by 1024, while a line without a unit, such as HugePages_Total, keeps its
// plain number. A missing field and empty text both give 0.
TEST(SystemFacts, MeminfoFieldsReadInBytes)
{
    const std::string text = "MemTotal:       16314100 kB\nMemFree:          123 kB\nMemAvailable:   9000000 kB\n"
                             "HugePages_Total:       4\nMemAvailableX:  1 kB\n";
    struct Case {
        const char* field;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"MemTotal", 16314100ull * 1024},
        {"MemAvailable", 9000000ull * 1024},
        {"MemFree", 123 * 1024},
        {"HugePages_Total", 4},
        {"Missing", 0},
        {"Mem", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemFacts::MeminfoBytes(text, c.field), c.bytes) << c.field;
    EXPECT_EQ(SystemFacts::MeminfoBytes("", "MemTotal"), 0u);
}

// Compares live values with a second source on the same machine. Values that hold still are
// compared exactly; those that move between two reads, free memory and uptime, get only a bound or
// a tolerance.
TEST(SystemFacts, LiveFactsAgreeWithTheSystemsTools)
{
    EXPECT_EQ(SystemFacts::ActiveCpuCount(), std::stoul(objecttest::ShellOutput("nproc")));
    EXPECT_EQ(CuWideToUtf8String(SystemFacts::HostName()), objecttest::ShellOutput("hostname"));
    const uint64_t total = SystemFacts::TotalMemoryBytes();
    EXPECT_EQ(total, SystemFacts::MeminfoBytes(objecttest::ReadFileBytes("/proc/meminfo"), "MemTotal"));
    const uint64_t free = SystemFacts::FreeMemoryBytes();
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
    // The boot-time clock counts what /proc/uptime counts (a value check, not a timing one).
    const double uptime = std::stod(objecttest::ReadFileBytes("/proc/uptime"));
    const double ticks = static_cast<double>(SystemFacts::TickCountMilliseconds()) / 1000.0;
    EXPECT_NEAR(ticks, uptime, 60.0);
    const std::string cpu = CuWideToUtf8String(SystemFacts::CpuName());
    // The CPU text ends in a number in brackets. Searching from the back finds that last bracket
    // even when the name has brackets of its own; open + 2 skips the space and the bracket, and
    // the first character after it that is no digit must be the closing one.
    const size_t open = cpu.rfind(" (");
    ASSERT_NE(open, std::string::npos) << cpu;
    EXPECT_GT(open, 0u) << cpu;
    EXPECT_EQ(cpu.back(), ')') << cpu;
    EXPECT_EQ(cpu.find_first_not_of("0123456789", open + 2), cpu.size() - 1) << cpu;
}

// The cases sit on both sides of each border: -10 is the last "highest" and -9 the first "high", 0
// alone is "normal", and 18 is still "low" while 19 is "lowest".
TEST(SystemFacts, PriorityLabelsCoverEveryNiceValue)
{
    const std::pair<int, const wchar_t*> cases[] = {
        {-20, L"highest"}, {-10, L"highest"}, {-9, L"high"}, {-5, L"high"}, {-1, L"high"},
        {0, L"normal"},    {1, L"low"},       {5, L"low"},   {18, L"low"},  {19, L"lowest"},
    };
    for (const auto& [nice, label] : cases)
        EXPECT_STREQ(SystemFacts::PriorityLabel(nice), label) << nice;
}

// Each output line is a 16-digit address, a decimal size padded to ten characters and two letters.
// A gap is listed only where one region ends below the next one's start: 00402000 to 00500000 is
// 0xFE000, or 1040384 bytes. A size longer than ten digits runs straight into the letters. The
// unreadable line adds nothing, and no gap is listed after the last region.
TEST(SystemFacts, AddressSpaceListsRegionsAndTheGapsBetween)
{
    const std::string maps = "00400000-00401000 r-xp 00000000 08:01 1234 /usr/bin/tool\n"
                             "00401000-00402000 rw-p 00001000 08:01 1234 /usr/bin/tool\n"
                             "00500000-00600000 rw-p 00000000 00:00 0 [heap]\n"
                             "00600000-00601000 ---p 00000000 00:00 0\n"
                             "7f0000000000-7f0000001000 rw-s 00000000 00:05 99 /dev/zero (deleted)\n"
                             "7ffd00000000-7ffd00002000 r--p 00000000 00:00 0 [vvar]\n"
                             "garbage line\n";
    const std::string expected = "0000000000000000 4194304   EF\n"
                                 "0000000000400000 4096      IC\n"
                                 "0000000000401000 4096      MC\n"
                                 "0000000000402000 1040384   EF\n"
                                 "0000000000500000 1048576   PC\n"
                                 "0000000000600000 4096      PR\n"
                                 "0000000000601000 139637970432000EF\n"
                                 "00007F0000000000 4096      MC\n"
                                 "00007F0000001000 1086626721792EF\n"
                                 "00007FFD00000000 8192      EC\n";
    EXPECT_EQ(SystemFacts::AddressSpaceText(maps), expected);
}

TEST(SystemFacts, AddressSpaceDumpWritesRegularFilesOnly)
{
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velumi-dump-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string target = (folder / "target.txt").string();
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // dumps below are tried.
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, folder / "link.txt");

    EXPECT_TRUE(SystemFacts::DumpAddressSpace((folder / "maps.txt").string(), {folder.string()}));
    const std::string dump = objecttest::ReadFileBytes((folder / "maps.txt").string());
    ASSERT_GT(dump.size(), 20u);
    // The first character that is no hex digit stands at 16, right after the address that opens
    // the dump.
    EXPECT_EQ(dump.find_first_not_of("0123456789ABCDEF"), 16u);
    EXPECT_EQ(dump.back(), '\n');
    // A link at the name is not followed, and the folder itself is no file.
    EXPECT_FALSE(SystemFacts::DumpAddressSpace((folder / "link.txt").string(), {folder.string()}));
    EXPECT_EQ(objecttest::ReadFileBytes(target), "keep");
    EXPECT_FALSE(SystemFacts::DumpAddressSpace(folder.string(), {folder.string()}));
    EXPECT_FALSE(SystemFacts::DumpAddressSpace((folder / "missing" / "x.txt").string(), {folder.string()}));
    // Only where a writable mount reaches, by real paths: any other file stays as it was.
    std::filesystem::create_directories(folder / "mounted");
    EXPECT_FALSE(SystemFacts::DumpAddressSpace(target, {(folder / "mounted").string()}));
    // As text this path begins with the mounted folder, but its ".." leads back out to the target,
    // so a plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(SystemFacts::DumpAddressSpace((folder / "mounted" / ".." / "target.txt").string(),
                                               {(folder / "mounted").string()}));
    EXPECT_FALSE(SystemFacts::DumpAddressSpace(target, {}));
    EXPECT_EQ(objecttest::ReadFileBytes(target), "keep");
    // The same mount list that refused the target accepts a file inside it, which shows that the
    // refusals above came from the place and not from the list.
    EXPECT_TRUE(
        SystemFacts::DumpAddressSpace((folder / "mounted" / "m.txt").string(), {(folder / "mounted").string()}));
    std::filesystem::remove_all(folder);
}
