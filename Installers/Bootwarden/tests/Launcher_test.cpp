// Bootwarden, the built program, in a temporary launcher folder: nginx on 127.0.0.1
// serves the deployment document and 7-Zip packages (signed with openssl over http,
// unsigned over https), and scripts stand for renderhost and java, recording their
// arguments and folder and ending with the code a test gives them.
#include "support/LauncherServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Installers/Bootwarden/Process.h"

using launchertest::LauncherFolder;
using launchertest::LauncherServer;
using launchertest::RunCaptured;
using nettest::ReadFile;
using nettest::TempFolder;
using nettest::WriteFile;

namespace {

// An exit status keeps the low eight bits, and -4 & 0xff is 252.
constexpr int kExitRestart = 252; // System.exit(-4)

bool Exists(const std::string& path)
{
    struct stat facts {};
    return stat(path.c_str(), &facts) == 0;
}

// The limit counts the 50 ms sleeps and not the time the condition itself takes, so a slow
// condition stretches the wait. The call after the loop catches a change during the last sleep.
// Once the condition has returned true it is not called again, which WaitExit needs because its
// condition reaps the process.
template <class Condition>
bool WaitUntil(Condition condition, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

int Tool(const std::vector<std::string>& argv)
{
    std::string output;
    return bootwarden::RunToEnd(argv, &output, 60);
}

// Builds the one shell script that plays all three components. It tells them apart by the last
// argument: a name ending in VelumiHttpServer makes it "vws", one ending in Taskclient makes it
// "client", and anything else, including no arguments, leaves "renderhost". The records folder is
// put between single quotes, so its path must not contain one.
std::string StandIn(const std::string& records)
{
    // The record holds pid, working folder, program and arguments, one to a line. It is written
    // under a .tmp name and then renamed, so a test that sees the .args file sees all of it. The
    // script then looks for its .exit file every 0.1 seconds, 900 times or about 90 seconds, and
    // ends with the code found there, or 0 without one. It removes that file so that a restarted
    // component does not end at once. The ignore-term file is looked at once, at the start.
    return "#!/bin/sh\nrec='" + records +
           "'\n[ -f \"$rec/ignore-term\" ] && trap '' TERM\nname=renderhost\nfor a in \"$@\"; do last=$a; done\n"
           "case \"$last\" in *VelumiHttpServer) name=vws;; *Taskclient) name=client;; esac\n"
           "{ echo $$; pwd; echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$rec/$name.tmp\"\n"
           "mv \"$rec/$name.tmp\" \"$rec/$name.args\"\n"
           "i=0\nwhile [ ! -f \"$rec/$name.exit\" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done\n"
           "code=$(cat \"$rec/$name.exit\" 2>/dev/null || echo 0)\nrm -f \"$rec/$name.exit\"\nexit $code\n";
}

// Packages, keys and the server, made once for all tests.
struct Packages {
    // The keys come first because Package signs what it builds. The launcher is configured with
    // the public half of key.pem; other.pem makes signatures that are well formed but come from
    // the wrong key.
    Packages()
    {
        const std::string dir = folder.path();
        Tool({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/key.pem"});
        Tool({"/usr/bin/openssl", "pkey", "-in", dir + "/key.pem", "-pubout", "-out", dir + "/key.pub"});
        Tool({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/other.pem"});
        // Versions 7 and 8 differ in their start arguments. The empty values and the backslash in
        // the results path are there for the launcher to fill in and rewrite, which the first
        // launcher test checks.
        for (const char* version : {"7", "8"}) {
            Package(
                "client" + std::string(version),
                {{"properties/client/Taskclient.properties", "MinerEmailAddress=\nMinerEntityName=\nMinerDisplayName=\n"
                                                             "ExitResultsFilePath=exit\\results.txt\n"},
                 {"properties/client/log4j2.properties", "property.filename=logs/client.log\n"},
                 {"__start.args", std::string("-cp client") + version + "\n"}});
        }
        // The C:/Program Files paths are to be replaced by folders of the machine the launcher
        // runs on.
        Package("vws3", {{"properties/velumi.properties",
                          "SharedResultsCachePath=C:/Program Files/Ostrand/VelumiCore/Shared/Generated/cache\n"
                          "SharedPropertiesPath=C:/Program Files/Ostrand/VelumiCore\n"},
                         {"properties/log4j2.properties", "property.filename=logs/vws.log\n"},
                         {"__start.args", "-cp vws\n"}});
        // Python's zipfile stores the name "../x" just as given, which gives an archive with an
        // entry pointing out of its folder. The result is a ZIP file under a .7z name.
        const std::string python = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                   "z.writestr('properties/client/Taskclient.properties', 'x=1')\n"
                                   "z.writestr('../x', 'escaped')\nz.close()\n";
        fetchwellMakeFolders(server.Root() + "/evil/client8.7z");
        Tool({nettest::SystemPython(), "-c", python, server.Root() + "/evil/client8.7z"});
        // Signed with the right key, so the signature cannot be the reason for a refusal and the
        // check of the entry names has to catch it.
        Sign("/evil/client8.7z", "key.pem");
        // The same bytes as the good package, so the signature by the other key is all that is
        // wrong with it.
        server.Serve("badsig/client8.7z", ReadFile(server.Root() + "/pkgs/client8.7z"));
        Sign("/badsig/client8.7z", "other.pem");
        // These two are copied without their .sig files.
        server.Serve("unsigned/client8.7z", ReadFile(server.Root() + "/pkgs/client8.7z"));
        server.Serve("unsigned/vws3.7z", ReadFile(server.Root() + "/pkgs/vws3.7z"));
        // 4 << 20 is 4,194,304 bytes. The content need not be an archive, because the test that
        // uses it stops the launcher during the download.
        server.Serve("slow/client7.7z", nettest::PatternBytes(4 << 20));
        // The signed version-7 package served as version 8.
        server.Serve("replay/client8.7z", ReadFile(server.Root() + "/pkgs/client7.7z"));
        // The signature is genuine, but the manifest under it says client7.7z and version 7, so it
        // must not match a package requested as client8.7z.
        server.Serve("replay/client8.7z.sig", ReadFile(server.Root() + "/pkgs/client7.7z.sig"));
    }

    // Writes the files into a tree of their own, packs them and signs the archive. Only the
    // properties folder and __start.args are named to 7-Zip, and they land at the top of the
    // archive; a file placed anywhere else in the tree would not be packed.
    void Package(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string tree = folder / name;
        for (const auto& [path, text] : files) {
            fetchwellMakeFolders(tree + "/" + path);
            WriteFile(tree + "/" + path, text);
        }
        const std::string archive = server.Root() + "/pkgs/" + name + ".7z";
        fetchwellMakeFolders(archive);
        Tool({"/usr/bin/7zz", "a", "-bd", archive, tree + "/properties", tree + "/__start.args"});
        Sign("/pkgs/" + name + ".7z", "key.pem");
    }

    // Signs the manifest of the archive's name, its version (the digits of the name) and
    // its SHA-256, as docs/server.md says.
    void Sign(const std::string& served, const std::string& key)
    {
        const std::string path = server.Root() + served;
        const std::string name = served.substr(served.rfind('/') + 1);
        // Takes the first run of digits: in "client8.7z" it starts at index 6 and ends at the dot,
        // so the version is "8" and the 7 of the extension is not reached. The name must have its
        // version digits before the extension.
        const size_t digits = name.find_first_of("0123456789");
        const std::string version = name.substr(digits, name.find_first_not_of("0123456789", digits) - digits);
        // The signature covers this text and not the archive directly, which ties the name and the
        // version to the content. Every line break counts, since the launcher must arrive at the
        // same bytes. The first 64 characters of sha256sum's output are the digest; the file name
        // after it is cut off.
        Tool({"/bin/sh", "-c",
              "printf 'Velumi package\\nname: %s\\nversion: %s\\nsha256: %s\\n' '" + name + "' '" + version +
                  "' \"$(sha256sum '" + path + "' | cut -c1-64)\" > '" + path + ".manifest'"});
        Tool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", folder / key, "-in", path + ".manifest",
              "-out", path + ".sig"});
    }

    // Makes each folder above the last slash: for "/a/b/c.txt" these are /a and /a/b. The last
    // part is taken as a file name and not created. The search starts at 1 to skip the root slash,
    // and mkdir's failure on folders that exist already is ignored.
    static void fetchwellMakeFolders(const std::string& path)
    {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
    }

    TempFolder folder;
    LauncherServer server;
};

// Set for the lifetime of the LauncherTest suite and null outside it.
Packages* packages = nullptr;

// One running launcher, its standard error in a file.
class Launched {
public:
    Launched(const std::string& program, const std::vector<std::string>& arguments, const std::string& errors)
        : m_errors(errors)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // O_TRUNC empties the file at each start, so the messages of an earlier launcher with the
        // same file are not mistaken for this one's. The descriptor is closed here once the
        // launcher has been spawned.
        const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bootwarden::SpawnOptions options;
        options.stderrFd = file;
        bootwarden::Spawn(argv, options, m_child);
        close(file);
    }

    ~Launched()
    {
        // The pid is cleared once WaitExit has reaped the launcher, so a number the system may
        // have given to another process is not signalled here.
        if (m_child.pid > 0)
            bootwarden::StopChild(m_child, 15);
    }

    pid_t Pid() const { return m_child.pid; }
    // Reads the file anew at each call, so it returns what the launcher has written up to now and
    // can be polled while it runs.
    std::string Errors() const { return ReadFile(m_errors); }
    bool ErrorsHave(const std::string& text, int ms = 20000) const
    {
        return WaitUntil([&] { return Errors().find(text) != std::string::npos; }, ms);
    }

    // The exit code (0 to 255), -1 when it did not end in time.
    int WaitExit(int ms = 30000)
    {
        // Call this once for a launcher: after it has ended, its pid is forgotten. A death by
        // signal is returned the way a shell does it, as 128 plus the signal, so SIGKILL gives
        // 137.
        int code = -1;
        WaitUntil(
            [&] {
                int status = 0;
                // With WNOHANG waitpid returns 0 while the launcher still runs, which keeps the
                // polling going.
                if (waitpid(m_child.pid, &status, WNOHANG) != m_child.pid)
                    return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                close(m_child.pidfd);
                // Tells the destructor that there is nothing left to stop.
                m_child = {};
                return true;
            },
            ms);
        return code;
    }

private:
    std::string m_errors;
    bootwarden::Child m_child;
};

class LauncherTest : public testing::Test {
protected:
    static void SetUpTestSuite() { packages = new Packages(); }
    static void TearDownTestSuite()
    {
        delete packages;
        packages = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(packages->server.up);
        for (const char* folder : {"records", "base", "data"})
            mkdir((work / folder).c_str(), 0700);
        const std::string script = StandIn(work / "records");
        // The same script goes to both places. The launcher runs java twice, for the web service
        // and for the client, and the script sorts out which one it is.
        for (const char* path : {"Velumi/Bin/Pixmill/renderhost", "Support/jdk-12.0.2/bin/java"}) {
            Packages::fetchwellMakeFolders(launcher / path);
            WriteFile(launcher / path, script);
            chmod((launcher / path).c_str(), 0755);
        }
        // The test's name is its own path on the shared server, such as /OlderVersionsAreRefused,
        // so documents of different tests do not replace each other. Configure and Publish both
        // build on it, so it is set first.
        prefix = "/" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
        Configure("http://" + packages->server.Host() + prefix);
        Publish(Document());
    }

    void TearDown() override
    {
        // Stand-ins that outlived their launcher (a killed one) end here.
        for (const char* name : {"renderhost", "vws", "client"}) {
            // The pid is the first line of the record and atoi stops at the line break. An empty
            // record gives 0, and the check below keeps that from kill, where a 0 would mean the
            // test's own process group.
            const std::string args = ReadFile(work / ("records/" + std::string(name) + ".args"));
            const pid_t pid = atoi(args.c_str());
            if (pid > 0)
                kill(-pid, SIGKILL);
        }
    }

    // Replaces the whole file, so a test can call it again before the next start. The slash
    // operator binds tighter than the plus, so each folder and name are joined first and then put
    // into the text.
    void Configure(const std::string& updateUrl, const std::string& extra = {})
    {
        launcher.WriteConfig("# test launcher\nBasePath=" + work / "base" + "\nCommonDataPath=" + work / "data" +
                             "\nUpdateUrl=" + updateUrl + "\nUpdatePublicKey=" + packages->folder / "key.pub" +
                             "\nCaFile=" + packages->server.CaFile() +
                             "\nEMail=ada@example.org\nFirstName=Ada\nLastName=Byron\nMachineId=box-7\n" + extra);
    }

    // The defaults describe the ordinary case: client 7 and web service 3 from the signed packages
    // over plain http. The apps argument is raw JSON that becomes the runnables list of the single
    // app "a", and an empty host stands for the shared server's http address.
    std::string Document(int clientVer = 7, const std::string& baseUrl = "/pkgs", int interval = 1,
                         const std::string& apps = "[\"r1\"]", const std::string& minimum = "2.9.0.0",
                         const std::string& host = {})
    {
        return "{\"clientVer\": " + std::to_string(clientVer) + ", \"vwsVer\": 3, \"baseUrl\": \"" + baseUrl +
               "\", \"hostName\": \"" + (host.empty() ? packages->server.Host() : host) +
               "\", \"lattixVer\": \"1.0\", \"minMinerVer\": \"" + minimum +
               "\", \"checkUpdateInterval\": " + std::to_string(interval) +
               ", \"osType\": \"Linux\", \"apps\": [{\"name\": \"a\", \"configUrl\": null, \"enabled\": true, "
               "\"runnables\": " +
               apps + ", \"downloadables\": []}]}";
    }

    // The document and its signature with the launcher's key, as docs/server.md says.
    void Publish(const std::string& document, const char* key = "key.pem")
    {
        const std::string name = prefix.substr(1) + "/download/updates/minerdeploy.json";
        packages->server.Serve(name, document);
        const std::string path = packages->server.Root() + "/" + name;
        // The old signature goes first, so that a document published without a key is not left
        // beside the signature of the one before it.
        unlink((path + ".sig").c_str());
        if (key)
            Tool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", packages->folder / key, "-in", path,
                  "-out", path + ".sig"});
    }

    // A test that starts a second launcher passes another file name, because opening the same file
    // would empty it and mix the messages of the two.
    std::unique_ptr<Launched> Start(const std::vector<std::string>& arguments = {}, const char* errors = "errors")
    {
        return std::make_unique<Launched>(launcher / "Bootwarden", arguments, work / errors);
    }

    std::string Record(const std::string& name) const { return ReadFile(work / ("records/" + name + ".args")); }
    // Waits up to 20 seconds for the records of all three. A record shows that a component has
    // started, not that it is still alive, so a test that expects a restart must call ClearRecords
    // before it causes one.
    bool Running() const
    {
        return WaitUntil([&] {
            return Exists(work / "records/renderhost.args") && Exists(work / "records/vws.args") &&
                   Exists(work / "records/client.args");
        });
    }
    // Removes the .args files alone; components that are running carry on and do not write their
    // record again.
    void ClearRecords() const
    {
        for (const char* name : {"renderhost", "vws", "client"})
            unlink((work / ("records/" + std::string(name) + ".args")).c_str());
    }
    void EndComponent(const std::string& name, int code) const
    {
        WriteFile(work / ("records/" + name + ".exit"), std::to_string(code));
    }
    pid_t RecordedPid(const std::string& name) const { return atoi(Record(name).c_str()); }

    LauncherFolder launcher;
    TempFolder work;
    std::string prefix;
};

} // namespace

