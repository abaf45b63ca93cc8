// The properties rewrite of unpacked packages: values from Bootwarden.conf, the common
// data folder and the launcher's folder put in front of the shipped values.
#include "Installers/Bootwarden/PropertiesRewrite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace bootwarden;

namespace {

// The result holds a pointer to the caller's config, so that object must outlive it; each test
// therefore declares the config first. The second context text contains a backslash on purpose, to
// show that it comes out as a slash.
RewriteSource Source(LauncherConfig& config)
{
    config.Parse("CommonDataPath=/srv/data\nEMail=a@b.c\nFirstName=Ada\nLastName=Byron\nMachineId=box-1\n");
    RewriteSource source;
    source.config = &config;
    source.contextTexts = {"/Corrin/Lattix Tasklets Miner/Client Core/", "/opt/miner\\Velumi"};
    return source;
}

std::string Rewritten(const std::string& text, const RewriteTable& table, const RewriteSource& source)
{
    std::string out;
    EXPECT_EQ(RewritePropertiesText(text, table, source, out), 0);
    return out;
}

} // namespace

// Values are put in front of what the line already holds: MinerDisplayName with x becomes box-1x.
// The entity name joins FirstName and LastName with a space.
TEST(PropertiesRewrite, ClientFileGetsSavedPersonAndDataFolder)
{
    LauncherConfig config;
    const RewriteSource source = Source(config);
    const std::string out = Rewritten("# client\r\nMinerEntityName=\r\nMinerEmailAddress =  \nMinerDisplayName\t=x\n"
                                      "ExitResultsFilePath=results\\exit.txt\nOther=1\n",
                                      ClientTable(), source);
    // Spaces and tabs around the equals sign survive, while the CRLF endings become LF and a byte
    // order mark is added. The path is CommonDataPath, the first context text and the shipped
    // value, with results\exit.txt turned into results/exit.txt.
    EXPECT_EQ(out,
              "\xEF\xBB\xBF# client\nMinerEntityName=Ada Byron\nMinerEmailAddress =  a@b.c\n"
              "MinerDisplayName\t=box-1x\n"
              "ExitResultsFilePath=/srv/data/Corrin/Lattix Tasklets Miner/Client Core/results/exit.txt\nOther=1\n");
}

// In these cases the start of the shipped value is swapped out and the rest is kept. The first
// keeps cache; the second loses "C:/Program " and keeps Data/x; in the third the whole value gives
// way to the second context text.
TEST(PropertiesRewrite, LiteralPrefixesAreReplaced)
{
    LauncherConfig config;
    const RewriteSource source = Source(config);
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"SharedResultsCachePath=C:/Program Files/Ostrand/VelumiCore/Shared/Generated/cache",
         "SharedResultsCachePath=/srv/data/Corrin/Lattix Tasklets Miner/Client Core/cache"},
        {"SharedResultsCachePath=C:/Program Data/x",
         "SharedResultsCachePath=/srv/data/Corrin/Lattix Tasklets Miner/Client Core/Data/x"},
        {"SharedPropertiesPath=C:/Program Files/Ostrand/VelumiCore", "SharedPropertiesPath=/opt/miner/Velumi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rewritten(std::string(c.line) + "\n", WebServiceTable(), source),
                  std::string("\xEF\xBB\xBF") + c.expected + "\n");
}

// property.filenameX merely begins with the key, so it stays as it is and doesn't count as the
// first match. The next line is rewritten and the repeated key after it is left alone. The input
// already has a byte order mark, and the output must not get a second one.
TEST(PropertiesRewrite, OnlyTheFirstLineOfAKeyAndOnlyWholeKeysMatch)
{
    LauncherConfig config;
    const RewriteSource source = Source(config);
    EXPECT_EQ(Rewritten("\xEF\xBB\xBFproperty.filenameX=a\nproperty.filename = b\nproperty.filename=c\n",
                        LogConfigurationTable(), source),
              "\xEF\xBB\xBFproperty.filenameX=a\n"
              "property.filename = /srv/data/Corrin/Lattix Tasklets Miner/Client Core/b\nproperty.filename=c\n");
}

TEST(PropertiesRewrite, MissingSavedValueFailsAndLeavesTheFileAlone)
{
    LauncherConfig config;
    // LastName is absent, so the full name that MinerEntityName needs can't be put together.
    config.Parse("FirstName=Ada\n");
    RewriteSource source;
    source.config = &config;
    // mkstemp writes the chosen name over the X characters, so the path has to be a writable
    // array.
    char path[] = "/tmp/rewriteXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string original = "MinerEntityName=\n";
    ASSERT_EQ(write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
    close(fd);
    // This call works on the file by its path, unlike the text rewrite used above, so the test can
    // look at what is left on disk.
    EXPECT_EQ(RewriteProperties(path, ClientTable(), source), kErrRewriteFailed);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The bytes must be the same as before, without even the byte order mark that a successful
    // rewrite adds.
    EXPECT_EQ(text.str(), original);
    unlink(path);
    // A file that can't be opened gives the same error code as a missing value.
    EXPECT_EQ(RewriteProperties("/nonexistent/x.properties", ClientTable(), source), kErrRewriteFailed);
}
