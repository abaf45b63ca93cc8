// The AI device loaded by the device host beside the PNG reader, against a loopback double
// of the web service: the request bodies Python's json reads, with the prompt intact; the
// images delivered as the object, a track or files; the refusals before anything is sent.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/Track.h"
#include "sdk/glue/Base64.h"
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The trailing slash matters, because file names are appended to this string directly.
const std::string kFixtures = VELUMI_SOURCE_DIR "/pipeDevices/Dreamloom/tests/core/fixtures/";

// Each test runs against its own server process and its own temp mount. SetUp starts both, the
// commands go through Line, and Posted afterwards reads back what the server logged in
// m_folder/requests.
class DreamloomTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Dreamloom.pdv"});
        m_temp = m_folder + "/temp";
        std::filesystem::create_directories(m_temp);
        // The folder is created before it is mounted, and the mount is what lets a test write to
        // "temp:/out" and then find the files under m_temp. TearDown mounts nullptr under the same
        // name to take it away.
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_temp).c_str(), true, false);
        // Keys are the method and path of a request. An entry carries either a literal body or,
        // through "pngs", a number of generated images. The paths /broken, /notpng and /cut are
        // reached only when a test points Txt2ImgPath at them. The last body stops inside its
        // first image string, so it has no closing quote.
        nettest::WriteFile(
            m_folder + "/answers.json",
            R"({"GET /sdapi/v1/sd-models": {"status": 200, "body": )"
            R"("[{\"title\":\"v1 \\\"q\\\" [12ab]\",\"model_name\":\"v1 \\\"q\\\"\",\"hash\":\"12ab\"}]"},)"
            R"( "POST /sdapi/v1/txt2img": {"status": 200, "pngs": 3},)"
            R"( "POST /sdapi/v1/img2img": {"status": 200, "pngs": 1},)"
            R"( "POST /broken": {"status": 500, "body": "{\"detail\":\"boom\"}"},)"
            R"( "POST /notpng": {"status": 200, "body": "{\"images\":[\"YQ==\"]}"},)"
            R"( "POST /cut": {"status": 200, "body": "{\"images\":[\"iVBO"}})");
        m_server = std::make_unique<nettest::ServerProcess>(
            std::vector<std::string>{nettest::SystemPython(), kFixtures + "sd_webui_double.py",
                                     m_folder + "/answers.json", m_folder + "/requests"},
            m_folder + "/errors");
        // The server's first line of output is its port. Reading it waits until the server has
        // started, so the address property can't be set any earlier.
        const std::string port = m_server->ReadLine();
        SetProperty(L"local.Dreamloom.HostAndPort", DeviceTestWide("127.0.0.1:" + port).c_str());
    }

    void TearDown() override
    {
        // Both properties go back to empty, including the path that a single test changes, so that
        // later tests don't talk to a server that is gone.
        m_server.reset();
        SetProperty(L"local.Dreamloom.HostAndPort", L"");
        SetProperty(L"local.Dreamloom.Txt2ImgPath", L"");
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // The POSTed bodies as Python's json reads them: path, then the fields (Python
    // expressions on the body b, separated by ";") as JSON, one request a line.
    std::string Posted(const std::string& fields)
    {
        const std::string script = "import json,os,sys\n"
                                   "out=open(sys.argv[3],'w')\n"
                                   "for l in (open(sys.argv[1]) if os.path.exists(sys.argv[1]) else []):\n"
                                   "  r=json.loads(l)\n"
                                   "  if r['method']!='POST': continue\n"
                                   "  b=json.loads(r['body'])\n"
                                   "  print(r['path'], *[json.dumps(eval(f, {'b': b})) for f in "
                                   "open(sys.argv[2]).read().split(';')], file=out)\n";
        nettest::WriteFile(m_folder + "/posted.py", script);
        nettest::WriteFile(m_folder + "/fields", fields);
        // Without this, a failed script run could hand back the lines of an earlier call in the
        // same test.
        std::filesystem::remove(m_folder + "/posted");
        EXPECT_EQ(nettest::RunProgram({nettest::SystemPython(), m_folder + "/posted.py", m_folder + "/requests",
                                       m_folder + "/fields", m_folder + "/posted"}),
                  0);
        return nettest::ReadFile(m_folder + "/posted");
    }

    std::string m_temp;
    std::unique_ptr<nettest::ServerProcess> m_server;
};

TEST_F(DreamloomTest, ThreeImagesBecomeAMainTrackAndThePromptArrivesIntact)
{
    PipeObj* object = nullptr;
    ASSERT_EQ(
        Line(&object,
             L"aiGenerate(Prompt=\"a \\\"cat\\\" \\\\ é😀 $(x); y\" BatchSize=3 Model=\"v1 \\\"q\\\"\" Strength=50%)"),
        0)
        << Message();
    std::unique_ptr<PipeObj> held(object);
    auto* track = dynamic_cast<Track*>(object);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->frameCount(), 3);
    // The model was given by its name, v1 "q", and arrives as the full title with the hash in
    // brackets. The strength of 50% arrives as 0.5, and the emoji as a surrogate pair because of
    // json.dumps.
    EXPECT_EQ(
        Posted("b['prompt'];b['batch_size'];b['denoising_strength'];b['override_settings']['sd_model_checkpoint'];"
               "b['send_images']"),
        "/sdapi/v1/txt2img \"a \\\"cat\\\" \\\\ \\u00e9\\ud83d\\ude00 $(x); y\" 3 0.5 \"v1 \\\"q\\\" [12ab]\" "
        "true\n");
}