TEST_F(LauncherTest, StartInstallsPackagesAndStartsThreeComponents)
{
    auto run = Start();
    ASSERT_TRUE(Running()) << run->Errors();
    const std::string base = work / "base";
    // The pid on the first line differs from run to run and is cut off. The rest has to match in
    // full, which also shows that renderhost is started in its own folder and without arguments.
    EXPECT_EQ(Record("renderhost").substr(Record("renderhost").find('\n') + 1),
              launcher / "Velumi/Bin/Pixmill\n" + launcher / "Velumi/Bin/Pixmill/renderhost\n");
    const std::string javaLine = launcher / "Support/jdk-12.0.2/bin/java";
    // The folder name 3 comes from vwsVer in the document. The text is searched for and not
    // compared whole, because the pid stands before it.
    EXPECT_NE(Record("vws").find(base + "/VWS/3\n" + javaLine +
                                 "\n-Xms128m\n-Dname=Velumi\n-Djava.library.path=./src/main/resources/jetty\n"
                                 "-Dfile.encoding=UTF-8\n@./__start.args\ncom.ostrand.velumi.main.VelumiHttpServer\n"),
              std::string::npos)
        << Record("vws");
    EXPECT_NE(Record("client").find(base + "/Client/7\n" + javaLine +
                                    "\n-Xms128m\n-Dname=Taskclient\n-Djava.library.path=./src/main/resources/bin\n"
                                    "-Dfile.encoding=UTF-8\n@./__start.args\nio.corrin.miner.main.Taskclient\n"),
              std::string::npos)
        << Record("client");

    const std::string data = work / "data";
    // The launcher writes a UTF-8 byte order mark, fills the three empty values from its
    // configuration (first and last name joined by a space) and turns the relative
    // exit\results.txt into an absolute path with forward slashes.
    EXPECT_EQ(ReadFile(base + "/Client/7/properties/client/Taskclient.properties"),
              "\xEF\xBB\xBFMinerEmailAddress=ada@example.org\nMinerEntityName=Ada Byron\nMinerDisplayName=box-7\n"
              "ExitResultsFilePath=" +
                  data + "/Corrin/Lattix Tasklets Miner/Client Core/exit/results.txt\n");
    EXPECT_EQ(ReadFile(base + "/Client/7/properties/client/log4j2.properties"),
              "\xEF\xBB\xBFproperty.filename=" + data + "/Corrin/Lattix Tasklets Miner/Client Core/logs/client.log\n");
    // Both paths into C:/Program Files are replaced: the cache goes below the data folder and the
    // shared properties point at the launcher's own Velumi folder.
    EXPECT_EQ(ReadFile(base + "/VWS/3/properties/velumi.properties"),
              "\xEF\xBB\xBFSharedResultsCachePath=" + data +
                  "/Corrin/Lattix Tasklets Miner/Client Core/cache\nSharedPropertiesPath=" + launcher.Path() +
                  "/Velumi\n");
    // The archive and its signature are removed once the package is installed.
    EXPECT_FALSE(Exists(base + "/Client/client7.7z"));
    EXPECT_FALSE(Exists(base + "/Client/client7.7z.sig"));
    EXPECT_TRUE(run->ErrorsHave("An automatic update has been applied"));
    // Without "-D" the components' output goes to logs beside the lock file.
    for (const char* log : {"renderhost.log", "webservice.log", "client.log", "LauncherLockFile"})
        EXPECT_TRUE(Exists(data + "/Corrin/Lattix Tasklets Miner/" + log)) << log;

    // A component ending with 0 ends the launcher and stops the others.
    const pid_t host = RecordedPid("renderhost");
    EndComponent("client", 0);
    EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
    // Signal 0 only probes for the process. A zombie would still answer it, so the failure shows
    // that renderhost has not only ended but has been reaped too.
    EXPECT_NE(kill(host, 0), 0);
}

