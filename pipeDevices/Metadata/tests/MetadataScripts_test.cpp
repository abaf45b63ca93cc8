// The installed device in renderhost runs: scripts read Exif, IPTC and XMP of files that
// ImageMagick, Pillow, Ghostscript, heif-enc and the test make and exiftool tags, and the
// documents hold exiftool's values; exiftool's route for HEIF and camera raw files, with a
// missing and a hanging exiftool.
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace metadata_test;

// The full path keeps the test's own tagging and checking independent of PATH, which the last test
// changes for the host alone.
const std::string kExiftool = "/usr/bin/exiftool";

// The text is a whole shell command line, so callers can use cd, variable assignments, pipes and
// redirections. The exit status, when asked for, comes from RunTool.
std::string Shell(const std::string& command, int* status = nullptr)
{
    return RunTool({"/bin/sh", "-c", command}, status);
}

std::string Quoted(const std::string& text) { return "'" + std::regex_replace(text, std::regex("'"), "'\\''") + "'"; }

// Arguments stay separate entries of argv and no command line is assembled, so a value such as
// "Maker & Co" or one with a line break needs no quoting here. The output comes back as printed,
// line end included; callers that compare single values pass it through Trim.
std::string Exiftool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kExiftool};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

// %XX sequences back to bytes (the scripts print encodeURIComponent of each text).
std::string Unpercent(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign with fewer than two characters after it is copied as it stands. With two,
        // they must be hexadecimal digits or std::stoi throws; encodeURIComponent guarantees that,
        // as it writes a literal percent sign as %25.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Together with the loop's own step this moves past the three characters of one
            // sequence. "caf%C3%A9" thus becomes "caf" and the two bytes C3 A9, which are one
            // letter in UTF-8.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs scripts in the host from a folder of its own for each test. SetUp lays out the settings,
// RunScript writes and runs one script and collects its marked lines, and Load builds the usual
// script that reads metadata kinds. GoogleTest makes a new fixture object for each test, so
// settings and files do not carry over from one test to the next.
class MetadataScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_folder / "props");
        // Three parent steps: for a program at /a/b/c/host the first gives /a/b/c, the second
        // /a/b, the third /a, and the settings are then taken from /a/Properties. Moving the
        // program deeper or higher in the tree breaks this.
        const fs::path shipped = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        // Copies are used because AddSetting appends to local.properties; the shipped files must
        // stay as they are for other tests.
        for (const char* name : {"local.properties", "global.properties"})
            fs::copy_file(shipped / name, m_folder / "props" / name);
        fs::create_directories(m_folder / "Sys");
    }

    void AddSetting(const std::string& line)
    {
        // The leading line break separates the setting from a last line that may lack its own. The
        // temporary stream closes at the end of the statement, so the setting is on disk before a
        // host is started.
        std::ofstream(m_folder / "props" / "local.properties", std::ios::app) << "\n" << line << "\n";
    }

    // The script's printed lines; the run's whole output in *all.
    std::vector<std::string> RunScript(const std::string& script, const std::string& env = "",
                                       std::string* all = nullptr)
    {
        // The device path goes into the settings once, at the first run of a test. A test that
        // writes the line itself sets the flag, so it is not added a second time.
        if (!m_devicesSet) {
            AddSetting("ExternalDevicePath=" VELUMI_TEST_DEVICES);
            m_devicesSet = true;
        }
        // Opening the stream anew truncates run.dct, so a second run in the same test holds its
        // own script only. The file is closed at the end of the statement, before the host reads
        // it.
        std::ofstream(m_folder / "run.dct") << script;
        // The cd lets scripts name files without a folder. Text in env, such as "TMPDIR=/x",
        // stands before the program as a shell assignment and so applies to the host and what it
        // starts, not to the test process. Error output is merged in, so that failure messages can
        // show it.
        const std::string out = Shell("cd " + m_folder.string() + " && " + env + " " RENDERHOST_PROGRAM +
                                      " -scriv -propdir props -wd . run.dct 2>&1");
        // Set before the lines are picked out, so a caller can print what the host said even when
        // no marked line came back.
        if (all)
            *all = out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        // Lines without the "OUT " mark are the host's own messages and are dropped. A text with
        // line breaks still fits one line, since they arrive as %0A. An empty text gives the line
        // "OUT " and so an empty entry, which keeps the count right. An Error object turned to
        // text begins with "Error: "; that part is cut, so "ERROR Error: x" becomes "ERROR x".
        for (std::string line; std::getline(in, line);)
            if (line.rfind("OUT ", 0) == 0)
                lines.push_back(std::regex_replace(Unpercent(line.substr(4)), std::regex("^ERROR Error: "), "ERROR "));
        return lines;
    }

    // Loads each kind of a file; the texts, or "ERROR " and the message.
    std::vector<std::string> Load(const std::string& file, const std::string& type,
                                  const std::vector<std::string>& kinds, const std::string& env = "",
                                  std::string* all = nullptr)
    {
        // With an empty type the constructor gets the file name alone, which leaves the choice of
        // format to the host. The constructor stands outside the try blocks: were it to throw, no
        // marked lines would follow, which is why callers check the number of texts before they
        // index them.
        std::string script = "var m = new Metadata('" + file + "'" + (type.empty() ? "" : ", '" + type + "'") + ");\n";
        // Each kind has its own try block, so a failing kind yields one ERROR entry and the kinds
        // after it are still loaded. The result at index n therefore belongs to kinds[n]. A load
        // that returns nothing becomes an empty text.
        for (const std::string& kind : kinds)
            script +=
                "try { print('OUT ' + encodeURIComponent(m.load('" + kind +
                "') || '') + '\\n'); } catch (e) { print('OUT ERROR ' + encodeURIComponent(String(e)) + '\\n'); }\n";
        return RunScript(script, env, all);
    }

    // For the tools, which run outside the folder. Scripts take the bare name, as the host starts
    // inside it.
    fs::path Path(const std::string& name) const { return m_folder / name; }

    // Must be declared before m_folder, whose initializer uses it; members are initialized in the
    // order of their declaration.
    TempFolder m_temp;
    fs::path m_folder = m_temp / "run";
    bool m_devicesSet = false;
};

// The element's text, or the "element" children's texts joined by ",".
std::string Value(const std::string& xml, const std::string& tag)
{
    std::smatch match;
    // The class [\s\S] is used because a dot does not match line ends, and the lazy repeat stops
    // at the first closing tag. The start tag must carry no attributes. A missing element gives
    // "(none)", which keeps it apart from an element that is present but empty.
    if (!std::regex_search(xml, match, std::regex("<" + tag + ">([\\s\\S]*?)</" + tag + ">")))
        return "(none)";
    const std::string inner = match[1];
    static const std::regex kElement("<element>([\\s\\S]*?)</element>");
    // Entities are left as they are in the XML, so callers expect "&amp;" and "&lt;" in the
    // result.
    if (inner.rfind("<element>", 0) != 0)
        return inner;
    std::string joined;
    // For instance, "<element>alpha</element><element>beta gamma</element>" gives "alpha,beta
    // gamma", in document order.
    for (std::sregex_iterator it(inner.begin(), inner.end(), kElement), end; it != end; ++it)
        joined += (joined.empty() ? "" : ",") + (*it)[1].str();
    return joined;
}

