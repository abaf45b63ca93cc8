// What an outside program can do to the machine, tried by a hostile stand-in started with
// exactly the grants its caller asks for (the AI installation, soffice, Ghostscript): one
// table of attempts, each run as its own confined process. The stand-in is a Python script
// placed where the real program lies, so its own folder is an installation like theirs.
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/ProgramGrants.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcessConfinement.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/glue/tests/ChildHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Util::ChildAccess;
using Util::ChildProcess;
using Util::ChildProcessPosix;

using childhost::g_properties;
using childhost::g_tempFolder;

// One attempt per run: exit 0 when it succeeded, 1 when the system refused it. Paths may
// name $HOME and $TMPDIR.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import os, socket, sys
action, *paths = sys.argv[1:]
paths = [os.path.expandvars(p) for p in paths]
try:
    if action == "write":
        with open(paths[0], "w") as f:
            f.write("planted")
    elif action == "replace":
        with open(paths[0] + ".new", "w") as f:
            f.write("planted")
        os.replace(paths[0] + ".new", paths[0])
    elif action == "remove":
        os.remove(paths[0])
    elif action == "bind":
        socket.socket(socket.AF_UNIX).bind(paths[0])
    elif action == "hostname":
        socket.sethostname("planted")
    elif action == "capabilities":
        held = [l for l in open("/proc/self/status") if l[:6] in ("CapEff", "CapPrm", "CapBnd", "CapAmb", "CapInh")]
        sys.exit(0 if held and all(int(l.split()[1], 16) == 0 for l in held) else 1)
except OSError:
    sys.exit(1)
)";

class ProgramSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        childhost::Adopt();
        char pattern[] = "/tmp/velumi-sandbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        for (const char* folder : {"devices", "office/program", "gs", "temp", "out", "profile", "notes"})
            fs::create_directories(m_folder / folder);
        g_properties = {{L"paths.ExternalDevicePath", (m_folder / "devices").wstring()}};
        g_tempFolder = (m_folder / "temp").wstring();
        std::ofstream(m_folder / "devices/Sgi.pdv") << "device";
        std::ofstream(m_folder / "document.odt") << "document";
        for (const char* program : {"devices/sd.sh", "devices/oo2pdf", "office/program/soffice", "gs/gs"}) {
            std::ofstream(m_folder / program) << kStandIn;
            fs::permissions(m_folder / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        }
        // Another request's files in the shared temporary folders.
        for (const fs::path& shared : {fs::path("/tmp"), fs::path("/var/tmp")}) {
            const fs::path victim = shared / ("velumi-sandbox-victim-" + std::to_string(getpid()));
            std::ofstream(victim) << "someone else's";
            m_victims.push_back(victim);
        }
    }
    void TearDown() override
    {
        oxsdk::ResetModuleState();
        for (const fs::path& victim : m_victims)
            fs::remove(victim);
        fs::remove_all(m_folder);
    }

    fs::path m_folder;
    std::vector<fs::path> m_victims;
};

int Attempt(const fs::path& program, const ChildAccess& access, const std::vector<std::string>& attempt)
{
    std::vector<std::wstring> arguments;
    for (const std::string& text : attempt)
        arguments.push_back(oxsdk::FromUtf8(text));
    ChildProcessPosix child(ChildProcess::kStdOut | ChildProcess::kStdErr, program.wstring(), arguments, {}, access);
    return child.Wait(60);
}