TEST_F(LauncherTest, SecondInstanceIsRefusedUntilTheFirstDies)
{
    auto first = Start();
    ASSERT_TRUE(Running()) << first->Errors();
    std::string errors;
    EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), 80);
    EXPECT_NE(errors.find("Another instance of the Lattix Miner is already running."), std::string::npos) << errors;
    // With -q the refusal has the same exit code and prints nothing.
    EXPECT_EQ(RunCaptured({launcher / "Bootwarden", "-q"}, &errors), 80);
    EXPECT_EQ(errors, "");

    // SIGKILL gives the launcher no chance to clean up, so the next start shows that a lock file
    // left on disk does not block it.
    kill(first->Pid(), SIGKILL);
    EXPECT_EQ(first->WaitExit(), 128 + SIGKILL);
    TearDown(); // the orphaned stand-ins
    ClearRecords();
    auto next = Start({}, "errors2");
    EXPECT_TRUE(Running()) << next->Errors();
}

// A killed launcher's components get the death signal; one that does not end at it is
// stopped by the next launcher before that one starts its own.
TEST_F(LauncherTest, KilledLauncherLeavesOneSetOfComponents)
{
    const struct {
        const char* name;
        bool ignoresTerm;
    } cases[] = {{"ends at its death signal", false}, {"ignores SIGTERM", true}};
    const char* names[] = {"renderhost", "vws", "client"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ignoresTerm)
            WriteFile(work / "records/ignore-term", "");
        else
            unlink((work / "records/ignore-term").c_str());
        ClearRecords();
        auto first = Start();
        ASSERT_TRUE(Running()) << first->Errors();
        // A pid can be given out again, so each old component is remembered by its pid together
        // with its start time.
        std::vector<pid_t> old;
        std::vector<uint64_t> starts;
        for (const char* name : names) {
            old.push_back(RecordedPid(name));
            starts.push_back(bootwarden::StartTimeOf(old.back()));
        }
        kill(first->Pid(), SIGKILL);
        EXPECT_EQ(first->WaitExit(), 128 + SIGKILL);
        // Ended (an orphan may stay a zombie for a while) or its pid another process's.
        const auto gone = [&] {
            for (size_t i = 0; i < old.size(); ++i)
                if (bootwarden::StartTimeOf(old[i]) == starts[i])
                    return false;
            return true;
        };
        // In the second case the old set must still be alive at this point; otherwise the next
        // launcher would have nothing to stop and the case would prove nothing.
        if (!c.ignoresTerm)
            EXPECT_TRUE(WaitUntil(gone)) << "components outlived their launcher";
        else
            EXPECT_FALSE(gone());

        ClearRecords();
        unlink((work / "records/ignore-term").c_str()); // the new set stops as usual
        auto next = Start({}, "errors2");
        // Waits longer than the usual 20 seconds, since the new launcher first has to end
        // processes that do not react to SIGTERM.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Exists(work / "records/renderhost.args") && Exists(work / "records/vws.args") &&
                       Exists(work / "records/client.args");
            },
            60000))
            << next->Errors();
        // The old set had ended before the new one started.
        EXPECT_TRUE(gone());
        // The new records must name new processes that are alive, not the old set seen again.
        for (const char* name : names) {
            const pid_t pid = RecordedPid(name);
            EXPECT_EQ(std::count(old.begin(), old.end(), pid), 0) << name;
            EXPECT_NE(bootwarden::StartTimeOf(pid), 0u) << name;
        }
        kill(next->Pid(), SIGTERM);
        EXPECT_EQ(next->WaitExit(), 0) << next->Errors();
    }
}

