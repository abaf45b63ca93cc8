// Script sources: where include directives find their files (plain before enciphered),
// how enciphered scripts are read, and which native libraries a link directive may load.
#include "pixmill/script/ScriptSources.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/EncrScriptFile.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using scripttest::ScriptTestHost;
using scripttest::Wide;

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// emptiness.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An enciphered script file, as the script tools write them.
// The key enciphered scripts are read with; these hosts carry no shipped configuration.
void UseTestKey() { setenv("VELUMI_SCRIPT_CIPHER_KEY", "script sources test key", 1); }

// The key is set before the file is opened, because the writer enciphers with it. It stays in the
// environment afterwards, so a script run that follows reads the file with the same key.
void WriteEnciphered(const std::string& path, const std::string& text)
{
    UseTestKey();
    Util::EncrScriptFile file(Wide(path), Util::EncrFile::ModeWrite);
    file.Write(text.data(), text.size());
    file.Close();
}

std::string Extension() { return ReadBytes(JSE_TEST_EXTENSION); }

// The reason alone, without the header that says where. Tests therefore look for it inside a
// report and do not compare the whole.
std::wstring NotFound(const std::wstring& name) { return L"Could not find link library \"" + name + L"\""; }

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

} // namespace

TEST(ScriptIncludes, PlainSourceComesBeforeEncipheredAndNamesStayAsWritten)
{
    struct Case {
        const char* name;
        std::vector<const char*> files; // below the scripts folder unless they name sys/
        const wchar_t* found;
    };
    // A name ending in .dct, .dcb or .dce, in any case, is first looked for as .dct. After that a
    // .dct falls back to .dcb but never to .dce, while an enciphered name is tried as written.
    // Names with other endings or none are taken as they are, so "lib" does not find lib.dct.
    const Case cases[] = {
        {"lib.dct", {"lib.dct"}, L"scripts:/lib.dct"},
        {"lib.dct", {"lib.dcb"}, L"scripts:/lib.dcb"},
        {"lib.dct", {"lib.dct", "lib.dcb"}, L"scripts:/lib.dct"},
        {"lib.dct", {"lib.dce"}, L""},
        {"lib.dcb", {"lib.dct", "lib.dcb"}, L"scripts:/lib.dct"},
        {"lib.dcb", {"lib.dcb"}, L"scripts:/lib.dcb"},
        {"lib.dce", {"lib.dce"}, L"scripts:/lib.dce"},
        {"lib.DCE", {"lib.dct", "lib.DCE"}, L"scripts:/lib.dct"},
        {"lib.DCT", {"lib.dcb"}, L"scripts:/lib.dcb"},
        {"lib", {"lib.dct"}, L""},
        {"lib", {"lib"}, L"scripts:/lib"},
        {"lib.js", {"lib.js"}, L"scripts:/lib.js"},
        {"sub/part.dct", {"sub/part.dct"}, L"scripts:/sub/part.dct"},
        {"/lead.dct", {"lead.dct"}, L"scripts:/lead.dct"},
        {"sys:/executeScript.dct", {"sys/executeScript.dct"}, L"sys:/executeScript.dct"},
        {"sys:/executeScript.dct", {"executeScript.dct"}, L""},
        {"missing.dct", {}, L""},
    };
    for (const Case& c : cases) {
        // A host of its own for each case, so that a file written for one case cannot be found by
        // the next.
        ScriptTestHost host;
        for (const char* file : c.files) {
            std::string name = file;
            // The prefix only chooses the folder and is then cut off: "sys/executeScript.dct"
            // becomes executeScript.dct in the sys folder.
            bool sys = name.rfind("sys/", 0) == 0;
            host.WriteFile(sys ? "sys" : "scripts", sys ? name.substr(4) : name, "var x;\n");
        }
        EXPECT_EQ(FindIncludePath(Wide(c.name).c_str()), c.found) << c.name;
    }
}

