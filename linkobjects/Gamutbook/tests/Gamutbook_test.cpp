// The Gamutbook extension with the colour management device, as scripts see them through the
// runner: profile headers held against what Pillow reads, listings against a walk of the
// folders of color:, embedded profiles of ImageMagick's JPEGs, and the text form that colour
// commands take.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using exttest::Holds;
using exttest::Outcome;
using exttest::Tagged;
namespace fs = std::filesystem;

// The helper is called with a mode as its first argument: "make" fills a folder with profiles,
// "headers" prints one line per file, and "walk" prints the paths a listing should hold.
constexpr const char* kHelper = VELUMI_SOURCE_DIR "/linkobjects/Gamutbook/tests/gamutbook_profiles.py";
constexpr const char* kSystemProfiles = "/usr/share/color/icc";

// Splits at newlines. A final newline adds no empty entry, but an empty line in between is kept:
// "a\n\nb\n" gives "a", "", "b", and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// color: is the data root's ColorProfiles (Pillow's profiles) and then a folder of the test's
// own holding some of icc-profiles-free's, a damaged profile and a file of another kind.
class GamutbookScripts : public exttest::ExtensionRun {
protected:
    void SetUp() override
    {
        ExtensionRun::SetUp();
        WriteProperties("LocalColorProfilesPath=" + (m_root / "icc").string() + "\n");
        // RGB gets a default and CMYK is left empty on purpose: new Gamutbook('RGB') has to open
        // sRGB.icc, while 'cmyk' has to fail with the message about global.properties.
        Write("props/global.properties", "Huewarden.DefaultRGBProfile=sRGB.icc\nHuewarden.DefaultCMYKProfile=\n");
        for (const char* name :
             {"sRGB.icc", "Gray.icc", "ITULab.icc", "CineLogCurve.icc", "compatibleWithAdobeRGB1998.icc"})
            Write(fs::path("icc") / name, exttest::ReadFile(fs::path(kSystemProfiles) / name));
        // Carries a profile's extension but only text inside, so opening it must fail with its
        // name in the message, and listings must leave it out.
        Write("icc/damaged.icc", "acsp but no profile");
        Write("icc/notes.txt", "not a profile");
        // Fills the first of the two color: folders. A failed assertion here also keeps the test
        // body from running, so no test compares against a half-filled folder.
        const Outcome made = RunPython(kHelper, {"make", (m_root / "data/velumi/ColorProfiles").string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // helper run the caller still compares with whatever was printed.
    std::vector<std::string> Python(std::vector<std::string> args)
    {
        const Outcome run = RunPython(kHelper, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return Lines(run.out);
    }
};

TEST_F(GamutbookScripts, HeadersReadAsPillowReadsThemThroughTheClassMasks)
{
    // The first five lie in the test's own folder, the last three in the data root's. They cover a
    // name that differs from another only in case, subfolders, and an upper-case extension.
    const std::vector<std::string> names = {
        "sRGB.icc", "Gray.icc",    "ITULab.icc", "CineLogCurve.icc", "compatibleWithAdobeRGB1998.icc",
        "srgb.icc", "sub/lab.icc", "sub/xyz.ICM"};
    std::string script = "#link \"Gamutbook\"\n";
    std::vector<std::string> files{"headers"};
    for (const std::string& name : names) {
        script += "p = new Gamutbook('" + name +
                  "'); print('=> ' + [p.getName(), p.getClass(), p.getColorspace(), "
                  "p.getConnectionspace()].join('|') + '\\n');\n";
        // Python needs a real file path where the script gives only the name, so the same two
        // folders are tried here. On a case-sensitive file system "srgb.icc" is not found in icc
        // and falls through to the data root.
        const fs::path own = m_root / "icc" / name;
        files.push_back((fs::exists(own) ? own : m_root / "data/velumi/ColorProfiles" / name).string());
    }
    const Outcome run = RunScript("var p;\n" + script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Whole vectors are compared, so a missing line or a different order fails as well. Both sides
    // follow the order of names.
    EXPECT_EQ(Tagged(run.out, "=> "), Python(files)) << run.out;
}

TEST_F(GamutbookScripts, DefaultsPathsConstantsAndTheClosedState)
{
    // The closed getters are wrapped in String() because join would turn undefined into an empty
    // string. A call in the list that succeeds prints 'made' under the "=> " tag, so it upsets the
    // count of values as well as that of errors.
    const Outcome run = RunScript(R"(#link "Gamutbook"
function show(v) { print('=> ' + v + '\n'); }
var p = new Gamutbook('RGB');
show([p.getType(), p.getName(), p.getPath()].join('|'));
show([Gamutbook.MONITOR, Gamutbook.PRINTER, Gamutbook.RGB, Gamutbook.LAB, Gamutbook.HSV].join(','));
show(/^Gamutbook,0x[0-9A-F]{16}$/.test(String(p)) && String(p) != 'Gamutbook,0x0000000000000000');
show(typeof (+p) + ' ' + (+p > 0));
p.close();
show([String(p.getName()), String(p.getClass()), String(p.getColorspace()), String(p.getConnectionspace()), '[' + p.getPath() + ']', String(p)].join('|'));
show(Gamutbook.prototype.getName.call({}) + ' ' + Gamutbook.prototype.getType.call({}));
var calls = [function () { return new Gamutbook('cmyk'); },
             function () { return new Gamutbook(''); },
             function () { return new Gamutbook('missing.icc'); },
             function () { return new Gamutbook('damaged.icc'); },
             function () { return new Gamutbook('../../etc/passwd'); },
             function () { return Gamutbook.list(Gamutbook.ALPHA, 0); },
             function () { return Gamutbook.list(0, 1); },
             function () { return new Gamutbook({}); },
             function () { return new Gamutbook('sRGB.icc\u0000x'); }];
for (var i = 0; i < calls.length; ++i) {
  try { calls[i](); show('made ' + i); } catch (e) { print('!! ' + e.message + '\n'); }
}
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    // Six values come from the show calls before the loop; a seventh would mean that one of the
    // nine failing calls went through. ASSERT also keeps the indexes below in range.
    ASSERT_EQ(got.size(), 6u) << run.out;
    // The path comes back in its color: form, not as the file's place on disk.
    EXPECT_EQ(got[0], "Gamutbook|sRGB|color:/sRGB.icc");
    EXPECT_EQ(got[1], "3,17,2,64,512");
    EXPECT_EQ(got[2], "true");
    EXPECT_EQ(got[3], "number true");
    EXPECT_EQ(got[4], "undefined|undefined|undefined|undefined|[]|Gamutbook,0x0000000000000000");
    // On an object that is no Gamutbook, getName gives no value, while getType still answers
    // because it needs no open profile.
    EXPECT_EQ(got[5], "undefined Gamutbook");
    const std::vector<std::string> errors = Tagged(run.out, "!! ");
    ASSERT_EQ(errors.size(), 9u) << run.out;
    EXPECT_EQ(errors[0], "No default CMYK profile specified in global.properties");
    EXPECT_EQ(errors[1], "Gamutbook must be passed a string or media object");
    EXPECT_TRUE(Holds(errors[2], "missing.icc")) << errors[2];
    EXPECT_TRUE(Holds(errors[3], "damaged.icc")) << errors[3];
    EXPECT_TRUE(Holds(errors[4], "passwd")) << errors[4];
    EXPECT_EQ(errors[5], "Invalid profile colorspace in list(ColorSpace, Class).");
    // The space 0 in list(0, 1) is accepted, so the complaint is about the class: 1 alone is
    // refused, although 3, 17 and 65 each contain that bit.
    EXPECT_EQ(errors[6], "Invalid profile class in list(ColorSpace, Class).");
    EXPECT_TRUE(Holds(errors[7], "[object Object]")) << errors[7];
    // sRGB.icc exists, so a name cut at the NUL would open it and print 'made 8' instead of
    // raising an error.
    EXPECT_TRUE(Holds(errors[8], "Huekeeper: Profile sRGB.icc")) << "a NUL never shortens the name: " << errors[8];
}

TEST_F(GamutbookScripts, ListingsEqualAWalkOfTheColorFolders)
{
    struct Case {
        int spaces, classes;
    };
    // The masks are combined here and reach the script as plain decimals: {64 | 128, 65} becomes
    // Gamutbook.list(192, 65), and {2 | 4, 3 | 129} becomes Gamutbook.list(6, 131).
    const Case cases[] = {{0, 0}, {2, 0}, {64, 0}, {0, 3}, {64 | 128, 65}, {8, 17}, {2 | 4, 3 | 129}};
    std::string script = "#link \"Gamutbook\"\n";
    // An undefined result is printed as 'none', so each case yields exactly one line and got[i]
    // stays matched with cases[i].
    for (const Case& c : cases)
        script += "l = Gamutbook.list(" + std::to_string(c.spaces) + ", " + std::to_string(c.classes) +
                  "); print('=> ' + (l === undefined ? 'none' : l.join('|')) + '\\n');\n";
    const Outcome run = RunScript("var l;\n" + script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    ASSERT_EQ(got.size(), std::size(cases)) << run.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Joined as the script joins its array: "a.icc" and "sub/b.icc" become
        // "color:/a.icc|color:/sub/b.icc". Order counts, so the data root's folder is passed to
        // the walk before the test's own.
        std::string expected;
        for (const std::string& relative :
             Python({"walk", std::to_string(cases[i].spaces), std::to_string(cases[i].classes),
                     (m_root / "data/velumi/ColorProfiles").string(), (m_root / "icc").string()}))
            expected += (expected.empty() ? "" : "|") + ("color:/" + relative);
        EXPECT_EQ(got[i], expected.empty() ? "none" : expected) << i;
    }
    // The comparison above would also hold if both sides listed the damaged file; this check does
    // not depend on the helper.
    EXPECT_EQ(got[0].find("damaged"), std::string::npos);
}

TEST_F(GamutbookScripts, EmbeddedProfileOfAJpegAndTheTextFormInColourCommands)
{
    const Outcome convert =
        Run({"convert", "-size", "4x4", "xc:#3366cc", "-profile",
             (m_root / "icc/compatibleWithAdobeRGB1998.icc").string(), (m_root / "work/tagged.jpg").string()});
    ASSERT_EQ(convert.exitCode, 0) << convert.err;
    ASSERT_EQ(Run({"convert", "-size", "4x4", "xc:#3366cc", "-strip", (m_root / "work/plain.jpg").string()}).exitCode,
              0);
    // The order matters for plain.jpg: it has to fail as an image without a profile before
    // setSourceProfile gives it one, after which the same constructor call succeeds and reports
    // sRGB.
    const Outcome run = RunScript(R"(#link "Gamutbook"
function show(v) { print('=> ' + v + '\n'); }
var m = new Media();
m.load({name: 'tagged.jpg'});
var embedded = new Gamutbook(m);
show(embedded.getName() + '|' + embedded.getColorspace() + '|[' + embedded.getPath() + ']');
var plain = new Media();
plain.load({name: 'plain.jpg'});
try { new Gamutbook(plain); } catch (e) { print('!! ' + e.message + '\n'); }
var srgb = new Gamutbook('sRGB.icc');
show(plain.colorFromImage({Color: 0x3366cc, SourceProfile: String(srgb), DestProfile: String(srgb)}).toString(16));
plain.setSourceProfile({SourceProfile: String(srgb)});
show(new Gamutbook(plain).getName());
var closed = new Gamutbook('sRGB.icc');
closed.close();
try { plain.colorCorrect({DestProfile: String(closed)}); show('closed taken'); } catch (e) { print('!! ' + e.message + '\n'); }
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // An embedded profile has a name and a space (2, the RGB constant) but an empty path.
    // Converting 3366cc from sRGB to sRGB must leave it unchanged. If the closed profile were
    // accepted, 'closed taken' would appear as a fourth value.
    EXPECT_EQ(Tagged(run.out, "=> "),
              (std::vector<std::string>{"Compatible with Adobe RGB (1998)|2|[]", "3366cc", "sRGB"}))
        << run.out;
    const std::vector<std::string> errors = Tagged(run.out, "!! ");
    ASSERT_EQ(errors.size(), 2u) << run.out;
    EXPECT_EQ(errors[0], "Object does not contain an embedded profile");
    EXPECT_TRUE(Holds(errors[1], "Empty profile object DestProfile")) << errors[1];
}

} // namespace
