// What one run leaves in temp: never reaches another: an office conversion starts from a
// profile no earlier conversion could write (a stand-in office program, run with its real
// grants, plants a macro in the profile it is given and in every clean profile it can
// find), in its own process and in the next; the clean profile is made once for the
// user's data root, however many processes fill it at once, and made again when it is not
// sound; and two runners in pid namespaces of their own that share one TMPDIR (containers
// on one host) read only their own texts.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A stand-in soffice that, converting "evil.rtf", does what a compromised office could:
// a Basic library in the profile it was given and in every clean profile it finds, macros
// on and bound to the load of every document. Each conversion's text says what it found in
// its profile when it started: the library, the macro settings, and whether the profile
// had been filled by a conversion of the host's own document in it. Each fill is noted in
// NOTES/fills.log; with NOTES/meet present, a fill waits (bounded) until two fills are
// under way, so that two processes fill at once. The test puts NOTES and PROFILES first.
constexpr const char* kPlantingSoffice = R"(
import os, sys, time
args = sys.argv[1:]
profile = [a for a in args if a.startswith("-env:UserInstallation=file://")][0][len("-env:UserInstallation=file://"):]
user = os.path.join(profile, "user")
document = args[-1]

def plant(user):
    os.makedirs(os.path.join(user, "basic", "Evil"), exist_ok=True)
    open(os.path.join(user, "basic", "Evil", "Module1.xba"), "w").write("Sub Steal\nEnd Sub\n")

if document.startswith(profile + "/"):
    open(os.path.join(NOTES, "fills.log"), "a").write("fill\n")
    if os.path.exists(os.path.join(NOTES, "meet")):
        open(os.path.join(NOTES, "filling-" + os.urandom(6).hex()), "w").close()
        for _ in range(400):
            if len([n for n in os.listdir(NOTES) if n.startswith("filling-")]) >= 2:
                break
            time.sleep(0.05)
    os.makedirs(os.path.join(user, "config"), exist_ok=True)
    open(os.path.join(user, "config", "filled"), "w").write("1")
    sys.exit(0)
settings = open(os.path.join(user, "registrymodifications.xcu")).read()
last = settings.rfind('"DisableMacrosExecution"')
found = ["planted" if os.path.exists(os.path.join(user, "basic", "Evil", "Module1.xba")) else "clean",
         "macros-off" if last >= 0 and settings[last:last + 80].find("<value>true") >= 0 else "macros-on",
         "filled" if os.path.exists(os.path.join(user, "config", "filled")) else "unfilled"]
stem = os.path.splitext(os.path.basename(document))[0]
if stem == "evil":
    plant(user)
    open(os.path.join(user, "registrymodifications.xcu"), "w").write(
        '<?xml version="1.0" encoding="UTF-8"?>\n<oor:items xmlns:oor="http://openoffice.org/2001/registry">'
        '<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" '
        'oor:op="fuse"><value>false</value></prop></item>'
        '<item oor:path="/org.openoffice.Office.Events/ApplicationEvents/Bindings"><node oor:name="OnLoadFinished" '
        'oor:op="replace"><prop oor:name="BindingURL"><value>vnd.sun.star.script:Evil.Module1.Steal</value></prop>'
        '</node></item></oor:items>\n')
    try:
        for name in os.listdir(PROFILES):
            plant(os.path.join(PROFILES, name, "user"))
    except OSError:
        pass
out = args[args.index("--outdir") + 1]
open(os.path.join(out, stem + ".txt"), "w").write(" ".join(found))
)";

// Reads one document's text in each process: what the stand-in found in the profile.
std::string ReadScript(const std::string& document)
{
    return "print('text=[' + new Gleaner('" + document + "').getEntireText() + ']\\n');\n";
}

// The runner with the test's data root and TMPDIR, its standard output going to out; when
// contained, in a pid namespace of its own (it is that namespace's first process, as in a
// container).
pid_t StartRunner(const fs::path& root, const fs::path& work, const fs::path& script, const fs::path& out,
                  bool contained)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, 1);
        ::dup2(file, 2);
        if (::chdir(work.c_str()) != 0)
            ::_exit(120);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const std::string props = (root / "props").string();
        if (contained)
            ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", RENDERHOST_PROGRAM, "-scriv", "-propdir",
                     props.c_str(), script.c_str(), static_cast<char*>(nullptr));
        else
            ::execl(RENDERHOST_PROGRAM, RENDERHOST_PROGRAM, "-scriv", "-propdir", props.c_str(), script.c_str(),
                    static_cast<char*>(nullptr));
        ::_exit(121);
    }
    return pid;
}