// The version the finder took of the file it found answers only the version question
// right after the find, and only for that file: later questions look at the file again.
TEST(ScriptIncludes, AFoundFilesVersionAnswersOnlyTheQuestionRightAfterTheFind)
{
    ScriptTestHost host;
    host.WriteFile("scripts", "lib.dct", "var x;\n");
    host.WriteFile("scripts", "other.dct", "var other;\n");
    std::filesystem::create_directory(host.Folder("scripts") + "/folder.dct");
    // Answers the file size, which is the third value of the stamp, or 0 when the path has no
    // version. The sizes below are the lengths of the texts written: 7, 18 and 11 bytes.
    const auto size = [](const wchar_t* path) {
        uint64_t stamp[4] = {};
        return ScriptSourceStamp(nullptr, path, stamp) ? stamp[2] : uint64_t(0);
    };
    ASSERT_EQ(FindIncludePath(L"lib.dct"), L"scripts:/lib.dct");
    // Written between the find and the question, so that the two possible answers differ: 7 is the
    // version taken at the find and 18 the file as it is now.
    host.WriteFile("scripts", "lib.dct", "var x = 'longer';\n");
    EXPECT_EQ(size(L"scripts:/lib.dct"), 7u); // as found, before the file is read
    // The first question used the kept version up, so this one looks at the file and sees its 18
    // bytes.
    EXPECT_EQ(size(L"scripts:/lib.dct"), 18u);
    ASSERT_EQ(FindIncludePath(L"lib.dct"), L"scripts:/lib.dct");
    // Asking about another file also uses up the version kept for lib.dct. Without that, the last
    // question on lib.dct would answer 18 from the find, although the file has been 7 bytes long
    // again since.
    EXPECT_EQ(size(L"scripts:/other.dct"), 11u);
    host.WriteFile("scripts", "lib.dct", "var x;\n");
    EXPECT_EQ(size(L"scripts:/lib.dct"), 7u);
    // A folder is found as before, but has no version: nothing compiled from it is kept.
    EXPECT_EQ(FindIncludePath(L"folder.dct"), L"scripts:/folder.dct");
    EXPECT_EQ(size(L"scripts:/folder.dct"), 0u);
    EXPECT_EQ(size(L"scripts:/missing.dct"), 0u);
}

namespace {

// What an include's look answers: the path found, the version the engine is then given,
// and the reads dependency tracking is told of.
struct Look {
    std::wstring found;
    // Stays all zero when nothing was found, so two looks that both fail compare equal.
    std::array<uint64_t, 4> stamp{};
    std::vector<std::wstring> reads;
    bool operator==(const Look& other) const
    {
        return found == other.found && stamp == other.stamp && reads == other.reads;
    }
    // Used by the test framework when a comparison fails; without it the message would show only
    // the raw bytes of the struct.
    friend void PrintTo(const Look& look, std::ostream* out)
    {
        *out << "found " << ::testing::PrintToString(look.found) << ", size " << look.stamp[2] << ", reads "
             << ::testing::PrintToString(look.reads);
    }
};

// Looks a name up as an include does, first the path and then its version, while a hook on this
// thread notes each file access as the path and its mode.
Look LookFor(const wchar_t* name)
{
    Look look;
    VirtualFileSystem::FileAccessHook* hook = VirtualFileSystem::getThreadAccessHook();
    // Points into a local variable, so the hook has to be cleared before this function returns.
    // Otherwise the thread's next file access would write into a vector that is gone.
    hook->context = &look.reads;
    hook->callback = [](const wchar_t* path, int32_t mode, void* reads) {
        static_cast<std::vector<std::wstring>*>(reads)->push_back(std::wstring(path) + L" " + std::to_wstring(mode));
    };
    look.found = FindIncludePath(name);
    // Asked straight after the find and on the same thread, the only moment at which the version
    // taken by the finder may be used.
    if (!look.found.empty())
        ScriptSourceStamp(nullptr, look.found.c_str(), look.stamp.data());
    VirtualFileSystem::clearThreadAccessHook();
    return look;
}

// The look of a thread that never looked before.
Look FirstLookFor(const wchar_t* name)
{
    Look look;
    // A new thread brings no memory of earlier finds and no hook of its own. Joining at once keeps
    // the captured reference valid and makes the two looks run one after the other.
    std::thread([&] { look = LookFor(name); }).join();
    return look;
}

} // namespace