TEST_F(DreamloomTest, OneImageReplacesTheObjectAndIsTheNextSource)
{
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"one\")"), 0) << Message();
    std::unique_ptr<PipeObj> held(object);
    auto* raster = FormatTestRaster(held);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->width, 8);
    EXPECT_EQ(raster->height, 4);
    // The pixels are captured as text now, since raster points into the object that the next
    // command replaces.
    const std::string before = FormatTestCanonical(*raster);
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"again\" DenoisingStrength=0.25)"), 0) << Message();
    // The old pointer is dropped without a delete, because the command has already put another
    // object in its place. Calling reset(object) alone would delete the old one here.
    held.release();
    held.reset(object);
    // The image sent decodes to the pixels of the source.
    const std::string sent = Posted("b.get('init_images',[''])[0]");
    // The log holds two POSTs by now. The first is the txt2img request, which has no init_images
    // and prints "", so the text after the first newline belongs to the second.
    const std::string line = sent.substr(sent.find('\n') + 1);
    ASSERT_NE(line.find("/sdapi/v1/img2img \""), std::string::npos) << sent;
    // Takes what lies between the first and the last quote. For /sdapi/v1/img2img "iVBO" the
    // quotes are at 18 and 23, which gives 23 - 18 - 1 = 4 characters from position 19.
    const std::string base64 = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
    std::vector<uint8_t> png;
    ASSERT_TRUE(oxsdk::Base64Decode(base64, png));
    int code = 0;
    auto source = LoadBytes(std::string(png.begin(), png.end()), "sent.png", &code);
    ASSERT_EQ(code, 0) << Message();
    EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(source)), before);
}

TEST_F(DreamloomTest, OutputFolderGetsFilesAndTheObjectStays)
{
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"files\" BatchSize=2 UseOutputDir=\"temp:/out\")"), 0) << Message();
    // With an output folder the images go to files and the object pointer is left as it was, here
    // null.
    EXPECT_EQ(object, nullptr);
    nettest::WriteFile(m_folder + "/sizes.py", "import PIL.Image,sys\n"
                                               "out=open(sys.argv[1],'w')\n"
                                               "[print(PIL.Image.open(f).size, file=out) for f in sys.argv[2:]]\n");
    // Files are numbered from zero with five digits. The script opens both, so a missing file
    // makes the run fail before the sizes are compared.
    ASSERT_EQ(nettest::RunProgram({nettest::SystemPython(), m_folder + "/sizes.py", m_folder + "/sizes",
                                   m_temp + "/out/00000.png", m_temp + "/out/00001.png"}),
              0);
    EXPECT_EQ(nettest::ReadFile(m_folder + "/sizes"), "(8, 4)\n(8, 4)\n");
}

TEST_F(DreamloomTest, RefusalsComeBeforeAnythingIsSent)
{
    PipeObj* object = nullptr;
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Width=500)"), int(kErrParameterBad));
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Layer=1)"), -1);
    EXPECT_EQ(Message(), "Illegal parameter \"Layer\". aiGenerate can only be applied to an entire Media.");
    EXPECT_EQ(Line(&object, L"aiGenerate(Width=512)"), -1);
    EXPECT_EQ(Message(), "The required prompt was not specified.");
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Model=\"nothing like it\")"), int(kErrParameterBad));
    // Posted lists POSTs alone, so this shows that none of the four refused commands asked for an
    // image. A GET for the model list would not appear.
    EXPECT_EQ(Posted("b['prompt']"), "");
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"dry\" DryRun=true)"), 0) << Message();
    EXPECT_EQ(object, nullptr);
    // A dry run does reach the service, but with send_images false, and it leaves the object null.
    // Being the sole line, it also confirms that the refusals above posted nothing.
    EXPECT_EQ(Posted("b['send_images']"), "/sdapi/v1/txt2img false\n");
}

TEST_F(DreamloomTest, HostileAnswersFailWithTheirMessage)
{
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"broken", "AI REST API returned http status 500"},
        {L"notpng", "Couldn't read output AI result mem file - "},
        {L"cut", "Couldn't find end of image data from AI."},
    };
    for (const auto& [path, message] : cases) {
        SetProperty(L"local.Dreamloom.Txt2ImgPath", path);
        PipeObj* object = nullptr;
        EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\")"), -1);
        // The comparison is cut to the length of the expected text, since a message may go on with
        // details, as the one ending in " - " does.
        EXPECT_EQ(Message().substr(0, message.size()), message);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(DreamloomTest, ACmykSourceIsRefusedAndTheLockIsFreeAgain)
{
    const std::string cmyk = Path("cmyk.jpg");
    ASSERT_EQ(nettest::RunProgram({"/usr/bin/convert", "-size", "64x64", "xc:cyan", "-colorspace", "CMYK", cmyk}), 0);
    int code = 0;
    auto source = LoadBytes(nettest::ReadFile(cmyk), "cmyk.jpg", &code);
    ASSERT_EQ(code, 0) << Message();
    PipeObj* object = source.get();
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\")"), int(kErrCmykUnsupported));
    // A refused command must leave the caller's pointer alone, because source still owns the
    // object and will delete it.
    EXPECT_EQ(object, source.get());
    EXPECT_EQ(Posted("b['prompt']"), "");
    // Another holder gets the generation lock at once.
    const int fd = open((m_temp + "/sdlock.fil").c_str(), O_WRONLY | O_CLOEXEC);
    // The file is opened without O_CREAT, so this succeeds only if the lock file already exists in
    // the temp folder.
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file, not to the process, so a lock still held through
    // another descriptor would make this fail even within the same process.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

} // namespace
