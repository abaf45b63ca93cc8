// File script objects: a table of scripts over small files, then what other parties see
// of them (cache and memory mounts, the volume's free space, other threads).
#include "pixmill/script/objects/File.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using scripttest::ScriptTestHost;
using scripttest::Wide;

// Prints what an expression gives: "undefined" for no value, a buffer as an Array of bytes.
const char kShow[] = "function show(v) { if (v instanceof Uint8Array) v = Array.from(v);\n"
                     "  return v === undefined ? 'undefined' : JSON.stringify(v); }\n";

// What one run leaves behind: the output of its print calls joined together, and the error reports
// in full, header line included. Body() cuts that header off for comparisons.
struct Outcome {
    std::wstring printed;
    std::vector<std::wstring> reports;
};

// Puts kShow in front of the body, so every script here can call show(). The file name is the same
// each time, so a run replaces the script of the run before it.
Outcome RunScript(ScriptTestHost& host, const std::string& body)
{
    host.WriteFile("scripts", "main.dct", std::string(kShow) + body + "\n");
    auto run = host.RunFile(L"main.dct");
    return {run.printed, run.reports};
}

// Reads in binary mode so that carriage returns and line feeds arrive as stored. A file that can't
// be opened gives an empty string, which then fails the comparison in the test.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

// Output of a shell command line made of fixed parts (no script text reaches it).
std::string CommandOutput(const std::string& command)
{
    // The deleter closes the pipe on every way out and isn't called when popen returned null. In
    // that case the loop below is skipped and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char chunk[256];
    // fgets hands over at most 255 characters at a time and keeps the line feed, so longer lines
    // are joined from pieces and the final line feed of the command stays in the result.
    while (pipe && std::fgets(chunk, sizeof chunk, pipe.get()))
        out += chunk;
    return out;
}

// The byte at offset i is the digit i % 10, so a result shows where it was read from. For example,
// readBinary(3, 97) gives 55,56,57, the digits 7, 8 and 9 at offsets 97 to 99. Note the argument
// order: readBinary takes the count first, while copy('c/part.bin', 10, 5) takes the offset first
// and copies the digits 0 to 4.
std::string Digits(size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += static_cast<char>('0' + i % 10);
    return bytes;
}

// Gives each test a script host and a freshly filled write folder, which is where names without a
// specifier lead: 'a.txt' in a script is write:/a.txt.
class FileObjects : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // The media folder as each case starts from.
    void Reset()
    {
        // Errors while listing or deleting are dropped here. The entries are removed one by one so
        // that the write folder itself stays in place.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(host.Folder("write"), ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        // Mixes the line ends LF, CR LF and a lone CR, and the last line has none. Counted from 0
        // the lines are zero, one, two, three, four, five, six, so read(5) gives "five" and
        // length() gives 7.
        host.WriteFile("write", "lines.txt", "zero\none\r\ntwo\rthree\nfour\nfive\nsix");
        // Covers the empty file: length() is 0, and readAll() gives an empty buffer, while a
        // readAll() at the end of a file that has already been read gives undefined.
        host.WriteFile("write", "empty.txt", "");
        host.WriteFile("write", "hundred.bin", Digits(100));
        // Larger than 64 KiB, so a copy that stopped after one buffer of that size would show up
        // in getSize().
        host.WriteFile("write", "big.bin", Digits(70000));
        host.WriteFile("write", "dir/a.txt", "a");
        host.WriteFile("write", "dir/b.txt", "b");
        host.WriteFile("write", "dir/sub/inner.txt", "inner");
        // The file inside makes the folder non-empty, so that rmdir() is refused and rmdir(true)
        // has something to delete.
        host.WriteFile("write", "full/x.txt", "x");
        ::symlink("/etc/hostname", (host.Folder("write") + "/out-link").c_str());
    }
    // The disk path of a file that scripts know as write:/name, for checks that go around the
    // script objects.
    std::string Media(const std::string& name) const { return host.Folder("write") + "/" + name; }

    // Lives as long as one test. The rows of the big table therefore share one host, and Reset()
    // is what separates them.
    ScriptTestHost host;
};

} // namespace

