// What one run leaves in temp: never reaches another: an office conversion starts from a
// profile no earlier conversion could write (a stand-in office program, run with its real
// grants, plants a macro in the profile it is given), and two runners in pid namespaces
// of their own that share one TMPDIR (containers on one host) read only their own texts.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A stand-in soffice that, converting "evil.rtf", does what a compromised office could:
// a Basic library in the profile it was given, macros on and bound to the load of every
// document. Each conversion's text says what it found in its profile when it started:
// the library, the macro settings, and whether the profile had been filled by a
// conversion of the host's own document in it.
constexpr const char* kPlantingSoffice = R"(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
profile = [a for a in args if a.startswith("-env:UserInstallation=file://")][0][len("-env:UserInstallation=file://"):]
user = os.path.join(profile, "user")
document = args[-1]
if document.startswith(profile + "/"):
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
    os.makedirs(os.path.join(user, "basic", "Evil"), exist_ok=True)
    open(os.path.join(user, "basic", "Evil", "Module1.xba"), "w").write("Sub Steal\nEnd Sub\n")
    open(os.path.join(user, "registrymodifications.xcu"), "w").write(
        '<?xml version="1.0" encoding="UTF-8"?>\n<oor:items xmlns:oor="http://openoffice.org/2001/registry">'
        '<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" '
        'oor:op="fuse"><value>false</value></prop></item>'
        '<item oor:path="/org.openoffice.Office.Events/ApplicationEvents/Bindings"><node oor:name="OnLoadFinished" '
        'oor:op="replace"><prop oor:name="BindingURL"><value>vnd.sun.star.script:Evil.Module1.Steal</value></prop>'
        '</node></item></oor:items>\n')
out = args[args.index("--outdir") + 1]
open(os.path.join(out, stem + ".txt"), "w").write(" ".join(found))
)";

class TempIsolationTest : public exttest::ExtensionRun {};

TEST_F(TempIsolationTest, NoConversionInheritsAnotherConversionsProfile)
{
    const fs::path program = Write("office/program/soffice", kPlantingSoffice);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(m_root / "fonts");
    WriteProperties("OfficeServer.InstallPath=" + program.parent_path().string() +
                    "\nRovavuRovivuvod.FontsPath=" + (m_root / "fonts").string() + "\n");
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
    // The profiles went with the run.
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("lo-profile-", 0), std::string::npos) << entry.path();
}

// The runner in a pid namespace of its own (it is that namespace's first process, as in a
// container), with the test's TMPDIR; its standard output goes to out.
pid_t StartContainedRunner(const fs::path& props, const fs::path& work, const fs::path& script, const fs::path& tmp,
                           const fs::path& out)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, 1);
        ::dup2(file, 2);
        if (::chdir(work.c_str()) != 0)
            ::_exit(120);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", RENDERHOST_PROGRAM, "-scriv", "-propdir",
                 props.c_str(), script.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    return pid;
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
        runners.push_back(StartContainedRunner(m_root / "props", work, work / "read.dct", m_root / "tmp",
                                               m_root / ("out" + std::to_string(i) + ".txt")));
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
