/*
 * Loads property files from fixture and temporary folders into the one store of the process, then
 * checks which value wins, which paths are derived from it and what the listings show. A test that
 * loads first sets up a StoreEnvironment, then calls CreateGlobalDictionary and reads back with a
 * null table, which stands for the root of that store. SetDefaultPaths and InitExternalDevicePath
 * come after the creation, because they work from the loaded local keys. While a store exists a
 * second creation changes nothing, so a test that wants its own files must begin without one.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyFolder.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropsInitCallback.h"
#include "pixmill/foundation/props/SecretKeys.h"
#include "pixmill/foundation/props/tests/support/StoreEnvironment.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Props;
using TestSupport::LogCapture;
using TestSupport::StoreEnvironment;

namespace {

const std::string kFixtures = VELUMI_TEST_FIXTURES;
const std::string kStore = kFixtures + "/store";

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }

std::string Narrow(const std::wstring& text) { return CuNativePath(text); }

// Replaces each occurrence from left to right and continues behind the inserted text, so a
// replacement that contains the searched text is not expanded again. The searched text must not be
// empty: an empty one is found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Returns the global store's dump as text with plain LF line ends, so that it can be compared with
// a listing kept in a file.
std::string Dumped(const std::string& file)
{
    {
        // The inner block ends the writer's life before the file is read back; otherwise text
        // still held in its buffer could be absent from the result.
        Util::BufferedFile out(Wide(file), L"w");
        Dump(&out);
    }
    // Files opened by path write CR LF.
    return Replace(TestSupport::ReadFileText(file), "\r\n", "\n");
}

struct Expected {
    const wchar_t* key;
    // An empty text is not the same as an absent value: the first expects the key to read as
    // empty, the second expects that no entry exists at all.
    std::optional<std::wstring> value; // absent: the key must not exist
};

// Checks the keys in the global store. The checks don't stop at the first failure, so one run
// reports all wrong keys, each by its name.
void ExpectValues(const std::vector<Expected>& expected)
{
    for (const Expected& e : expected) {
        PropertyEntry* entry = Lookup(nullptr, e.key, nullptr);
        // Absence has to be tested on the entry, because GetString gives empty text for a missing
        // key just as for an empty one. For the same reason an expected value of L"" would also
        // pass when the key is missing.
        if (!e.value) {
            EXPECT_EQ(entry, nullptr) << Narrow(e.key);
            continue;
        }
        EXPECT_EQ(std::wstring(GetString(nullptr, e.key)), *e.value) << Narrow(e.key);
    }
}

} // namespace

// Each key is decided by a different layering rule. Files are taken from the local folder, then
// the shared one, then the modules, and a later file overwrites an earlier one unless a "_user"
// companion has set the key. The defaults come last and only fill gaps.
TEST(PropertyStore, LocalSharedAndModuleFilesLayerInLoadingOrder)
{
    StoreEnvironment environment;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    ExpectValues({
        {L"local.X", L"shared"},   // the shared folder after the local one
        {L"local.Y", L"user"},     // a "_user" companion beats later files
        {L"local.Z", L"module2a"}, // modules last, in list order, walked folders by name
        {L"local.OnlyLocal", L"1"},
        {L"local.M2a", L"1"}, // a folder named "PROPERTIES" counts
        {L"local.M2b", L"1"},
        {L"local.C", L"1"},
        {L"local.Hidden", std::nullopt}, // folders starting with '_' are not entered
        {L"local.Deeper", std::nullopt}, // nor a properties folder below a collected one
        {L"a.b.c", L"1"},                // a dotted file name nests
        {L"global.Greeting", L"shared hello"},
        {L"global.db.UserCredential", L"fixture-credential"},
        {L"local.MediaSocketPort", L"9877"}, // defaults fill what no file set
        {L"local.FileFormatConfig", L"enableall"},
        {L"global.UserPassword", std::nullopt}, // shipped in a file, not built in
    });
}

// Compares the whole dump with a stored listing, so a change in order, layout or masking shows up
// as well as a wrong value.
TEST(PropertyStore, DumpMatchesTheExpectedListing)
{
    StoreEnvironment environment;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    std::string expected = TestSupport::ReadFileText(kStore + "/expected.dump");
    // The listing holds placeholders where the text depends on the machine or the checkout, such
    // as the fixture folder, the temporary folder and the host name. They are filled in here,
    // before the comparison.
    expected = Replace(expected, "{f}", kFixtures);
    expected = Replace(expected, "{temp}", Narrow(PrivateTempFolder()));
    expected = Replace(expected, "{host}", Narrow(HostName()));
    // This name is taken from the store itself, so the test proves where it appears in the dump
    // but not that it is correct.
    expected = Replace(expected, "{cleanhost}", Narrow(GetString(nullptr, L"local.CleanRenderhostHostName")));
    EXPECT_EQ(Dumped(environment.Base().Path("dump.txt")), expected);
}

TEST(PropertyStore, DumpListingsAndLogsHoldNoSecretValue)
{
    StoreEnvironment environment;
    // The capture starts before the load, so that messages written while the files are read are
    // searched too.
    LogCapture log;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    // The derived paths are added first, so the listings below cover the store in its complete
    // state.
    SetDefaultPaths();
    // PrintPropertiesList writes to standard output: catch it in a file.
    const std::string printed = environment.Base().Path("printed.txt");
    // Text already waiting in the stdio buffer must go to the real output now; after the switch it
    // would end up in the file.
    fflush(stdout);
    // Keeps a second descriptor for the real output, the only way back once descriptor 1 has been
    // redirected.
    int saved = dup(1);
    FILE* target = fopen(printed.c_str(), "w");
    ASSERT_NE(target, nullptr);
    dup2(fileno(target), 1);
    PrintPropertiesList();
    // Flushed while descriptor 1 still leads to the file. If the descriptor were restored first,
    // the buffered end of the listing would go to the real output and the file would be cut short.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(target);

    // Gathers the three forms of listing and the log under a name each, so that a failure tells
    // which output showed a secret.
    const std::vector<std::pair<const char*, std::string>> listings = {
        {"Dump", Dumped(environment.Base().Path("dump.txt"))},
        {"DumpText", Narrow(DumpText(nullptr))},
        {"PrintPropertiesList", TestSupport::ReadFileText(printed)},
        {"log", Narrow(log.Text())},
    };
    for (const auto& [name, text] : listings) {
        for (const char* secret :
             {"fixture-admin-secret", "fixture-token-value", "fixture-api-key", "fixture-credential"})
            EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows " << secret;
    }
    // The log is left out here because it is not a listing: it must not show a secret, but it need
    // not mention the keys.
    for (const auto& [name, text] : listings) {
        if (std::string(name) == "log")
            continue;
        // A masked key still has to be listed by name. Without this check a listing that dropped
        // the secret keys altogether would pass the search above.
        for (const char* masked :
             {"AdminPassword=********", "ServiceToken=********", "ApiKey=********", "UserCredential=********"})
            EXPECT_NE(text.find(masked), std::string::npos) << name << " lacks " << masked;
        // An ordinary value must stay readable, which rules out a listing that masks everything.
        EXPECT_NE(text.find("Greeting=shared hello"), std::string::npos) << name;
    }
}

// Only the text behind the last dot decides, and its case does not matter. So
// local.Vazud.connectionSTRING is secret, while local.ConnectionString.Name is judged by "Name"
// and is not. In local.Keyboard.Layout the letters "Key" stand in an earlier segment and count for
// nothing.
TEST(PropertyStore, SecretsAreToldByTheKeysLastSegment)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"global.AdminPassword", true},         {L"local.Vazud.AccountKey", true},
        {L"local.Vazud.ConnectionString", true}, // holds the account key
        {L"local.Vazud.connectionSTRING", true}, {L"local.Vazud.AccountName", false},
        {L"local.ConnectionString.Name", false}, {L"local.Keyboard.Layout", false},
    };
    for (const auto& [key, secret] : cases)
        EXPECT_EQ(Props::IsSecretKey(key), secret) << Narrow(key);
}

TEST(PropertyStore, WithoutAFolderTheRootIsACopyOfTheDefaults)
{
    StoreEnvironment environment;
    // With no folder given there are no files to layer, so the values read below are the built-in
    // ones.
    CreateGlobalDictionary(nullptr, nullptr, nullptr);
    // This reference keeps the dictionary alive beyond the release further down, so the pointer
    // comparisons are made against an object that still exists.
    std::shared_ptr<PropertiesDictionary> store = GetGlobalDictionary();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(GetInt(nullptr, L"local.MediaSocketPort", 0), 9877);
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.LocalFontsPath")), L"/usr/share/fonts");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.LocalColorProfilesPath")), L"/usr/share/color/icc");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.TempPath")), PrivateTempFolder());
    // Changing the root leaves the defaults as built.
    SetValue(nullptr, L"local.MediaSocketPort", L"1", true, false);
    // The defaults are a table of their own. If the root shared its sub-tables with them, the
    // write to local.MediaSocketPort would show here as "1".
    EXPECT_EQ(std::wstring(GetString(store->Defaults(), L"local.MediaSocketPort")), L"9877");
    // A second creation changes nothing.
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    // The same object is still in place although a folder was passed this time: an existing store
    // has to be released before another can be loaded.
    EXPECT_EQ(GetGlobalDictionary(), store);
    ReleaseGlobalDictionary();
    EXPECT_EQ(GetGlobalDictionary(), nullptr);
    // Reading without a store gives empty text and does not raise. Writing is stricter and raises,
    // as the test of the derived paths shows.
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.MediaSocketPort")), L"");
    ReleaseGlobalDictionary(); // nothing happens when already empty
}

TEST(PropertyStore, FolderListsFewerDotsFirstAndLaterFoundFirstAmongEquals)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    // Four of these names qualify. The ending is matched without regard to case, so
    // Upper.PROPERTIES counts, and notes.txt does not.
    for (const char* name :
         {"a.b.properties", "global.properties", "local.properties", "notes.txt", "Upper.PROPERTIES"})
        TestSupport::WriteFileText(folder + "/" + name, "k=1\n");
    // A folder with a matching name must not be listed as a file.
    std::filesystem::create_directories(folder + "/dir.properties");
    PropertyFolder scan;
    EXPECT_TRUE(scan.Refresh(Wide(folder).c_str()));
    std::vector<std::string> names;
    for (const PropertyFolder::File& file : scan.Files())
        names.push_back(Narrow(file.path.substr(file.path.rfind(L'/') + 1)));
    // Read in name order (Upper, a.b, global, local); each goes before the first listed
    // file with as many dots or more.
    EXPECT_EQ(names, (std::vector<std::string>{"local.properties", "global.properties", "Upper.PROPERTIES",
                                               "a.b.properties"}));
    // The return value tells whether the listing differs from the previous scan, so a second look
    // at the same unchanged folder gives false.
    EXPECT_FALSE(scan.Refresh(Wide(folder).c_str())); // nothing changed
    // A missing folder is no error. The four files found before are dropped, and that counts as a
    // change.
    EXPECT_TRUE(scan.Refresh(Wide(environment.Base().Path("missing")).c_str()));
    EXPECT_TRUE(scan.Files().empty());
}

TEST(PropertyStore, ModuleListNamesFoldersAndWalks)
{
    const std::wstring m2 = Wide(kStore + "/modules/M2");
    struct Case {
        std::wstring list;
        std::vector<std::wstring> folders;
    };
    const std::vector<Case> cases = {
        {L"", {}},
        {L"/x", {L"/x/Properties"}},
        {L"/x;;/y", {L"/x/Properties", L"/Properties", L"/y/Properties"}},
        {m2 + L"/*", {m2 + L"/a/PROPERTIES", m2 + L"/b/properties", m2 + L"/c/properties"}},
        {m2 + L"\\*", {m2 + L"/a/PROPERTIES", m2 + L"/b/properties", m2 + L"/c/properties"}},
        {L"/no/such/folder/*", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> out;
        CollectModuleFolders(c.list.c_str(), out);
        EXPECT_EQ(out, c.folders) << Narrow(c.list);
    }
}

namespace {

// One property file and the paths that must follow from it. The expected values may hold
// placeholders, which the test fills in once the folders of the run are known.
struct PathsCase {
    const char* name;
    const char* localFile; // local.properties of the store's folder
    std::vector<Expected> expected;
};

} // namespace

// The second case shows the joining. In "m1;/abs//m2" each part is handled alone: m1 is relative
// and goes under the folder of the property file, while /abs//m2 stays absolute and loses the
// doubled slash. The log file is built from three keys, /logs, box and Mine.log, into
// /logs/box/Mine.log. The empty LocalFontsPath keeps the system folder from being filled in, so
// the fonts path is /f alone, without a trailing semicolon.
TEST(PropertyStore, DerivedPathsFollowLocalKeysElseTheDataRoot)
{
    // {d} is the data root, {c} the folder of the case's property file, {t} the private
    // temporary folder.
    const std::vector<PathsCase> cases = {
        {"NothingSetGivesTheDataRoot",
         "",
         {{L"paths.MediaPath", L"{d}/Media"},
          {L"paths.ScriptsPath", L"{d}/Scripts"},
          {L"paths.FontsPath", L"{d}/Fonts;/usr/share/fonts"},
          {L"paths.ColorProfilesPath", L"{d}/ColorProfiles;/usr/share/color/icc"},
          {L"paths.SysPath", L"{d}/Sys"},
          {L"paths.TempPath", L"{t}"},
          {L"paths.HotFoldersPath", L"{d}/HotFolders"},
          {L"paths.OutputPath", L"{d}/Generated"},
          {L"paths.MediaResultsPath", L"{d}/Generated/MediaResults"},
          {L"paths.MediaCachePath", L"{d}/Generated/MediaCache"},
          {L"paths.ScriptErrorsPath", L"{d}/Generated/ScriptErrors"},
          {L"paths.DependenciesPath", L"{d}/Generated/Dependencies"},
          {L"paths.GlobalLogFilePath", L"{d}/Logs"},
          {L"paths.ScriptErrorsLogPath", L"{d}/Logs/ScriptErrors.log"},
          {L"paths.LocalLogsPath", L"{d}/Logs/{h}"},
          {L"paths.LogFilePath", L"{d}/Logs/{h}/Renderhost.log"}}},
        {
            "LocalKeysAreResolvedAndJoined",
            "MediaPath=m1;/abs//m2\nOutputPath=out\nSharedLogsPath=/logs\nLogFileName=Mine.log\n"
            "CleanRenderhostHostName=box\nScriptErrorsName=E.log\nSharedFontsPath=/f\nLocalFontsPath=\n"
            "TempPath=/var/tmp/x\nHotFoldersPath=hot\n",
            {{L"paths.MediaPath", L"{c}/m1;/abs/m2"},
             {L"paths.OutputPath", L"{c}/out"},
             {L"paths.MediaCachePath", L"{c}/out/MediaCache"},
             {L"paths.GlobalLogFilePath", L"/logs"},
             {L"paths.ScriptErrorsLogPath", L"/logs/E.log"},
             {L"paths.LocalLogsPath", L"/logs/box"},
             {L"paths.LogFilePath", L"/logs/box/Mine.log"},
             {L"paths.FontsPath", L"/f"},
             {L"paths.TempPath", L"/var/tmp/x"},
             {L"paths.HotFoldersPath", L"{c}/hot"}},
        },
    };
    for (const PathsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that neither files nor derived paths of one case reach the
        // next.
        StoreEnvironment environment;
        const std::string folder = environment.Base().Path("cfg");
        TestSupport::WriteFileText(folder + "/local.properties", c.localFile);
        CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
        SetDefaultPaths();
        for (const Expected& e : c.expected) {
            // Works on a copy because the cases are constant; the placeholders get their text only
            // now.
            std::optional<std::wstring> value = e.value;
            if (value) {
                std::string text = Narrow(*value);
                text = Replace(text, "{d}", environment.DataRoot());
                text = Replace(text, "{c}", folder);
                text = Replace(text, "{h}", Narrow(GetString(nullptr, L"local.CleanRenderhostHostName")));
                // The name of the private folder is put together here by hand from the temporary
                // folder and the effective user id, so the test does not rely on PrivateTempFolder
                // to check itself.
                text = Replace(text, "{t}", environment.Temp() + "/velumi-" + std::to_string(geteuid()));
                value = Wide(text);
            }
            ExpectValues({{e.key, value}});
        }
    }
}

// Deriving sets its keys without leave to replace, so a path that is already present stops it with
// a message naming the key.
TEST(PropertyStore, DerivingPathsTwiceOrOverAFileValueRaises)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    // The file name supplies the first segment: MediaPath in paths.properties becomes
    // paths.MediaPath, one of the keys SetDefaultPaths wants to create.
    TestSupport::WriteFileText(folder + "/paths.properties", "MediaPath=/set/by/file\n");
    CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
    try {
        SetDefaultPaths();
        FAIL() << "no raise";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(std::wstring(e.GetMessageText()), L"Attempt to overwrite existing key paths.MediaPath");
    }
    // With the store gone there is no root to write to, so the next call fails for a different
    // reason and with a different message.
    ReleaseGlobalDictionary();
    try {
        SetDefaultPaths();
        FAIL() << "no raise";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(std::wstring(e.GetMessageText()), L"No properties dictionary for SetPropertyValue");
    }
}

TEST(PropertyStore, EmptyOutputPathGivesTheCurrentFoldersGenerated)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    TestSupport::WriteFileText(folder + "/local.properties", "OutputPath=\n");
    CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
    SetDefaultPaths();
    // An empty value is no value: the Linux default under the data root applies.
    EXPECT_EQ(Narrow(GetString(nullptr, L"paths.OutputPath")), environment.DataRoot() + "/Generated");
    // The cache folder is built from the output path after its default has been applied, not from
    // the empty text in the file.
    EXPECT_EQ(Narrow(GetString(nullptr, L"paths.MediaCachePath")), environment.DataRoot() + "/Generated/MediaCache");
}

// The temporary folder lies under a name that can be predicted, so it is accepted only as a real
// folder. Setting the default paths creates it as a side effect.
TEST(PropertyStore, PrivateTempFolderIsMadeForTheUserAndAForeignOneRefused)
{
    StoreEnvironment environment;
    const std::string temp = environment.Temp() + "/velumi-" + std::to_string(geteuid());
    CreateGlobalDictionary(nullptr, nullptr, nullptr);
    SetDefaultPaths();
    struct stat info;
    // lstat describes the name itself. With stat a link to a folder would look like the folder it
    // leads to.
    ASSERT_EQ(lstat(temp.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask removes the file type bits. What remains must be exactly 0700: full access for the
    // owner and none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    // An existing folder of the user's is taken as it is.
    EXPECT_NO_THROW(EnsurePrivateFolder(Wide(temp)));
    // Something planted at the name is refused: a link (even to the user's own folder)
    // and a file.
    std::filesystem::remove_all(temp);
    // The target is a real folder, so a check that followed the link would accept it.
    std::filesystem::create_directory_symlink(environment.Home(), temp);
    EXPECT_THROW(EnsurePrivateFolder(Wide(temp)), Util::BaseException);
    // Removes only the link and leaves the folder it points to, which makes room for the plain
    // file tried next.
    std::filesystem::remove(temp);
    TestSupport::WriteFileText(temp, "x");
    EXPECT_THROW(EnsurePrivateFolder(Wide(temp)), Util::BaseException);
}

namespace {
// The hook is a plain function without a context argument, so what it receives has to be collected
// in a global.
std::vector<std::wstring> g_loadedDeviceFolders;
void RecordDevices(const wchar_t* folder) { g_loadedDeviceFolders.push_back(folder); }
} // namespace

// Unlike SetDefaultPaths, InitExternalDevicePath accepts a value that a file has already set and
// uses it as it stands. A local key is resolved against the folder of its file, and without either
// the data root supplies the folder.
TEST(PropertyStore, DevicesFolderExtendsPathAndLoadsThroughTheHook)
{
    struct Case {
        const char* name;
        const char* file; // paths.properties or local.properties text
        const char* fileName;
        std::string expected; // {c}: the case's folder, {d}: the data root
    };
    const std::vector<Case> cases = {
        {"SetByPathsFileIsTakenUnchanged", "ExternalDevicePath=/opt/dev;/opt/dev2\n", "paths.properties",
         "/opt/dev;/opt/dev2"},
        {"LocalKeyIsResolved", "ExternalDevicePath=plug\n", "local.properties", "{c}/plug"},
        {"NothingSetGivesTheDataRoot", "", "local.properties", "{d}/Devices"},
    };
    Util::SetLoadDevicesHook(RecordDevices);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreEnvironment environment;
        // A fixed start value makes the extended PATH predictable and gives each case the same
        // starting point, since the call appends to it.
        setenv("PATH", "/usr/bin:/bin", 1);
        g_loadedDeviceFolders.clear();
        const std::string folder = environment.Base().Path("cfg");
        TestSupport::WriteFileText(folder + "/" + c.fileName, c.file);
        CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
        InitExternalDevicePath();
        std::string expected = Replace(Replace(c.expected, "{c}", folder), "{d}", environment.DataRoot());
        EXPECT_EQ(Narrow(GetString(nullptr, L"paths.ExternalDevicePath")), expected);
        // The property separates folders by semicolons, PATH by colons. The first case turns
        // "/opt/dev;/opt/dev2" into "/usr/bin:/bin:/opt/dev:/opt/dev2".
        EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + Replace(expected, ";", ":"));
        // The hook is called once with the whole list, semicolons included; splitting it is left
        // to the receiver.
        EXPECT_EQ(g_loadedDeviceFolders, std::vector<std::wstring>{Wide(expected)});
    }
    // The hook stays installed for the whole process until it is replaced, so it is taken out
    // before other tests run.
    Util::SetLoadDevicesHook(nullptr);
}

namespace {

// Records the phases and also changes values during them, to show that a callback may write to the
// table while it is being loaded.
class RecordingCallback : public PropsInitCallback {
public:
    void OnPhase(PropertyTable* table, const wchar_t* phase) override
    {
        phases.push_back(phase);
        tables.push_back(table);
        // Forcing between the steps: the shared folder then wins over this value.
        if (std::wstring(phase) == L"preShared")
            SetValue(table, L"local.X", L"forced", false, true);
        // Here the files are done and only the defaults remain. They fill missing keys only, so
        // the value set now survives.
        if (std::wstring(phase) == L"preDefaults")
            SetValue(table, L"local.MediaSocketPort", L"1234", false, true);
    }
    std::vector<std::wstring> phases;
    std::vector<PropertyTable*> tables;
};

} // namespace

TEST(PropertyStore, LoadingTellsTheCallbackItsPhasesWithTheNewRoot)
{
    StoreEnvironment environment;
    RecordingCallback callback;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, &callback);
    // Each phase is told once, before its step, and in the order in which the steps run.
    EXPECT_EQ(callback.phases, (std::vector<std::wstring>{L"preLocal", L"preShared", L"preModules", L"preDefaults"}));
    // The table handed out during loading is the later root itself, not a copy, which is why the
    // values forced by the callback can be read from the store.
    for (PropertyTable* table : callback.tables)
        EXPECT_EQ(table, GetGlobalDictionary()->Root());
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.X")), L"shared");
    EXPECT_EQ(GetInt(nullptr, L"local.MediaSocketPort", 0), 1234); // a forced value beats the default
}

TEST(PropertyStore, OnlyRegularFilesAreRead)
{
    StoreEnvironment environment;
    const std::string folder = environment.Base().Path("cfg");
    TestSupport::WriteFileText(folder + "/local.properties", "Fine=1\n");
    TestSupport::WriteFileText(folder + "/global.properties", "Fine=2\n");
    // A FIFO named like a property file is neither opened nor waited for.
    ASSERT_EQ(mkfifo((folder + "/fifo.properties").c_str(), 0600), 0);
    // A folder is skipped as well, even when its name ends like that of a property file.
    std::filesystem::create_directories(folder + "/locked.properties");
    CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.Fine")), L"1");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"global.Fine")), L"2");
    // Not even an empty table may be left under the name of a skipped file.
    EXPECT_EQ(Lookup(nullptr, L"fifo", nullptr), nullptr);
}

TEST(PropertyStore, OddFilesAndFoldersNeverStopTheLoad)
{
    StoreEnvironment environment;
    LogCapture log;
    const std::string folder = environment.Base().Path("cfg");
    std::string deepName;
    // One level more than allowed: the name becomes "d." repeated kMaxKeyDepth + 1 times, followed
    // by the ending.
    for (size_t i = 0; i < kMaxKeyDepth + 1; ++i)
        deepName += "d.";
    TestSupport::WriteFileText(folder + "/" + deepName + "properties", "k=1\n"); // too many levels
    TestSupport::WriteFileText(folder + "/local.properties", "Fine=1\nModulesPath=../mods/*\n");
    // The two bytes are not valid UTF-8. Each is read as one U+FFFD, and the key itself is kept.
    TestSupport::WriteFileText(folder + "/bad.properties", std::string("k=\xff\xfe\n", 5));
    // A module tree with a link back to its own top: the walk never follows links.
    std::filesystem::create_directories(environment.Base().Path("mods/m/Properties"));
    std::filesystem::create_directory_symlink(environment.Base().Path("mods"), environment.Base().Path("mods/m/loop"));
    TestSupport::WriteFileText(environment.Base().Path("mods/m/Properties/local.properties"), "FromModule=1\n");
    // A link named like a property file that leads to a device is not read.
    std::filesystem::create_symlink("/dev/zero", folder + "/zero.properties");

    CreateGlobalDictionary(Wide(folder).c_str(), nullptr, nullptr);
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.Fine")), L"1");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.FromModule")), L"1");
    EXPECT_EQ(std::wstring(GetString(nullptr, L"bad.k")), L"\uFFFD\uFFFD");
    // The file that is too deep is refused as a whole and leaves no partly built chain of tables
    // behind.
    EXPECT_EQ(Lookup(nullptr, L"d", nullptr), nullptr);
    EXPECT_EQ(Lookup(nullptr, L"zero", nullptr), nullptr);
    // The refusal is only logged. The keys checked above show that the other files were loaded all
    // the same.
    EXPECT_NE(log.Text().find(L"Property key deeper than 64 levels refused"), std::wstring::npos);
}