// Runs every row as a script of its own, so no File object carries over from one row to the next.
// Objects that hold a file open against each other are always made inside the same script.
TEST_F(FileObjects, ScriptsGiveTheirValuesOrErrors)
{
    // One row of the table. A row with an error expects exactly one report, and a row without one
    // expects none.
    struct Case {
        const char* script;     // prints with print(show(...))
        // Several print calls run together without a separator: print(show(true)) followed by
        // print(show(70000)) is expected as true70000. In the error rows this is empty, because
        // the failing call stops the run before its result is printed.
        const wchar_t* printed; // everything printed before the run ended
        const wchar_t* error;   // the body of the one report, or null for none
    };
    // clang-format off
    const Case cases[] = {
        // Names: the default specifier "write" and the parts of the path.
        {"var f = new File('out/a.txt'); print(show([f.getType(), f.getFilePath(), f.getFileName(),"
         " f.getFileExtension(), f.getFileNameNoExt(), f.getFilePathNoExt(), f.getParentPath()]));",
         L"[\"File\",\"write:/out/a.txt\",\"a.txt\",\".txt\",\"a\",\"write:/out/a\",\"write:/out\"]", nullptr},
        {"print(show(new File('read:/x/./y/../b.png').getFilePath()));", L"\"read:/x/b.png\"", nullptr},
        {"print(show(new File('nosuch:/a.txt').getFileName()));", L"\"\"", nullptr},
        // Lines: counted from 0, the count kept across a close, reading backwards reopens, the end gives no value.
        {"var f = new File('lines.txt'); print(show([f.read(5), f.read(2), f.readNextLine(), f.read(1)]));",
         L"[\"five\",\"two\",\"three\",\"one\"]", nullptr},
        {"var f = new File('lines.txt'); f.read(6); print(show(f.readNextLine()));", L"undefined", nullptr},
        // A close frees the file but keeps the count: the next line read opens it again and
        // goes on after the last line read; an index before that reads from the top.
        {"var f = new File('lines.txt'); f.readNextLine(); f.readNextLine(); f.close();"
         " print(show([f.readNextLine(), f.readNextLine()])); f.close(); print(show(f.read(0)));",
         L"[\"two\",\"three\"]\"zero\"", nullptr},
        {"var f = new File('lines.txt'); print(show(f.read(4294967295)));", L"undefined", nullptr},
        {"print(show([new File('lines.txt').length(), new File('empty.txt').length()]));", L"[7,0]", nullptr},
        {"print(show(new File('missing.txt').readNextLine()));", L"",
         L"Could not read file 'write:/missing.txt': Could not open file write:/missing.txt, error 2: File Not Found."},
        // Bytes.
        {"print(show(new File('hundred.bin').readBinary(10, 1000000)));", L"[]", nullptr},
        {"print(show(new File('hundred.bin').readBinary(3, 97)));", L"[55,56,57]", nullptr},
        {"var f = new File('hundred.bin'); f.readBinary(95); print(show(f.readBinary(0)));",
         L"[53,54,55,56,57]", nullptr},
        {"var f = new File('lines.txt'); f.read(2); f.readBinary(2); print(show(f.readNextLine()));",
         L"\"zero\"", nullptr},
        {"var f = new File('lines.txt'); f.readBinary(-5, -1); print(show(f.readNextLine()));",
         L"\"zero\"", nullptr},
        {"var f = new File('hundred.bin'); f.readBinary(98); print(show(f.readAll()));", L"undefined", nullptr},
        {"var f = new File('empty.txt'); print(show(f.readAll()));", L"[]", nullptr},
        {"var f = new File('w.bin'); print(show([f.writeBinary([65, 66, 323, -1, 'x']),"
         " f.writeBinary(new Uint8Array([1, 2])), f.writeBinary(5), f.writeBinary([])]));"
         " f.close(); print(show(f.readAll()));",
         L"[true,true,false,true][65,66,67,255,0,1,2]", nullptr},
        {"var f = new File('huge.bin'); var a = {length: 70000}; a[69999] = 9;"
         " print(show(f.writeBinary(a))); f.close(); print(show(f.getSize()));", L"true70000", nullptr},
        {"print(show(new File('readonly.bin').readBinary(1)));", L"",
         L"Could not read file 'write:/readonly.bin': Could not open file write:/readonly.bin, error 2: File Not Found."},
        // Appending: two writes add to the end; text after a byte read keeps its place.
        {"var f = new File('new/t.txt'); f.write('a'); f.write('b\\nc'); f.close();"
         " print(show([f.read(0), f.read(1), f.length()]));", L"[\"ab\",\"c\",2]", nullptr},
        {"var f = new File('lines.txt'); f.read(0); f.write('!'); print(show(f.read(6)));", L"\"six!\"", nullptr},
        // Copies.
        {"var f = new File('hundred.bin'); print(show(f.copy('c/part.bin', 10, 5)));"
         " print(show(new File('c/part.bin').readAll()));", L"true[48,49,50,51,52]", nullptr},
        {"print(show(new File('big.bin').copy('c/big.bin'))); print(show(new File('c/big.bin').getSize()));",
         L"true70000", nullptr},
        {"print(show(new File('hundred.bin').copy('c/none.bin', 0, -3)));"
         " print(show(new File('c/none.bin').getSize()));", L"true0", nullptr},
        {"print(show(new File('missing.bin').copy('c/m.bin')));", L"",
         L"Could not read file 'write:/missing.bin' (File Not Found)"},
        {"print(show(new File('hundred.bin').copy('read:/c.bin')));", L"",
         L"Could not write file 'read:/c.bin' (An attempt was made to write to or change a read-only filesystem)"},
        {"print(show(new File('hundred.bin').copy('../../escape.bin')));", L"",
         L"File copy failed: Illegal path: /../../escape.bin"},
        // Clearing, removing, renaming.
        {"print(show(new File('missing.txt').clear()));", L"false", nullptr},
        {"var f = new File('hundred.bin'); f.readBinary(2); print(show([f.clear(), f.getSize(), f.exists()]));",
         L"[true,0,true]", nullptr},
        {"var f = new File('dir/a.txt'); print(show([f.rename('dir/moved.txt'), f.exists(),"
         " new File('dir/moved.txt').exists(), f.getFileName()]));", L"[true,false,true,\"a.txt\"]", nullptr},
        {"print(show(new File('dir/b.txt').rename('../b.txt')));", L"", L"Illegal path: /../b.txt"},
        // A NUL would end the name early and so name another file.
        {"print(show(new File('nul\\u0000.txt').exists()));", L"", L"Illegal path: nul"},
        {"print(show(new File('dir/b.txt').rename('b\\u0000.txt')));", L"", L"Illegal path: b"},
        {"print(show(new File('hundred.bin').copy('c\\u0000.bin')));", L"", L"File copy failed: Illegal path: c"},
        {"print(show(new File('dir/b.txt').rename('dir/sub/inner.txt')));", L"",
         L"Could not rename file 'write:/dir/b.txt'"},
        {"var f = new File('dir/b.txt'); print(show([f.remove(), f.exists(), f.remove()]));",
         L"[true,false,false]", nullptr},
        // Folders.
        {"var d = new File('m/n/o'); print(show([d.mkdir(), d.isDirectory(), d.isFile(), d.exists()]));",
         L"[true,true,false,true]", nullptr},
        {"print(show(new File('read:/m').mkdir()));", L"", L"Could not create directory 'read:/m'"},
        {"print(show(new File('full').rmdir()));", L"", L"Could not remove directory 'write:/full'"},
        {"var d = new File('full'); print(show([d.rmdir(true), d.exists()]));", L"[true,false]", nullptr},
        {"var l = new File('dir').list(); var n = l.map(function (f) { return f.getType() + ':' +"
         " f.getFileName(); }).sort(); print(show(n));",
         L"[\"File:a.txt\",\"File:b.txt\",\"File:sub\"]", nullptr},
        {"print(show(new File('missing-dir').list()));", L"[]", nullptr},
        {"print(show(new File('nosuch:/d').list()));", L"[]", nullptr},
        // Queries.
        {"var f = new File('hundred.bin'); print(show([f.getSize(), f.isFile(), f.isDirectory(),"
         " f.getLastModified() > 1700000000, f.getLastAccessed() > 1700000000]));",
         L"[100,true,false,true,true]", nullptr},
        {"print(show(new File('nosuch:/x').isFile()));", L"false", nullptr},
        {"print(show([new File('hundred.bin').acquireLock(), new File('hundred.bin').releaseLock()]));",
         L"[true,true]", nullptr},
        {"print(show([new File('nosuch:/x').acquireLock(5, 5), new File('nosuch:/x').releaseLock()]));",
         L"[false,false]", nullptr},
        {"print(show(new File('hundred.bin').clearCached()));", L"true", nullptr},
        {"var f = new File('lines.txt'); f.read(0); f.setShared(1);"
         " print(show([f.isShared(), f.readNextLine(), f.read(3)]));", L"[true,\"one\",\"three\"]", nullptr},
        {"print(show(new File('nodir/x.txt').freeSpaceGB()));", L"",
         L"Failed to access file write:/nodir. Error is 2."},
        // Hostile paths and objects.
        {"new File('../../etc/passwd');", L"", L"Illegal path: /../../etc/passwd"},
        {"new File('a/../../b');", L"", L"Illegal path: /a/../../b"},
        {"print(show(new File('out-link').readNextLine()));", L"",
         L"Could not read file 'write:/out-link': Could not open file write:/out-link, error 42: The path leads out of its mount through a link."},
        {"var f = new File('out-link'); f.setShared(true); print(show(f.readNextLine()));", L"",
         L"Could not read file 'write:/out-link': Open write:/out-link failed: The path leads out of its mount through a link"},
        // Another object of the same script holding the file is refused, never waited for.
        {"var a = new File('x.txt'); a.write('1'); var b = new File('x.txt'); print(show(b.read(0)));", L"",
         L"Could not read file 'write:/x.txt': Open write:/x.txt failed: Failed to acquire lock. Retry"},
        {"var a = new File('lines.txt'); a.write('1'); print(show(new File('read:/lines.txt').read(0)));", L"",
         L"Could not read file 'read:/lines.txt': Open read:/lines.txt failed: Failed to acquire lock. Retry"},
        {"var a = new File('mem:/held.txt'); a.write('1'); print(show(new File('mem:/held.txt').length()));", L"",
         L"Could not read file 'mem:/held.txt': Open mem:/held.txt failed: Failed to acquire lock. Retry"},
        {"var a = new File('lines.txt'); a.read(0); var b = new File('read:/lines.txt'); b.setShared(true);"
         " print(show([b.read(1), a.read(1)]));", L"[\"one\",\"one\"]", nullptr},
        {"var a = new File('x.txt'); a.write('1'); a.close(); print(show(new File('x.txt').read(0)));",
         L"\"1\"", nullptr},
        {"var a = new File('hundred.bin'); a.write('x'); print(show(new File('hundred.bin').copy('c/x.bin')));", L"",
         L"File copy failed: Open write:/hundred.bin failed: Failed to acquire lock. Retry"},
        {"var a = new File('hundred.bin'); a.read(0); print(show(new File('b/c.bin').copy('hundred.bin')));", L"",
         L"File copy failed: Open hundred.bin failed: Failed to acquire lock. Retry"},
        // A copy onto its own source is refused, never waited for.
        {"print(show(new File('hundred.bin').copy('hundred.bin')));", L"",
         L"File copy failed: Open hundred.bin failed: Failed to acquire lock. Retry"},
        {"print(show(new File('hundred.bin').copy('/c/../hundred.bin')));", L"",
         L"File copy failed: Open /c/../hundred.bin failed: Failed to acquire lock. Retry"},
        {"var a = new File('mem:/m.txt'); a.write('1'); a.close(); print(show(new File('mem:/m.txt').copy('mem:/m.txt')));",
         L"", L"File copy failed: Open mem:/m.txt failed: Failed to acquire lock. Retry"},
        {"var a = new File('lines.txt'); a.read(0); print(show(new File('lines.txt').clear()));", L"",
         L"Clear failed: Open write:/lines.txt failed: Failed to acquire lock. Retry"},
        {"print(show(File.prototype.read.call(new LogFile('x.log'), 0)));", L"undefined", nullptr},
        {"print(show(File.prototype.getFileName.call({})));", L"undefined", nullptr},
        {"print(show(new File('hundred.bin').readAll(1)));", L"", L"readAll() takes at most 0 argument(s), got 1."},
        {"new File();", L"", L"File() needs at least 1 argument(s), got 0."},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Rows delete, rename and append to the same files, so each one needs the starting
        // contents again. This empties just the write folder, so rows that use mem: must pick file
        // names no other row relies on.
        Reset();
        Outcome out = RunScript(host, c.script);
        EXPECT_EQ(out.printed, c.printed) << c.script;
        // The count is asserted before reports[0] is read, since indexing an empty vector is
        // undefined. A wrong count ends the whole test, and the remaining rows are not run,
        // whereas a wrong text only marks the failure and goes on.
        if (c.error) {
            ASSERT_EQ(out.reports.size(), 1u) << c.script;
            EXPECT_EQ(Body(out.reports[0]), c.error) << c.script;
        } else {
            EXPECT_TRUE(out.reports.empty()) << c.script << ": " << (out.reports.empty() ? L"" : out.reports[0]);
        }
    }
}