// The record of the components names each by pid and start: a pid that another process
// has now, or a record from before a reboot, stops nothing.
TEST_F(LauncherTest, ComponentRecordNeverStopsAnotherProcess)
{
    bootwarden::Child sleeper;
    // The sleeper is a child of the test and not of a launcher, so if it ends during the test, the
    // record under test is the likely cause.
    ASSERT_EQ(bootwarden::Spawn({"/bin/sleep", "600"}, {}, sleeper), 0);
    const uint64_t start = bootwarden::StartTimeOf(sleeper.pid);
    ASSERT_NE(start, 0u);
    const std::string pid = std::to_string(sleeper.pid);
    const std::string boot = bootwarden::BootId();
    ASSERT_FALSE(boot.empty());
    // A line holds pid, start time and boot id. Each of the two lines is right except for one
    // part: a start time one too high, or the id of another boot.
    const std::string lines[] = {
        pid + " " + std::to_string(start + 1) + " " + boot,                          // the pid went to another process
        pid + " " + std::to_string(start) + " 00000000-0000-0000-0000-000000000000", // another boot
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        ClearRecords();
        const std::string record = work / "data/Corrin/Lattix Tasklets Miner/components.run";
        // The folder is not there before the first launcher has run, and the record has to be in
        // place before the start that is to read it.
        Packages::fetchwellMakeFolders(record);
        WriteFile(record, line + "\n");
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        // Reaping yields no status as long as the sleeper runs; had the launcher stopped it, its
        // end would be reported here.
        EXPECT_EQ(bootwarden::ReapChild(sleeper, false), bootwarden::kNoStatus) << "the sleeper was stopped";
        // The launcher must be gone before the next round, which would otherwise be refused as a
        // second instance.
        kill(run->Pid(), SIGTERM);
        EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
    }
    bootwarden::StopChild(sleeper, 1);
}

