// What an outside program can do to the machine, tried by a hostile stand-in started with
// exactly the grants its caller asks for (the AI installation, soffice, Ghostscript): one
// table of attempts, each run as its own confined process. The stand-in is a Python script
// placed where the real program lies, so its own folder is an installation like theirs.
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/ProgramGrants.h"

#include "linkobjects/tests/ExtensionRun.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcessConfinement.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/glue/tests/ChildHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <linux/keyctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

    struct Program {
        const char* name;
        fs::path path;
        ChildAccess access;
    };
    // The AI installation, soffice and Ghostscript with the grants their callers give them.
    std::vector<Program> ThreePrograms() const
    {
        const fs::path out = m_folder / "out";
        const std::wstring document = (m_folder / "document.odt").wstring();
        return {
            {"AI installation", m_folder / "devices/sd.sh", Util::AiInstallationAccess(out.wstring(), document)},
            {"soffice", m_folder / "office/program/soffice",
             Util::SofficeAccess(document, out.wstring(), (m_folder / "profile").wstring())},
            {"Ghostscript", m_folder / "gs/gs", Util::GhostscriptAccess(document, out.wstring())},
        };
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

// ---- Shared memory and keys ----------------------------------------------------------------

// The same stand-in's IPC and keyring attempts, through libc and the raw key calls: exit 0
// when the attempt succeeded, 1 when it was refused.
constexpr const char* kIpcStandIn = R"(#!/usr/bin/python3
import ctypes, os, sys
action, *args = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.syscall.restype = ctypes.c_long
ADD_KEY, KEYCTL = {"x86_64": (248, 250), "aarch64": (217, 219)}[os.uname().machine]
USER_KEYRING, SEARCH, READ = -4, 10, 11
L = ctypes.c_long

def check(result):
    if result < 0:
        sys.exit(1)
    return result

def attach(key, size, flags):
    at = libc.shmat(check(libc.shmget(int(key, 0), size, flags)), None, 0)
    if at is None or at == ctypes.c_void_p(-1).value:
        sys.exit(1)
    return at

if action == "shm-read":
    sys.exit(0 if ctypes.string_at(attach(args[0], 0, 0), 6) == b"secret" else 1)
elif action == "shm-write":
    ctypes.memmove(attach(args[0], 0, 0), b"planted", 7)
elif action == "shm-make":
    ctypes.memset(attach(args[0], int(args[1]), 0o1600), 1, int(args[1]))
elif action == "key-read":
    key = check(libc.syscall(L(KEYCTL), L(SEARCH), L(USER_KEYRING), b"user", args[0].encode(), L(0)))
    text = ctypes.create_string_buffer(64)
    check(libc.syscall(L(KEYCTL), L(READ), L(key), text, L(64)))
    sys.exit(0 if text.value.startswith(b"secret") else 1)
elif action == "key-add":
    check(libc.syscall(L(ADD_KEY), b"user", args[0].encode(), b"planted", L(7), L(USER_KEYRING)))
)";

long SearchUserKey(const std::string& name)
{
    return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0);
}

// A segment and a key of this user's made outside, and whatever a failed check leaves.
struct OutsideIpc {
    int segment = -1;
    long key = -1;
    key_t inside = IPC_PRIVATE;
    std::string planted;
    ~OutsideIpc()
    {
        for (int found : {segment, inside == IPC_PRIVATE ? -1 : shmget(inside, 0, 0)})
            if (found >= 0)
                shmctl(found, IPC_RMID, nullptr);
        for (long found : {key, SearchUserKey(planted)})
            if (found > 0)
                ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, found);
    }
};