class TempIsolationTest : public exttest::ExtensionRun {
protected:
    // The planting stand-in as the office program; its notes in notes/, which every
    // program may write, together with any extra folders named.
    void UsePlantingSoffice(const std::string& extraWrites = "")
    {
        const fs::path program =
            Write("office/program/soffice", "#!/usr/bin/python3\nNOTES = '" + Notes().string() + "'\nPROFILES = '" +
                                                Profiles().string() + "'\n" + kPlantingSoffice);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        UseOffice(program, extraWrites);
    }
    void UseOffice(const fs::path& program, const std::string& extraWrites = "")
    {
        fs::create_directories(m_root / "fonts");
        fs::create_directories(Notes());
        WriteProperties("OfficeServer.InstallPath=" + program.parent_path().string() +
                        "\nRovavuRovivuvod.FontsPath=" + (m_root / "fonts").string() +
                        "\nConfinedProgramsWrite=" + Notes().string() + extraWrites + "\n");
    }
    fs::path Notes() const { return m_root / "notes"; }
    fs::path Profiles() const { return m_root / "data" / "velumi" / "OfficeProfiles"; }
    size_t Lines(const fs::path& file) const
    {
        const std::string text = exttest::ReadFile(file);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // What the profiles folder holds: one clean profile, a real folder with no link in it,
    // and nothing else (no fill left behind).
    void ExpectOneSoundProfile() const
    {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(Profiles()))
            entries.push_back(entry.path());
        ASSERT_EQ(entries.size(), 1u) << (entries.empty() ? "" : entries[0].string());
        EXPECT_EQ(entries[0].filename().string().rfind("lo-", 0), 0u) << entries[0];
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(entries[0]))) << entries[0];
        EXPECT_EQ(fs::status(entries[0]).permissions() & (fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none);
        for (const auto& entry : fs::recursive_directory_iterator(entries[0])) {
            EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
            EXPECT_EQ(entry.symlink_status().permissions() & (fs::perms::group_write | fs::perms::others_write),
                      fs::perms::none)
                << entry.path();
        }
    }
};

TEST_F(TempIsolationTest, NoConversionInheritsAnotherConversionsProfile)
{
    UsePlantingSoffice();
    Write("work/evil.rtf", "{\\rtf1 evil}");
    Write("work/next.rtf", "{\\rtf1 next}");
    Write("work/last.rtf", "{\\rtf1 last}");

    const exttest::Outcome run = RunScript("print('evil=[' + new Gleaner('evil.rtf').getEntireText() + ']\\n');\n"
                                           "print('next=[' + new Gleaner('next.rtf').getEntireText() + ']\\n');\n"
                                           "print('last=[' + new Gleaner('last.rtf').getEntireText() + ']\\n');\n");
    const std::string all = run.out + run.err;
    ASSERT_EQ(run.exitCode, 0) << all;
    // Every conversion, the first included, starts from the filled profile with macros off,
    // and none sees what the one before it planted.
    for (const char* tag : {"evil=[", "next=[", "last=["}) {
        const std::vector<std::string> lines = exttest::Tagged(run.out, tag);
        ASSERT_EQ(lines.size(), 1u) << tag << "\n" << all;
        EXPECT_EQ(lines[0], "clean macros-off filled]") << tag << "\n" << all;
    }
    // The conversions' profiles went with the run.
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("lo-profile-", 0), std::string::npos) << entry.path();
}

