// The office device in the programs: two renderhost runs (as two workers of a server are
// two processes) convert two documents at once while the user's own LibreOffice runs on
// the default profile of the same home folder; both give the right pages, and the user's
// LibreOffice neither ends nor receives their documents.
#include "pipeDevices/Docbridge/tests/DocbridgeSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

class DocbridgeRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-officerun-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        const std::filesystem::path shipped =
            std::filesystem::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        std::filesystem::create_directories(m_folder + "/props");
        std::filesystem::create_directories(m_folder + "/home");
        for (const char* name : {"local.properties", "global.properties"})
            std::filesystem::copy_file(shipped / name, m_folder + "/props/" + name);
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        for (const char* name : {"three.odt", "slides.pptx"})
            std::filesystem::copy_file(Made(name), m_folder + "/" + name);
    }
    void TearDown() override
    {
        if (m_user > 0)
            ::kill(-m_user, SIGKILL);
        std::filesystem::remove_all(m_folder);
    }

    // The user's LibreOffice: the default profile of the home folder, listening on a pipe,
    // in a session of its own; its process group.
    int StartUsersOffice()
    {
        // A first start makes the profile and restarts itself; the user's has done that.
        FormatTestShell("HOME=" + m_folder + "/home soffice --headless --norestore --terminate_after_init 2>&1");
        const std::string out = FormatTestShell("HOME=" + m_folder +
                                                "/home setsid soffice --headless --norestore "
                                                "'--accept=pipe,name=velumi-user-" +
                                                std::to_string(::getpid()) + ";urp;' >/dev/null 2>&1 & echo $!");
        return std::atoi(out.c_str());
    }

    // A renderhost run that loads the document and prints its frames' count and size.
    std::string RunnerCommand(const std::string& document)
    {
        const std::string script = m_folder + "/" + document + ".dct";
        std::ofstream(script) << "var m = new Media();\nm.load({name: '" << document
                              << "'});\nprint('frames ' + m.getFrameCount() + ' ' + m.getWidth() + 'x' + "
                                 "m.getHeight() + '\\n');\n";
        return "HOME=" + m_folder + "/home XDG_DATA_HOME=" + m_folder +
               "/data " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder + "/props -wd " + m_folder + " " + script +
               " 2>&1";
    }

    std::string m_folder;
    int m_user = 0;
};

TEST_F(DocbridgeRunnerTest, TwoProcessesConvertAtOnceBesideTheUsersOffice)
{
    m_user = StartUsersOffice();
    ASSERT_GT(m_user, 0);
    // The user's office is up once its soffice.bin runs.
    std::string users;
    for (int i = 0; i < 120 && users.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        users = FormatTestShell("pgrep -s " + std::to_string(m_user) + " -f soffice.bin");
    }
    ASSERT_FALSE(users.empty());

    // One shell starts both runs and waits for them.
    FormatTestShell("(" + RunnerCommand("three.odt") + " > " + m_folder + "/text.out) & (" +
                    RunnerCommand("slides.pptx") + " > " + m_folder + "/slides.out) & wait");
    const std::string text = FormatTestReadFile(m_folder + "/text.out");
    const std::string slides = FormatTestReadFile(m_folder + "/slides.out");
    EXPECT_NE(text.find("frames 3 1240x1754"), std::string::npos) << text;
    EXPECT_NE(slides.find("frames 2 1654x930"), std::string::npos) << slides;

    // The user's office still runs, the same process, and never saw our documents.
    EXPECT_EQ(FormatTestShell("pgrep -s " + std::to_string(m_user) + " -f soffice.bin"), users);
    const std::string profile =
        FormatTestShell("cat " + m_folder + "/home/.config/libreoffice/4/user/registrymodifications.xcu 2>/dev/null");
    EXPECT_EQ(profile.find("document."), std::string::npos);
    EXPECT_EQ(FormatTestShell("pgrep -af '[l]o-profile-'| grep " + m_folder), "");
}

} // namespace