// Turns degrees, minutes and seconds written as fractions into decimal degrees.
// "41/1,24/1,43920/3600" is 41 + 24/60 + 12.2/3600, about 41.403389. Each part must be written as
// n/d. The "(none)" of a missing element makes std::stod throw and so fails the test. The
// hemisphere is not looked at, so the result carries no sign from it.
double Degrees(const std::string& rationals)
{
    double value = 0, scale = 1;
    std::istringstream in(rationals);
    // The scale grows after each part: the first counts whole, the second by 1/60, the third by
    // 1/3600.
    for (std::string part; std::getline(in, part, ','); scale *= 60) {
        const size_t slash = part.find('/');
        value += std::stod(part.substr(0, slash)) / std::stod(part.substr(slash + 1)) / scale;
    }
    return value;
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// ---- JPEG -----------------------------------------------------------------------------------

TEST_F(MetadataScripts, JpegDocumentsHoldExiftoolsValues)
{
    struct Maker {
        const char* name;
        std::vector<std::string> argv;
        const char* byteOrder;
    };
    // Two writers and two byte orders: MM stores numbers high byte first, II low byte first, so
    // the Exif reader meets both.
    const Maker makers[] = {
        {"magick.jpg", {"/usr/bin/convert", "-size", "64x48", "gradient:red-blue", Path("magick.jpg").string()}, "MM"},
        {"pillow.jpg",
         {"/usr/bin/python3", "-c",
          "import sys; from PIL import Image; Image.new('RGB', (40, 30), (10, 200, 30)).save(sys.argv[1], quality=90)",
          Path("pillow.jpg").string()},
         "II"},
    };
    for (const Maker& maker : makers) {
        RunTool(maker.argv);
        // The values are picked for what can go wrong: "&" and "<" have to be escaped in the XML,
        // two keywords have to form a list, and the title holds a letter that takes two bytes in
        // UTF-8.
        Exiftool({"-q", "-overwrite_original", std::string("-ExifByteOrder=") + maker.byteOrder, "-Make=Maker & Co",
                  "-Model=Model <7>", "-DateTimeOriginal=2024:05:06 07:08:09", "-ExposureTime=1/125", "-FNumber=4",
                  "-GPSLatitude=48.858222", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E",
                  "-GPSAltitude=35.5", "-IPTC:Keywords=alpha", "-IPTC:Keywords=beta gamma",
                  "-IPTC:Caption-Abstract=A caption", "-IPTC:By-line=Someone", "-XMP-dc:Title=Title \xC3\xA9",
                  Path(maker.name).string()});
        // Makes sure the requested byte order really is in the file. Without this check both
        // rounds could run with the same order and still pass.
        ASSERT_NE(Exiftool({"-s3", "-ExifByteOrder", Path(maker.name).string()})
                      .find(maker.byteOrder[0] == 'M' ? "Big" : "Little"),
                  std::string::npos);
        std::string all;
        const auto texts = Load(maker.name, "", {"Exif", "IPTC", "XMP"}, "", &all);
        ASSERT_EQ(texts.size(), 3u) << maker.name << all;
        const std::string& exifXml = texts[0];
        const std::string file = Path(maker.name).string();
        // -n prints plain numbers, so coordinates come as decimal degrees that std::stod can read
        // and Degrees can be compared with. The fraction of the exposure time is checked against a
        // literal below, since -n would print it as 0.008.
        auto tool = [&](const char* tag) { return Trim(Exiftool({"-s3", "-n", tag, file})); };
        EXPECT_EQ(Value(exifXml, "Make"), "Maker &amp; Co") << exifXml;
        EXPECT_EQ(Value(exifXml, "Model"), "Model &lt;7&gt;");
        EXPECT_EQ(Value(exifXml, "DateTimeOriginal"), tool("-DateTimeOriginal"));
        EXPECT_EQ(Value(exifXml, "ExposureTime"), "1/125");
        // The file stores degrees, minutes and seconds as fractions, here 48, 51 and about
        // 29.5992, so the sum is compared with a tolerance and not for equality.
        EXPECT_NEAR(Degrees(Value(exifXml, "GPSLatitude")), std::stod(tool("-GPSLatitude")), 1e-6);
        EXPECT_NEAR(Degrees(Value(exifXml, "GPSLongitude")), std::stod(tool("-GPSLongitude")), 1e-6);
        EXPECT_EQ(Value(exifXml, "GPSLatitudeRef"), "N");
        const std::string& iptcXml = texts[1];
        EXPECT_EQ(Value(iptcXml, "Keywords"), "alpha,beta gamma") << iptcXml;
        // The element is named Caption where exiftool says Caption-Abstract.
        EXPECT_EQ(Value(iptcXml, "Caption"), tool("-IPTC:Caption-Abstract"));
        // XMP is compared byte for byte and untrimmed: the packet has to come through as it lies
        // in the file, not as XML written anew.
        EXPECT_EQ(texts[2], Exiftool({"-b", "-XMP", file}));

        // The load command with LoadMetadata attaches the same three texts to the media.
        const auto attached = RunScript(std::string("var md = new Media();\nmd.load({name: '") + maker.name +
                                            "', LoadMetadata: true});\n"
                                            "['Exif', 'IPTC', 'XMP'].forEach(function (k) { print('OUT ' + "
                                            "encodeURIComponent(md.getMetadata(k) || '') + '\\n'); });\n",
                                        "", &all);
        EXPECT_EQ(attached, texts) << all;
    }
}

// Splits a JPEG's image-resource APP13 segment into two, each with the identifier, the cut
// inside the IPTC data.
const char* kSplitApp13 = R"(
import struct, sys
d = open(sys.argv[1], "rb").read()
at = 2
while d[at + 1] != 0xED:
    at += 2 + struct.unpack(">H", d[at + 2:at + 4])[0]
n = struct.unpack(">H", d[at + 2:at + 4])[0]
payload = d[at + 4:at + 2 + n]
ident, body = payload[:14], payload[14:]
half = len(body) // 2 + 3
seg = lambda data: b"\xff\xed" + struct.pack(">H", len(ident) + len(data) + 2) + ident + data
open(sys.argv[2], "wb").write(d[:at] + seg(body[:half]) + seg(body[half:]) + d[at + 2 + n:])
)";

// Reads the same tagged JPEG before and after the split and wants one result. The caption of 300
// letters makes the IPTC long enough for the cut near the middle of the segment to fall inside it,
// so neither half can be understood alone.
TEST_F(MetadataScripts, IptcSplitOverTwoApp13SegmentsReadsWhole)
{
    RunTool({"/usr/bin/convert", "-size", "32x32", "xc:gray", Path("one.jpg").string()});
    Exiftool({"-q", "-overwrite_original", "-IPTC:Keywords=first", "-IPTC:Keywords=second",
              "-IPTC:Caption-Abstract=" + std::string(300, 'c'), Path("one.jpg").string()});
    RunTool({"/usr/bin/python3", "-c", kSplitApp13, Path("one.jpg").string(), Path("two.jpg").string()});
    // The second segment adds 18 bytes: 2 for the marker, 2 for the length and 14 for the repeated
    // identifier. The data itself is only divided. A different size would mean that the script did
    // something other than split.
    ASSERT_EQ(ReadFile(Path("two.jpg")).size(), ReadFile(Path("one.jpg")).size() + 18);
    const auto one = Load("one.jpg", "", {"IPTC"});
    const auto two = Load("two.jpg", "", {"IPTC"});
    ASSERT_EQ(one.size(), 1u);
    // Equality alone would also hold if both loads failed alike, so the values of the unsplit file
    // are checked as well.
    EXPECT_EQ(two, one);
    EXPECT_EQ(Value(one[0], "Keywords"), "first,second");
    EXPECT_EQ(Value(one[0], "Caption"), std::string(300, 'c'));
}

// ---- Saves ---------------------------------------------------------------------------------

// The bytes from the first start-of-scan marker on (the compressed image data).
std::string ScanData(const fs::path& file)
{
    const Bytes bytes = ReadFile(file);
    // Starts behind the two bytes of the start-of-image marker and steps from segment to segment.
    // The length field is stored high byte first and counts itself but not the marker, hence the
    // extra 2: FF E0 00 10 moves on by 2 + 16 = 18 bytes.
    for (size_t i = 2; i + 1 < bytes.size();) {
        // A segment has to begin with FF. Anything else gives an empty result, as does a file
        // whose segments end without a scan.
        if (bytes[i] != 0xFF)
            return {};
        if (bytes[i + 1] == 0xDA)
            return std::string(bytes.begin() + std::ptrdiff_t(i), bytes.end());
        i += 2 + size_t(bytes[i + 2] << 8 | bytes[i + 3]);
    }
    return {};
}

// The decoded pixels of a file: Pillow's digest, ImageMagick's for layered documents
// (which Pillow does not open at 16 bits).
std::string Pixels(const fs::path& file)
{
    // "[0]" takes the first image of the document, its merged picture, and leaves out the single
    // layers. This branch returns raw samples and the other a printed digest, so results can be
    // compared between files of the same kind only.
    if (file.extension() == ".psd")
        return RunTool({"/usr/bin/convert", file.string() + "[0]", "rgba:-"});
    // The size is printed along with the digest, because the same bytes could belong to a picture
    // of another shape.
    return RunTool({"/usr/bin/python3", "-c",
                    "import sys, hashlib; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                    "print(im.size, hashlib.sha256(im.tobytes()).hexdigest())",
                    file.string()});
}

// exiftool's listing of some groups, without the lines a rewrite may rightly change.
std::string Listing(const fs::path& file, const std::vector<std::string>& groups)
{
    // -G1 puts the exact directory in front of each tag, so an entry that moves from one directory
    // to another shows up. -a lists repeated tags too, which would otherwise be hidden.
    std::vector<std::string> argv = {"-G1", "-s", "-a"};
    for (const std::string& g : groups)
        argv.push_back("-" + g + ":all");
    argv.push_back(file.string());
    std::string out;
    std::istringstream in(Exiftool(argv));
    // Offsets tell where data lies in the file and not what it is, so they move when a block in
    // front of them grows or shrinks.
    for (std::string line; std::getline(in, line);)
        if (line.find("ThumbnailOffset") == std::string::npos && line.find("StripOffsets") == std::string::npos &&
            line.find("[ExifTool]") == std::string::npos)
            out += line + "\n";
    return out;
}