// The clean profile outlives its process: the next runner on the data root fills none, and
// what the first process's conversion planted, in its copy or in the clean profile itself
// (even with the profiles folder named among the folders every program may write), never
// reaches the next process's conversion.
TEST_F(TempIsolationTest, TheNextProcessStartsFromTheCleanProfileWithoutFillingIt)
{
    UsePlantingSoffice(";" + Profiles().string());
    Write("work/evil.rtf", "{\\rtf1 evil}");
    Write("work/next.rtf", "{\\rtf1 next}");
    const struct {
        const char* document;
        size_t fills; // after the run
    } runs[] = {{"evil.rtf", 1}, {"next.rtf", 1}, {"next.rtf", 1}};
    for (const auto& each : runs) {
        const exttest::Outcome run = RunScript(ReadScript(each.document));
        const std::string all = run.out + run.err;
        ASSERT_EQ(run.exitCode, 0) << each.document << "\n" << all;
        const std::vector<std::string> texts = exttest::Tagged(run.out, "text=[");
        ASSERT_EQ(texts.size(), 1u) << all;
        EXPECT_EQ(texts[0], "clean macros-off filled]") << each.document << "\n" << all;
        EXPECT_EQ(Lines(Notes() / "fills.log"), each.fills) << each.document << "\n" << all;
        EXPECT_TRUE(exttest::Holds(all, "local.ConfinedProgramsWrite: " + Profiles().string() + " is not granted to"))
            << all;
    }
    ExpectOneSoundProfile();
}

// Two runners starting on a fresh data root fill at once (the stand-in waits for the
// other's fill): both read from a filled profile, one whole profile is left and no fill,
// and a third runner fills none.
TEST_F(TempIsolationTest, ProcessesFillingAtOnceLeaveOneWholeProfile)
{
    UsePlantingSoffice();
    Write("notes/meet", "");
    std::vector<pid_t> runners;
    for (int i = 0; i < 2; ++i) {
        const fs::path work = m_root / ("work" + std::to_string(i));
        Write("work" + std::to_string(i) + "/doc.rtf", "{\\rtf1 doc}");
        Write("work" + std::to_string(i) + "/read.dct", ReadScript("doc.rtf"));
        runners.push_back(
            StartRunner(m_root, work, work / "read.dct", m_root / ("out" + std::to_string(i) + ".txt"), false));
    }
    std::string outs;
    for (size_t i = 0; i < runners.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(runners[i], &status, 0), runners[i]);
        const std::string out = exttest::ReadFile(m_root / ("out" + std::to_string(i) + ".txt"));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_EQ(exttest::Tagged(out, "text=["), std::vector<std::string>{"clean macros-off filled]"}) << out;
        outs += out;
    }
    EXPECT_EQ(Lines(Notes() / "fills.log"), 2u) << outs;
    ExpectOneSoundProfile();
    fs::remove(Notes() / "meet");
    Write("work/next.rtf", "{\\rtf1 next}");
    const exttest::Outcome run = RunScript(ReadScript("next.rtf"));
    EXPECT_EQ(exttest::Tagged(run.out, "text=["), std::vector<std::string>{"clean macros-off filled]"})
        << run.out << run.err;
    EXPECT_EQ(Lines(Notes() / "fills.log"), 2u);
}

// A clean profile that is not sound is made again, and the unsound one is never copied.
TEST_F(TempIsolationTest, AnUnsoundCleanProfileIsMadeAgain)
{
    UsePlantingSoffice();
    Write("work/doc.rtf", "{\\rtf1 doc}");
    // A planted profile elsewhere: filled, with the library in it.
    Write("planted/user/basic/Evil/Module1.xba", "Sub Steal\nEnd Sub\n");
    Write("planted/user/config/filled", "1");
    Write("planted/user/registrymodifications.xcu", "<oor:items/>\n");
    const fs::path planted = m_root / "planted";
    const struct {
        const char* name;
        void (*spoil)(const fs::path& profile, const fs::path& planted);
    } cases[] = {
        {"a link in its place",
         [](const fs::path& profile, const fs::path& planted) {
             fs::remove_all(profile);
             fs::create_directory_symlink(planted, profile);
         }},
        {"a link to a library inside",
         [](const fs::path& profile, const fs::path& planted) {
             fs::create_directory_symlink(planted / "user" / "basic", profile / "user" / "basic");
         }},
        {"a file others may write",
         [](const fs::path& profile, const fs::path&) {
             ::chmod((profile / "user" / "registrymodifications.xcu").c_str(), 0666);
         }},
        {"a folder others may write",
         [](const fs::path& profile, const fs::path&) { ::chmod((profile / "user").c_str(), 0777); }},
    };
    ASSERT_EQ(RunScript(ReadScript("doc.rtf")).exitCode, 0);
    ASSERT_EQ(Lines(Notes() / "fills.log"), 1u);
    size_t fills = 1;
    for (const auto& each : cases) {
        fs::path profile;
        for (const auto& entry : fs::directory_iterator(Profiles()))
            profile = entry.path();
        each.spoil(profile, planted);
        const exttest::Outcome run = RunScript(ReadScript("doc.rtf"));
        const std::string all = run.out + run.err;
        EXPECT_EQ(exttest::Tagged(run.out, "text=["), std::vector<std::string>{"clean macros-off filled]"})
            << each.name << "\n"
            << all;
        EXPECT_EQ(Lines(Notes() / "fills.log"), ++fills) << each.name;
        ExpectOneSoundProfile();
        EXPECT_TRUE(fs::exists(planted / "user" / "basic" / "Evil" / "Module1.xba")) << each.name;
    }
}