// A thread that found a file before (a server's worker, request after request) answers
// every later look as a thread that never looked would, whatever changed in between.
TEST(ScriptIncludes, ALaterLookAnswersAsAFirstLookWhateverChanged)
{
    struct Case {
        const char* change;
        std::function<void(ScriptTestHost&)> make;
        const wchar_t* found;
    };
    // Writes the new file under another name and renames it over lib.dct, so a different file
    // stands there. "var y;\n" has the same 7 bytes as before, so the size alone does not show the
    // change.
    const auto replace = [](ScriptTestHost& host, const char* bytes) {
        const std::string file = host.WriteFile("scripts", "lib.new", bytes);
        std::filesystem::rename(file, host.Folder("scripts") + "/lib.dct");
    };
    const Case cases[] = {
        {"nothing", [](ScriptTestHost&) {}, L"scripts:/lib.dct"},
        {"written longer", [](ScriptTestHost& host) { host.WriteFile("scripts", "lib.dct", "var x = 1;\n"); },
         L"scripts:/lib.dct"},
        {"replaced, same size", [&](ScriptTestHost& host) { replace(host, "var y;\n"); }, L"scripts:/lib.dct"},
        {"removed", [](ScriptTestHost& host) { std::filesystem::remove(host.Folder("scripts") + "/lib.dct"); }, L""},
        {"removed beside its enciphered form",
         [](ScriptTestHost& host) {
             std::filesystem::remove(host.Folder("scripts") + "/lib.dct");
             host.WriteFile("scripts", "lib.dcb", "var x;\n");
         },
         L"scripts:/lib.dcb"},
        {"its mount moved to a folder with another file of the name",
         [](ScriptTestHost& host) {
             // The name scripts:/lib.dct stays the same while the file behind it becomes another
             // one. What was kept for the path must not outlive the mount it was found through.
             const std::string other = host.Root() + "/other";
             host.WriteFile("other", "lib.dct", "var z;\n");
             VirtualFileSystem::mountNative(L"scripts", Wide(other).c_str(), false, true);
         },
         L"scripts:/lib.dct"},
        {"made a link out of the mount",
         [](ScriptTestHost& host) {
             const std::string outside = host.WriteFile("media", "lib.dct", "var x;\n");
             std::filesystem::remove(host.Folder("scripts") + "/lib.dct");
             // The linked file has the old content, but it lies in another folder. A link that
             // leads out of its mount is not found, and a thread that knew the plain file must say
             // so too.
             std::filesystem::create_symlink(outside, host.Folder("scripts") + "/lib.dct");
         },
         L""},
    };
    for (const Case& c : cases) {
        ScriptTestHost host;
        host.WriteFile("scripts", "lib.dct", "var x;\n");
        // Looks twice before the change: the first look lets this thread learn the file, the
        // second already answers from what it knows and must still equal a first look.
        ASSERT_EQ(LookFor(L"lib.dct"), FirstLookFor(L"lib.dct")) << c.change;
        ASSERT_EQ(LookFor(L"lib.dct"), FirstLookFor(L"lib.dct")) << c.change;
        c.make(host);
        // File.exists of a file the finder kept answers as the file system does.
        const bool known = KnownScriptFileExists(L"scripts:/lib.dct");
        const bool there = VirtualFileSystem::exists(L"scripts:/lib.dct");
        // One direction only: a file said to be known must exist, but one that exists need not be
        // known. In that case the caller has to ask the file system.
        EXPECT_EQ(known || there, there) << c.change;
        EXPECT_EQ(known, std::string(c.change) == "nothing") << c.change; // only an unchanged file is known
        const Look later = LookFor(L"lib.dct");
        const Look first = FirstLookFor(L"lib.dct");
        EXPECT_EQ(later.found, c.found) << c.change;
        EXPECT_EQ(later.found, first.found) << c.change;
        EXPECT_EQ(later.stamp, first.stamp) << c.change;
        EXPECT_EQ(later.reads, first.reads) << c.change;
        // Reads are reported exactly when a file was found; a look that finds nothing tells
        // dependency tracking nothing.
        EXPECT_EQ(first.reads.empty(), first.found.empty()) << c.change;
    }
}