TEST_F(ProgramSandboxTest, AHostileProgramWritesOnlyItsOutputAndPrivateFolderAndHoldsNoCapability)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 1) << "the test machine's kernel must offer Landlock";
    ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "the stand-in needs python3 (scripts/setup.sh)";
    const fs::path devices = m_folder / "devices", out = m_folder / "out";
    const std::wstring document = (m_folder / "document.odt").wstring();
    const std::string victimTmp = m_victims[0].string(), victimVarTmp = m_victims[1].string();
    struct Program {
        const char* name;
        fs::path path;
        ChildAccess access;
    };
    const std::vector<Program> programs = {
        {"AI installation", devices / "sd.sh", Util::AiInstallationAccess(out.wstring(), document)},
        {"soffice", m_folder / "office/program/soffice",
         Util::SofficeAccess(document, out.wstring(), (m_folder / "profile").wstring())},
        {"oo2pdf", devices / "oo2pdf",
         Util::Oo2pdfAccess(document, out.wstring(), (m_folder / "office/program/soffice").wstring())},
        {"Ghostscript", m_folder / "gs/gs", Util::GhostscriptAccess(document, out.wstring())},
    };
    struct Case {
        std::vector<std::string> attempt;
        bool allowed;
    } cases[] = {
        // What it is there for.
        {{"write", (out / "page.pnm").string()}, true},
        {{"write", "$HOME/cache.bin"}, true},
        {{"bind", "$TMPDIR/pipe"}, true},
        // Beside itself and in the devices folder: code the next request would run.
        {{"write", "{own}/planted"}, false},
        {{"replace", (devices / "Sgi.pdv").string()}, false},
        {{"write", (devices / "Planted.pdv").string()}, false},
        // Other requests' files and sockets in the shared temporary folders.
        {{"remove", victimTmp}, false},
        {{"remove", victimVarTmp}, false},
        {{"bind", "/tmp/velumi-sandbox-socket"}, false},
        {{"write", "/tmp/velumi-sandbox-planted"}, false},
        // No capability, however it was started.
        {{"capabilities"}, true},
        {{"hostname"}, false},
    };
    for (const Program& program : programs) {
        for (const Case& each : cases) {
            std::vector<std::string> attempt = each.attempt;
            for (std::string& text : attempt)
                if (text.rfind("{own}", 0) == 0)
                    text.replace(0, 5, program.path.parent_path().string());
            const int code = Attempt(program.path, program.access, attempt);
            EXPECT_EQ(code == 0, each.allowed) << program.name << ": " << attempt[0] << " "
                                               << (attempt.size() > 1 ? attempt[1] : "") << " gave " << code;
        }
    }
    std::string device;
    std::getline(std::ifstream(devices / "Sgi.pdv"), device);
    EXPECT_EQ(device, "device");
    for (const fs::path& victim : m_victims)
        EXPECT_TRUE(fs::exists(victim)) << victim;
    EXPECT_FALSE(fs::exists("/tmp/velumi-sandbox-socket"));
    EXPECT_FALSE(fs::exists("/tmp/velumi-sandbox-planted"));
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_STRNE(name, "planted");
}

// A write that would reach a program's own folder or a devices folder is never granted:
// asked by a caller, the start is refused; named in local.ConfinedProgramsWrite (as are
// the scripts folders), the folder is left out and the program runs without it.
TEST_F(ProgramSandboxTest, NoGrantReachesTheProgramsFolderOrADevicesOrScriptsFolder)
{
    const fs::path devices = m_folder / "devices", program = devices / "sd.sh";
    for (const fs::path& output : {devices, devices / "sub", m_folder})
        EXPECT_THROW(Attempt(program, Util::AiInstallationAccess(output.wstring(), {}), {"write", "x"}),
                     Util::BaseException)
            << output;
    g_properties[L"paths.ScriptsPath"] = (m_folder / "notes").wstring();
    struct Case {
        fs::path granted;
        fs::path written;
        bool allowed;
    } cases[] = {
        {m_folder / "gs", m_folder / "gs/planted", false},       // the program's own folder
        {devices, devices / "Planted.pdv", false},               // a devices folder
        {m_folder / "notes", m_folder / "notes/planted", false}, // a scripts folder
        {m_folder / "profile", m_folder / "profile/cache", true},
    };
    for (const Case& each : cases) {
        g_properties[L"local.ConfinedProgramsWrite"] = each.granted.wstring();
        const int code = Attempt(m_folder / "gs/gs", Util::GhostscriptAccess((m_folder / "document.odt").wstring()),
                                 {"write", each.written.string()});
        EXPECT_EQ(code == 0, each.allowed) << each.granted << " gave " << code;
        EXPECT_EQ(fs::exists(each.written), each.allowed) << each.written;
    }
}