// Covers what is stored on disk, which reading lines back can't show because read() strips the
// line ends. Plain and shared objects are both checked.
TEST_F(FileObjects, WritesAppendWithCarriageReturnsBeforeLoneLineFeeds)
{
    // Ends in a complete CR LF, so the test also shows that appending leaves the existing bytes
    // alone.
    host.WriteFile("write", "log.txt", "old\r\n");
    // The doubled backslashes leave the escapes to the script: it receives 'a\nb', and the script
    // engine makes the line feed.
    Outcome out = RunScript(host, "var f = new File('log.txt'); f.write('a\\nb'); f.write('\\r\\nc\\r\\n'); f.close();"
                                  "var s = new File('shared.txt'); s.setShared(true); s.write('x\\ny'); s.close();");
    // The message is evaluated only when the assertion fails, so reports[0] is read only when
    // there is a report.
    ASSERT_TRUE(out.reports.empty()) << out.reports[0];
    // The first write turns a LF b into a CR LF b. The second begins and ends with CR LF, and
    // these pairs are kept as they are and not widened to CR CR LF.
    EXPECT_EQ(ReadBytes(Media("log.txt")), "old\r\na\r\nb\r\nc\r\n");
    // No line end is added after the last text, so y is the end of the file.
    EXPECT_EQ(ReadBytes(Media("shared.txt")), "x\r\ny");
}