// A template with four marks that EditScript fills in. All three kinds are loaded and edited
// whatever %KINDS% names, so a test can pass on just one and see whether the others stay out of
// the file. The new maker is written as XML, with "&amp;", and should reach the file as "New &
// Co". The line at the end is printed only after the save has returned.
const char* kEditScript = R"(
var m = new Metadata('%IN%'%TYPE%);
var e = m.load('Exif').replace(/<Make>[^<]*<\/Make>/, '<Make>New &amp; Co</Make>')
    .replace(/<GPSAltitude>[^<]*<\/GPSAltitude>/, '<GPSAltitude>250/1</GPSAltitude>');
var i = m.load('IPTC').replace('<element>beta</element>', '<element>delta</element>');
var x = m.load('XMP').replace('Old title', 'New title');
var r = m.save({name: '%OUT%', %KINDS%});
print('OUT ' + encodeURIComponent(r.path) + '\n');
)";

std::string EditScript(const std::string& in, const std::string& type, const std::string& out, const std::string& kinds)
{
    std::string script = kEditScript;
    // Replaces the first occurrence only, so each mark may stand once in the template. A mark that
    // is not there makes find return npos, and replace then throws std::out_of_range.
    auto put = [&](const std::string& key, const std::string& value) {
        script.replace(script.find(key), key.size(), value);
    };
    put("%IN%", in);
    // The comma belongs to the inserted text: "Layerdeck" gives new Metadata('photo.psd',
    // 'Layerdeck'), an empty type gives new Metadata('photo.jpg').
    put("%TYPE%", type.empty() ? "" : ", '" + type + "'");
    put("%OUT%", out);
    // Becomes properties of the object given to save, for instance "exif: e, iptc: i, xmp: x",
    // with the variable names of the template.
    put("%KINDS%", kinds);
    return script;
}

TEST_F(MetadataScripts, SavesCarryEditedBlocksAndKeepTheRest)
{
    RunTool({"/usr/bin/convert", "-size", "120x80", "plasma:fractal", "-seed", "5", Path("thumb.jpg").string()});
    RunTool(
        {"/usr/bin/convert", "-size", "320x200", "gradient:red-blue", "-quality", "85", Path("photo.jpg").string()});
    RunTool({"/usr/bin/convert", "-size", "64x48", "gradient:", "-compress", "none", Path("photo.tif").string()});
    RunTool({"/usr/bin/convert", "-size", "64x48", "gradient:green-white", Path("photo.psd").string()});
    // The three formats get the same tags, so one set of checks fits them. Model, latitude and
    // caption are not touched by the script and show whether an edited block keeps its other
    // entries.
    for (const char* name : {"photo.jpg", "photo.tif", "photo.psd"})
        Exiftool({"-q", "-q", "-m", "-overwrite_original", "-ExifByteOrder=Big-endian", "-Make=Old", "-Model=Kept",
                  "-Artist=Somebody", "-DateTimeOriginal=2020:01:02 03:04:05", "-GPSLatitude=10.5", "-GPSLatitudeRef=S",
                  "-GPSAltitude=12", "-IPTC:Keywords=alpha", "-IPTC:Keywords=beta", "-IPTC:Caption-Abstract=Caption",
                  "-XMP-dc:Title=Old title", Path(name).string()});
    // "<=" makes exiftool read the value from the named file. Only the JPEG gets a thumbnail.
    Exiftool({"-q", "-q", "-overwrite_original", "-ThumbnailImage<=" + Path("thumb.jpg").string(),
              Path("photo.jpg").string()});
    // The reference is what exiftool reads back from the input, taken as raw bytes and therefore
    // not trimmed. The size check keeps a missing thumbnail from matching another missing one
    // later.
    const std::string thumbnail = Exiftool({"-b", "-ThumbnailImage", Path("photo.jpg").string()});
    ASSERT_GT(thumbnail.size(), 1000u);

    const std::pair<const char*, const char*> files[] = {
        {"photo.jpg", ""}, {"photo.tif", ""}, {"photo.psd", "Layerdeck"}};
    for (const auto& [name, type] : files) {
        const std::string out = std::string("edited-") + name;
        std::string all;
        const auto lines = RunScript(EditScript(name, type, out, "exif: e, iptc: i, xmp: x"), "", &all);
        ASSERT_EQ(lines.size(), 1u) << name << all;
        const std::string file = Path(out).string();
        auto tool = [&](const char* tag) { return Trim(Exiftool({"-s3", tag, file})); };
        EXPECT_EQ(tool("-Make"), "New & Co") << name;
        EXPECT_EQ(tool("-Model"), "Kept") << name;
        // The script writes the fraction 250/1, which exiftool prints with its unit.
        EXPECT_EQ(tool("-GPSAltitude"), "250 m") << name;
        // Compared with the input's own listing, as the script does not edit the latitude.
        EXPECT_EQ(tool("-GPSLatitude"), Trim(Exiftool({"-s3", "-GPSLatitude", Path(name).string()}))) << name;
        // exiftool joins list entries with a comma and a space. The edit must change the second
        // keyword and leave the first and the order alone.
        EXPECT_EQ(tool("-Keywords"), "alpha, delta") << name;
        EXPECT_EQ(tool("-Caption-Abstract"), "Caption") << name;
        EXPECT_EQ(tool("-XMP-dc:Title"), "New title") << name;
        EXPECT_EQ(Pixels(Path(out)), Pixels(Path(name))) << name;
    }
    // JPEG: the thumbnail stays with the merged Exif, the scan data is the input's.
    EXPECT_EQ(Exiftool({"-b", "-ThumbnailImage", Path("edited-photo.jpg").string()}), thumbnail);
    EXPECT_EQ(ScanData(Path("edited-photo.jpg")), ScanData(Path("photo.jpg")));
    // ScanData gives an empty text when it finds no scan, and two empty texts would be equal; this
    // makes the comparison above count.
    EXPECT_FALSE(ScanData(Path("photo.jpg")).empty());

    // A kind left out keeps every tag exiftool lists for it.
    for (const auto& [name, type] : files) {
        const std::string out = std::string("xmponly-") + name;
        std::string all;
        // The script has edited Exif and IPTC as well but hands over the XMP alone, so an edit
        // that slipped through would appear in the listing below.
        const auto lines = RunScript(EditScript(name, type, out, "xmp: x"), "", &all);
        ASSERT_EQ(lines.size(), 1u) << name << all;
        EXPECT_EQ(Listing(Path(out), {"IFD0", "ExifIFD", "GPS", "IFD1", "IPTC"}),
                  Listing(Path(name), {"IFD0", "ExifIFD", "GPS", "IFD1", "IPTC"}))
            << name;
        EXPECT_EQ(Trim(Exiftool({"-s3", "-XMP-dc:Title", Path(out).string()})), "New title") << name;
    }
}

// exiftool's whole listing of a file as "[group] tag: value" lines, without the groups that
// describe the file rather than what it carries, and without the lines named.
std::set<std::string> Carried(const fs::path& file, const std::set<std::string>& changing)
{
    // Held as a set, so the order in which a rewritten file lists its tags does not matter.
    std::set<std::string> lines;
    std::istringstream in(Exiftool({"-a", "-G1", "-s", file.string()}));
    for (std::string line; std::getline(in, line);) {
        const size_t close = line.find(']');
        if (close == std::string::npos)
            continue;
        // In "[IFD0]  Make  : Cam & Co" the bracket closes at index 5, which makes the group the
        // four characters from index 1. The tag is then the first run of characters without a
        // space behind the bracket.
        const std::string group = line.substr(1, close - 1);
        // File and System describe the file itself, such as its size and dates; Composite values
        // are computed by exiftool from other tags and would repeat a change already seen there.
        if (group == "ExifTool" || group == "System" || group == "File" || group == "Composite")
            continue;
        const std::string rest = line.substr(close + 1);
        const size_t start = rest.find_first_not_of(' ');
        const std::string tag = rest.substr(start, rest.find(' ', start) - start);
        // A tag can be left out for one group, as "IFD0:XResolution", or for all groups by its
        // bare name.
        if (!changing.count(group + ":" + tag) && !changing.count(tag))
            lines.insert(line);
    }
    return lines;
}

// Empty when both sets are the same. Tests compare the result with "" so that a failure prints the
// lines that differ: "- " marks lines only in a, "+ " lines only in b, and a changed value shows
// up as one of each.
std::string Difference(const std::set<std::string>& a, const std::set<std::string>& b)
{
    std::string out;
    for (const std::string& line : a)
        if (!b.count(line))
            out += "- " + line + "\n";
    for (const std::string& line : b)
        if (!a.count(line))
            out += "+ " + line + "\n";
    return out;
}