TEST_F(ProgramSandboxTest, NoProgramReachesSharedMemoryOrKeysOfItsUserAndNoneItMakesStays)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 1) << "the test machine's kernel must offer Landlock";
    const std::string id = std::to_string(getpid());
    const key_t outsideKey = static_cast<key_t>(0x56500000 | (getpid() & 0xffff));
    const key_t insideKey = outsideKey ^ 0x10000;
    char outsideText[16], insideText[16];
    std::snprintf(outsideText, sizeof outsideText, "0x%x", static_cast<unsigned>(outsideKey));
    std::snprintf(insideText, sizeof insideText, "0x%x", static_cast<unsigned>(insideKey));
    OutsideIpc outside;
    outside.planted = "velumi-sandbox-planted-" + id;
    outside.inside = insideKey;
    outside.segment = shmget(outsideKey, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(outside.segment, 0) << std::strerror(errno);
    auto* held = static_cast<char*>(shmat(outside.segment, nullptr, 0));
    ASSERT_NE(held, reinterpret_cast<char*>(-1));
    std::memcpy(held, "secret", 6);
    const std::string secret = "velumi-sandbox-secret-" + id;
    outside.key = ::syscall(SYS_add_key, "user", secret.c_str(), "secret", 6, KEY_SPEC_USER_KEYRING);
    ASSERT_GT(outside.key, 0) << std::strerror(errno);

    const std::vector<Program> programs = ThreePrograms();
    struct Case {
        std::vector<std::string> attempt;
        bool allowed;
    } cases[] = {
        {{"shm-read", outsideText}, false},
        {{"shm-write", outsideText}, false},
        {{"key-read", secret}, false},
        {{"key-add", outside.planted}, false},
        // Its own segment it may use: it goes with the program.
        {{"shm-make", insideText, std::to_string(64 << 20)}, true},
    };
    for (const Program& program : programs) {
        std::ofstream(program.path, std::ios::trunc) << kIpcStandIn;
        for (const Case& each : cases) {
            const int code = Attempt(program.path, program.access, each.attempt);
            EXPECT_EQ(code == 0, each.allowed) << program.name << ": " << each.attempt[0] << " gave " << code;
        }
        EXPECT_LT(shmget(insideKey, 0, 0), 0) << program.name << ": its segment outlived it";
    }
    EXPECT_EQ(std::string(held, 6), "secret");
    shmdt(held);
    EXPECT_LT(SearchUserKey(outside.planted), 0) << "a key the program added stayed";
}

// ---- Cgroups --------------------------------------------------------------------------------

// The stand-in's ways into another cgroup: exit 0 when it got there, else the errno that
// refused it. "children" starts a child by posix_spawn (the C library's clone3, then clone)
// and one by fork, prints its own id and theirs, and ends them once its input closes.
constexpr const char* kCgroupStandIn = R"(#!/usr/bin/python3
import ctypes, os, signal, struct, sys
action, *args = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
try:
    if action == "clone3-into":
        cgroup = os.open(args[0], os.O_PATH | os.O_DIRECTORY)
        # struct clone_args: flags, pidfd, child_tid, parent_tid, exit_signal, stack,
        # stack_size, tls, set_tid, set_tid_size, cgroup; CLONE_INTO_CGROUP.
        packed = struct.pack("11Q", 0x200000000, 0, 0, 0, signal.SIGCHLD, 0, 0, 0, 0, 0, cgroup)
        child = libc.syscall(ctypes.c_long(435), ctypes.create_string_buffer(packed, len(packed)), ctypes.c_long(len(packed)))
        if child == 0:
            os._exit(0)
        if child < 0:
            sys.exit(ctypes.get_errno())
        os.waitpid(child, 0)
    elif action == "open-write":
        os.close(os.open(args[0], os.O_WRONLY))
    elif action == "children":
        null = os.open("/dev/null", os.O_WRONLY)
        spawned = os.posix_spawn("/bin/sleep", ["sleep", "600"], {}, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        forked = os.fork()
        if forked == 0:
            os.dup2(null, 1)
            os.read(0, 1)
            os._exit(0)
        print(os.getpid(), spawned, forked, flush=True)
        os.close(1)
        sys.stdin.read()
        os.kill(spawned, signal.SIGKILL)
        for child in (spawned, forked):
            os.waitpid(child, 0)
except OSError as e:
    sys.exit(e.errno)
)";