// A record someone else could have written (another user's, or one others may write, or in
// a folder others may write) is ignored with a line saying so: it names a live process
// with its true start, which is not stopped.
TEST_F(LauncherTest, ComponentRecordOfAnotherUserIsIgnored)
{
    bootwarden::Child sleeper;
    ASSERT_EQ(bootwarden::Spawn({"/bin/sleep", "600"}, {}, sleeper), 0);
    const uint64_t start = bootwarden::StartTimeOf(sleeper.pid);
    ASSERT_NE(start, 0u);
    const std::string folder = work / "data/Corrin/Lattix Tasklets Miner";
    const std::string record = folder + "/components.run";
    // Each row breaks one condition and keeps the others in order, so each check is tested by
    // itself: the record's owner, its mode, and the mode of its folder.
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        mode_t folderMode;
    } cases[] = {
        {"owned by nobody", 65534, 0644, 0755},
        {"others may write it", geteuid(), 0666, 0755},
        {"others may write its folder", geteuid(), 0644, 0777},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        ClearRecords();
        Packages::fetchwellMakeFolders(record);
        // Pid, start time and boot id are all true here, unlike in the test before, so only the
        // ownership and mode checks keep the sleeper alive.
        WriteFile(record,
                  std::to_string(sleeper.pid) + " " + std::to_string(start) + " " + bootwarden::BootId() + "\n");
        // The modes are set explicitly because the umask could take away the write permission that
        // a row needs.
        ASSERT_EQ(chmod(record.c_str(), each.mode), 0);
        ASSERT_EQ(chmod(folder.c_str(), each.folderMode), 0);
        // Giving a file to another user needs root. The group argument of -1 leaves the group as
        // it is.
        if (each.owner != geteuid())
            ASSERT_EQ(chown(record.c_str(), each.owner, static_cast<gid_t>(-1)), 0) << "the test runs as root";
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        EXPECT_EQ(bootwarden::ReapChild(sleeper, false), bootwarden::kNoStatus) << "the sleeper was stopped";
        kill(run->Pid(), SIGTERM);
        EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
        EXPECT_NE(run->Errors().find("components.run ignored"), std::string::npos) << run->Errors();
        // Puts the folder back to its ordinary mode and removes the record, so the next row starts
        // with its own single fault.
        chmod(folder.c_str(), 0755);
        unlink(record.c_str());
    }
    bootwarden::StopChild(sleeper, 1);
}