TEST(ScriptIncludes, EncipheredScriptsRunThroughTheCipherReaderInAnyCase)
{
    const char* names[] = {"lib.dcb", "lib.dce", "lib.DCE", "lib.Dcb"};
    for (const char* name : names) {
        ScriptTestHost host;
        WriteEnciphered(host.Folder("scripts") + "/" + name, "function secret() {\n  return 'hidden';\n}\n");
        host.WriteFile("scripts", "main.dct", std::string("#include \"") + name + "\"\nprint(secret());\n");
        auto run = host.RunFile(L"main.dct");
        EXPECT_TRUE(run.reports.empty()) << name << ": " << (run.reports.empty() ? L"" : run.reports[0]);
        EXPECT_EQ(run.printed, L"hidden") << name;
        // The ending decides and its case does not matter. A "dcb" elsewhere in the path, as in
        // dcb/lib, does not make a script enciphered.
        EXPECT_TRUE(IsEncipheredScriptPath(Wide(name)));
    }
    EXPECT_FALSE(IsEncipheredScriptPath(L"lib.dct"));
    EXPECT_FALSE(IsEncipheredScriptPath(L"dcb/lib"));
}

TEST(ScriptIncludes, IncludeOfADctFallsBackToItsEncipheredForm)
{
    ScriptTestHost host;
    // Only the enciphered form is written, so the plain name in the include directive has to lead
    // to it.
    WriteEnciphered(host.Folder("scripts") + "/lib.dcb", "var fromCipher = 'yes';\n");
    host.WriteFile("scripts", "main.dct", "#include \"lib.dct\"\nprint(fromCipher);\n");
    auto run = host.RunFile(L"main.dct");
    EXPECT_EQ(run.printed, L"yes");
    EXPECT_TRUE(run.reports.empty());
}

TEST(ScriptIncludes, MissingIncludeReportsTheDirectivesFileAndLine)
{
    ScriptTestHost host;
    host.WriteFile("scripts", "lib.dct", "var a = 1;\n\n#include \"nothere.dct\"\n");
    host.WriteFile("scripts", "main.dct", "#include \"lib.dct\"\nprint('ran');\n");
    auto run = host.RunFile(L"main.dct");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0], L"An exception was thrown in global code near line 3 of script \"scripts:/lib.dct\":\n"
                              L"Could not find include file \"nothere.dct\" "
                              L"(looked for scripts:/nothere.dct and scripts:/nothere.dcb)");
    EXPECT_EQ(run.printed, L"");
}

TEST(ScriptIncludes, FaultsWhileFindingOrReadingBecomeScriptErrors)
{
    ScriptTestHost host;
    // Leads above the root of its mount. The finder's complaint has to arrive as an error report
    // of the script and not as an exception out of the run.
    host.WriteFile("scripts", "climb.dct", "#include \"../../etc/passwd.dct\"\n");
    auto run = host.RunFile(L"climb.dct");
    ASSERT_FALSE(run.reports.empty());
    EXPECT_TRUE(Contains(run.reports[0], L"Could not find include file \"../../etc/passwd.dct\" (Illegal path: "
                                         L"scripts:/../../etc/passwd.dct (it leads above the root of mount scripts:))"))
        << run.reports[0];

    UseTestKey();
    // Begins like an enciphered script but has no valid header behind that, so the failure comes
    // from reading the file and not from finding it.
    host.WriteFile("scripts", "bad.dcb", "#VELUMI-ENC but no cipher header at all\n");
    host.WriteFile("scripts", "usesbad.dct", "#include \"bad.dcb\"\n");
    run = host.RunFile(L"usesbad.dct");
    ASSERT_FALSE(run.reports.empty());
    EXPECT_TRUE(Contains(run.reports[0], L"of scripts:/bad.dcb - Invalid encrypted file")) << run.reports[0];

    // A folder or a FIFO under an include's name is refused, never read or waited on.
    std::filesystem::create_directories(host.Folder("scripts") + "/afolder.dct");
    // Opening a FIFO for reading waits until someone writes to it. Nobody does here, so the test
    // would hang if the file were opened like a plain one.
    ASSERT_EQ(::mkfifo((host.Folder("scripts") + "/afifo.dct").c_str(), 0644), 0);
    for (const char* name : {"afolder.dct", "afifo.dct"}) {
        host.WriteFile("scripts", "odd.dct", std::string("#include \"") + name + "\"\nprint('after');\n");
        run = host.RunFile(L"odd.dct");
        EXPECT_EQ(run.printed, L"") << name;
        ASSERT_FALSE(run.reports.empty()) << name;
        EXPECT_TRUE(Contains(run.reports[0], Wide(name))) << run.reports[0];
    }
}