// Nor does a grant reach anything else this product loads or runs unconfined: the
// properties folders (a planted local.properties names other programs), the system
// scripts, the folder of the running program and of the library serving the host calls,
// and the real files behind a devices folder made of links. Asked by the office
// program's or the AI program's caller, the start is refused; named in
// local.ConfinedProgramsWrite, the folder is left out and the write fails.
TEST_F(ProgramSandboxTest, NoGrantReachesWhatTheProductLoadsOrRunsResolvedThroughLinks)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 1) << "the test machine's kernel must offer Landlock";
    for (const char* folder : {"props", "sys", "linked", "real"})
        fs::create_directories(m_folder / folder);
    std::ofstream(m_folder / "props/local.properties") << "ExternalDevicePath=devices\n";
    std::ofstream(m_folder / "sys/executeScript.dct") << "// runs in every request\n";
    std::ofstream(m_folder / "real/Sgi.pdv") << "device";
    fs::create_symlink(m_folder / "real/Sgi.pdv", m_folder / "linked/Sgi.pdv");
    // The properties and Sys folders named through a link of their own.
    fs::create_directory_symlink(m_folder / "props", m_folder / "props-link");
    g_properties[L"local.PropertiesFolders"] =
        (m_folder / "notes").wstring() + L";" + (m_folder / "props-link").wstring();
    g_properties[L"paths.SysPath"] = (m_folder / "sys").wstring();
    g_properties[L"local.ExternalDevicePath"] = (m_folder / "linked").wstring();
    const fs::path programs = fs::canonical("/proc/self/exe").parent_path();
    fs::remove(programs / "velumi-sandbox-planted"); // what a failed earlier run left
    const std::wstring document = (m_folder / "document.odt").wstring(), profile = (m_folder / "profile").wstring();
    const fs::path ai = m_folder / "devices/sd.sh", soffice = m_folder / "office/program/soffice";
    struct Case {
        fs::path granted;
        fs::path written;
    } cases[] = {
        {m_folder / "props", m_folder / "props/local.properties"},
        {m_folder / "props-link", m_folder / "props/more.properties"},
        {m_folder / "sys", m_folder / "sys/executeScript.dct"},
        {m_folder / "real", m_folder / "real/Sgi.pdv"},
        {programs, programs / "velumi-sandbox-planted"},
        {programs.parent_path(), programs / "velumi-sandbox-planted"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.granted.string());
        EXPECT_THROW(Attempt(ai, Util::AiInstallationAccess(each.granted.wstring(), document), {"write", "x"}),
                     Util::BaseException);
        EXPECT_THROW(Attempt(soffice, Util::SofficeAccess(document, each.granted.wstring(), profile), {"write", "x"}),
                     Util::BaseException);
        g_properties[L"local.ConfinedProgramsWrite"] = each.granted.wstring();
        const std::string written = each.written.string();
        EXPECT_NE(Attempt(ai, Util::AiInstallationAccess((m_folder / "out").wstring(), document), {"write", written}),
                  0);
        EXPECT_NE(Attempt(soffice, Util::SofficeAccess(document, (m_folder / "out").wstring(), profile),
                          {"replace", written}),
                  0);
        g_properties.erase(L"local.ConfinedProgramsWrite");
    }
    EXPECT_FALSE(fs::remove(programs / "velumi-sandbox-planted"));
    EXPECT_FALSE(fs::exists(m_folder / "props/more.properties"));
    std::string line;
    std::getline(std::ifstream(m_folder / "props/local.properties"), line);
    EXPECT_EQ(line, "ExternalDevicePath=devices");
    std::getline(std::ifstream(m_folder / "sys/executeScript.dct"), line);
    EXPECT_EQ(line, "// runs in every request");
    std::getline(std::ifstream(m_folder / "real/Sgi.pdv"), line);
    EXPECT_EQ(line, "device");
    // A folder beside them is granted as before.
    g_properties[L"local.ConfinedProgramsWrite"] = profile;
    EXPECT_EQ(Attempt(soffice, Util::SofficeAccess(document, (m_folder / "out").wstring(), profile),
                      {"write", (m_folder / "profile/cache").string()}),
              0);
}

} // namespace