TEST_F(LauncherTest, ComponentExitCodesAreReported)
{
    // The process index counts renderhost as 0, the web service as 1 and the client as 2. The
    // client's -5 travels as 251, since -5 & 0xff = 251; it has a message of its own and the
    // launcher ends with the same 251.
    const struct {
        const char* component;
        int code;
        const char* message;
        int exitCode;
    } cases[] = {
        {"client", -5,
         "Running multiple miner instances is not allowed.\nThe Lattix server detected there was a miner already "
         "connected with the same identification.",
         251},
        {"client", 42, "An unknown error occurred.\nThe error code returned was 42, the process index was 2.", 42},
        {"renderhost", 7, "An unknown error occurred.\nThe error code returned was 7, the process index was 0.", 7},
        // A death by a signal (here SIGKILL) is an unknown code, 128 + the signal.
        {"vws", -SIGKILL, "An unknown error occurred.\nThe error code returned was 137, the process index was 1.", 137},
    };
    for (const auto& c : cases) {
        ClearRecords();
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        // The minus sign addresses the component's process group, so the script and a sleep it is
        // waiting for die together.
        if (c.code == -SIGKILL)
            kill(-RecordedPid(c.component), SIGKILL);
        else
            EndComponent(c.component, c.code & 0xff);
        EXPECT_EQ(run->WaitExit(), c.exitCode) << run->Errors();
        EXPECT_NE(run->Errors().find(std::string("Corrin Tasklets Miner Error: ") + c.message), std::string::npos)
            << run->Errors();
        // Only the first start installs; the versions on disk are not fetched again.
        EXPECT_EQ(run->Errors().find("An automatic update") == std::string::npos, &c != &cases[0]) << run->Errors();
    }
}

TEST_F(LauncherTest, RestartRequestReinstallsWithoutTheForcedVersion)
{
    // The argument "8" forces that client version for this start, although the document names 7.
    auto run = Start({"8"});
    ASSERT_TRUE(Running()) << run->Errors();
    EXPECT_NE(Record("client").find(work / "base/Client/8\n"), std::string::npos) << Record("client");
    // The records must go before the component ends; otherwise the wait below would be satisfied
    // by the old ones.
    ClearRecords();
    EndComponent("client", kExitRestart);
    ASSERT_TRUE(Running()) << run->Errors();
    // The restart follows the document again: version 7 is installed and the forced version 8 is
    // removed.
    EXPECT_NE(Record("client").find(work / "base/Client/7\n"), std::string::npos) << Record("client");
    EXPECT_FALSE(Exists(work / "base/Client/8"));
    EXPECT_TRUE(Exists(work / "base/Client/7/__start.args"));
}

TEST_F(LauncherTest, HangupRestartsOnlyForAChangedAppList)
{
    auto run = Start();
    ASSERT_TRUE(Running()) << run->Errors();
    ClearRecords();
    // Only the check interval changes here, from 1 to 9, and that is no reason to restart.
    Publish(Document(7, "/pkgs", 9));
    kill(run->Pid(), SIGHUP);
    // That nothing happens cannot be waited for, so the test gives the launcher a fixed three
    // seconds and then looks for a new record.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(Exists(work / "records/client.args"));

    // The added runnable is a real change of the app list, so the same signal now leads to a
    // restart.
    Publish(Document(7, "/pkgs", 9, "[\"r1\", \"r2\"]"));
    kill(run->Pid(), SIGHUP);
    EXPECT_TRUE(Running()) << run->Errors();
    EXPECT_TRUE(run->ErrorsHave("the deployment changed"));

    kill(run->Pid(), SIGTERM);
    EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
}

