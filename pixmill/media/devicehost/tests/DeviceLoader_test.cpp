// The device host against real plug-ins: the test devices are copied into a fresh folder
// per case, under the names the case needs, and loaded from there.
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Shared by the fixture's cases. It sits at namespace scope so that the captureless lambda in
// SetUp can return its address; SetUp empties it and Loaded() reads the loader's result from it.
Props::PropertyTable g_root;

// One built binary can serve under several names: tinyc.pdv is placed as "B.PDV", "swapped.impl"
// and "z.pdv" in different cases.
struct Copy {
    const char* built; // file in the test device folder
    const char* as;    // name in the case's folder
};

// Returns what the command writes to its standard output; error output appears only when the
// command itself ends in 2>&1. The exit status from pclose is dropped and a failed popen gives an
// empty string, so callers can judge by the text alone.
std::string Capture(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t got = 0;
    // With an item size of 1, fread returns a byte count, so a short last chunk is appended at its
    // true length. A count of 0 at the end or on an error stops the loop.
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    pclose(pipe);
    return output;
}

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }

// Gives each case its own temporary folder, log buffer and emptied property table. A case usually
// calls Place to fill the folder, Load to run the loader, then checks Loaded() for the names and
// Logged() for the messages.
class DeviceLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-devices-XXXXXX";
        // mkdtemp writes the final name over the X characters, which is why pattern is a local
        // array and not a pointer to a literal. The folder it makes is open to its owner only, so
        // the loader's check for writable folders passes by default.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // The fixture keeps its own reference to the sink it hands to the logger, so a case can
        // read or clear the text while the logger goes on writing to it.
        m_buffer = MakeCounted<Log::LogBuffer>();
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        // The table outlives the case, so without this the device list written by an earlier case
        // could still be read here.
        g_root.entries.clear();
        Props::SetGlobalRootSource([] { return &g_root; });
        InitMediaModel();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    }

    void TearDown() override
    {
        // Unloading comes first because devices write log lines as they go and their files are
        // still in the folder; the property source, the logger and the folder are taken away only
        // afterwards.
        UnloadDevices();
        Props::SetGlobalRootSource(nullptr);
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        fs::permissions(m_folder, fs::perms::owner_all);
        fs::remove_all(m_folder);
    }

    void Place(std::initializer_list<Copy> copies, const std::string& sub = {})
    {
        fs::path folder = sub.empty() ? fs::path(m_folder) : fs::path(m_folder) / sub;
        fs::create_directories(folder);
        // Sets mode 0750 explicitly, so the result doesn't depend on the umask. The loader refuses
        // devices in folders that others can write, so a looser mode here would make ordinary
        // cases fail.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        for (const Copy& copy : copies) {
            fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / copy.built, folder / copy.as,
                          fs::copy_options::overwrite_existing);
            // The copy may take over the mode of the built file, so it too is set to 0750
            // afterwards. The refusal cases then loosen exactly one thing.
            fs::permissions(folder / copy.as, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
    }

    void Load(const std::string& sub = {})
    {
        std::wstring folder = Wide(sub.empty() ? m_folder : m_folder + "/" + sub);
        LoadDevices(folder.c_str());
    }

    // The loader publishes the accepted names as one string joined with semicolons, such as
    // "a;echo;z".
    std::wstring Loaded() { return Props::GetString(&g_root, L"local.LoadedDevices"); }
    std::wstring LogText() { return m_buffer->GetText(); }
    bool Logged(const std::wstring& text) { return LogText().find(text) != std::wstring::npos; }
    std::wstring Path(const char* name) { return Wide(m_folder + "/" + name); }

    std::string m_folder;
    CountedPtr<Log::LogBuffer> m_buffer;
};