TEST(ScriptIncludes, LinesEndAtCarriageReturnsLineFeedsOrBoth)
{
    ScriptTestHost host;
    // One line ends in both characters, one in a carriage return alone and one in a line feed
    // alone; the last has no line end at all.
    host.WriteFile("scripts", "mixed.dct", "var a = 'x';\r\nvar b = 'y';\rvar c = 'z';\nprint(a + b + c);");
    auto run = host.RunFile(L"mixed.dct");
    EXPECT_EQ(run.printed, L"xyz");
    EXPECT_TRUE(run.reports.empty());
}

// ---- Link directives --------------------------------------------------------------------

class ScriptLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = Extension();
        // A failed ASSERT in SetUp keeps the test body from running, so a library that was not
        // built shows as that and not as a row of refused links.
        ASSERT_FALSE(library.empty()) << JSE_TEST_EXTENSION;
    }
    // The working folder is kept outside the fixture and would otherwise still serve plain names
    // in the tests that follow.
    void TearDown() override { SetScriptLinkWorkingFolder(L""); }

    // Runs a script that links the library and calls the function it adds; answers the
    // last report, or what the script printed when there was none ("42" when linked).
    std::wstring Link(const std::string& name)
    {
        // Calling the function proves more than finding the file: "42" is printed only when the
        // library was loaded and has added probeSum to the script.
        host.WriteFile("scripts", "link.dct", "#link \"" + name + "\"\nprint(probeSum(40, 2));\n");
        auto run = host.RunFile(L"link.dct");
        return run.reports.empty() ? run.printed : run.reports.back();
    }

    ScriptTestHost host;
    std::string library;
};

TEST_F(ScriptLinks, DevicesFolderLibrariesAreFoundByNameWithXdvExtension)
{
    host.WriteFile("devices", "TestExt.xdv", library);
    struct Case {
        const char* name;
        const wchar_t* found; // the virtual file behind the native path
    };
    // The ending is replaced by .xdv whatever was written, so TestExt.dll leads to TestExt.xdv. A
    // name without a mount is looked for in the devices folder.
    const Case cases[] = {
        {"TestExt", L"TestExt.xdv"},
        {"TestExt.xdv", L"TestExt.xdv"},
        {"TestExt.dll", L"TestExt.xdv"},
        {"devices:/TestExt", L"TestExt.xdv"},
        {"Other", nullptr},
    };
    for (const Case& c : cases) {
        std::wstring native = FindLinkLibrary(Wide(c.name).c_str());
        if (c.found) {
            // The finder answers the real path with links resolved, so the expected path has to be
            // resolved as well; otherwise a linked temporary folder would make them differ.
            std::wstring real = Wide(std::filesystem::canonical(host.Folder("devices") + "/" + "TestExt.xdv").string());
            EXPECT_EQ(native, real) << c.name;
            EXPECT_EQ(Link(c.name), L"42") << c.name;
        } else {
            EXPECT_EQ(native, L"") << c.name;
            EXPECT_TRUE(Contains(Link(c.name), NotFound(Wide(c.name)))) << c.name;
        }
    }
}