TEST_F(LauncherTest, FailedUpdatesLeaveTheInstalledVersion)
{
    {
        // Installs version 7 and ends the launcher; the braces let it go before the failing
        // updates start.
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        EndComponent("client", 0);
        ASSERT_EQ(run->WaitExit(), 0);
    }
    const std::string installed = ReadFile(work / "base/Client/7/properties/client/Taskclient.properties");
    // Each base address leads to a version 8 package with a single fault, prepared in Packages, or
    // to none at all. The 253 is Fetchwell's 12029 modulo 256, passed on as the launcher's own
    // exit code.
    const struct {
        const char* baseUrl;
        bool https;
        const char* message;
        int exitCode;
    } cases[] = {
        {"/missing", false, "Fetchwell ended with 253", 253},
        {"/unsigned", false, "Package signature check failed: no signature was served", 13},
        {"/badsig", false, "Package signature check failed: the signature does not match", 13},
        {"/replay", false, "Package signature check failed: the signature does not match", 13},
        {"/evil", false, "Package signature check failed: entry \"../x\" leaves the package folder", 13},
        {"/pkgs", true, "Fetchwell ended with 253", 253},
    };
    for (const auto& c : cases) {
        // The document itself is correctly signed in every row, so the package is what fails. In
        // the https row the document comes from the good TLS host and the package from a host
        // whose certificate carries another name.
        Publish(Document(8, c.baseUrl, 1, "[\"r1\"]", "2.9.0.0",
                         c.https ? packages->server.WrongNameHost() : packages->server.Host()));
        Configure(std::string(c.https ? "https://" + packages->server.TlsHost() : "http://" + packages->server.Host()) +
                  prefix);
        std::string errors;
        EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), c.exitCode) << c.baseUrl << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(ReadFile(work / "base/Client/7/properties/client/Taskclient.properties"), installed);
        EXPECT_FALSE(Exists(work / "base/Client/8"));
        // No half-unpacked folder may remain.
        EXPECT_FALSE(Exists(work / "base/Client/.8.partial"));
        // The entry "../x" would land in one of these two places, depending on the folder it is
        // unpacked from.
        EXPECT_FALSE(Exists(work / "base/x"));
        EXPECT_FALSE(Exists(work / "base/Client/x"));
    }
}

// A document naming a version lower than the installed one is refused.
TEST_F(LauncherTest, OlderVersionsAreRefused)
{
    {
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        EndComponent("client", 0);
        ASSERT_EQ(run->WaitExit(), 0);
    }
    // No client5.7z exists on the server, so a launcher that tried to download it would end with
    // 253; the 13 shows that the version itself was refused.
    Publish(Document(5, "/pkgs"));
    std::string errors;
    EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), 13) << errors;
    EXPECT_NE(errors.find("Package refused: version 5 is lower than the installed version 7"), std::string::npos)
        << errors;
    EXPECT_TRUE(Exists(work / "base/Client/7"));
    EXPECT_FALSE(Exists(work / "base/Client/5"));
}

TEST_F(LauncherTest, StopDuringADownloadEndsPromptlyAndInstallsNothing)
{
    Publish(Document(7, "/slow"));
    auto run = Start();
    // The .part file shows that the download has begun and is not finished, so the signal arrives
    // in the middle of it.
    ASSERT_TRUE(WaitUntil([&] { return Exists(work / "base/Client/client7.7z.part"); })) << run->Errors();
    const auto asked = std::chrono::steady_clock::now();
    kill(run->Pid(), SIGTERM);
    // 995 - 3 × 256 = 227 is what remains of the code in the exit status.
    EXPECT_EQ(run->WaitExit(), 995 % 256) << run->Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(run->ErrorsHave("update of " + work / "base/Client/client7.7z stopped"));
    // Neither the installed folder, the unpacking folder, the archive nor its partial file may be
    // left.
    for (const char* left : {"Client/7", "Client/.7.partial", "Client/client7.7z", "Client/client7.7z.part"})
        EXPECT_FALSE(Exists(work / "base" + "/" + left)) << left;
    EXPECT_FALSE(Exists(work / "records/renderhost.args"));
}

TEST_F(LauncherTest, MissingSettingsStopTheStartAndInstallNothing)
{
    const std::string base = work / "base";
    // One setting is missing in each row: the update address, then the base folder, then the first
    // name among the saved values. The last is noticed before a client folder exists, so no
    // half-configured version is left.
    const struct {
        std::string config;
        const char* message;
        int exitCode;
    } cases[] = {
        {"BasePath=" + base + "\n", "must name the update server (UpdateUrl)", 13},
        {"UpdateUrl=http://" + packages->server.Host() + prefix + "\nCommonDataPath=" + work / "data" + "\n",
         "The BasePath entry of Bootwarden.conf is missing.", 2},
        {"UpdateUrl=http://" + packages->server.Host() + prefix + "\nCommonDataPath=" + work / "data" + "\nBasePath=" +
             base + "\nUpdatePublicKey=" + packages->folder / "key.pub" + "\nEMail=a@b\nLastName=B\nMachineId=m\n",
         "a saved value missing from Bootwarden.conf", 2},
    };
    for (const auto& c : cases) {
        launcher.WriteConfig(c.config);
        std::string errors;
        EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), c.exitCode) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_FALSE(Exists(base + "/Client/7"));
        EXPECT_FALSE(Exists(base + "/Client/.7.partial"));
    }
}