// The file starts as the mark FF FE followed by "a" and a line feed, two bytes each. Its length of
// 6 is passed explicitly because the text contains NUL bytes. The literal is split after FE
// because the letter a is a hex digit and would otherwise become part of the escape.
TEST_F(FileObjects, AppendingKeepsTheCodingOfTheFile)
{
    // A UTF-16 file with its mark: appended text continues in UTF-16, as python reads it.
    host.WriteFile("write", "wide.txt",
                   std::string("\xFF\xFE"
                               "a\0\n\0",
                               6));
    Outcome out = RunScript(host, "var f = new File('wide.txt'); f.write('\\u00e9\\u4e2d'); f.close();"
                                  "print(show([f.read(0), f.read(1)]));");
    ASSERT_TRUE(out.reports.empty()) << out.reports[0];
    EXPECT_EQ(out.printed, L"[\"a\",\"\u00e9\u4e2d\"]");
    // Python serves as an independent reader. Its utf-16 codec takes the byte order from the mark
    // and drops it, and unicode_escape turns the text into ASCII, so the comparison doesn't depend
    // on the locale of the pipe.
    std::string decoded = CommandOutput("python3 -c \"import sys; print(open(sys.argv[1], encoding='utf-16').read()"
                                        ".encode('unicode_escape').decode())\" '" +
                                        Media("wide.txt") + "'");
    // The escaped line feed comes from the file, while the real one at the end is added by
    // Python's print.
    EXPECT_EQ(decoded, "a\\n\\xe9\\u4e2d\n");
}

