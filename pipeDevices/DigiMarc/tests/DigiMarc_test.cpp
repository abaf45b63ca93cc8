// The DigiMarc device through the runner: the installed device, which says it cannot
// watermark, and the test variant, whose mark of our own shows what the commands hand the
// kit (fields, pixels blue first, resolutions) and what they make of its answers.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using exttest::Holds;
using exttest::Outcome;
using exttest::Tagged;

// Run with a mode as first argument: "same" compares two images, "read" prints the mark found in
// one. It looks at the saved files without using the device's own commands.
constexpr const char* kMarkReader = VELUMI_SOURCE_DIR "/pipeDevices/DigiMarc/tests/test_mark.py";

// Gives each test a devices folder holding just what it needs. Install has to come before the
// first script, as it decides which kit answers.
class DigiMarcRuns : public exttest::ExtensionRun {
protected:
    // The device under test and the PNG device beside it, in the test's devices folder.
    void Install(const char* device)
    {
        for (const fs::path& file : {fs::path(device), fs::path(VELUMI_DEVICES) / "Rasterloom.pdv"}) {
            const fs::path copy = m_root / "devices" / file.filename();
            // Overwriting lets a test install into a folder that already has the file.
            fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
            ::chmod(copy.c_str(), 0755);
        }
    }
    std::string Python(const std::vector<std::string>& args)
    {
        const Outcome run = RunPython(kMarkReader, args);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form. Callers still compare the output, so a failed run shows up twice.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }
    fs::path Work(const char* name) const { return m_root / "work" / name; }
};

// Covers the path a real installation takes: embedding throws, detection is false, reading gives
// undefined, and the picture saved after the failure equals the one saved before.
TEST_F(DigiMarcRuns, InstalledDeviceSaysItCannotWatermark)
{
    Install(DIGIMARC_DEVICE);
    // The script marks its lines: "!! " for a caught error, "=> " for a result. Tagged picks out
    // the lines of one kind without their mark.
    const Outcome run = RunScript(R"(var m = new Media();
m.makeCanvas({Xs: 64, Ys: 48, RType: 'RGB-24', FillColor: 0x336699});
m.save({name: 'before.png'});
try { m.digimarcEmbed({CreatorID: 5}); print('=> embedded\n'); } catch (e) { print('!! ' + e.message + '\n'); }
m.save({name: 'after.png'});
print('=> detect ' + m.digimarcDetect() + '\n');
print('=> read ' + typeof m.digimarcRead() + '\n');
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> failures = Tagged(run.out, "!! ");
    // Fatal, since failures[0] is used next.
    ASSERT_EQ(failures.size(), 1u) << run.out;
    EXPECT_TRUE(Holds(failures[0], "DigiMarc: Not Implemented")) << failures[0];
    // Had embedding succeeded, an extra "embedded" entry would stand at the front of this list.
    EXPECT_EQ(Tagged(run.out, "=> "), (std::vector<std::string>{"detect false", "read undefined"}));
    EXPECT_EQ(Python({"same", Work("before.png").string(), Work("after.png").string()}), "same\n");
}

// A request script that fails unless the installed device answers as it should, then hands
// the raster back as its result.
constexpr const char* kRequestScript = R"(var m = new Media();
m.makeCanvas({Xs: 64, Ys: 48, RType: 'RGB-24', FillColor: 0x336699});
var failure = '';
try { m.digimarcEmbed({CreatorID: 5}); } catch (e) { failure = e.message; }
if (failure.indexOf('DigiMarc: Not Implemented') < 0) throw new Error('embed answered: ' + failure);
if (m.digimarcDetect() !== false) throw new Error('detect found a mark');
if (m.digimarcRead() !== undefined) throw new Error('read returned fields');
resp.setMedia(m); resp.setSaveParameters(type: 'png');
)";