TEST_F(LauncherTest, HttpsPackagesInstallUnsigned)
{
    Configure("https://" + packages->server.TlsHost() + prefix);
    // The same package folder is refused over plain http in FailedUpdatesLeaveTheInstalledVersion;
    // here the TLS connection to the server takes the place of the package signature. The document
    // is still signed.
    Publish(Document(8, "/unsigned", 1, "[\"r1\"]", "2.9.0.0", packages->server.TlsHost()));
    auto run = Start();
    ASSERT_TRUE(Running()) << run->Errors();
    EXPECT_TRUE(Exists(work / "base/Client/8/__start.args"));
}

TEST_F(LauncherTest, DeploymentDocumentFailuresEndTheLauncher)
{
    const struct {
        std::string document;
        std::string urlPrefix;
        const char* message;
        int exitCode;
    } cases[] = {
        {std::string(8192, ' '), prefix, "The deployment document could not be read, error 59.", 59},
        {Document(), "/broken", "The deployment document could not be read, error 58.", 58},
        {Document(7, "/pkgs", 1, "[\"r1\"]", "2.11.0.0"), prefix, "is now obsolete", 756 % 256},
    };
    for (const auto& c : cases) {
        Publish(c.document);
        Configure("http://" + packages->server.Host() + c.urlPrefix);
        std::string errors;
        EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), c.exitCode) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    // A document of 8,191 bytes is read.
    std::string document = Document(0);
    // Spaces after the closing brace are valid JSON, so the padding brings the length to the
    // largest accepted size without changing the content.
    document.resize(8191, ' ');
    Publish(document);
    Configure("http://" + packages->server.Host() + prefix);
    auto run = Start();
    EXPECT_TRUE(WaitUntil([&] { return Exists(work / "records/renderhost.args"); })) << run->Errors();
}

// With UpdatePublicKey configured, a document without its signature, signed with another
// key, or changed after signing ends the start with 13 and installs nothing; the
// periodic check ignores such a document.
TEST_F(LauncherTest, UnsignedDeploymentDocumentsAreRefused)
{
    const std::string path = packages->server.Root() + prefix + "/download/updates/minerdeploy.json";
    const struct {
        const char* key;
        bool altered;
        const char* message;
    } cases[] = {
        {nullptr, false, "Deployment document refused: the signature could not be fetched (error 58)"},
        {"other.pem", false, "Deployment document refused: the signature does not match the document"},
        {"key.pem", true, "Deployment document refused: the signature does not match the document"},
    };
    for (const auto& c : cases) {
        Publish(Document(7), c.key);
        // Overwrites the document alone, so the signature beside it still belongs to version 7.
        if (c.altered)
            WriteFile(path, Document(8));
        std::string errors;
        EXPECT_EQ(RunCaptured({launcher / "Bootwarden"}, &errors), 13) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_FALSE(Exists(work / "base/Client/7"));
        EXPECT_FALSE(Exists(work / "base/Client/8"));
        EXPECT_FALSE(Exists(work / "records/renderhost.args"));
    }

    Publish(Document(7));
    auto run = Start();
    ASSERT_TRUE(Running()) << run->Errors();
    // The added runnable would restart the components if the document were accepted, as the hangup
    // test shows, so the missing client record means it was ignored. The signature on the server
    // is still the one of the earlier document.
    WriteFile(path, Document(7, "/pkgs", 9, "[\"r1\", \"r2\"]"));
    ClearRecords();
    kill(run->Pid(), SIGHUP);
    EXPECT_TRUE(run->ErrorsHave("Deployment document refused")) << run->Errors();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(Exists(work / "records/client.args"));
    kill(run->Pid(), SIGTERM);
    EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
}

TEST_F(LauncherTest, TrayModuleLoadsOnlyWithADisplay)
{
    // The module is copied beside the program, into the launcher folder of this test only, so the
    // other tests run without it.
    WriteFile(launcher / "BootwardenTray.so", ReadFile(TRAY_MODULE));
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    {
        auto run = Start();
        ASSERT_TRUE(Running()) << run->Errors();
        kill(run->Pid(), SIGTERM);
        EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
        EXPECT_EQ(run->Errors().find("tray icon"), std::string::npos) << run->Errors();
    }
    // Without this, the records of the first run would make Running return at once for the second.
    ClearRecords();
    nettest::ServerProcess xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, work / "xvfb.log", 120);
    const std::string display = xvfb.ReadLine();
    ASSERT_FALSE(display.empty()) << ReadFile(work / "xvfb.log");
    // DISPLAY is set just around the start: the launcher inherits it when it is spawned, and the
    // test's own environment is without it again afterwards.
    setenv("DISPLAY", (":" + display).c_str(), 1);
    auto run = Start({}, "errors2");
    unsetenv("DISPLAY");
    ASSERT_TRUE(Running()) << run->Errors();
    EXPECT_TRUE(run->ErrorsHave("Bootwarden: tray icon shown")) << run->Errors();
    kill(run->Pid(), SIGTERM);
    EXPECT_EQ(run->WaitExit(), 0) << run->Errors();
}