TEST_F(FileObjects, FreeSpaceIsTheVolumesRoomForUs)
{
    // Asks once through a file and once through a folder. Both lie on the same volume, so both
    // must give its free space.
    Outcome out =
        RunScript(host, "print(new File('hundred.bin').freeSpaceGB() + ' ' + new File('dir').freeSpaceGB());");
    ASSERT_TRUE(out.reports.empty()) << out.reports[0];
    double fromFile = 0, fromFolder = 0;
    // Both numbers have to be parsed before they are compared; otherwise a missing one would be
    // compared as the initial 0.
    ASSERT_EQ(std::swscanf(out.printed.c_str(), L"%lf %lf", &fromFile, &fromFolder), 2) << out.printed;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root.
    // Multiplied by the fragment size and divided by 2**30 it gives GiB, the unit freeSpaceGB() is
    // held to.
    std::string python = CommandOutput("python3 -c \"import os,sys; s = os.statvfs(sys.argv[1]); "
                                       "print(s.f_bavail * s.f_frsize / 2**30)\" '" +
                                       host.Folder("write") + "'");
    // stod stops at the trailing line feed. If Python gave no output it throws, which fails the
    // test.
    double expected = std::stod(python);
    // Without this check, a nearly full volume would let a freeSpaceGB() that returns 0 pass the
    // tolerance below.
    EXPECT_GT(expected, 0.0);
    // Other programs write to the volume meanwhile.
    EXPECT_NEAR(fromFile, expected, 0.5);
    EXPECT_NEAR(fromFolder, expected, 0.5);
}