// The same answers as seen by a script run through the render host. The checks sit in the script
// itself: a wrong answer throws there, and the run then fails to deliver a result.
TEST_F(DigiMarcRuns, RequestsSeeTheInstalledDeviceAnswerToo)
{
    Install(DIGIMARC_DEVICE);
    // Drops the program's name and two folders above it: /a/b/c/program gives /a, under which Sys
    // is expected.
    const fs::path install = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path();
    WriteProperties("ScriptsPath=" + (m_root / "scripts").string() + "\nSysPath=" + (install / "Sys").string() + "\n");
    Write("scripts/mark.dct", kRequestScript);
    const Outcome run = Run({RENDERHOST_PROGRAM, "-p", (m_root / "props").string(), "-u", "/rhost/mark.dct"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string head = "Generated: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is fatal because the path is cut out by the prefix's length.
    ASSERT_EQ(run.out.rfind(head, 0), 0u) << run.out;
    // The path runs from the end of the prefix to the first line break. With "Generated: /x.png"
    // the break is at 17, and 17 - 11 leaves the 6 characters of the path.
    const std::string result = run.out.substr(head.size(), run.out.find('\n') - head.size());
    EXPECT_TRUE(fs::exists(result)) << result;
    EXPECT_EQ(Python({"read", result}), "none\n");
}

// Embeds each type on a fresh canvas and reads it back. The 40 by 30 canvas has 1200 pixels, well
// over the 176 the test kit needs for one payload.
TEST_F(DigiMarcRuns, TestKitRoundTripsEveryWatermarkTypeWithItsFieldsAndNoPin)
{
    Install(DIGIMARC_TEST_KIT);
    const Outcome run = RunScript(R"(var marks = [
  {Type: 'basic', CreatorID: 7, CreatorPin: 99, Adult: true},
  {Type: 'image', CreatorID: 7, DistributorID: 11, DistributorPin: 5, ImageID: 1234, Restricted: true},
  {Type: 'transaction', CreatorID: 7, DistributorID: 11, TransactionID: 4321, CopyProtected: true},
  {Type: 'copyright', CreatorID: 7, DistributorID: 11, Year1: 1999, Year2: 2024}];
for (var i = 0; i < marks.length; ++i) {
  var m = new Media();
  m.makeCanvas({Xs: 40, Ys: 30, RType: 'RGB-24', FillColor: 0x336699});
  var before = m.digimarcDetect();
  m.digimarcEmbed(marks[i]);
  var fields = m.digimarcRead(), shown = [];
  for (var k in fields) shown.push(k + '=' + fields[k]);
  print('=> ' + before + ' ' + m.digimarcDetect() + ' ' + shown.sort().join(',') + '\n');
  try { m.digimarcEmbed(marks[i]); } catch (e) { print('!! ' + e.message.split('\n')[0] + '\n'); }
}
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Keys are sorted in the script, so the order in the dictionary does not matter. Fields that
    // do not belong to a type must be missing, not zero: a basic mark shows no distributor, and
    // the PINs 99 and 5 appear nowhere.
    EXPECT_EQ(
        Tagged(run.out, "=> "),
        (std::vector<std::string>{
            "false true Adult=1,CopyProtected=0,CreatorID=7,Restricted=0,Type=basic",
            "false true Adult=0,CopyProtected=0,CreatorID=7,DistributorID=11,ImageID=1234,Restricted=1,Type=image",
            "false true Adult=0,CopyProtected=1,CreatorID=7,DistributorID=11,Restricted=0,TransactionID=4321,"
            "Type=transaction",
            "false true Adult=0,CopyProtected=0,CreatorID=7,DistributorID=11,Restricted=0,Type=copyright,"
            "Year1=1999,Year2=2024",
        }))
        << run.out;
    // Each second embed meets the first one's mark and gets the kit's code 3, once for each of the
    // four types.
    EXPECT_EQ(Tagged(run.out, "!! "), std::vector<std::string>(4, "'DigiMarc: Data is already watermarked'"));
}

// Checks both halves of the hand-over: the pixel layout chosen for each raster type, and the
// resolution the kit is told.
TEST_F(DigiMarcRuns, EveryRasterTypeIsHandedOverAndResolutionsAreRoundedThenCut)
{
    Install(DIGIMARC_TEST_KIT);
    // The test kit reports resolutions through debug messages, which the later checks read from
    // the output.
    WriteProperties("LogLevel=debug\n");
    // The loop index serves as the image id, so each line shows that the mark came from its own
    // canvas. Detection is left out because it would add a further "read at" line for each type.
    const Outcome run = RunScript(R"(var types = ['RGB-24', 'RGBA-32', 'Gray-8', 'CMYK-32', 'palette'];
for (var i = 0; i < types.length; ++i) {
  var m = new Media();
  m.makeCanvas({Xs: 40, Ys: 30, RType: types[i] == 'palette' ? 'RGB-24' : types[i], FillColor: 0x336699});
  if (types[i] == 'palette') m.reduce({Colors: 16});
  m.setResolution({Dpi: 299.6});
  m.digimarcEmbed({Type: 'image', CreatorID: 3, ImageID: i});
  var fields = m.digimarcRead();
  print('=> ' + types[i] + ' ' + (fields ? fields.ImageID : 'unread') + '\n');
}
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // A palette need not keep the mark; it must only be handed over without harm.
    const std::vector<std::string> lines = Tagged(run.out, "=> ");
    // Fatal, because the next check takes the first four elements.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"RGB-24 0", "RGBA-32 1", "Gray-8 2", "CMYK-32 3"}));
    // 299.6 is rounded to 300 for embedding, and cut to 299 for reading in the check below. The
    // kit logs before it examines the image, so the palette counts here whether or not its mark
    // can be read.
    EXPECT_EQ(Tagged(run.out, "DigiMarc test kit: embed at "), std::vector<std::string>(5, "300 dpi")) << run.out;
    EXPECT_EQ(Tagged(run.out, "DigiMarc test kit: read at "), std::vector<std::string>(5, "299 dpi")) << run.out;
}

// Each refused embed must leave the canvas without a mark and its first pixel unchanged, whether
// the refusal comes from the kit or from the parameter limits.
TEST_F(DigiMarcRuns, FailedEmbedsLeaveTheRasterUntouched)
{
    Install(DIGIMARC_TEST_KIT);
    // Canvas and mark are pasted into the script as they stand; message is a part of the expected
    // error. A target resolution of 40000 becomes 40000 - 65536 = -25536 as a 16-bit number and is
    // refused like -3. One pixel cannot hold the 176 bits of a payload. Durability 17 and -1 lie
    // outside the declared range of 0 to 16, so just the parameter's name is looked for.
    struct Case {
        const char* canvas;
        const char* mark;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {"Xs: 40, Ys: 30", "CreatorID: 0",                                   "DigiMarc: Creator ID is invalid"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, Type: 'copyright', Year1: 1800, Year2: 2000",
                                                                             "DigiMarc: Copyright year is out of range"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, Type: 'copyright', Year1: 70000, Year2: 2000", // 16 bits: 4464
                                                                             "DigiMarc: Copyright year is out of range"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, TargetResolution: -3",             "DigiMarc: Resolution value is out of range"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, TargetResolution: 40000",          "DigiMarc: Resolution value is out of range"},
        {"Xs: 1, Ys: 1",   "CreatorID: 7",                                   "DigiMarc: Missing or Invalid Params"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, Durability: 17",                   "Durability"},
        {"Xs: 40, Ys: 30", "CreatorID: 7, Durability: -1",                   "Durability"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Built in pieces to insert the case. The last line prints two answers: whether a mark is
        // found, and whether the first pixel kept its value.
        const Outcome run = RunScript(std::string("var m = new Media();\nm.makeCanvas({") + c.canvas +
                                      ", RType: 'RGB-24', FillColor: 0x336699});\n"
                                      "var pixel = m.getPixel({X: 0, Y: 0});\n"
                                      "try { m.digimarcEmbed({" +
                                      c.mark +
                                      "}); print('=> embedded\\n'); } catch (e) { print('!! ' + e.message + "
                                      "'\\n'); }\n"
                                      "print('=> ' + m.digimarcDetect() + ' ' + (m.getPixel({X: 0, Y: 0}) == pixel) + "
                                      "'\\n');\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Holds(run.out, std::string("!! ")) && Holds(run.out, c.message)) << c.mark << "\n" << run.out;
        // Comparing the whole list also rules out an "embedded" line.
        EXPECT_EQ(Tagged(run.out, "=> "), std::vector<std::string>{"false true"}) << c.mark << "\n" << run.out;
    }
    // Ids are the kit's 32 bits: a negative one is taken as it is, a bigger one is read as the
    // largest integer a parameter holds.
    const Outcome ids = RunScript("var m = new Media();\nm.makeCanvas({Xs: 40, Ys: 30});\n"
                                  "m.digimarcEmbed({CreatorID: -1});\n"
                                  "print('=> ' + m.digimarcRead().CreatorID + '\\n');\n"
                                  "var n = new Media();\nn.makeCanvas({Xs: 40, Ys: 30});\n"
                                  "n.digimarcEmbed({CreatorID: 4294967296});\n"
                                  "print('=> ' + n.digimarcRead().CreatorID + '\\n');\n");
    // -1 travels as 4294967295 and is narrowed back to -1 on return. The larger number was already
    // limited to 2147483647 before it reached the record.
    EXPECT_EQ(Tagged(ids.out, "=> "), (std::vector<std::string>{"-1", "2147483647"})) << ids.out << ids.err;
}

TEST_F(DigiMarcRuns, RasterLimitsAndTracksAreAnsweredWithoutHarm)
{
    Install(DIGIMARC_TEST_KIT);
    // The marked copy is one raster more: past the memory limit it is refused, and the
    // raster stays unmarked.
    WriteProperties("MaxRasterMemory=4000000\n");
    // At three bytes a pixel the canvas takes about 3,000,000 bytes, so it fits the limit once but
    // not together with its clone.
    const Outcome limited = RunScript(R"(var m = new Media();
m.makeCanvas({Xs: 1000, Ys: 1000, RType: 'RGB-24'});
try { m.digimarcEmbed({CreatorID: 7}); print('=> embedded\n'); } catch (e) { print('!! ' + e.message + '\n'); }
print('=> ' + m.digimarcDetect() + '\n');
)");
    EXPECT_EQ(limited.exitCode, 0) << limited.out << limited.err;
    // The text is the host's own, not one from the DigiMarc table: codes from host calls are
    // passed on without the kit's base.
    EXPECT_TRUE(Holds(limited.out, "!! 'Raster memory limit reached (local.MaxRasterMemory)'")) << limited.out;
    EXPECT_EQ(Tagged(limited.out, "=> "), std::vector<std::string>{"false"}) << limited.out;

    // An animation loads as a track: no command touches it or answers for it.
    WriteProperties("");
    // Install brings only the tested device and the PNG one, so the GIF device is added by hand.
    fs::copy_file(fs::path(VELUMI_DEVICES) / "Gif.pdv", m_root / "devices" / "Gif.pdv");
    ::chmod((m_root / "devices" / "Gif.pdv").c_str(), 0755);
    // Two frames make it an animation. Each has 400 pixels, enough for a payload, so size is not
    // the reason it stays unmarked.
    ASSERT_EQ(Run({"convert", "-size", "20x20", "xc:red", "xc:blue", "-loop", "0", "anim.gif"}).exitCode, 0);
    const Outcome track = RunScript(R"(var m = new Media();
m.load({name: 'anim.gif'});
print('=> ' + m.digimarcEmbed({CreatorID: 7}) + ' ' + m.digimarcDetect() + ' ' + m.digimarcRead() + '\n');
m.save({name: 'after.gif'});
)");
    EXPECT_EQ(track.exitCode, 0) << track.out << track.err;
    // Even detection gives undefined rather than false: the commands return before the kit is
    // asked, with success and no return value.
    EXPECT_EQ(Tagged(track.out, "=> "), std::vector<std::string>{"undefined undefined undefined"}) << track.out;
    EXPECT_EQ(Python({"same", Work("anim.gif").string(), Work("after.gif").string()}), "same\n");
}

// Checks the byte order from outside the device: the mark is read from the saved PNG by the Python
// script, not by digimarcRead.
TEST_F(DigiMarcRuns, MarkedPixelsReachThePngBlueFirst)
{
    Install(DIGIMARC_TEST_KIT);
    const Outcome run = RunScript(R"(var m = new Media();
m.makeCanvas({Xs: 64, Ys: 48, RType: 'RGB-24', FillColor: 0x336699});
m.digimarcEmbed({Type: 'image', CreatorID: 7, DistributorID: 11, ImageID: 1234, Adult: true, CopyProtected: true});
m.save({name: 'marked.png'});
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Type 2 is 'image'. Flags 5 is Adult, 1, plus CopyProtected, 4; the 2 for Restricted is
    // absent.
    EXPECT_EQ(Python({"read", Work("marked.png").string()}), "type=2 flags=5 creator=7 distributor=11 id=1234\n");
}

} // namespace