TEST_F(DeviceLoaderTest, AcceptedDevicesAreNamedInLoadOrder)
{
    // Covers the naming rules in one folder: an extension in capitals counts, while ".pdvx" and a
    // ".pdvl" without a matching device do not. The copies are listed out of order on purpose,
    // since the result "B;echo;tinyc" follows the names and not the order of placing.
    Place({{"tinyc.pdv", "tinyc.pdv"},
           {"echo.pdv", "echo.pdv"},
           {"tinyc.pdv", "B.PDV"},
           {"declining.pdv", "declining.pdv"},
           {"tinyc.pdv", "stray.pdvl"},
           {"tinyc.pdv", "notes.pdvx"}});
    Load();
    EXPECT_EQ(Loaded(), L"B;echo;tinyc");
    EXPECT_EQ(LoadedDeviceNames(), (std::vector<std::wstring>{L"B", L"echo", L"tinyc"}));
    EXPECT_TRUE(Logged(L"Loading device echo.pdv for Scriv"));
    // The loading line is written for a device that then declines as well, so this line alone does
    // not show that a device was accepted.
    EXPECT_TRUE(Logged(L"Loading device declining.pdv for Scriv"));
    EXPECT_FALSE(Logged(L"stray")) << "a loader library is never a device of its own";
    EXPECT_FALSE(Logged(L"notes"));
    EXPECT_FALSE(Logged(L"declining.pdv failed")) << "a device that declines is not reported";
    EXPECT_NE(OxSDK_MainGetSuite(L"tinyc"), nullptr) << "the C device offered its suite";

    std::vector<LoadedDeviceInfo> infos = LoadedDeviceInfos();
    // Must stop the test on a mismatch, because the lines below index into the vector. The order
    // is that of the names: 0 is B, 1 is echo and 2 is tinyc.
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].version, L"1.0");
    EXPECT_EQ(infos[1].description, L"Echo test device");
    EXPECT_EQ(infos[2].description, L"Tiny C test device");
}

TEST_F(DeviceLoaderTest, InfoListsEachDeviceWithItsVersionAndDescription)
{
    PipeContextPtr context;
    PipeContext* made = nullptr;
    ASSERT_EQ(PipeContextCreate(&made, L"Devices=true"), 0);
    context.reset(made);
    std::wstring text;
    PrintEngineInfo(text, context.get());
    // Nothing has been loaded yet, so this fixes the text for an empty list before the same
    // context is used again with two devices.
    EXPECT_EQ(text, L"\nNo Active OxSDK Devices\n");
    Place({{"echo.pdv", "echo.pdv"}, {"tinyc.pdv", "tinyc.pdv"}});
    Load();
    text.clear();
    PrintEngineInfo(text, context.get());
    EXPECT_EQ(text, L"\nActive OxSDK Devices:\n"
                    L"  Device: echo\n    Version: 1.0\n    Description: Echo test device\n\n"
                    L"  Device: tinyc\n    Version: 0.1\n    Description: Tiny C test device\n\n");
}

// clang-format off
struct FailureCase {
    const char* built;
    const char* as;
    const wchar_t* message; // after the path
};

const FailureCase kFailures[] = {
    {"failing.pdv", "failing.pdv", L" failed initialization: Parameter Bad"},
    {"corrupt.pdv", "corrupt.pdv", L" is corrupted."},
};
// clang-format on

TEST_F(DeviceLoaderTest, FailedDevicesAreLoggedAndNotListed)
{
    for (const FailureCase& failure : kFailures) {
        SCOPED_TRACE(failure.as);
        m_buffer->ClearText();
        // Each device gets a subfolder named after itself, so the second load does not meet the
        // first device again. That is why the expected path holds the name twice, as in
        // "failing.pdv/failing.pdv".
        Place({{failure.built, failure.as}}, failure.as);
        Load(failure.as);
        EXPECT_EQ(Loaded(), L"");
        EXPECT_TRUE(Logged(Wide(m_folder + "/" + failure.as + "/" + failure.as) + failure.message)) << LogText();
    }
}

TEST_F(DeviceLoaderTest, EmptyOrMissingFolderListsNothing)
{
    g_root.entries.clear();
    Load();
    EXPECT_EQ(Loaded(), L"");
    LoadDevices(L"/nonexistent/velumi/devices");
    EXPECT_EQ(Loaded(), L"");
}

TEST_F(DeviceLoaderTest, WithoutPropertyStoreTheFinalUpdateRaises)
{
    // Devices can still be loaded without a property store; what fails is writing the list of
    // names at the end. The exception leaves LoadDevices, and TearDown still unloads whatever was
    // loaded before it.
    Props::SetGlobalRootSource(nullptr);
    Place({{"tinyc.pdv", "tinyc.pdv"}});
    try {
        Load();
        FAIL() << "no exception";
    } catch (const Util::BaseException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"No properties dictionary for ForcePropertyValue");
    }
}

