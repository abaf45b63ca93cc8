/*
 * Runs the engine's property start-up inside the folders a StoreEnvironment supplies and checks
 * the values, mount points, files and errors that come out. Most tests call InitProperties
 * directly in the test process. Where the outcome depends on where the executable lies, a test
 * copies its own binary, starts the copy through RunProgram and reads back the text file the copy
 * wrote. The copy learns its role from an environment variable that a static initializer looks at,
 * so it does its work and exits before main.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/InitProperties.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropsInitCallback.h"
#include "pixmill/foundation/props/tests/support/StoreEnvironment.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace Props;
using TestSupport::StoreEnvironment;
namespace fs = std::filesystem;

namespace {

// The value is the path of the result file, so one variable both selects the child role and says
// where to write.
constexpr const char* kChildVariable = "VELUMI_DEFAULT_FOLDER_CHILD";

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }
std::string Narrow(const std::wstring& text) { return CuNativePath(text); }

// The program copied elsewhere: started with VELUMI_DEFAULT_FOLDER_CHILD=<file> it starts
// the engine's configuration from "default" and writes what it found, before any test.
int RunAsCopiedProgram(const std::string& resultFile)
{
    std::wstring folder;
    // Asked apart from InitProperties so that the result file shows which folder was found as well
    // as what was loaded. A null answer becomes the word "null" in the first line.
    const wchar_t* found = FindDefaultPropertiesFolder(folder);
    InitProperties(L"default", L"stdout", L"Copied", nullptr);
    std::string result = (found ? Narrow(found) : std::string("null")) + "\n" +
                         Narrow(GetString(nullptr, L"global.UserPassword")) + "\n" +
                         Narrow(GetString(nullptr, L"paths.MediaPath")) + "\n";
    TestSupport::WriteFileText(resultFile, result);
    return 0;
}

// The initializer runs while the program is loading, so in the copy no test is reached. _exit also
// skips exit handlers and static destructors, which must not run over a program that has not
// finished starting. Without the variable this does nothing but yield 0.
const int g_copied = [] {
    if (const char* file = std::getenv(kChildVariable))
        _exit(RunAsCopiedProgram(file));
    return 0;
}();

// Starts the program without arguments, waits for its end and returns its exit code; -1 means that
// it could not be started or was ended by a signal. The extra entry is put in front of the
// inherited ones, so getenv's front-to-back search meets it first if the name occurs twice.
int RunProgram(const std::string& program, const std::string& extraEnvironment)
{
    std::vector<std::string> environment{extraEnvironment};
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // Filled in a second pass because the pointers lead into the strings of environment: growing
    // that vector afterwards would move short strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    // posix_spawn finds the end of the list by this null.
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    // Blocks until the child has ended, so a caller may read the result file as soon as RunProgram
    // returns.
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel keeps this link pointing at the running executable, so the answer depends neither on
// argv[0] nor on the working folder.
std::string ProgramPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Every path below root, relative to it.
std::vector<std::string> Listing(const std::string& root)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.push_back(fs::relative(entry.path(), root).string());
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list,
    // in which a folder comes before its contents.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Moves the whole process into a folder, creating it if needed, and back again on destruction.
// Declare it after the StoreEnvironment that owns the path: it is then destroyed first, and the
// process has left the folder before the environment goes.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path) : m_saved(fs::current_path())
    {
        fs::create_directories(path);
        fs::current_path(path);
    }
    ~WorkingFolder() { fs::current_path(m_saved); }

private:
    fs::path m_saved;
};

// Folds the two callback arguments into one string, so that a single list comparison checks the
// order of the phases and whether each came with a table; a null table adds "(global)".
class PhaseRecorder : public PropsInitCallback {
public:
    void OnPhase(PropertyTable* table, const wchar_t* phase) override
    {
        phases.push_back(std::wstring(phase) + (table ? L"" : L"(global)"));
    }
    std::vector<std::wstring> phases;
};

} // namespace

TEST(InitProperties, FreshBuildStartsFromTheShippedFolderAndWritesOnlyDataRootAndTemp)
{
    StoreEnvironment environment;
    WorkingFolder cwd(environment.Base().Path("cwd"));

    // The first parent_path drops the file name and the next two climb: /r/Bin/Host/prog gives /r.
    const fs::path installRoot = fs::path(ProgramPath()).parent_path().parent_path().parent_path();
    std::wstring folder;
    ASSERT_NE(FindDefaultPropertiesFolder(folder), nullptr) << "the build copies the shipped folder";
    EXPECT_EQ(Narrow(folder), (installRoot / "Properties").string());

    // The copied child passes this word in lower case; both spellings must select the shipped
    // folder. The null log path leaves the default in force, which is checked below as Ostrand.log
    // in the data root. Paths have to be in the table before the mount call turns them into mount
    // points.
    InitProperties(L"DEFAULT", nullptr, L"Velumi", nullptr);
    InitExternalDevicePath();
    VirtualFileSystem::mountPathProperties();

    EXPECT_EQ(std::wstring(GetString(nullptr, L"global.AdminPassword")), L"tulip");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"global.UserPassword")), L"kelp");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.FileFormatConfig")), L"enableall");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"global.Huewarden.DefaultRGBProfile")), L"sRGB.icc");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"global.Huewarden.DefaultCMYKProfile")),
              L"ghostscript/default_cmyk.icc");
    EXPECT_EQ(Narrow(GetString(nullptr, L"paths.MediaPath")), environment.DataRoot() + "/Media");
    EXPECT_EQ(Narrow(GetString(nullptr, L"paths.ExternalDevicePath")), (installRoot / "Devices").string());
    EXPECT_EQ(Narrow(GetString(nullptr, L"local.InitialLogFilePath")), environment.DataRoot() + "/Ostrand.log");
    EXPECT_EQ(Log::GetModuleName(), L"Velumi");

    // The effective user id is part of the name, so users sharing one temporary folder get
    // separate ones, such as velumi-1000.
    const std::string temp = environment.Temp() + "/velumi-" + std::to_string(geteuid());
    std::wstring native;
    EXPECT_EQ(Narrow(VirtualFileSystem::getNativePath(L"temp:/job/x.tmp", native, nullptr)), temp + "/job/x.tmp");
    EXPECT_EQ(Narrow(VirtualFileSystem::getNativePath(L"cache:/a", native, nullptr)),
              environment.DataRoot() + "/Generated/MediaCache/a");
    EXPECT_EQ(Narrow(VirtualFileSystem::getNativePath(L"color:/p.icc", native, nullptr)),
              environment.DataRoot() + "/ColorProfiles/p.icc");
    EXPECT_TRUE(VirtualFileSystem::isWritable(L"mem"));
    EXPECT_FALSE(VirtualFileSystem::isWritable(L"read"));
    EXPECT_TRUE(VirtualFileSystem::isWritable(L"write"));

    // The masked line is looked for as well, because a dump that simply left the key out would
    // also pass the two searches for the clear passwords.
    std::wstring dump = DumpText(nullptr);
    EXPECT_EQ(dump.find(L"tulip"), std::wstring::npos);
    EXPECT_EQ(dump.find(L"kelp"), std::wstring::npos);
    EXPECT_NE(dump.find(L"\tAdminPassword=********\n"), std::wstring::npos);

    // Only the data root (its folder, made for the start-up log) and the private
    // temporary folder are new; the working folder stays empty.
    Log::Always(L"start-up log line");
    EXPECT_TRUE(Listing(environment.Base().Path("cwd")).empty());
    // Parent folders are listed too, so a needlessly made folder fails the test just like a stray
    // file. Resolving cache: and color: paths above must therefore not have created their folders.
    std::vector<std::string> home = Listing(environment.Home());
    EXPECT_EQ(home, (std::vector<std::string>{".local", ".local/share", ".local/share/velumi",
                                              ".local/share/velumi/Ostrand.log"}));
    EXPECT_EQ(Listing(environment.Temp()), std::vector<std::string>{"velumi-" + std::to_string(geteuid())});
}

TEST(InitProperties, ProgramThreeLevelsBelowAFolderFindsItsProperties)
{
    StoreEnvironment environment;
    const std::string app = environment.Base().Path("App");
    // The file lies three levels below App, so the lookup has to end at App/Properties.
    const std::string program = app + "/Bin/Host/prog";
    fs::create_directories(app + "/Bin/Host");
    fs::copy_file(ProgramPath(), program);
    const std::string result = environment.Base().Path("result.txt");
    const std::string child = std::string(kChildVariable) + "=" + result;

    // Without Properties/local.properties there is no default folder: defaults only.
    ASSERT_EQ(RunProgram(program, child), 0);
    // The empty second line is the password that no file has set.
    EXPECT_EQ(TestSupport::ReadFileText(result), "null\n\n" + environment.DataRoot() + "/Media\n");

    // A relative path counts from the folder of the file that holds it: App/Properties plus
    // ../Media gives App/Media.
    TestSupport::WriteFileText(app + "/Properties/local.properties", "MediaPath=../Media\n");
    TestSupport::WriteFileText(app + "/Properties/global.properties", "UserPassword=kelp\n");
    ASSERT_EQ(RunProgram(program, child), 0);
    EXPECT_EQ(TestSupport::ReadFileText(result), app + "/Properties\nkelp\n" + app + "/Media\n");

    // A link to the program elsewhere still finds the folder of the program itself.
    const std::string link = environment.Base().Path("elsewhere/a/b/prog");
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(program, link);
    ASSERT_EQ(RunProgram(link, child), 0);
    EXPECT_EQ(TestSupport::ReadFileText(result), app + "/Properties\nkelp\n" + app + "/Media\n");
}

TEST(InitProperties, WholeStartTellsEveryPhaseInOrder)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    TestSupport::WriteFileText(folder + "/local.properties", "X=1\n");
    PhaseRecorder callback;
    InitProperties(Wide(folder).c_str(), L"stdout", nullptr, &callback);
    // The first four phases come with a table; the last two get null.
    EXPECT_EQ(callback.phases, (std::vector<std::wstring>{L"preLocal", L"preShared", L"preModules", L"preDefaults",
                                                          L"prePaths(global)", L"post(global)"}));
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.InitialLogFilePath")), L"stdout");
}

TEST(InitProperties, ModuleNameIsCutTo255Characters)
{
    StoreEnvironment environment;
    // 300 characters go in and 255 are kept; a longer name is cut, not refused.
    InitProperties(nullptr, L"stdout", std::wstring(300, L'm').c_str(), nullptr);
    EXPECT_EQ(Log::GetModuleName(), std::wstring(255, L'm'));
}

TEST(InitProperties, FileThatSetsTheInitialLogPathRaisesAfterThePathsAreDerived)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    // The file's value is in the table before InitProperties stores its own log path argument
    // under the same key, and that second store is what raises.
    TestSupport::WriteFileText(folder + "/local.properties", "InitialLogFilePath=/elsewhere.log\n");
    try {
        InitProperties(Wide(folder).c_str(), L"stdout", nullptr, nullptr);
        FAIL() << "no raise";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(std::wstring(e.GetMessageText()), L"Attempt to overwrite existing key local.InitialLogFilePath");
    }
    // The derived path is present in spite of the raise, which shows that the collision comes up
    // after the path step and not while the file is read.
    EXPECT_EQ(Narrow(GetString(nullptr, L"paths.MediaPath")), environment.DataRoot() + "/Media");
}

TEST(InitProperties, ForeignTemporaryFolderStopsTheStart)
{
    StoreEnvironment environment;
    // A link planted where the private temporary folder goes.
    const std::string temp = environment.Temp() + "/velumi-" + std::to_string(geteuid());
    // The link leads to a folder, so a check that followed it would find a directory; the raise
    // shows that the link itself is enough to stop the start.
    fs::create_directory_symlink(environment.Home(), temp);
    try {
        InitProperties(nullptr, L"stdout", nullptr, nullptr);
        FAIL() << "no raise";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(std::wstring(e.GetMessageText()),
                  L"Temporary folder " + Wide(temp) + L" is not a folder of this user");
    }
}