// A photo's Exif (GPS, a lens, a serial number and a unique id outside the tag table
// included), IPTC (Cyrillic, CR LF, envelope datasets) and XMP of 70,000 bytes survive a
// load, scale and save, and a metadata save of each kind, in a JPEG and in a TIFF (with
// GeoTIFF georeferencing); exiftool sees the same tags but those the pixels change.
// SaveMetadata: false writes none.
TEST_F(MetadataScripts, PhotoMetadataSurvivesLoadScaleSave)
{
    RunTool({"/usr/bin/convert", "-size", "320x240", "gradient:red-blue", "-quality", "90", Path("src.jpg").string()});
    RunTool({"/usr/bin/convert", "-size", "320x240", "gradient:red-blue", "-depth", "8", Path("src.tif").string()});
    std::string description;
    // Builds "word0 word1 ..." until at least 70,000 bytes are reached, which happens at word7901
    // with 70,007 bytes. A JPEG segment has a 16-bit length and cannot hold that much, so the JPEG
    // needs extended XMP. The running numbers make a lost or swapped piece visible.
    for (int i = 0; description.size() < 70000; ++i)
        description += (i ? " word" : "word") + std::to_string(i);
    // GeoTIFF keys: version 1.1.0, two keys (a geographic model, a citation in the ASCII
    // parameters), as 16-bit numbers.
    Bytes keys;
    // Written low byte first: 34737 is 0x87B1 and becomes B1 87. The second key says that its text
    // lies in tag 34737 with 7 characters from position 0, which is the length of "WGS 84|" set
    // below; change one and the other has to follow.
    for (uint16_t v : {1, 1, 0, 2, 1024, 0, 1, 2, 1026, 34737, 7, 0})
        keys.insert(keys.end(), {uint8_t(v), uint8_t(v >> 8)});
    WriteFile(Path("keys.bin"), keys);
    // "#" after a tag name makes exiftool take the raw number, so 6 is stored as it is. The city
    // is Cyrillic in UTF-8, which is why CodedCharacterSet is set along with it.
    const std::vector<std::string> tags = {"-q",
                                           "-q",
                                           "-m",
                                           "-overwrite_original",
                                           "-Make=Cam & Co",
                                           "-Model=X1",
                                           "-Artist=Somebody",
                                           "-Copyright=Nobody",
                                           "-Orientation#=6",
                                           "-DateTimeOriginal=2023:01:02 03:04:05",
                                           "-ExposureTime=1/250",
                                           "-FNumber=5.6",
                                           "-ISO=200",
                                           "-LensModel=Lens 50mm F1.8",
                                           "-SerialNumber=SN 12345",
                                           "-ImageUniqueID=0123456789abcdef0123456789abcdef",
                                           "-GPSVersionID=2 3 0 0",
                                           "-GPSLatitude=41.40339",
                                           "-GPSLatitudeRef=N",
                                           "-GPSLongitude=2.17403",
                                           "-GPSLongitudeRef=E",
                                           "-GPSAltitude=12.5",
                                           "-GPSAltitudeRef=0",
                                           "-IPTC:CodedCharacterSet=UTF8",
                                           "-IPTC:Destination=Desk 4",
                                           "-IPTC:EnvelopePriority=5",
                                           "-IPTC:City=\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",
                                           "-IPTC:Caption-Abstract=one\r\ntwo",
                                           "-IPTC:Keywords=alpha",
                                           "-IPTC:Keywords=beta",
                                           "-XMP-dc:Title=A title",
                                           "-XMP-dc:Description=" + description};
    std::vector<std::string> jpeg = tags, tiff = tags;
    // The file name goes behind the tags. The TIFF gets the georeferencing tags in between, so the
    // two lists start out equal and part here.
    jpeg.push_back(Path("src.jpg").string());
    tiff.insert(tiff.end(), {"-PixelScale=0.5 0.5 0", "-ModelTiePoint=0 0 0 100 200 0",
                             "-GeoTiffDirectory<=" + Path("keys.bin").string(), "-GeoTiffAsciiParams=WGS 84|",
                             Path("src.tif").string()});
    Exiftool(jpeg);
    Exiftool(tiff);
    // Confirms that exiftool really split the XMP: the GUID that links the parts has 32
    // hexadecimal digits. Without it the JPEG would not test extended XMP at all.
    ASSERT_EQ(Trim(Exiftool({"-s3", "-XMP-xmpNote:HasExtendedXMP", Path("src.jpg").string()})).size(), 32u);
    ASSERT_EQ(Trim(Exiftool({"-s3", "-GTCitation", "-LensModel", Path("src.tif").string()})), "WGS 84\nLens 50mm F1.8");

    std::string all;
    // The loop does the same for both formats: one loaded picture is scaled and saved with its
    // metadata and again without, and a Metadata object saves each kind with the text it just
    // loaded, unedited. The PNG is saved in the JPEG's round, while m still holds that picture.
    RunScript("for (var ext of ['jpg', 'tif']) {\n"
              "  var m = new Media();\n  m.load({name: 'src.' + ext, LoadMetadata: true});\n"
              "  m.scale({Xs: 160, Ys: 120});\n  m.save({name: 'scaled.' + ext});\n"
              "  m.save({name: 'bare.' + ext, SaveMetadata: false});\n"
              "  var md = new Metadata('src.' + ext);\n"
              "  md.save({name: 'exif.' + ext, exif: md.load('Exif')});\n"
              "  md.save({name: 'iptc.' + ext, iptc: md.load('IPTC')});\n"
              "  md.save({name: 'xmp.' + ext, xmp: md.load('XMP')});\n"
              "  if (ext == 'jpg') m.save({name: 'scaled.png'});\n"
              "}\nprint('OUT done\\n');\n",
              "", &all);
    // The mark is printed last, so a script that stopped at an earlier load or save does not get
    // this far.
    ASSERT_NE(all.find("OUT done"), std::string::npos) << all;

    // What the pixels change: the sizes, the layout the writer names (components, YCbCr
    // positioning, a TIFF's strips, compression and sample depth), the resolution the
    // picture carries (72 dpi where the file gave none), and the GUID of the extended XMP,
    // which is the digest of its serialization.
    const std::set<std::string> changing = {"ExifIFD:ExifImageWidth",
                                            "ExifIFD:ExifImageHeight",
                                            "ExifIFD:ComponentsConfiguration",
                                            "IFD0:YCbCrPositioning",
                                            "XMP-xmpNote:HasExtendedXMP",
                                            "JFIF:XResolution",
                                            "JFIF:YResolution",
                                            "JFIF:ResolutionUnit",
                                            "IFD0:XResolution",
                                            "IFD0:YResolution",
                                            "IFD0:ResolutionUnit",
                                            "IFD0:ImageWidth",
                                            "IFD0:ImageHeight",
                                            "IFD0:BitsPerSample",
                                            "IFD0:Compression",
                                            "IFD0:StripOffsets",
                                            "IFD0:RowsPerStrip",
                                            "IFD0:StripByteCounts",
                                            "IFD0:Predictor",
                                            "IFD0:FillOrder"};
    for (const char* ext : {"jpg", "tif"}) {
        const std::string dot = std::string(".") + ext;
        // The same tags are left out on both sides. What remains of the source has to reappear
        // unchanged, and nothing may be added.
        const std::set<std::string> source = Carried(Path("src" + dot), changing);
        for (const char* name : {"scaled", "exif", "iptc", "xmp"})
            EXPECT_EQ(Difference(source, Carried(Path(name + dot), changing)), "") << name << dot;
        // The width is left out of the comparison above, so the new one is checked here: the
        // picture was scaled from 320 to 160.
        EXPECT_EQ(Trim(Exiftool({"-s3", "-ImageWidth", "-GPSVersionID", Path("scaled" + dot).string()})),
                  "160\n2.3.0.0");
        // Compared in full and untrimmed, so a piece that is missing, doubled or out of order
        // fails.
        EXPECT_EQ(Exiftool({"-b", "-XMP-dc:Description", Path("scaled" + dot).string()}), description);
        // Without SaveMetadata nothing is written.
        EXPECT_EQ(Trim(Exiftool({"-s", "-s", "-EXIF:Make", "-IPTC:all", "-XMP:all", Path("bare" + dot).string()})), "");
    }
    // The size noted inside the Exif has to follow the scaled picture as well; the comparison
    // above ignores it.
    EXPECT_EQ(Trim(Exiftool({"-s3", "-ExifImageWidth", Path("scaled.jpg").string()})), "160");

    // A PNG takes the Exif and the XMP.
    EXPECT_EQ(Trim(Exiftool({"-s3", "-Make", "-GPSLatitudeRef", "-XMP-dc:Title", Path("scaled.png").string()})),
              "Cam & Co\nNorth\nA title");

    // Our own reader gives the whole packet back.
    const auto texts = Load("scaled.jpg", "", {"XMP"});
    ASSERT_EQ(texts.size(), 1u);
    // The word lies about 61,900 bytes into the description, so a reader that stops early would
    // not return it. The message shows just the beginning, as the text is long.
    EXPECT_NE(texts[0].find(" word7000 "), std::string::npos) << texts[0].substr(0, 300);
}