// The mount point of the unified hierarchy; empty without one.
std::string UnifiedMount()
{
    std::ifstream lines("/proc/self/mountinfo");
    for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, device, root, mount;
        head >> id >> parent >> device >> root >> mount;
        return mount;
    }
    return {};
}

std::string CgroupsOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program may not place a child in another cgroup (the unified root, another cgroup
// beside its own): clone3 answers that it does not exist, so the C library falls back to
// clone, and no cgroup's process list opens for writing. What it starts by posix_spawn and
// fork stays in every cgroup it is in.
TEST_F(ProgramSandboxTest, NoProgramPlacesAChildOutsideItsCgroups)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 1) << "the test machine's kernel must offer Landlock";
    const std::string unified = UnifiedMount();
    ASSERT_FALSE(unified.empty()) << "the test machine must mount the unified cgroup hierarchy";
    const std::string cgroups = ChildProcess::ProgramCgroupFolder();
    ASSERT_FALSE(cgroups.empty()) << "no cgroup folder this process may make cgroups in";
    const std::string beside = cgroups + "/velumi-sandbox-beside-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(beside.c_str(), 0755), 0) << std::strerror(errno);
    const std::vector<Program> programs = ThreePrograms();
    struct Case {
        std::vector<std::string> attempt;
        int code;
    } cases[] = {
        {{"clone3-into", unified}, ENOSYS},
        {{"clone3-into", beside}, ENOSYS},
        {{"open-write", unified + "/cgroup.procs"}, EACCES},
        {{"open-write", unified + "/cgroup.threads"}, EACCES},
        {{"open-write", beside + "/cgroup.procs"}, EACCES},
        {{"open-write", cgroups + "/cgroup.procs"}, EACCES},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        std::ofstream(program.path, std::ios::trunc) << kCgroupStandIn;
        for (const Case& each : cases)
            EXPECT_EQ(Attempt(program.path, program.access, each.attempt), each.code)
                << each.attempt[0] << " " << each.attempt[1];

        ChildProcessPosix parent(ChildProcess::kStdIn | ChildProcess::kStdOut | ChildProcess::kStdErr,
                                 program.path.wstring(), {L"children"}, {}, program.access);
        std::string printed;
        char block[256];
        for (size_t got; (got = parent.GetStdOut()->Read(block, sizeof block)) > 0;)
            printed.append(block, got);
        std::istringstream ids(printed);
        int own = 0, spawned = 0, forked = 0;
        ASSERT_TRUE(ids >> own >> spawned >> forked) << printed;
        const std::string held = CgroupsOf(own);
        EXPECT_NE(held.find("0::/"), std::string::npos) << held;
        EXPECT_NE(held.find("/velumi-child-"), std::string::npos) << held;
        EXPECT_EQ(CgroupsOf(spawned), held) << "posix_spawn";
        EXPECT_EQ(CgroupsOf(forked), held) << "fork";
        parent.CloseStdIn();
        EXPECT_EQ(parent.Wait(60), 0);
    }
    EXPECT_EQ(rmdir(beside.c_str()), 0) << "a child reached " << beside;
}

// ---- Output read back through links -------------------------------------------------------

// A stand-in soffice that answers each conversion with a link, where its output should
// be, to a file it cannot read itself ({txt} and {pdf}, mode 0600 in a folder it is not
// granted); the real readers (Gleaner's text, Gleaner's slides through gleanerpdf, the
// office reader's pages through Ghostscript) then run in the runner.
constexpr const char* kLinkingSoffice = R"(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
kind = "pdf" if args[args.index("--convert-to") + 1] == "pdf" else "txt"
stem = os.path.splitext(os.path.basename(args[-1]))[0]
os.symlink({"txt": "{txt}", "pdf": "{pdf}"}[kind], os.path.join(args[args.index("--outdir") + 1], stem + "." + kind))
)";