TEST_F(ScriptLinks, LibrariesOutsideAnExecutableReadOnlyLocalMountAreRefusedWithAWarning)
{
    // Executable mounts of scripts and engine files, a writable one, one that is not
    // executable: code never loads from them.
    host.WriteFile("scripts", "Lib.xdv", library);
    host.WriteFile("sys", "Lib.xdv", library);
    host.WriteFile("temp", "Lib.xdv", library);
    host.WriteFile("media", "Lib.xdv", library);
    const char* names[] = {"scripts:/Lib", "sys:/Lib.xdv", "temp:/Lib", "read:/Lib", "write:/Lib"};
    for (const char* name : names) {
        EXPECT_EQ(FindLinkLibrary(Wide(name).c_str()), L"") << name;
        // The script is told only that the library was not found. The refusal itself goes to the
        // log.
        EXPECT_TRUE(Contains(Link(name), NotFound(Wide(name)))) << name;
    }
    EXPECT_TRUE(Contains(host.LogText(), L"refused")) << host.LogText();
}

TEST_F(ScriptLinks, CacheAndRemoteKindsAreRefusedWithAWarning)
{
    VfsTest::State().root = host.Root();
    // Static because the kind is registered by its address, which has to stay valid for as long as
    // it is registered.
    static FileSystemKind remote = VfsTest::MakeKind(L"RemoteForLinks", L"remotelinks");
    VirtualFileSystem::registerKind(&remote);
    VirtualFileSystem::mountWithFlags(&remote, L"remote", false, true);
    host.WriteFile("remote", "Lib.xdv", library);
    EXPECT_EQ(FindLinkLibrary(L"remote:/Lib"), L"");
    // The warning names the file with the ending added, .xdv, and not the name the script wrote.
    EXPECT_TRUE(Contains(host.LogText(), L"Link library remote:/Lib.xdv refused")) << host.LogText();

    VirtualFileSystem::mountWithFlags(VirtualFileSystem::cacheKind(), L"cachedcode", false, true);
    EXPECT_EQ(FindLinkLibrary(L"cachedcode:/Lib"), L"");
    VirtualFileSystem::removeKind(L"RemoteForLinks");
}

TEST_F(ScriptLinks, FilesOrFoldersOthersCanWriteAreRefused)
{
    std::string file = host.WriteFile("devices", "Open.xdv", library);
    ::chmod(file.c_str(), 0666);
    // Each step leaves one more way to change the file closed: 0666 lets everyone write and 0664
    // still the group; both are refused. With 0644 only the owner may write, and the same file is
    // found, which shows that the mode alone decided.
    EXPECT_EQ(FindLinkLibrary(L"Open"), L"");
    ::chmod(file.c_str(), 0664);
    EXPECT_EQ(FindLinkLibrary(L"Open"), L"");
    ::chmod(file.c_str(), 0644);
    EXPECT_NE(FindLinkLibrary(L"Open"), L"");

    // A link inside the devices folder that leads into a folder anyone can write.
    std::string open = host.Root() + "/open";
    std::filesystem::create_directories(open);
    ::chmod(open.c_str(), 0777);
    std::string target = open + "/Far.xdv";
    std::filesystem::copy_file(file, target);
    ::chmod(target.c_str(), 0644);
    // Both the link's own folder and the mode of the file behind it are in order. Only the folder
    // in which the real file lies is open to everyone, so the check has to follow the link to see
    // it.
    std::filesystem::create_symlink(target, host.Folder("devices") + "/Far.xdv");
    std::wstring why;
    EXPECT_FALSE(NativeLibraryIsSafe(Wide(host.Folder("devices") + "/Far.xdv"), why));
    EXPECT_EQ(why, L"its folder may be changed by other users");
    EXPECT_EQ(FindLinkLibrary(L"Far"), L"");

    ::chmod(host.Folder("devices").c_str(), 0775);
    // The file is still 0644, but whoever may write in its folder could put another file in its
    // place. A folder the group can write is therefore refused like a file the group can write.
    EXPECT_EQ(FindLinkLibrary(L"Open"), L"");
    ::chmod(host.Folder("devices").c_str(), 0755);
    EXPECT_TRUE(Contains(host.LogText(), L"may be changed by other users")) << host.LogText();

    std::filesystem::create_directories(host.Folder("devices") + "/Dir.xdv");
    // The name and the mode are not enough: a folder called Dir.xdv is refused before its
    // permissions come into question.
    EXPECT_FALSE(NativeLibraryIsSafe(Wide(host.Folder("devices") + "/Dir.xdv"), why));
    EXPECT_EQ(why, L"not a regular file");
}