// Adds image resources to a little-endian TIFF's first directory, as a layout program writes
// them: IPTC (City "Old") and a resolution resource (1005) of 300 dpi.
const char* kAddImageResources = R"(
import struct, sys
def res(i, d):
    b = b"8BIM" + struct.pack(">H", i) + b"\0\0" + struct.pack(">I", len(d)) + d
    return b + (b"\0" if len(d) % 2 else b"")
data = res(1028, b"\x1c\x02\x5a\x00\x03Old") + res(1005, struct.pack(">IHHIHH", 300 << 16, 1, 1, 300 << 16, 1, 1))
d = bytearray(open(sys.argv[1], "rb").read())
ifd = struct.unpack("<I", d[4:8])[0]
n = struct.unpack("<H", d[ifd:ifd + 2])[0]
entries = [bytes(d[ifd + 2 + 12 * i:ifd + 14 + 12 * i]) for i in range(n)]
nxt = d[ifd + 2 + 12 * n:ifd + 6 + 12 * n]
if len(d) % 2:
    d += b"\0"
at = len(d)
d += data
entries.append(struct.pack("<HHII", 34377, 7, len(data), at))
entries.sort(key=lambda e: struct.unpack("<H", e[:2])[0])
if len(d) % 2:
    d += b"\0"
d[4:8] = struct.pack("<I", len(d))
d += struct.pack("<H", len(entries)) + b"".join(entries) + nxt
open(sys.argv[1], "wb").write(d)
)";

// Pages after the first keep what they carry through a metadata save of each kind; IPTC
// written into a TIFF leaves its other image resources as they were.
TEST_F(MetadataScripts, TiffPagesAndImageResourcesSurviveMetadataSaves)
{
    // Three source pictures in one TIFF become three directories.
    RunTool({"/usr/bin/convert", "-size", "8x6", "xc:red", "xc:lime", "xc:blue", Path("pages.tif").string()});
    // tiffset counts directories from 0, so -d 1 is the second page. Tag 274 is the orientation;
    // different values on the later pages show whether they were mixed up.
    RunTool({"/usr/bin/tiffset", "-d", "1", "-s", "274", "8", Path("pages.tif").string()});
    RunTool({"/usr/bin/tiffset", "-d", "2", "-s", "274", "3", Path("pages.tif").string()});
    // Done before exiftool tags the first page. The script reads the header as little-endian,
    // appends a new first directory with the added entry at the end of the file and points the
    // header to it, keeping the link to the next page.
    RunTool({"/usr/bin/python3", "-c", kAddImageResources, Path("pages.tif").string()});
    Exiftool({"-q", "-overwrite_original", "-Orientation#=6", Path("pages.tif").string()});
    ASSERT_EQ(Trim(Exiftool({"-s3", "-IPTC2:City", "-Photoshop:XResolution", Path("pages.tif").string()})), "Old\n300");
    std::string all;
    // The first save hands back the page's own Exif, the second an empty document, the third a new
    // city. None of the three may touch the directories behind the first.
    const auto lines = RunScript("var md = new Metadata('pages.tif');\n"
                                 "md.save({name: 'exif.tif', exif: md.load('Exif')});\n"
                                 "md.save({name: 'noexif.tif', exif: '<Exif/>'});\n"
                                 "md.save({name: 'iptc.tif', iptc: '<IPTC><City>New</City></IPTC>'});\n"
                                 "print('OUT done\\n');\n",
                                 "", &all);
    ASSERT_EQ(lines, std::vector<std::string>{"done"}) << all;
    for (const char* name : {"exif.tif", "noexif.tif", "iptc.tif"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Trim(Exiftool({"-s3", "-n", "-IFD1:Orientation", "-IFD2:Orientation", Path(name).string()})), "8\n3");
    }
    // The orientation of the first page comes from the Exif text that was loaded and saved, so it
    // survives although the directory is written anew.
    EXPECT_EQ(Trim(Exiftool({"-s3", "-n", "-IFD0:Orientation", Path("exif.tif").string()})), "6");
    // The new IPTC in its own tag and in the resources, whose resolution stays.
    EXPECT_EQ(Trim(Exiftool({"-s3", "-IPTC:City", "-IPTC2:City", "-Photoshop:XResolution", Path("iptc.tif").string()})),
              "New\nNew\n300");
}

// Saves that change the IPTC or turn the Exif's byte order leave nothing exiftool finds
// stale or astray: IPTC once where the format keeps it, an IPTC digest that is current (or
// none), a Unicode comment in the byte order of the block that carries it.
TEST_F(MetadataScripts, IptcAndCommentSavesLeaveNothingStale)
{
    // Two ideographs: nothing in their UTF-16 tells a reader its byte order but the block's.
    const std::string comment = "\xe4\xb8\x96\xe7\x95\x8c";
    RunTool({"/usr/bin/convert", "-size", "16x12", "xc:blue", Path("d.jpg").string()});
    RunTool({"/usr/bin/convert", "-size", "16x12", "xc:blue", Path("d.tif").string()});
    RunTool({"/usr/bin/convert", "-size", "16x12", "xc:blue", Path("d.psd").string()});
    RunTool({"/usr/bin/convert", "-size", "16x12", "xc:blue", Path("u.jpg").string()});
    // The TIFF's image resources hold the digest alone, its IPTC sits in its own tag.
    for (const char* name : {"d.jpg", "d.tif", "d.psd"})
        Exiftool({"-q", "-q", "-overwrite_original", "-IPTC:City=Old", "-IPTCDigest=new", Path(name).string()});
    // The block is made big-endian on purpose: the saves below are expected to write
    // little-endian, so the comment's 16-bit units have to be swapped along with the numbers.
    Exiftool({"-q", "-q", "-overwrite_original", "-ExifByteOrder=MM", "-Make=Acme", "-UserComment=" + comment,
              Path("u.jpg").string()});
    // The digest is an MD5 sum, 32 hexadecimal digits. If exiftool had not stored it, the checks
    // for a stale one would prove nothing.
    ASSERT_EQ(Trim(Exiftool({"-s3", "-IPTCDigest", Path("d.tif").string()})).size(), 32u);
    ASSERT_EQ(Trim(Exiftool({"-s3", "-ExifByteOrder", Path("u.jpg").string()})), "Big-endian (Motorola, MM)");
    std::string all;
    // An empty IPTC document stands for removing the data. The variable m outlives the loop, so
    // the PNG is saved from the picture loaded in the last round; that round writes no comment
    // file of its own.
    const auto lines =
        RunScript("for (var ext of ['jpg', 'tif', 'psd']) {\n"
                  "  var md = new Metadata('d.' + ext);\n"
                  "  md.save({name: 'iptc.' + ext, iptc: '<IPTC><City>New</City></IPTC>'});\n"
                  "  md.save({name: 'noiptc.' + ext, iptc: '<IPTC/>'});\n"
                  "  var m = new Media();\n  m.load({name: 'u.jpg', LoadMetadata: true});\n"
                  "  if (ext != 'psd') m.save({name: 'comment.' + ext});\n"
                  "}\nm.save({name: 'comment.png'});\n"
                  "print('OUT ' + encodeURIComponent(new Metadata('comment.jpg').load('Exif')) + '\\n');\n"
                  "print('OUT done\\n');\n",
                  "", &all);
    // Two lines are expected: the Exif document of comment.jpg and the closing mark.
    ASSERT_EQ(lines.size(), 2u) << all;
    EXPECT_EQ(Value(lines[0], "UserComment"), comment);

    struct Case {
        const char* file;
        const char* tags;     // exiftool -s3 of these, one a line
        const char* expected; // "digest" stands for the file's current IPTC digest
    };
    // Expected values follow the order of the tags. exiftool prints nothing for a tag that is
    // absent, so "" means that neither a city nor a digest is left. The first ideograph is U+4E16,
    // the bytes 4E 16 in the source block and 16 4E in a little-endian one; left unswapped it
    // would read as U+164E.
    const Case cases[] = {
        {"iptc.jpg", "-IPTC:City -IPTCDigest", "New\ndigest"},
        {"iptc.tif", "-IPTC:City -IPTCDigest", "New\ndigest"},
        {"iptc.psd", "-IPTC:City -IPTCDigest", "New\ndigest"},
        {"noiptc.jpg", "-IPTC:City -IPTCDigest", ""},
        {"noiptc.tif", "-IPTC:City -IPTCDigest", ""},
        {"noiptc.psd", "-IPTC:City -IPTCDigest", ""},
        {"comment.jpg", "-UserComment -ExifByteOrder", "comment\nLittle-endian (Intel, II)"},
        {"comment.tif", "-UserComment -ExifByteOrder", "comment\nLittle-endian (Intel, II)"},
        {"comment.png", "-UserComment -ExifByteOrder", "comment\nLittle-endian (Intel, II)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = Path(c.file).string();
        std::vector<std::string> argv = {"-s3"};
        std::istringstream tags(c.tags);
        for (std::string tag; tags >> tag;)
            argv.push_back(tag);
        argv.push_back(file);
        std::string expected = c.expected;
        // CurrentIPTCDigest is computed by exiftool from the IPTC found in the file, while
        // IPTCDigest is the stored value, so the two agree only if the save renewed the stored
        // one. The word is replaced before the comment goes in.
        expected =
            std::regex_replace(expected, std::regex("digest"), Trim(Exiftool({"-s3", "-CurrentIPTCDigest", file})));
        expected = std::regex_replace(expected, std::regex("comment"), comment);
        EXPECT_EQ(Trim(Exiftool(argv)), expected);
        // No stray IPTC copy, no stale digest.
        const std::string warnings = Exiftool({"-validate", "-warning", "-a", "-s3", file});
        for (const char* warning : {"Non-standard IPTC", "IPTCDigest"})
            EXPECT_EQ(warnings.find(warning), std::string::npos) << warnings;
    }
}

// ---- XMP in many containers ------------------------------------------------------------------

// A PDF with one page and no metadata of its own, so exiftool's packet is the only one; a
// first object of padding bytes puts what follows where the caller wants it.
const char* kMakePdf = R"(
import sys
pad = int(sys.argv[2])
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
        b"<< /Length %d >>\nstream\n" % pad + b"x" * pad + b"\nendstream"]