TEST_F(DeviceLoaderTest, PluginsOthersCanWriteAreRefused)
{
    // A folder others can write, and a file others can write in a safe folder.
    Place({{"echo.pdv", "echo.pdv"}}, "open");
    // Only the folder is opened up, to 0777; the device file inside keeps 0750. The refusal must
    // therefore come from the folder's mode.
    fs::permissions(fs::path(m_folder) / "open", fs::perms::all);
    Place({{"echo.pdv", "echo.pdv"}}, "file");
    // The reverse case: the folder stays at 0750 and the file goes from 0750 to 0752.
    fs::permissions(fs::path(m_folder) / "file" / "echo.pdv", fs::perms::others_write, fs::perm_options::add);
    // A link in a safe folder to a device that lies in a folder others can write.
    Place({}, "link");
    // The "link" folder itself is at 0750, so the loader can only refuse this device by looking at
    // where the link leads.
    fs::create_symlink(fs::path(m_folder) / "open" / "echo.pdv", fs::path(m_folder) / "link" / "echo.pdv");
    // A folder named through a link to that folder; the first folder loaded was safe.
    fs::create_directory_symlink(fs::path(m_folder) / "open", fs::path(m_folder) / "folderlink");
    for (const char* sub : {"open", "file", "link", "folderlink"}) {
        SCOPED_TRACE(sub);
        m_buffer->ClearText();
        Load(sub);
        EXPECT_EQ(Loaded(), L"");
        // The message names the path as it was given, through the link, and not the resolved
        // target in "open".
        EXPECT_TRUE(Logged(L"Device " + Wide(m_folder + "/" + sub + "/echo.pdv") +
                           L" refused: it or its folder can be written by others"))
            << LogText();
        // The device registers this command when it loads, so a null result shows that the refusal
        // came before the device could set anything up.
        EXPECT_EQ(FindPipeCommand(L"deviceEcho"), nullptr);
    }
}

TEST_F(DeviceLoaderTest, FoldersWithBlanksAndNonAsciiNamesLoad)
{
    // The bytes C3 A9 are the UTF-8 form of an accented e. A hex escape runs on for as long as hex
    // digits follow; the letter t is not one, so it ends the escape and no split literal is
    // needed.
    const std::string sub = "dev ices \xC3\xA9t\xC3\xA9";
    Place({{"echo.pdv", "echo.pdv"}}, sub);
    Load(sub);
    EXPECT_EQ(Loaded(), L"echo") << LogText();
    // The same folder named with a trailing separator and a "." segment.
    UnloadDevices();
    LoadDevices((Wide(m_folder + "/./" + sub) + L"/").c_str());
    EXPECT_EQ(Loaded(), L"echo") << LogText();
}

// A setting that lists two folders loads the devices of each.
TEST_F(DeviceLoaderTest, EveryListedFolderLoads)
{
    Place({{"echo.pdv", "echo.pdv"}}, "one");
    Place({{"tinyc.pdv", "tinyc.pdv"}}, "two");
    // The semicolon separates folders in the argument, just as it separates names in the resulting
    // list.
    LoadDevices((Wide(m_folder + "/one") + L";" + Wide(m_folder + "/two")).c_str());
    EXPECT_EQ(Loaded(), L"echo;tinyc") << LogText();
}

TEST_F(DeviceLoaderTest, LoaderLibrariesDecideHowTheirDeviceLoads)
{
    // Three groups share a stem, each pairing a .pdvl with a .pdv. For "swapped" the loader picks
    // the .impl, for "skipped" it turns the device down, and for "noexport" the loader library
    // itself cannot be used.
    Place({{"redirect.pdvl", "swapped.pdvl"},
           {"failing.pdv", "swapped.pdv"},
           {"tinyc.pdv", "swapped.impl"},
           {"skip.pdvl", "skipped.pdvl"},
           {"tinyc.pdv", "skipped.pdv"},
           {"corrupt.pdv", "noexport.pdvl"},
           {"tinyc.pdv", "noexport.pdv"}});
    Load();
    // The device is listed under its stem, although the file loaded was swapped.impl. The missing
    // "noexport" also shows that a loader library that fails does not make the host fall back to
    // the .pdv beside it.
    EXPECT_EQ(Loaded(), L"swapped") << LogText();
    EXPECT_FALSE(Logged(L"failed initialization")) << "the loader loaded the .impl, not the .pdv";
    EXPECT_TRUE(Logged(L"tinyc: loaded " + Path("swapped.impl")));
    std::wstring text = LogText();
    size_t first = text.find(L"skipped");
    ASSERT_NE(first, std::wstring::npos);
    EXPECT_EQ(text.find(L"skipped", first + 1), std::wstring::npos) << "after its loading line a skip is silent";
    EXPECT_TRUE(Logged(L"Failed to load " + Path("noexport.pdvl") + L" because ")) << LogText();
}