TEST_F(ScriptLinks, LibrariesAScriptCouldHaveWrittenAreRefusedWhateverMountNamesThem)
{
    // A library written through the writable "write" mount, then named through a mount
    // that is executable and read-only, through a link in the devices folder, or by a
    // second read-only mount of the same folder; and one on an executable read-only mount
    // outside the installation, which this process may write. Every one is refused before anything loads it.
    host.WriteFile("media", "Evil.xdv", library);
    host.WriteFile("media", "sub/Deep.xdv", library);
    // Beside the host's root and not below it, which is what puts this library outside the
    // installation. The host does not create this folder, so the test removes it itself at the
    // end.
    const std::string outside = host.Root() + "-outside";
    std::filesystem::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    std::filesystem::copy_file(JSE_TEST_EXTENSION, outside + "/Out.xdv");
    ::chmod((outside + "/Out.xdv").c_str(), 0644);
    std::filesystem::create_symlink(host.Folder("media") + "/Evil.xdv", host.Folder("devices") + "/Evil.xdv");
    // A relative link is resolved from the folder it stands in, so devices/sub leads to media/sub
    // and a name below it reaches Deep.xdv through a linked folder.
    std::filesystem::create_symlink("../media/sub", host.Folder("devices") + "/sub");
    VirtualFileSystem::mountNative(L"here", Wide(host.Folder("media")).c_str(), false, true);
    VirtualFileSystem::mountNative(L"extensions", Wide(outside).c_str(), false, true);
    // The counterpart to the refused ones: the same library, written straight into the devices
    // folder, must still load while all the links and mounts above are in place.
    host.WriteFile("devices", "TestExt.xdv", library);
    struct Case {
        const char* name;
        const wchar_t* why; // null: loads
    };
    const Case cases[] = {
        {"here:/Evil", L"it lies in a folder that scripts can write"},
        {"Evil", L"it lies in a folder that scripts can write"},
        {"sub/Deep", L"it lies in a folder that scripts can write"},
        {"extensions:/Out", L"outside the installation"},
        {"TestExt", nullptr},
    };
    for (const Case& c : cases) {
        if (!c.why) {
            EXPECT_EQ(Link(c.name), L"42") << c.name;
            continue;
        }
        // The finder and the directive are both asked, so that a refusal is shown to reach the
        // script and not just the direct caller.
        EXPECT_EQ(FindLinkLibrary(Wide(c.name).c_str()), L"") << c.name;
        const std::wstring linked = Link(c.name);
        EXPECT_TRUE(Contains(linked, NotFound(Wide(c.name)))) << c.name << ": " << linked;
        EXPECT_TRUE(Contains(host.LogText(), c.why)) << c.name << "\n" << host.LogText();
    }
    VirtualFileSystem::mountNative(L"here", nullptr, false, true);
    VirtualFileSystem::mountNative(L"extensions", nullptr, false, true);
    std::error_code ignored;
    // With an error code given, a folder that cannot be removed is ignored and does not throw at
    // the end of the test.
    std::filesystem::remove_all(outside, ignored);
}