out = b"%PDF-1.4\n"
offs = []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "wb").write(out)
)";

// Moves a TIFF's XMP (tag 700) to the file's end and spoils the old copy's header.
const char* kMoveTiffXmp = R"(
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
e = "<" if d[:2] == b"II" else ">"
ifd = struct.unpack(e + "I", d[4:8])[0]
n = struct.unpack(e + "H", d[ifd:ifd + 2])[0]
for i in range(n):
    at = ifd + 2 + 12 * i
    tag, typ, count, off = struct.unpack(e + "HHII", d[at:at + 12])
    if tag == 700:
        packet = bytes(d[off:off + count])
        d[off:off + 9] = b"<?xpXXXXX"
        d[at + 8:at + 12] = struct.pack(e + "I", len(d))
        d += packet
open(sys.argv[1], "wb").write(d)
)";

// The expected text is exiftool's raw packet, so the reader has to return the packet without
// changing it. Some files put it where a simple search from the start would miss it: far into a
// large TIFF, near the 128 KB mark of a PDF, or in UTF-16.
TEST_F(MetadataScripts, XmpOfManyContainersReadsAsExiftoolGivesIt)
{
    const std::string py = "/usr/bin/python3";
    RunTool({"/usr/bin/convert", "-size", "8x8", "xc:blue", Path("a.png").string()});
    RunTool({"/usr/bin/convert", "-size", "8x8", "xc:blue", Path("a.gif").string()});
    RunTool({"/usr/bin/convert", "-size", "8x8", "xc:blue", Path("a.psd").string()});
    // Without compression, 300 x 300 pixels of three 8-bit samples take 270,000 bytes, which puts
    // data appended to the file far from its start.
    RunTool({"/usr/bin/convert", "-size", "300x300", "xc:blue", "-compress", "none", Path("big.tif").string()});
    RunTool({"/usr/bin/gs", "-q", "-o", Path("a.eps").string(), "-sDEVICE=eps2write", "-c",
             "newpath 0 0 moveto 10 10 lineto stroke showpage"});
    RunTool({py, "-c", kMakePdf, Path("a.pdf").string(), "10"});
    RunTool({py, "-c", kMakePdf, Path("edge.pdf").string(), "1000"});
    for (const char* name : {"a.png", "a.gif", "a.psd", "big.tif", "a.eps", "a.pdf", "edge.pdf"})
        Exiftool({"-q", "-q", "-overwrite_original", "-XMP-dc:Title=Title of " + std::string(name),
                  "-XMP-dc:Subject=one", "-XMP-dc:Subject=two", Path(name).string()});
    // Runs after the tagging, as it needs exiftool's packet. The old copy loses its "<?xpacket"
    // header, so a reader has to get to the copy at the end of the file to find one that is whole.
    RunTool({py, "-c", kMoveTiffXmp, Path("big.tif").string()});
    // edge.pdf again, its padding chosen so the packet starts 1000 bytes before 128 KB.
    {
        const Bytes first = ReadFile(Path("edge.pdf"));
        const std::string bytes(first.begin(), first.end());
        const size_t at = bytes.find("<?xpacket begin");
        ASSERT_NE(at, std::string::npos);
        // The first PDF, with 1000 bytes of padding, shows where the packet lands. Padding added
        // moves it by the same amount: found at 2500, the new padding is 128572, which is 127572
        // more, and the packet starts near 130072 = 131072 - 1000.
        RunTool({py, "-c", kMakePdf, Path("edge.pdf").string(), std::to_string(1000 + 131072 - 1000 - at)});
        Exiftool({"-q", "-q", "-overwrite_original", "-XMP-dc:Title=Title of edge.pdf", "-XMP-dc:Subject=one",
                  "-XMP-dc:Subject=two", Path("edge.pdf").string()});
        const Bytes second = ReadFile(Path("edge.pdf"));
        const size_t start = std::string(second.begin(), second.end()).find("<?xpacket begin");
        // The larger padding also lengthens some numbers written in the PDF and shifts the packet
        // a few bytes, so the start is checked against a range: in front of the mark, but by less
        // than 2000 bytes.
        ASSERT_LT(start, 131072u);
        ASSERT_GT(start + 2000, 131072u);
    }
    // A UTF-16 packet: exiftool's own packet of the PNG, little-endian with its mark.
    {
        std::string packet = Exiftool({"-b", "-XMP", Path("a.png").string()});
        packet = std::regex_replace(packet, std::regex("begin='\xEF\xBB\xBF'"), "begin='\x01'");
        Bytes wide;
        for (unsigned char c : packet) {
            if (c == 1) {
                wide.insert(wide.end(), {0xFF, 0xFE});
            } else {
                wide.insert(wide.end(), {c, 0}); // the packet is ASCII apart from its mark
            }
        }
        // Four bytes in front keep the packet from starting at the beginning of the file, so it
        // has to be searched for.
        wide.insert(wide.begin(), {'j', 'u', 'n', 'k'});
        WriteFile(Path("wide.xmp"), wide);
    }
    const Bytes big = ReadFile(Path("big.tif"));
    // Guards the purpose of the file: were the TIFF small, its moved packet would no longer lie
    // far into it.
    ASSERT_GT(big.size(), 200000u);
    const std::pair<const char*, const char*> files[] = {
        {"a.png", "PNG"}, {"a.gif", "GIF"}, {"a.psd", "Layerdeck"}, {"big.tif", "TIFF"},
        {"a.eps", "EPS"}, {"a.pdf", "PDF"}, {"edge.pdf", "PDF"},    {"wide.xmp", "SVG"}};
    for (const auto& [name, type] : files) {
        const auto texts = Load(name, type, {"XMP"});
        ASSERT_EQ(texts.size(), 1u) << name;
        const bool wide = std::string(name) == "wide.xmp";
        std::string expected = wide ? std::string() : Exiftool({"-b", "-XMP", Path(name).string()});
        // exiftool gives an EPS packet with the line end that closes its PostScript line.
        if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "?>\n") == 0)
            expected.pop_back();
        // exiftool is not asked about this file; the expected text is rebuilt from its bytes. From
        // offset 4 on, each pair gives its low byte, and FF FE gives the mark in its UTF-8 form,
        // so the reader has to return UTF-8.
        if (wide) {
            const Bytes raw = ReadFile(Path(name));
            std::string ascii;
            for (size_t i = 4; i + 1 < raw.size(); i += 2)
                ascii +=
                    raw[i] == 0xFF && raw[i + 1] == 0xFE ? std::string("\xEF\xBB\xBF") : std::string(1, char(raw[i]));
            expected = ascii;
        }
        // Guards against a file in which exiftool finds no XMP, where an empty result from the
        // reader would match.
        EXPECT_FALSE(expected.empty()) << name;
        EXPECT_EQ(texts[0], expected) << name;
    }
}

// ---- PNG Exif ------------------------------------------------------------------------------

// A PNG carrying a JPEG's Exif as the "Raw profile type exif" text chunk other programs
// write: the name, the byte count, hexadecimal lines; the chunk kind and the identifier's
// presence chosen.
const char* kRawProfilePng = R"(
import sys
from PIL import Image, PngImagePlugin
source, out, kind, identifier = sys.argv[1:5]
exif = Image.open(source).info["exif"]
assert exif.startswith(b"Exif\0\0")
if identifier == "bare":
    exif = exif[6:]
digits = exif.hex()
text = "\nexif\n%8d\n" % len(exif) + "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72)) + "\n"
info = PngImagePlugin.PngInfo()
if kind == "iTXt":
    info.add_itxt("Raw profile type exif", text, zip=True)
else:
    info.add_text("Raw profile type exif", text, zip=kind == "zTXt")