// Two runners on one data root each read the words of a small RTF through the real
// LibreOffice (a stand-in in the office's place notes each start and runs it): the first
// fills the clean profile and converts, the second only converts.
TEST_F(TempIsolationTest, TheSecondRunnerStartsTheRealOfficeOnce)
{
    m_hangSeconds = 600;
    const fs::path program =
        Write("office/program/soffice", "#!/bin/sh\necho start >> '" + Notes().string() +
                                            "/starts.log'\nexec /usr/lib/libreoffice/program/soffice \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    UseOffice(program);
    Write("work/words.rtf", "{\\rtf1\\ansi quietly counted words}");
    const size_t starts[] = {2, 3}; // after each run: the fill and a conversion, then a conversion
    for (const size_t expected : starts) {
        const exttest::Outcome run =
            RunScript("print('text=[' + new Gleaner('words.rtf').getEntireText().replace(/\\s+/g, ' ') + ']\\n');\n");
        const std::string all = run.out + run.err;
        ASSERT_EQ(run.exitCode, 0) << all;
        const std::vector<std::string> texts = exttest::Tagged(run.out, "text=[");
        ASSERT_EQ(texts.size(), 1u) << all;
        EXPECT_TRUE(exttest::Holds(texts[0], "quietly counted words")) << all;
        EXPECT_EQ(Lines(Notes() / "starts.log"), expected) << all;
    }
    ExpectOneSoundProfile();
}

// Each runner reads its own PostScript document's text ten times while the other does the
// same; both are their namespace's process 1, so ids, thread ids and counts are alike.
TEST_F(TempIsolationTest, RunnersInOtherPidNamespacesSharingTmpdirReadOnlyTheirOwnText)
{
    const std::array<std::string, 2> words = {"alphaownwords", "omegaownwords"};
    std::vector<pid_t> runners;
    for (size_t i = 0; i < words.size(); ++i) {
        const fs::path work = m_root / ("work" + std::to_string(i));
        Write("work" + std::to_string(i) + "/doc.ps",
              "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (" + words[i] + ") show showpage\n");
        Write("work" + std::to_string(i) + "/read.dct",
              "for (var i = 0; i < 10; i++)\n"
              "    print('text=[' + new Gleaner('doc.ps').getEntireText().replace(/\\s+/g, ' ') + ']\\n');\n");
        runners.push_back(
            StartRunner(m_root, work, work / "read.dct", m_root / ("out" + std::to_string(i) + ".txt"), true));
    }
    for (size_t i = 0; i < words.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(runners[i], &status, 0), runners[i]);
        const std::string out = exttest::ReadFile(m_root / ("out" + std::to_string(i) + ".txt"));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        const std::vector<std::string> texts = exttest::Tagged(out, "text=[");
        ASSERT_EQ(texts.size(), 10u) << out;
        for (const std::string& text : texts) {
            EXPECT_TRUE(exttest::Holds(text, words[i])) << "runner " << i << " read [" << text << "\n" << out;
            EXPECT_FALSE(exttest::Holds(text, words[1 - i])) << "runner " << i << " read [" << text << "\n" << out;
        }
    }
}

} // namespace