// Run by the next test inside a user and mount namespace of its own, where it may bind
// mount: the folder a writable mount reaches, mounted again inside the devices folder,
// is still a folder scripts can write.
TEST_F(ScriptLinks, DISABLED_BindMountOfAWritableFolderInsideTheInstallationIsRefused)
{
    host.WriteFile("media", "Evil.xdv", library);
    const std::string bound = host.Folder("devices") + "/bound";
    std::filesystem::create_directories(bound);
    ::chmod(bound.c_str(), 0755);
    // A bind mount is no link: resolving the path of bound/Evil.xdv still gives a path inside the
    // devices folder. Comparing paths would miss that this is the folder scripts write to, so the
    // check has to recognise the folder itself.
    ASSERT_EQ(::mount(host.Folder("media").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    std::wstring why;
    EXPECT_FALSE(NativeLibraryIsSafe(Wide(bound + "/Evil.xdv"), why));
    EXPECT_EQ(why, L"it lies in a folder that scripts can write");
    EXPECT_EQ(FindLinkLibrary(L"bound/Evil"), L"");
    EXPECT_TRUE(Contains(Link("bound/Evil"), NotFound(L"bound/Evil")));
    ::umount2(bound.c_str(), MNT_DETACH);
}

// Starts this same test program again in namespaces of its own. Bind mounts need rights an
// ordinary user lacks, and there they neither need them outside nor show up in the system's
// mounts.
TEST(ScriptLinksInAMountNamespace, BindMountOfAWritableFolderInsideTheInstallationIsRefused)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The options give a new user namespace, map the user to root in it, and add a new mount
    // namespace. The filter picks the one disabled test, and error output is joined to the output
    // that is read back.
    const std::string command =
        "unshare -Urm '" + self +
        "' --gtest_also_run_disabled_tests "
        "--gtest_filter=ScriptLinks.DISABLED_BindMountOfAWritableFolderInsideTheInstallationIsRefused 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Read to the end before closing, since a child writing into a full pipe would wait and one
    // writing into a closed pipe would be ended.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // The exit code alone is not enough: a filter that matches no test also ends with 0. The
    // output has to say that one test passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(ScriptLinks, WorkingFolderServesPlainNamesOnlyWhenTheRunnerSetsIt)
{
    std::string work = host.Root() + "/work";
    std::filesystem::create_directories(work);
    ::chmod(work.c_str(), 0755);
    std::string file = work + "/WorkExt.xdv";
    std::filesystem::copy_file(JSE_TEST_EXTENSION, file);
    ::chmod(file.c_str(), 0644);

    // The file is already there with proper modes, so finding nothing shows that the working
    // folder is not searched until a runner names it.
    EXPECT_EQ(FindLinkLibrary(L"WorkExt"), L"");
    SetScriptLinkWorkingFolder(Wide(work));
    EXPECT_EQ(FindLinkLibrary(L"WorkExt"), Wide(std::filesystem::canonical(file).string()));
    EXPECT_EQ(FindLinkLibrary(L"WorkExt.so"), Wide(std::filesystem::canonical(file).string()));
    EXPECT_EQ(Link("WorkExt"), L"42");
    // A name that climbs out of the folder throws, even though it would lead back to an existing
    // library. A name with a backslash, below, is only not found.
    EXPECT_THROW(FindLinkLibrary(L"../work/WorkExt"), Util::BaseException); // "Illegal path"
    EXPECT_EQ(FindLinkLibrary(L"sub\\WorkExt"), L"");
}

TEST_F(ScriptLinks, FoundPathLongerThanTheEnginesBufferIsNotFound)
{
    host.WriteFile("devices", "TestExt.xdv", library);
    std::wstring native = FindLinkLibrary(L"TestExt");
    ASSERT_FALSE(native.empty());
    // One character more than the path for the closing zero, and filled with '#', so that reading
    // the buffer as a string gives the path only if the finder wrote that zero itself.
    std::vector<wchar_t> buffer(native.size() + 1, L'#');
    // The length passed does not count the closing zero. For a path of 40 characters 39 is too
    // short and 40 is enough, in a buffer of 41. A path that does not fit counts as not found and
    // is not cut short.
    EXPECT_FALSE(ScriptFileFinder(nullptr, L"TestExt", buffer.data(), static_cast<unsigned>(native.size() - 1), 1));
    EXPECT_TRUE(ScriptFileFinder(nullptr, L"TestExt", buffer.data(), static_cast<unsigned>(native.size()), 1));
    EXPECT_EQ(std::wstring(buffer.data()), native);
}