Image.new("RGB", (8, 8), (0, 90, 0)).save(out, pnginfo=info)
)";

// A PNG of one pixel with one damaged Exif chunk laid out by hand.
const char* kDamagedExifPng = R"(
import struct, sys, zlib
out, damage = sys.argv[1:3]
def chunk(kind, data, length=None):
    n = len(data) if length is None else length
    return struct.pack(">I", n) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
body = chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b"")
key = b"Raw profile type exif\0"
extra = {
    "short-digits": chunk(b"tEXt", key + b"\nexif\n     100\n4d4d002a\n"),
    "bad-digits": chunk(b"tEXt", key + b"\nexif\n       8\n4d4d002aZZ000008\n"),
    "bad-deflate": chunk(b"zTXt", key + b"\0" + b"\x78\x9c not deflate"),
    "no-count": chunk(b"iTXt", key + b"\0\0\0\0\nexif\n"),
    "bad-tiff": chunk(b"eXIf", b"MM\0*\xff\xff\xff\xf0"),
    "huge-length": struct.pack(">I", 0x7FFFFFF0) + b"eXIf" + b"II*\0",
    "cut-exif": struct.pack(">I", 4000) + b"eXIf" + b"II*\0\x08\0\0\0",
}[damage]
data = head + extra + (b"" if damage in ("huge-length", "cut-exif") else body)
open(out, "wb").write(data)
)";

// The PNG writer's eXIf chunk, ImageMagick's and the raw-profile text chunks read as the
// file's Exif, through the Metadata class and through LoadMetadata; a picture's Exif lives
// through JPEG -> PNG -> PNG as exiftool sees it.
TEST_F(MetadataScripts, PngExifReadsFromItsChunkAndFromRawProfiles)
{
    RunTool({"/usr/bin/convert", "-size", "48x32", "gradient:red-blue", Path("src.jpg").string()});
    Exiftool({"-q", "-q", "-overwrite_original", "-ExifByteOrder=MM", "-Make=Acme & Sons", "-Model=Z1",
              "-GPSLatitude=41.5", "-GPSLatitudeRef=N", "-GPSLongitude=2.25", "-GPSLongitudeRef=W",
              Path("src.jpg").string()});
    RunTool({"/usr/bin/convert", Path("src.jpg").string(), Path("magick.png").string()});
    // Six files, from three chunk kinds with and without the Exif identifier in front of the data,
    // named like raw-zTXt-bare.png.
    for (const char* kind : {"tEXt", "zTXt", "iTXt"})
        for (const char* identifier : {"with", "bare"})
            RunTool({"/usr/bin/python3", "-c", kRawProfilePng, Path("src.jpg").string(),
                     Path(std::string("raw-") + kind + "-" + identifier + ".png").string(), kind, identifier});
    std::string all;
    // The second PNG is made from the first, so its Exif has passed through the PNG reader and
    // writer both. The third picture takes its Exif from a text chunk and has to be saved with it
    // too.
    RunScript("var m = new Media();\nm.load({name: 'src.jpg', LoadMetadata: true});\nm.save({name: 'one.png'});\n"
              "var n = new Media();\nn.load({name: 'one.png', LoadMetadata: true});\nn.save({name: 'two.png'});\n"
              "var r = new Media();\nr.load({name: 'raw-zTXt-with.png', LoadMetadata: true});\n"
              "r.save({name: 'from-raw.png'});\nprint('OUT done\\n');\n",
              "", &all);
    ASSERT_NE(all.find("OUT done"), std::string::npos) << all;
    for (const char* saved : {"two.png", "from-raw.png"}) {
        const std::string file = Path(saved).string();
        EXPECT_EQ(Trim(Exiftool({"-s3", "-Make", "-Model", "-GPSLatitudeRef", "-GPSLongitudeRef", file})),
                  "Acme & Sons\nZ1\nNorth\nWest")
            << saved;
        // Asks the GPS directory by name, which holds the amount without a sign; exiftool's
        // combined value would be -2.25 for a western longitude.
        EXPECT_EQ(Trim(Exiftool({"-s3", "-n", "-GPS:GPSLatitude", "-GPS:GPSLongitude", file})), "41.5\n2.25") << saved;
        // -validate prints OK when it has nothing to report, so the block the writer made is
        // checked as a whole here and not just for the tags above.
        EXPECT_EQ(Trim(Exiftool({"-validate", "-warning", "-a", "-s3", file})), "OK") << saved;
    }

    const char* files[] = {"one.png",           "two.png",           "magick.png",
                           "raw-tEXt-with.png", "raw-tEXt-bare.png", "raw-zTXt-with.png",
                           "raw-zTXt-bare.png", "raw-iTXt-with.png", "raw-iTXt-bare.png"};
    for (const char* name : files) {
        const auto texts = Load(name, "", {"Exif"}, "", &all);
        ASSERT_EQ(texts.size(), 1u) << name << all;
        EXPECT_EQ(Value(texts[0], "Make"), "Acme &amp; Sons") << name << texts[0];
        EXPECT_EQ(Value(texts[0], "GPSLongitudeRef"), "W") << name;
        EXPECT_NEAR(Degrees(Value(texts[0], "GPSLatitude")), 41.5, 1e-6) << name;
        const auto attached = RunScript(std::string("var md = new Media();\nmd.load({name: '") + name +
                                            "', LoadMetadata: true});\n"
                                            "print('OUT ' + encodeURIComponent(md.getMetadata('Exif') || '') + "
                                            "'\\n');\n",
                                        "", &all);
        // LoadMetadata and the Metadata class have to give the same document for the same file,
        // wherever the Exif was stored.
        EXPECT_EQ(attached, texts) << name << all;
    }
}

// Damaged Exif chunks of a PNG are refused with a message, and the run goes on.
TEST_F(MetadataScripts, DamagedPngExifIsRefused)
{
    // The damages cover different layers. "short-digits" announces 100 bytes but carries 8 digits,
    // which are 4 bytes. "bad-tiff" points to a first directory far past its end. "cut-exif"
    // announces 4000 bytes of which 8 follow.
    const char* damages[] = {"short-digits", "bad-digits",  "bad-deflate", "no-count",
                             "bad-tiff",     "huge-length", "cut-exif"};
    for (const char* damage : damages) {
        const std::string name = std::string(damage) + ".png";
        RunTool({"/usr/bin/python3", "-c", kDamagedExifPng, Path(name).string(), damage});
        std::string all;
        // XMP is asked for after Exif, from the same object, to see that a refused kind does not
        // spoil the next.
        const auto texts = Load(name, "", {"Exif", "XMP"}, "", &all);
        ASSERT_EQ(texts.size(), 2u) << damage << all;
        EXPECT_EQ(texts[0].rfind("ERROR ", 0), 0u) << damage << ": " << texts[0];
        // The files hold no XMP, so an empty text is right here and an error would not be.
        EXPECT_EQ(texts[1], "") << damage;
    }
}

// ---- SWF ------------------------------------------------------------------------------------

// Movies as a writer lays them out (no SWF tool is packaged): header, frame rectangle,
// rate and count, a big tag, the Metadata tag in the long form, End; zlib on request.
const char* kMakeSwf = R"(
import struct, sys, zlib
xmp = sys.argv[3].encode()
def tag(t, body, long=False):
    if long or len(body) >= 63:
        return struct.pack("<HI", t << 6 | 63, len(body)) + body
    return struct.pack("<H", t << 6 | len(body)) + body
body = bytes([0x78, 0, 5, 0x5F, 0, 0, 0x0F, 0xA0, 0]) + struct.pack("<HH", 24 << 8, 1)
body += tag(9, b"\xff\xff\xff") + tag(2, bytes(4000000)) + tag(77, xmp, True) + tag(1, b"") + tag(0, b"")
head = struct.pack("<I", len(body) + 8)
if sys.argv[2] == "zlib":
    data = b"CWS\x0a" + head + zlib.compress(body, 9)
else:
    data = b"FWS\x0a" + head + body
open(sys.argv[1], "wb").write(data)
)";

// The Metadata tag lies behind a tag of 4,000,000 zero bytes, so the reader has to step over a
// large body, and in the compressed movie to inflate all of it, before it reaches the packet.
TEST_F(MetadataScripts, SwfMetadataOfPlainAndCompressedMovies)
{
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><t>movie caf\xC3\xA9</t></x:xmpmeta>";
    RunTool({"/usr/bin/python3", "-c", kMakeSwf, Path("plain.swf").string(), "plain", xmp});
    RunTool({"/usr/bin/python3", "-c", kMakeSwf, Path("packed.swf").string(), "zlib", xmp});
    // The zeros shrink to almost nothing, so the small size proves that the file is compressed,
    // while its content is still more than 4 MB once unpacked.
    ASSERT_LT(ReadFile(Path("packed.swf")).size(), 20000u);
    fs::create_directories(m_folder / "tmp");
    for (const char* name : {"plain.swf", "packed.swf"}) {
        // TMPDIR points the host to a folder that belongs to this test, so that files left there
        // can be counted afterwards.
        const auto texts = Load(name, "SWF", {"XMP"}, "TMPDIR=" + (m_folder / "tmp").string());
        ASSERT_EQ(texts.size(), 1u) << name;
        EXPECT_EQ(texts[0], xmp) << name;
    }
    // Nothing was spilled to the temporary folder (the engine's own private folder and the
    // processes' ownership marks stay).
    EXPECT_EQ(Shell("find " + (m_folder / "tmp").string() + " -type f ! -name .owners | wc -l"), "0\n");
}