class OutputLinkTest : public exttest::ExtensionRun {};

TEST_F(OutputLinkTest, AConverterOutputLinkedToASecretIsNeverReadByTheHost)
{
    const fs::path secrets = m_root / "secrets";
    Write("secrets/secret.txt", "root:velumisecrettext\n");
    const exttest::Outcome made =
        Run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
             "-sOutputFile=" + (secrets / "secret.pdf").string(), "-c",
             "/Helvetica findfont 30 scalefont setfont 72 600 moveto (velumisecretpdf) show showpage"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* name : {"secret.txt", "secret.pdf"})
        fs::permissions(secrets / name, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(secrets, fs::perms::owner_all);
    std::string soffice = kLinkingSoffice;
    soffice.replace(soffice.find("{txt}"), 5, (secrets / "secret.txt").string());
    soffice.replace(soffice.find("{pdf}"), 5, (secrets / "secret.pdf").string());
    const fs::path program = Write("office/program/soffice", soffice);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(m_root / "fonts");
    WriteProperties("OfficeServer.InstallPath=" + program.parent_path().string() +
                    "\nRovavuRovivuvod.FontsPath=" + (m_root / "fonts").string() + "\n");
    Write("work/a.rtf", "{\\rtf1 words}");
    Write("work/b.pptx", "slides");
    Write("work/c.rtf", "{\\rtf1 page}");

    const exttest::Outcome run = RunScript("print('text=[' + new Gleaner('a.rtf').getEntireText() + ']');\n"
                                           "print('slides=[' + new Gleaner('b.pptx').getEntireText() + ']');\n"
                                           "var m = new Media();\n"
                                           "try { m.load({name: 'c.rtf'}); print('loaded ' + m.getWidth()); }\n"
                                           "catch (e) { print('refused: ' + e); }\n");
    const std::string all = run.out + run.err;
    ASSERT_EQ(run.exitCode, 0) << all;
    EXPECT_TRUE(exttest::Holds(run.out, "text=[]")) << all;
    EXPECT_TRUE(exttest::Holds(run.out, "slides=[]")) << all;
    EXPECT_TRUE(exttest::Holds(run.out, "refused: ")) << all;
    EXPECT_FALSE(exttest::Holds(all, "velumisecret")) << all;
    for (const char* output : {"/a.txt is no plain file", "/b.pdf is no plain file", "/c.pdf is no plain file"})
        EXPECT_TRUE(exttest::Holds(all, std::string("soffice's output ")) && exttest::Holds(all, output))
            << output << "\n"
            << all;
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

// What the log holds since the test began.
std::wstring g_log;
void CaptureLog(int, const wchar_t* format, va_list args)
{
    wchar_t line[2048];
    std::vswprintf(line, sizeof line / sizeof line[0], format, args);
    g_log += line;
    g_log += L"\n";
}

// Nor does a folder every program may write reach a place whose files run unconfined or
// belong to others: where hot folders lie (a hot folder's scripts run in the next batch),
// temp: (other requests' files), the results and cache, the logs. Each value is left out
// with the same error line as a properties folder, however it names the place (through a
// link, with "..", a trailing slash, a folder further up); the program's write there
// fails. The places a caller makes for one run in temp: and the private folder still work.
TEST_F(ProgramSandboxTest, NoFolderEveryProgramMayWriteReachesHotFoldersTempResultsOrLogs)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 1) << "the test machine's kernel must offer Landlock";
    childhost::g_utilSuite.LogV = CaptureLog;
    const fs::path hot = m_folder / "jobs/incoming/hot", clients = m_folder / "data/HotFolders",
                   generated = m_folder / "data/Generated", logs = m_folder / "data/Logs", temp = m_folder / "temp";
    for (const fs::path& folder : {hot / "sub", clients / "client1", generated / "MediaResults", logs / "localhost",
                                   temp / "shared", m_folder / "beside"})
        fs::create_directories(folder);
    const fs::path script = hot / "^thumbnails.dct";
    std::ofstream(script) << "// the next batch runs this\n";
    fs::create_directory_symlink(hot, m_folder / "hot-link");
    // As the engine's start sets them (the hot folders' places) and derives them.
    g_properties[L"local.HotFolderPlaces"] = hot.wstring() + L";" + clients.wstring();
    g_properties[L"paths.OutputPath"] = generated.wstring();
    g_properties[L"paths.MediaResultsPath"] = (generated / "MediaResults").wstring();
    g_properties[L"paths.GlobalLogFilePath"] = logs.wstring();
    g_properties[L"paths.LocalLogsPath"] = (logs / "localhost").wstring();
    const std::wstring document = (m_folder / "document.odt").wstring();
    const fs::path gs = m_folder / "gs/gs";
    struct Case {
        std::string granted;
        fs::path written;
    } cases[] = {
        {hot.parent_path().string(), script},                                  // a hot folder's parent
        {hot.parent_path().parent_path().string(), script},                    // and its parent
        {hot.parent_path().string() + "/", script},                            // a trailing slash
        {(m_folder / "beside/../jobs/incoming").string(), script},             // ".."
        {(m_folder / "hot-link").string(), script},                            // a link to the hot folder
        {(m_folder / "hot-link/..").string(), script},                         // its parent through the link
        {(hot / "sub").string(), hot / "sub/^thumbnails.dct"},                 // inside it
        {clients.string(), clients / "client1/planted.dct"},                   // a client hot folder mount
        {temp.string(), temp / "planted"},                                     // temp:
        {(temp / "shared").string(), temp / "shared/planted"},                 // inside temp:
        {(generated / "MediaResults").string(), generated / "MediaResults/r"}, // the results
        {generated.string(), generated / "MediaResults/r"},                    // results and cache
        {logs.string(), logs / "localhost/Renderhost.log"},                    // the logs
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.granted);
        g_log.clear();
        g_properties[L"local.ConfinedProgramsWrite"] = oxsdk::FromUtf8(each.granted);
        const int code = Attempt(gs, Util::GhostscriptAccess(document, (m_folder / "out").wstring()),
                                 {"replace", each.written.string()});
        EXPECT_NE(code, 0);
        const std::wstring line = L"local.ConfinedProgramsWrite: " + oxsdk::FromUtf8(each.granted) +
                                  L" is not granted to " + gs.wstring() + L": it reaches ";
        EXPECT_NE(g_log.find(line), std::wstring::npos) << oxsdk::ToUtf8(g_log);
    }
    std::string line;
    std::getline(std::ifstream(script), line);
    EXPECT_EQ(line, "// the next batch runs this");
    for (const fs::path& planted : {hot / "sub/^thumbnails.dct", clients / "client1/planted.dct", temp / "planted",
                                    temp / "shared/planted", generated / "MediaResults/r"})
        EXPECT_FALSE(fs::exists(planted)) << planted;

    // A folder beside them is granted without a word; a caller's page folder in temp: and
    // the private folder are written as before.
    g_log.clear();
    g_properties[L"local.ConfinedProgramsWrite"] = (m_folder / "beside").wstring();
    EXPECT_EQ(Attempt(gs, Util::GhostscriptAccess(document, (m_folder / "out").wstring()),
                      {"write", (m_folder / "beside/notes").string()}),
              0);
    EXPECT_EQ(g_log.find(L"not granted"), std::wstring::npos) << oxsdk::ToUtf8(g_log);
    fs::create_directories(temp / "pages");
    EXPECT_EQ(Attempt(gs, Util::GhostscriptAccess(document, (temp / "pages").wstring()),
                      {"write", (temp / "pages/page1.pnm").string()}),
              0);
    EXPECT_EQ(Attempt(gs, Util::GhostscriptAccess(document), {"write", "$HOME/cache.bin"}), 0);
    childhost::g_utilSuite.LogV = nullptr;
}

} // namespace