namespace {

// A cache mount whose stores take a lock file for every write.
struct CacheMount {
    // Mounts in two layers: "store" is a native mount on the host's temp folder, and "kept" is a
    // cache mount that keeps its entries under store:/cached. The store comes first because the
    // cache's storePath refers to it by name.
    explicit CacheMount(ScriptTestHost& host)
    {
        VirtualFileSystem::mountNative(L"store", Wide(host.Folder("temp")).c_str(), true, false);
        // The dictionary belongs to this constructor and is freed when it returns, after the mount
        // call has read it.
        std::unique_ptr<StringDict, void (*)(StringDict*)> properties(StringDictNew(1), StringDictFree);
        StringDictSet(properties.get(), L"storePath", L"store:/cached");
        StringDictSet(properties.get(), L"lockOnWrite", L"true");
        StringDictSet(properties.get(), L"lockTimeout", L"0");
        // The result is kept in a member because a constructor can't return it. The test asserts
        // it before it runs any script on kept:.
        mounted = VirtualFileSystem::mount(VirtualFileSystem::findKindByAltName(L"cache"), L"kept", properties.get(),
                                           nullptr);
        // The same place as store:/cached, written as a disk path so that Count() can look at the
        // stored files directly.
        folder = host.Folder("temp") + "/cached";
    }
    // Takes the store name back by passing no folder. As a destructor it also runs when an ASSERT
    // leaves the test early, and it runs before the fixture's host is destroyed.
    ~CacheMount() { VirtualFileSystem::mountNative(L"store", nullptr, true, false); }

    // The files of the store folder, by kind of name.
    size_t Count(const std::string& suffix) const
    {
        size_t n = 0;
        std::error_code ignored;
        // With the error code, a store folder that doesn't exist gives an empty range and a count
        // of 0 instead of an exception.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
            const std::string name = entry.path().filename().string();
            // The length is checked first because the subtraction is unsigned and would wrap for a
            // name shorter than the suffix. For "a.tag" and ".tag" the comparison starts at 5 - 4
            // = 1.
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++n;
        }
        return n;
    }

    bool mounted = false;
    std::string folder;
};

} // namespace