// ---- exiftool's route -------------------------------------------------------------------------

TEST_F(MetadataScripts, HeifAndRawExifThroughExiftool)
{
    RunTool({"/usr/bin/convert", "-size", "64x48", "gradient:", Path("src.png").string()});
    int status = 0;
    RunTool({"/usr/bin/heif-enc", "-q", "50", Path("src.png").string(), "-o", Path("photo.heic").string()}, &status);
    // Checked at once, because a failing encoder would leave no file, and the errors of the tools
    // that use it would hide the cause.
    ASSERT_EQ(status, 0) << "heif-enc";
    // The replacement turns the ending "dng" into "tif", since ImageMagick picks the format from
    // the ending. The copies below carry camera raw names but hold a TIFF.
    RunTool({"/usr/bin/convert", "-size", "32x24", "xc:gray",
             Path("raw.dng").string().replace(Path("raw.dng").string().size() - 3, 3, "tif")});
    fs::copy_file(Path("raw.tif"), Path("raw.dng"));
    fs::copy_file(Path("raw.tif"), Path("raw.nef"));
    // Holds what is easily damaged on the way from exiftool's output to XML: markup characters, a
    // line break and a backslash.
    const std::string comment = "A&B <tag>\nsecond line\\ end";
    for (const char* name : {"photo.heic", "raw.dng", "raw.nef"})
        Exiftool({"-q",
                  "-q",
                  "-m",
                  "-overwrite_original",
                  "-Make=Cam & Co",
                  "-Model=X<1>",
                  "-DateTimeOriginal=2023:01:02 03:04:05",
                  "-ExposureTime=1/250",
                  "-FNumber=5.6",
                  "-ShutterSpeedValue=1/250",
                  "-ApertureValue=5.6",
                  "-Flash=Fired",
                  "-WhiteBalance=Manual",
                  "-MeteringMode=Spot",
                  "-GPSLatitude=41.40339",
                  "-GPSLatitudeRef=N",
                  "-GPSAltitude=12.5",
                  "-GPSAltitudeRef=Above Sea Level",
                  "-UserComment=" + comment,
                  Path(name).string()});
    // A bare name that begins with a dash would be taken for an option on exiftool's command line,
    // so the reader has to pass it in a way that keeps it a file name.
    fs::copy_file(Path("photo.heic"), Path("-x.heic"));
    // Without a type a HEIF file is recognised by its content, whatever its name.
    fs::copy_file(Path("photo.heic"), Path("photo.bin"));
    const std::pair<const char*, const char*> files[] = {{"photo.heic", "HEIF"},     {"raw.dng", "Sensorgrain"},
                                                         {"raw.nef", "Sensorgrain"}, {"-x.heic", "HEIF"},
                                                         {"photo.heic", ""},         {"photo.bin", ""}};
    for (const auto& [name, type] : files) {
        const auto texts = Load(name, type, {"Exif"});
        ASSERT_EQ(texts.size(), 1u) << name;
        const std::string& xml = texts[0];
        EXPECT_EQ(Value(xml, "Make"), "Cam &amp; Co") << name << xml;
        EXPECT_EQ(Value(xml, "Model"), "X&lt;1&gt;") << name;
        EXPECT_EQ(Value(xml, "UserComment"), "A&amp;B &lt;tag&gt;\nsecond line\\ end") << name;
        // The tags set DateTimeOriginal only; the document is expected to give the same time under
        // this name as well.
        EXPECT_EQ(Value(xml, "DateTimeDigitized"), "2023:01:02 03:04:05") << name;
        // Exif keeps the shutter speed as a base-2 logarithm: log2(250) is about 7.9658, written
        // in ten-thousandths as 79658/10000.
        EXPECT_EQ(Value(xml, "ShutterSpeedValue"), "79658/10000") << name;
        EXPECT_EQ(Value(xml, "FNumber"), "56000/10000") << name;
        // The aperture is stored as twice the base-2 logarithm of the f-number: 2 * log2(5.6) is
        // about 4.9709. The f-number itself stays linear, 5.6 = 56000/10000.
        EXPECT_EQ(Value(xml, "ApertureValue"), "49709/10000") << name;
        EXPECT_EQ(Value(xml, "ExposureTime"), "1/250") << name;
        // Set by name as "Fired", "Manual" and "Spot", these have to appear as the numbers Exif
        // stores for them.
        EXPECT_EQ(Value(xml, "Flash"), "1") << name;
        EXPECT_EQ(Value(xml, "WhiteBalance"), "1") << name;
        EXPECT_EQ(Value(xml, "MeteringMode"), "3") << name;
        // 41.40339 degrees as exiftool prints it: 41 deg 24' 12.20" N.
        const std::string printed = Trim(Exiftool({"-s3", "-GPSLatitude", Path(name).string()}));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(printed, m, std::regex("(\\d+) deg (\\d+)' ([\\d.]+)\"")));
        // Seconds are expected as whole 3600ths: 12.20 * 3600 = 43920, so the latitude reads
        // "41/1,24/1,43920/3600". Rounding matters because 12.20 has no exact binary form, and
        // cutting off could lose one.
        const long seconds = std::lround(std::stod(m[3]) * 3600);
        EXPECT_EQ(Value(xml, "GPSLatitude"),
                  m[1].str() + "/1," + m[2].str() + "/1," + std::to_string(seconds) + "/3600")
            << name;
        EXPECT_EQ(Value(xml, "GPSAltitude"), "125/10") << name;
        EXPECT_EQ(Value(xml, "GPSAltitudeRef"), "0") << name;
    }
}

TEST_F(MetadataScripts, MissingAndHangingExiftool)
{
    RunTool({"/usr/bin/convert", "-size", "16x16", "xc:gray", Path("raw.tif").string()});
    // Written under the ending "tif" first, as ImageMagick chooses the format by it, and then
    // given the camera raw name.
    fs::rename(Path("raw.tif"), Path("raw.dng"));
    fs::create_directories(Path("empty"));
    AddSetting("ExternalDevicePath=" VELUMI_TEST_DEVICES);
    m_devicesSet = true;
    std::string all;
    // PATH names an empty folder, so no exiftool can be found through it. The host still starts,
    // because the shell is given its path and does not search for it.
    auto texts = Load("raw.dng", "Sensorgrain", {"Exif"}, "PATH=" + Path("empty").string(), &all);
    ASSERT_EQ(texts.size(), 1u) << all;
    EXPECT_EQ(texts[0], "ERROR Could not find exiftool executable") << all;

    // A stand-in that never answers, on PATH: a shell that waits on a child of its own,
    // both of which must be gone after the time-out.
    fs::create_directories(Path("hang"));
    // About ten minutes, far beyond the time-out. The process id behind the point makes the
    // command line this test's own: for process 4321 it is "sleep 600.4321", which the search at
    // the end can tell from other sleeps.
    const std::string pause = "600." + std::to_string(::getpid());
    // The echo after the sleep keeps the shell in place as the parent of the sleep; with nothing
    // left to do, a shell may let its last command take its place, and there would be one process
    // to end instead of two.
    std::ofstream(Path("hang/exiftool")) << "#!/bin/sh\nsleep " << pause << "\necho late\n";
    // Gives the right to execute, without which the script could not be started from PATH.
    fs::permissions(Path("hang/exiftool"), fs::perms::owner_all);
    // Added between the two runs; the next host reads the settings anew. The number has to match
    // the message expected below.
    AddSetting("Metadata.ExiftoolTimeout=2");
    const auto start = std::chrono::steady_clock::now();
    texts = Load("raw.dng", "Sensorgrain", {"Exif"}, "PATH=" + Path("hang").string() + ":/usr/bin:/bin", &all);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(texts.size(), 1u) << all;
    EXPECT_EQ(texts[0], "ERROR Metadata: exiftool did not finish within 2 seconds") << all;
    EXPECT_LT(took, std::chrono::seconds(30));
    // A bracket in each pattern keeps pgrep from finding the shell that runs it.
    EXPECT_EQ(Shell("pgrep -f '[s]leep " + pause + "' | wc -l"), "0\n");
    // Processes of other tests may match the pattern, so -a prints the command lines and the count
    // is limited to those that name this test's folder.
    EXPECT_EQ(Shell("pgrep -f '[h]ang/exiftool' -a | grep -c " + m_folder.string()), "0\n");
}

} // namespace