// Run by the next test in a child process: loads the folder named in the environment.
TEST(DeviceLoaderChild, LoadsTheFolderTheParentNames)
{
    // In an ordinary run the variable is not set and the test passes without doing anything; the
    // work happens only in the process started by the next test.
    const char* folder = std::getenv("VELUMI_CHILD_DEVICE_FOLDER");
    if (!folder)
        return;
    Props::PropertyTable root;
    // A captureless lambda may name a static local but not an ordinary one, so the static pointer
    // gives it access to root. The source is withdrawn at the end, before root is destroyed.
    static Props::PropertyTable* rootPointer = &root;
    Props::SetGlobalRootSource([] { return rootPointer; });
    InitMediaModel();
    InitPipe();
    LoadDevices(Wide(folder).c_str());
    std::printf("loaded=%ls\n", Props::GetString(&root, L"local.LoadedDevices"));
    UnloadDevices();
    Props::SetGlobalRootSource(nullptr);
}

TEST_F(DeviceLoaderTest, DynamicLoaderShowsTheLoaderLibraryUsedInsteadOfTheDevice)
{
    Place({{"redirect.pdvl", "swapped.pdvl"}, {"failing.pdv", "swapped.pdv"}, {"tinyc.pdv", "swapped.impl"}});
    std::string self(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(length, 0);
    // readlink returns the length and adds no terminator, so the string is cut to that length.
    self.resize(static_cast<size_t>(length));
    // LD_DEBUG is read when a process starts, hence the child process. With "files" the dynamic
    // loader reports each file it opens on the error stream, which 2>&1 merges into the captured
    // text. The filter matters: without it the child would run this test as well and start further
    // children.
    std::string output = Capture("env LD_DEBUG=files VELUMI_CHILD_DEVICE_FOLDER=" + m_folder + " " + self +
                                 " --gtest_filter=DeviceLoaderChild.* 2>&1");
    EXPECT_NE(output.find("loaded=swapped"), std::string::npos) << output;
    EXPECT_NE(output.find("file=" + m_folder + "/swapped.pdvl ["), std::string::npos) << output;
    EXPECT_NE(output.find("file=" + m_folder + "/swapped.impl ["), std::string::npos) << output;
    // The " [" after the name is needed: a search for "swapped.pdv" alone would also match the
    // "swapped.pdvl" line that is expected above.
    EXPECT_EQ(output.find("file=" + m_folder + "/swapped.pdv ["), std::string::npos) << output;
}

TEST_F(DeviceLoaderTest, DevicesUnloadLastLoadedFirst)
{
    Place({{"tinyc.pdv", "a.pdv"}, {"echo.pdv", "echo.pdv"}, {"tinyc.pdv", "z.pdv"}});
    Load();
    ASSERT_EQ(Loaded(), L"a;echo;z");
    m_buffer->ClearText();
    UnloadDevices();
    std::wstring text = LogText();
    // Compares positions in the log text. Both tinyc copies write the same prefix, so the path
    // tells z from a, and the offsets must rise in the order z, echo, a, the reverse of the load
    // order.
    size_t z = text.find(L"tinyc: unloaded " + Path("z.pdv"));
    size_t echo = text.find(L"echo: unloading");
    size_t a = text.find(L"tinyc: unloaded " + Path("a.pdv"));
    ASSERT_NE(z, std::wstring::npos) << text;
    ASSERT_NE(echo, std::wstring::npos) << text;
    ASSERT_NE(a, std::wstring::npos) << text;
    EXPECT_LT(z, echo);
    EXPECT_LT(echo, a);
    EXPECT_TRUE(LoadedDeviceNames().empty());
    EXPECT_EQ(FindPipeCommand(L"deviceEcho"), nullptr) << "the device removed its command";
    EXPECT_EQ(OxSDK_MainGetSuite(L"tinyc"), nullptr) << "the C device removed its suite";
}

TEST_F(DeviceLoaderTest, DeviceCommandRunsAndItsErrorTextsComeBack)
{
    Place({{"echo.pdv", "echo.pdv"}});
    Load();
    ASSERT_EQ(Loaded(), L"echo");
    ASSERT_NE(FindPipeCommand(L"deviceEcho"), nullptr);

    // The command line takes the address of this pointer, so a command may put another object in
    // its place. The code below therefore goes on with whatever object holds after the calls.
    PipeObj* object = new Raster(2, 2, kRasterTypeRGB24);
    std::wstring message;
    EXPECT_EQ(ExecuteCommandLine(&object, L"deviceEcho(Text=hello)", &message), kErrNone) << message;

    int code = ExecuteCommandLine(&object, L"deviceEcho(Fail=true)", &message);
    // The upper 16 bits hold the error class and the lower 16 the number within it: 0x00070001
    // would split into class 7 and number 1. The device's class must differ from 0; its value is
    // not fixed here.
    EXPECT_NE(code >> 16, 0) << "a code of the device's own class";
    EXPECT_EQ(code & 0xFFFF, 1);
    // Two texts come back for one failure: the fixed one registered for the code, and below it the
    // message for this particular job.
    EXPECT_STREQ(CuGetErrorText(static_cast<ErrorCode>(code)), L"Echo device asked to fail");
    EXPECT_EQ(message, L"echo refused the job");
    code = ExecuteCommandLine(&object, L"deviceEcho", &message);
    EXPECT_STREQ(CuGetErrorText(static_cast<ErrorCode>(code)), L"Echo device has no text");

    // The same command through the Pipe suite's context slot: its message is stored as it
    // is, a percent sign included.
    const OxSDK_PipeSuite& pipe = PipeSuite();
    const OxSDK_PipeCmdSuite& cmd = PipeCmdSuite();
    PipeContextPtr context(PipeContextSuite().New());
    ASSERT_TRUE(context);
    context->target = object;
    // The name is written in capitals to show that commands are found regardless of case.
    EXPECT_EQ(cmd.SetName(context->params, L"DEVICEECHO"), kErrNone);
    EXPECT_EQ(cmd.SetText(context->params, L"Text", L"50% more"), kErrNone);
    EXPECT_EQ(pipe.ExecuteContext(context.get()), kErrNone);
    // Parameters stay in the context between runs, so "50% more" is still set here and turns up in
    // the message of the failing run.
    EXPECT_EQ(cmd.SetText(context->params, L"Fail", L"true"), kErrNone);
    code = pipe.ExecuteContext(context.get());
    EXPECT_EQ(code & 0xFFFF, 1);
    EXPECT_EQ(context->errorCode, code);
    ASSERT_NE(context->errorMessage, nullptr);
    EXPECT_STREQ(context->errorMessage, L"echo refused 50% more");
    // Deletes through the context because a command may have replaced the target, then clears the
    // field so that the context does not keep a pointer to a deleted object.
    delete context->target;
    context->target = nullptr;
}

TEST_F(DeviceLoaderTest, DeviceCommandRunsOnManyThreads)
{
    Place({{"echo.pdv", "echo.pdv"}, {"tinyc.pdv", "tinyc.pdv"}});
    Load();
    ASSERT_EQ(Loaded(), L"echo;tinyc");
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so each thread writes only its own
    // element and no lock is needed. The counts are compared on the main thread after all have
    // joined.
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        // The index is captured by value because the loop goes on changing it; the vector can be
        // captured by reference because the joins come before it goes out of scope.
        threads.emplace_back([t, &failures] {
            PipeObj* object = new Raster(2, 2, kRasterTypeRGB24);
            for (int i = 0; i < 50; ++i) {
                std::wstring message;
                if (ExecuteCommandLine(&object, L"deviceEcho(Text=x)", &message) != kErrNone)
                    ++failures[t];
                // Here success is the fault, since the device was asked to fail. Each thread makes
                // 50 passes of two commands, which gives 400 runs over the four threads.
                if (ExecuteCommandLine(&object, L"deviceEcho(Fail=1)", &message) == kErrNone)
                    ++failures[t];
            }
            delete object;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(TestDevices, ExportOnlyTheirEntryPoint)
{
    // clang-format off
    const std::pair<const char*, const char*> kModules[] = {
        {"echo.pdv", "OxSDKDeviceEntrypoint"},
        {"invert.pdv", "OxSDKDeviceEntrypoint"},
        {"hostcalls.pdv", "OxSDKDeviceEntrypoint"},
        {"rawformat.pdv", "OxSDKDeviceEntrypoint"},
        {"tinyc.pdv", "OxSDKDeviceEntrypoint"},
        {"skip.pdvl", "OxSDKDeviceLoaderEntrypoint"},
        {"redirect.pdvl", "OxSDKDeviceLoaderEntrypoint"},
    };
    // clang-format on
    for (const auto& [file, entry] : kModules) {
        SCOPED_TRACE(file);
        std::string output = Capture(std::string("nm -D --defined-only ") + VELUMI_TEST_DEVICES + "/" + file + " 2>&1");
        std::istringstream lines(output);
        std::vector<std::string> functions;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string address, kind, name;
            // nm prints address, kind and name; T is a global function, W a weak symbol and i an
            // indirect function. Weak ones count because inline and template functions are
            // exported that way. Lines that do not have three fields are passed over, including
            // many error messages, but remain visible in the failure output.
            if (fields >> address >> kind >> name && (kind == "T" || kind == "W" || kind == "i"))
                functions.push_back(name);
        }
        EXPECT_EQ(functions, std::vector<std::string>{entry}) << output;
    }
}

} // namespace