// Follows one file through two append sessions on the cache mount, using acquireLock(0, 0) from
// the script to find out whether the write lock is taken.
TEST_F(FileObjects, SharedAppendOnACacheMountIsSavedBackAndUnlocked)
{
    CacheMount cache(host);
    ASSERT_TRUE(cache.mounted);
    // The first acquireLock runs while the stream opened by write() is still open and gives false.
    // After close() it succeeds, and releaseLock() must give that lock back before the second
    // write. The last line reads through a new object, so the text comes from what was saved.
    Outcome out = RunScript(host, "var f = new File('kept:/a.txt'); f.setShared(true);"
                                  "print(show([f.write('one\\n'), f.acquireLock(0, 0)])); f.close();"
                                  "print(show([f.acquireLock(0, 0), f.releaseLock()]));"
                                  "f.write('two'); f.close();"
                                  "var r = new File('kept:/a.txt'); print(show([r.exists(), r.read(0), r.read(1)]));");
    ASSERT_TRUE(out.reports.empty()) << out.reports[0];
    // While the append stream is open its write lock is held; after close it is free
    // and the entry is tagged.
    EXPECT_EQ(out.printed, L"[true,false][true,true][true,\"one\",\"two\"]");
    // A lock file still present here would mean that a close or the explicit releaseLock() left
    // the entry locked.
    EXPECT_EQ(cache.Count(".lck"), 0u);
    // Both sessions wrote the same entry, so the second save leaves a single tag file and not one
    // per write.
    EXPECT_EQ(cache.Count(".tag"), 1u);
}

// Switches one object from plain to shared between two writes, closing it each time, so that the
// shared stream has to open a file that already has contents.
TEST_F(FileObjects, SharedAppendToAMemoryFileKeepsItsContents)
{
    Outcome out = RunScript(host, "var m = new File('mem:/notes.txt'); m.write('first\\n'); m.close();"
                                  "m.setShared(true); m.write('second\\n'); m.close();"
                                  "print(show([m.read(0), m.read(1), m.length()]));");
    ASSERT_TRUE(out.reports.empty()) << out.reports[0];
    // If the shared open had started the file afresh, "first" would be gone and the length would
    // be 1.
    EXPECT_EQ(out.printed, L"[\"first\",\"second\",2]");
    // Reset() doesn't reach memory files, so the test deletes its own.
    VirtualFileSystem::remove(L"mem:/notes.txt");
}

TEST_F(FileObjects, AnOpenAppendStreamHoldsTheFileUntilClosed)
{
    // Runs on two threads append through plain and shared objects alike: each object's
    // lines arrive as one block, since its stream keeps the write lock until close.
    constexpr int kLines = 50;
    // Both runs include this one script and tell themselves apart by getScriptFileName(), which is
    // "plain" or "shared" and also decides setShared(). The number 50 is written out in the script
    // and must change together with kLines.
    host.WriteFile("scripts", "append.dct",
                   "var f = new File('both.txt'); f.setShared(getScriptFileName() == 'shared');\n"
                   "for (var i = 0; i < 50; i++) f.write(getScriptFileName() + ' ' + i + '\\n');\n"
                   "f.close();\n"
                   "var r = new File('both.txt'); print(r.length() >= 50);\n");
    // Sized before the threads start, so each one assigns to its own element and the vector never
    // moves its storage while they run.
    std::vector<scripttest::RunResult> results(2);
    std::vector<std::thread> threads;
    const wchar_t* names[] = {L"plain", L"shared"};
    // The index is captured by value, because the loop goes on changing i while the threads run.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { results[i] = host.Run(L"#include \"append.dct\"", names[i]); });
    // The results and the file are read only after both runs have ended.
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.reports.empty()) << result.reports[0];
        // The script tests for at least 50 lines, not exactly 50, because the other run may
        // already have added its block by then.
        EXPECT_EQ(result.printed, L"true");
    }
    std::string text = ReadBytes(Media("both.txt"));
    // Which run gets the file first is not fixed, so the order is taken from the file: from "plain
    // 0" the text before the first space is "plain".
    std::string first = text.substr(0, text.find(' '));
    std::string expected;
    // Builds all 50 lines of the first run and then all 50 of the other. A single interleaved line
    // would make the texts differ. The lines end in CR LF because write() puts a carriage return
    // before each lone line feed.
    for (const std::string& name : {first, std::string(first == "plain" ? "shared" : "plain")})
        for (int i = 0; i < kLines; ++i)
            expected += name + " " + std::to_string(i) + "\r\n";
    EXPECT_EQ(text, expected);
}
