/*
 * Checks File and BufferedFile against real files in a temporary folder: byte order marks, line
 * ends, refused opens, standard handles, locks, large offsets and descriptor cleanup. Text mostly
 * goes in through WriteText and is compared as raw bytes, so a coding mistake that writer and
 * reader share would still show; iconv and Python serve as outside judges. Order rests on scope: a
 * stream is destroyed before its file's final bytes are compared, and a lock is given up by
 * destroying its File. The tests need a shell with python3 and iconv, and /proc for the descriptor
 * count.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <unistd.h>

using namespace Util;
using namespace std::chrono_literals;
using StreamTest::Bytes;
using StreamTest::Hex;
using StreamTest::MessageOf;
using StreamTest::ReadAll;
using StreamTest::RunCommand;
using StreamTest::WriteAll;
using TestSupport::TempFolder;

namespace {

// Collects characters until GetChar returns kEndOfInput, which is not stored, so an empty file
// gives an empty string.
std::wstring ReadText(BufferedFile& file)
{
    std::wstring text;
    for (wchar_t ch = file.GetChar(); ch != StreamBuffer::kEndOfInput; ch = file.GetChar())
        text.push_back(ch);
    return text;
}

// The BufferedFile is a local, so it is destroyed before the return. Callers look at the file
// straight afterwards without a Flush, which makes them depend on the destructor writing out
// pending text.
void WriteText(const std::wstring& path, const char* mode, int32_t type, const std::wstring& text)
{
    BufferedFile file(path, mode, type);
    file.PutString(text);
}

// What another process sees: Python takes a shared POSIX lock on bytes 0 to 99 without waiting.
std::string ForeignSharedLock(const std::string& path)
{
    // The script is placed inside double quotes on the shell command line, so it may use only
    // single quotes itself. LOCK_NB turns a conflict into BlockingIOError instead of a wait, and
    // end='' lets callers compare with the bare word.
    std::string script = "import os, fcntl, sys\n"
                         "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                         "try:\n"
                         "    fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 100, 0)\n"
                         "    print('free', end='')\n"
                         "except BlockingIOError:\n"
                         "    print('blocked', end='')\n";
    // A separate process is essential: POSIX record locks belong to a process, so a probe from
    // this one would not conflict with a POSIX lock it already held.
    return RunCommand("python3 -c \"" + script + "\" '" + path + "'");
}

// One character each of 1, 3 and 4 UTF-8 bytes, then a line feed. U+1F600 also needs two 16-bit
// units, D83D DE00, so it exercises surrogate handling.
const std::wstring kText = L"a\u20ac\U0001F600\n";

} // namespace

// Expected bytes from Python: mark + "a\u20ac\U0001F600\r\n".encode(...).
TEST(File, NewFileStartsWithTheMarkOfItsTypeAndEndsLinesWithCrLf)
{
    struct Case {
        int32_t type;
        const char* hex;
    };
    // Type 0 gives the same bytes as TypeText, and TypeUnicode the same as TypeUTF16LE less the
    // mark. TypeBinary keeps the low byte of each character, so 20AC becomes AC and 1F600 becomes
    // 00, yet its line feed still grows to 0D 0A.
    const Case cases[] = {
        {0, "61 E2 82 AC F0 9F 98 80 0D 0A"},
        {TypeUnicode, "61 00 AC 20 3D D8 00 DE 0D 00 0A 00"},
        {TypeBinary, "61 AC 00 0D 0A"},
        {TypeText, "61 E2 82 AC F0 9F 98 80 0D 0A"},
        {TypeUTF8, "EF BB BF 61 E2 82 AC F0 9F 98 80 0D 0A"},
        {TypeUTF16BE, "FE FF 00 61 20 AC D8 3D DE 00 00 0D 00 0A"},
        {TypeUTF16LE, "FF FE 61 00 AC 20 3D D8 00 DE 0D 00 0A 00"},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        std::string name = "new" + std::to_string(c.type);
        WriteText(dir.WidePath(name), "w", c.type, kText);
        EXPECT_EQ(ReadAll(dir.Path(name)), Hex(c.hex)) << c.type;
    }
}

TEST(File, MarkedFilesDecodeWithOtherTools)
{
    TempFolder dir;
    const std::string utf8 = "a\xE2\x82\xAC\xF0\x9F\x98\x80\r\n";
    // With plain UTF-16 as its source coding, iconv takes the byte order from the mark and drops
    // it, so both types must decode to the same text. A missing or swapped mark would give
    // something else.
    for (int32_t type : {TypeUTF16BE, TypeUTF16LE}) {
        std::string name = "iconv" + std::to_string(type);
        // The b in the mode does not switch off line end translation: the expected text still ends
        // in CR LF.
        WriteText(dir.WidePath(name), "wb", type, kText);
        EXPECT_EQ(RunCommand("iconv -f UTF-16 -t UTF-8 '" + dir.Path(name) + "'"), utf8) << type;
    }
    WriteText(dir.WidePath("sig"), "w", TypeUTF8, kText);
    // The utf-8-sig codec strips the mark, and newline='' stops Python from folding CR LF into LF,
    // which would hide the line end under test.
    std::string decoded =
        RunCommand("python3 -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding='utf-8-sig', "
                   "newline='').read().encode())\" '" +
                   dir.Path("sig") + "'");
    EXPECT_EQ(decoded, utf8);
}

TEST(File, AppendingAddsNoSecondMarkAndKeepsTheFilesCoding)
{
    TempFolder dir;
    std::wstring path = dir.WidePath("log");
    WriteText(path, "w", TypeUTF16BE, L"a");
    {
        // Type 0 leaves the choice to the file: the mark FE FF makes the appended text big-endian,
        // so b is stored as 00 62.
        BufferedFile file(path, "a", 0);
        EXPECT_EQ(file.GetStreamType(), TypeUTF16BE);
        file.PutString(L"b\n");
    }
    WriteText(path, "a", TypeUTF16BE, L"c");
    EXPECT_EQ(ReadAll(dir.Path("log")), Hex("FE FF 00 61 00 62 00 0D 00 0A 00 63"));

    // With no file there is no mark to follow, so type 0 falls back to TypeText.
    File missing(dir.WidePath("fresh"), "a", 0);
    EXPECT_EQ(missing.GetStreamType(), TypeText);
    EXPECT_EQ(MessageOf([&] { File(path, "a", TypeUTF16LE); }),
              L"Specified stream type does not match BOM for " + path);
}

TEST(File, ReadingDetectsTheCodingFromTheMark)
{
    struct Case {
        const char* hex;
        int32_t type;
        std::wstring text;
        bool mark;
    };
    const Case cases[] = {
        {"FF FE 61 00", TypeUTF16LE, L"a", true},
        {"FE FF 00 61", TypeUTF16BE, L"a", true},
        {"EF BB BF 61", TypeUTF8, L"a", true},
        {"EF BB 41", TypeText, L"\uFEFBA", false}, // EF BB 41 is no mark: all three bytes are data
        {"61 62", TypeText, L"ab", false},
        {"41", TypeText, L"A", false},
        {"", TypeText, L"", false},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        WriteAll(dir.Path("in"), Hex(c.hex));
        BufferedFile file(dir.WidePath("in"), "r", TypeDetect);
        EXPECT_EQ(file.GetStreamType(), c.type) << c.hex;
        EXPECT_EQ(file.GetFile().HasByteOrderMark(), c.mark) << c.hex;
        // These bytes are compared raw because 41 is not a continuation byte, so they do not
        // decode as UTF-8. Getting all three back also shows that looking for a mark used nothing
        // up.
        if (c.type == TypeText && std::string(c.hex) == "EF BB 41") {
            uint8_t raw[3];
            ASSERT_EQ(file.ReadBytes(raw, 3), 3u);
            EXPECT_EQ(Bytes(raw, raw + 3), Hex(c.hex));
        } else {
            EXPECT_EQ(ReadText(file), c.text) << c.hex;
        }
    }
}

TEST(File, MarkOfAnotherTypeIsRefusedAndUnprobedTypesReadItAsData)
{
    TempFolder dir;
    WriteAll(dir.Path("le"), Hex("FF FE 61 00"));
    std::wstring path = dir.WidePath("le");
    for (int32_t type : {TypeUTF16BE, TypeUTF8})
        EXPECT_EQ(MessageOf([&] { File(path, "r", type); }), L"Specified stream type does not match BOM for " + path);
    // A matching mark is skipped on opening, so reading starts at offset 2. TypeBinary and
    // TypeText below start at offset 0 and treat the mark as data.
    File same(path, "rb", TypeUTF16LE);
    EXPECT_EQ(same.Tell(), 2);
    BufferedFile binary(path, "r", TypeBinary);
    EXPECT_EQ(binary.ReadByte(), 0xFF);
    File text(path, "r", TypeText);
    EXPECT_EQ(text.Tell(), 0);
    // A file too short for a mark has none, so any type may read it.
    WriteAll(dir.Path("one"), Hex("41"));
    // The single byte is half a 16-bit unit, which reads as U+FFFD.
    BufferedFile odd(dir.WidePath("one"), "r", TypeUTF16BE);
    EXPECT_EQ(ReadText(odd), L"\uFFFD");
}

TEST(File, OpenFailuresNameThePath)
{
    TempFolder dir;
    std::wstring missing = dir.WidePath("missing");
    EXPECT_EQ(MessageOf([&] { File(missing, "r"); }), L"Could not open file " + missing + L".");
    std::wstring folder = dir.WidePath("");
    EXPECT_EQ(MessageOf([&] { File(folder, "r"); }), L"Could not open file " + folder + L".");
    EXPECT_EQ(MessageOf([&] { File(folder, "w"); }), L"Could not open file " + folder + L".");
    // A FIFO is refused for every mode, without waiting for the other end.
    std::wstring fifo = dir.WidePath("fifo");
    ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    for (const char* mode : {"r", "w", "a"})
        EXPECT_EQ(MessageOf([&] { File(fifo, mode); }), L"Could not open file " + fifo + L".") << mode;
    std::wstring kept = dir.WidePath("kept");
    WriteAll(dir.Path("kept"), Hex("41 42"));
    // TypeDetect has to be refused before the file is emptied; the check below finds the old
    // contents 41 42 intact.
    EXPECT_EQ(MessageOf([&] { File(kept, "w", TypeDetect); }),
              L"Stream type \"TypeDetect\" not allowed for writing. File: " + kept);
    EXPECT_EQ(ReadAll(dir.Path("kept")), Hex("41 42"));
}

TEST(File, StandardHandlesAreBinaryAndWriteBareLineFeeds)
{
    TempFolder dir;
    for (const wchar_t* name : {L"stdout", L"stderr", L"stdin"}) {
        File standard(name, "r", TypeUTF16LE);
        EXPECT_EQ(standard.GetStreamType(), TypeBinary);
        EXPECT_FALSE(standard.UsesCRLF());
        EXPECT_FALSE(standard.IsDiskFile());
    }
    int captured = open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(captured, 0);
    // Text that stdio still holds must go out before descriptor 1 is redirected, or it would land
    // in the captured file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(captured, STDOUT_FILENO);
    {
        // The inner scope destroys the stream while descriptor 1 still points at the capture file.
        // Restoring it first would send the pending text to the real output.
        BufferedFile out(L"stdout", "w");
        out.PutString(L"x\ny\r\nz");
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(captured);
    EXPECT_EQ(ReadAll(dir.Path("out")), Hex("78 0A 79 0D 0A 7A"));
    // The standard handle outlives the stream.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

// The console's coding on Linux is UTF-8: type 3 on stdout and stderr writes whole
// characters, checked by decoding the captured bytes with Python.
TEST(File, ConsoleOutputIsUtf8)
{
    TempFolder dir;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(fd);
        const std::string path = dir.Path("console" + std::to_string(fd));
        int captured = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(captured, 0);
        fflush(fd == STDOUT_FILENO ? stdout : stderr);
        int saved = dup(fd);
        dup2(captured, fd);
        {
            BufferedFile out(fd == STDOUT_FILENO ? L"stdout" : L"stderr", "w");
            // The type reads as binary, yet characters are not cut to their low byte as in a
            // binary disk file: U+00E9 comes out as C3 A9.
            EXPECT_EQ(out.GetStreamType(), TypeBinary);
            out.PutString(L"caf\u00e9 \u20ac \U0001F600\n");
        }
        dup2(saved, fd);
        close(saved);
        close(captured);
        EXPECT_EQ(ReadAll(path), Hex("63 61 66 C3 A9 20 E2 82 AC 20 F0 9F 98 80 0A"));
        EXPECT_EQ(RunCommand("python3 -c \"import sys; print(ascii(open(sys.argv[1], encoding='utf-8').read()))\" '" +
                             path + "'"),
                  "'caf\\xe9 \\u20ac \\U0001f600\\n'\n");
    }
}

TEST(File, WriterExcludesReadersOfOtherOpenFilesInThisProcess)
{
    TempFolder dir;
    std::wstring path = dir.WidePath("locked");
    WriteAll(dir.Path("locked"), Hex("41 42 43"));
    {
        // Readers share.
        File first(path, "r");
        // Opening on another thread lets the test put a time limit on an open that may block.
        auto second = std::async(std::launch::async, [&] { File again(path, "r"); });
        EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    }
    // Held by pointer so that the lock can be released in mid-scope while the writer's thread is
    // waiting.
    auto reader = std::make_unique<File>(path, "r");
    auto writer = std::async(std::launch::async, [&] { WriteText(path, "w", TypeText, L"new"); });
    // A timeout means the writer is still waiting. A slow machine cannot make this check fail
    // wrongly, since delay also ends in a timeout.
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    // The writer empties the file only once it holds the lock.
    EXPECT_EQ(ReadAll(dir.Path("locked")), Hex("41 42 43"));
    reader.reset();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ReadAll(dir.Path("locked")), Hex("6E 65 77"));

    // Appending takes the exclusive lock too, so even a reader has to wait.
    auto appender = std::make_unique<File>(path, "a", TypeText);
    auto late = std::async(std::launch::async, [&] { File after(path, "r"); });
    EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
    appender.reset();
    EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
}

TEST(File, WriterExcludesOtherProcessesUntilClosed)
{
    TempFolder dir;
    std::wstring path = dir.WidePath("shared");
    auto writer = std::make_unique<BufferedFile>(path, "w", TypeText);
    writer->PutString(L"held");
    writer->Flush();
    EXPECT_EQ(ForeignSharedLock(dir.Path("shared")), "blocked");
    writer.reset();
    EXPECT_EQ(ForeignSharedLock(dir.Path("shared")), "free");
    // A reader's lock is shared, so the foreign shared lock is still granted.
    File reader(path, "r");
    EXPECT_EQ(ForeignSharedLock(dir.Path("shared")), "free");
}

TEST(File, SizeAndPositionsAreSixtyFourBit)
{
    TempFolder dir;
    // 5 * 2^30 + 3 = 5368709123, which is above 2^32, so a size or position cut to 32 bits would
    // come out wrong.
    const int64_t size = (int64_t(5) << 30) + 3;
    int fd = open(dir.Path("big").c_str(), O_WRONLY | O_CREAT, 0600);
    // Extending with ftruncate leaves a hole, so the file needs hardly any disk space.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    File big(dir.WidePath("big"), "r", TypeText);
    EXPECT_EQ(big.GetSize(), size);
    // Seek's result here is 1, not the new position; Tell supplies that, 5368709122.
    EXPECT_EQ(big.Seek(-1, SeekEnd), 1);
    EXPECT_EQ(big.Tell(), size - 1);
}

TEST(File, DeleteOnCloseRemovesTheFile)
{
    TempFolder dir;
    {
        File temp(dir.WidePath("temp"), "w");
        temp.SetDeleteOnClose(true);
        temp.Write("x", 1);
    }
    EXPECT_NE(access(dir.Path("temp").c_str(), F_OK), 0);
}

// A file refused after it was opened (its mark contradicts the type) is closed again.
TEST(File, RefusedOpensLeaveNoDescriptorOpen)
{
    TempFolder dir;
    WriteAll(dir.Path("le"), Hex("FF FE 61 00"));
    const std::wstring path = dir.WidePath("le");
    auto openDescriptors = [] {
        size_t count = 0;
        // The iterator holds a descriptor of its own while it counts. It is included in both
        // counts, so it does not upset the comparison.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            count += entry.is_symlink() ? 1 : 0;
        return count;
    };
    const size_t before = openDescriptors();
    for (int32_t type : {TypeUTF16BE, TypeUTF8}) {
        for (int round = 0; round < 3; ++round)
            EXPECT_THROW(File(path, "r", type), FileException) << type;
    }
    ASSERT_EQ(openDescriptors(), before);
    File writer(path, "w", TypeBinary); // no lock was left behind either
    writer.Write("x", 1);
}
