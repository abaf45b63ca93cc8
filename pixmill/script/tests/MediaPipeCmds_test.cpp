// Pipe commands as Media methods: every registered command is a method, named arguments
// become the parameter text, results come back as script values, and failures read as
// the command's own text.
#include "pixmill/script/MediaPipeCmds.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/script/tests/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

using namespace mediatest;
using scripttest::ScriptTestHost;

namespace {

// "Kind" names the return value the command leaves; "Fail" makes it fail with 13 and
// its own text.
int ReturnByKind(uint16_t, PipeContext* context)
{
    // getText gives null when the call has no Kind, as in the failure test that passes just "fail"
    // and "note", so the null becomes an empty string before the comparisons. Scripts write "kind"
    // and "fail" in lower case and still reach these names, so the lookup does not depend on case.
    const wchar_t* kind = context->params->getText(L"Kind");
    std::wstring k = kind ? kind : L"";
    // Presence decides here, not the value, so "fail: 0" would fail too. The check comes before
    // the kinds, so a failing call leaves no return value behind.
    if (context->params->has(L"Fail"))
        return PipeContextSetError(context, kErrParameterBad, L"own text %ls", L"here");
    // The value 7 is neither 0 nor 1 on purpose: the script must still see a plain true, which
    // shows that the value is turned into a boolean and not passed on as a number.
    if (k == L"bool")
        PipeContextReturnBool(context, 7);
    else if (k == L"int")
        PipeContextReturnInt(context, -42);
    else if (k == L"double")
        PipeContextReturnDouble(context, 2.5);
    else if (k == L"string")
        PipeContextReturnString(context, L"text");
    else if (k == L"pipeObj")
        PipeContextReturnPipeObj(context, new Raster(3, 2, kRasterTypeGray8));
    else if (k == L"dict") {
        // Four texts probe how dictionary entries become script values: "12" comes back as the
        // number 12, "12a" stays a string because it is not wholly numeric, the empty text becomes
        // 0, and "-1.5e2" becomes -150. The expected output lists the keys alphabetically, not in
        // the order they are set here.
        StringDict* dict = StringDictNew(0);
        StringDictSet(dict, L"n", L"12");
        StringDictSet(dict, L"s", L"12a");
        StringDictSet(dict, L"e", L"");
        StringDictSet(dict, L"f", L"-1.5e2");
        PipeContextReturnDict(context, dict);
    } else if (k == L"s32list" || k == L"emptylist") {
        // An "emptylist" still returns a real list, with count 0. That differs from returning
        // nothing, and the test expects undefined for it, not an empty array.
        uint64_t count = k == L"s32list" ? 3 : 0;
        // Room is made for one element more than count, so the empty list still has a slot; for
        // three values that is 16 bytes after the header. The zeroing allocation leaves the extra
        // slot at 0.
        auto* list = static_cast<S32List*>(HostHeapCalloc(sizeof(S32List) + 4 * (count + 1)));
        list->count = count;
        // The index is made signed before 1 is taken off, so the first value is -1 and not a huge
        // unsigned number. Three entries give -1, 0, 1, which covers a negative, a zero and a
        // positive value.
        for (uint64_t i = 0; i < count; ++i)
            list->values[i] = static_cast<int32_t>(i) - 1;
        // Nothing here frees the list after this call, and the same holds for the dictionary and
        // the raster above: the context takes them over as the result.
        PipeContextReturnIntList(context, list);
    }
    // A kind that matches no branch, such as 'none', succeeds without setting a return value.
    // Inside an array the script's show() then prints null for it.
    return kErrNone;
}

// Hands back the text of "Value" as the parameter set holds it.
int EchoValue(uint16_t, PipeContext* context)
{
    // The text is read after the parameter text has been parsed, so a mistake in either the
    // escaping or the parsing shows up as a difference in the script.
    PipeContextReturnString(context, context->params->getText(L"Value"));
    return kErrNone;
}

// Despite its name, this returns the width of the target, or -1 when the Media holds no object.
// Case k relies on it: after loading the 40x30 picture, the script prints 40.
int CountTarget(uint16_t, PipeContext* context)
{
    PipeContextReturnInt(context, context->target ? context->target->getWidth() : -1);
    return kErrNone;
}

// Removes "gone" while a run is bound, so the run's method has no command behind it.
int ExecuteGone(uint16_t, PipeContext*) { return kErrNone; }
// The last argument false takes the registration away, where true adds it. The registry's own
// status is returned, so a removal that fails shows as a failure of testRemoveGone and not as a
// confusing result from the later call to gone().
int RemoveGone(uint16_t, PipeContext*) { return RegisterPipeCommand(0, 1, 0, L"gone", ExecuteGone, nullptr, false); }

int MakeCmyk(uint16_t, PipeContext* context)
{
    // The target is replaced in the context itself, so the old object is deleted first and the new
    // one is stored in its place. The Media then holds the new raster, and the next method called
    // on it works on that one.
    DeletePipeObj(context->target);
    context->target = new Raster(4, 4, kRasterTypeCMYK32);
    return kErrNone;
}

// Replaces the object with a 5 x 1 raster, then fails by throwing its code.
int ReplaceThenThrowCode(uint16_t, PipeContext* context)
{
    DeletePipeObj(context->target);
    // The width of 5 is what the script later reads with getWidth(), which proves that the
    // replacement made before the throw is the object the Media holds.
    context->target = new Raster(5, 1, kRasterTypeGray8);
    // A bare code is thrown, with no text set through PipeContextSetError. The report must
    // therefore fall back on the registry's text for kErrBadCast.
    throw kErrBadCast;
}

// Each test gets a fresh fixture object and so its own host, while the registered commands belong
// to the process and are shared by the tests. A test that changes the registry must therefore
// leave it usable for the next one.
class MediaPipeCmdsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The image commands are started first, then
    // the probe commands are added beside them, so they also appear in PipeCommandList() and in
    // the method table of each run.
    static void SetUpTestSuite()
    {
        opstest::StartImageOps();
        RegisterPipeCommand(0, 1, 0, L"testReturn", ReturnByKind, nullptr, true);
        // CountTarget sits behind the flag that refuses CMYK, so case h should be turned away by
        // the engine before the handler runs. With another image type, the same command returns
        // its width.
        RegisterPipeCommand(kPipeCmdRefusesCmyk, 1, 0, L"testNoCmyk", CountTarget, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testCmyk", MakeCmyk, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testRemoveGone", RemoveGone, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testEcho", EchoValue, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testThrowCode", ReplaceThenThrowCode, nullptr, true);
    }
    // Registering again before each test undoes what testRemoveGone did in an earlier one. The
    // name must be there when a run starts, since the run's methods are taken from the registry as
    // it is then.
    void SetUp() override { RegisterPipeCommand(0, 1, 0, L"gone", ExecuteGone, nullptr, true); }

    // Each call overwrites main.dct in the host's scripts folder and runs it, so several runs in
    // one test share the host's files and log but not their script. The optional configure
    // callback changes the context's flags or time limit for that one run.
    scripttest::RunResult Script(const std::string& text, const ScriptTestHost::Configure& configure = nullptr)
    {
        // kShow goes in front of the test's text because the scripts call show() to print values.
        // Line numbers in a report therefore count from the start of kShow, not from the test's
        // own first line.
        host.WriteFile("scripts", "main.dct", std::string(kShow) + text);
        return host.RunFile(L"main.dct", configure);
    }

    // Draws a gradient into the read folder with the external convert tool and returns its native
    // path. A gradient is used because a crop, flip or rotation of a single-colour picture could
    // not be told from a wrong one. TrueColor keeps the file from being stored with a palette.
    std::string Bmp(const std::string& name, const std::string& size = "40x30")
    {
        std::string path = host.Folder("read") + "/" + name;
        int status = 0;
        Shell(std::string(kConvert) + " -size " + size + " gradient:yellow-navy -type TrueColor BMP3:'" + path + "'",
              &status);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void and this one
        // returns the path. The test goes on after a failed convert, so this message is the first
        // to look at when later loads fail.
        EXPECT_EQ(status, 0);
        return path;
    }

    ScriptTestHost host;
};

struct Case {
    // The pointers are not owned. Cases built from std::string must keep those strings alive until
    // RunCases returns, which is why the failure test holds them in named locals.
    const char* statements;
    const wchar_t* printed;
    const wchar_t* error; // the body of the one report, or null
};

// Works on a half-open range, so callers pass std::begin and std::end of their array. The cases
// run one after another on the same host, and files made for one are still there for the next.
void RunCases(ScriptTestHost& host, const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c)
        CheckScript(host, c->statements, c->printed, c->error);
}

} // namespace

TEST_F(MediaPipeCmdsTest, EveryRegisteredCommandIsAMethodOfMedia)
{
    // Builds the inside of a JavaScript array literal, with each name in single quotes. Copying
    // wide characters to narrow ones one by one works for ASCII names only. The comma after the
    // last name is harmless, as JavaScript adds no element for it.
    std::string names;
    for (const PipeCommandRecord& command : PipeCommandList()) {
        std::wstring name = command.name;
        names += "'" + std::string(name.begin(), name.end()) + "',";
    }
    auto run = Script("var m = new Media(); var missing = [];\n"
                      "[" +
                      names +
                      "].forEach(function (n) { if (typeof m[n] != 'function') missing.push(n); });\n"
                      "print(show(missing));\n");
    // The message reads reports[0] although the list should be empty. gtest evaluates it only when
    // the assertion fails, and then there is at least one report. The same pattern is used in the
    // tests below.
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    EXPECT_EQ(run.printed, L"[]");
    // Without this lower bound, an empty registry would pass the check above, since no names means
    // none missing.
    EXPECT_GT(PipeCommandList().size(), 15u);
}

TEST_F(MediaPipeCmdsTest, ImageCommandsRunWithNamedArgumentsAndPillowSeesTheResult)
{
    Bmp("in.bmp");
    Bmp("logo.bmp", "8x6");
    // Each command changes m in place and the result is saved before the next one runs, so the
    // files are snapshots of a chain. The sizes go from 40x30 to 30x20 after the crop and 20x30
    // after the rotation; flip and composite keep that, giving the printed "20x30".
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                      "m.crop(xs: 30, ys: 20, xo: 5, yo: 2); m.save(name: 'out/crop.bmp');\n"
                      "m.rotate(angle: 90); m.save(name: 'out/rotate.bmp');\n"
                      "m.flip(axis: 'Vertical'); m.save(name: 'out/flip.bmp');\n"
                      "var logo = new Media(); logo.load(name: 'logo.bmp');\n"
                      "m.composite(source: logo, x: 1, y: 1, handleX: 'Left', handleY: 'Top');\n"
                      "m.save(name: 'out/composite.bmp');\n"
                      "var c = new Media(); c.makeCanvas(xs: 9, ys: 7, fillColor: 0x00ff00, rtype: 'RGB-24');\n"
                      "print(m.getWidth() + 'x' + m.getHeight() + ' ' + c.getWidth() + 'x' + c.getHeight());\n"
                      "c.save(name: 'out/canvas.bmp');\n");
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    EXPECT_EQ(run.printed, L"20x30 9x7");

    // Each step against Pillow's own operation on the step before.
    std::string in = host.Folder("read") + "/";
    std::string out = host.Folder("write") + "/out/";
    int status = 0;
    // Size and pixels are both compared. The crop at offset (5, 2) with size 30x20 is Pillow's box
    // (5, 2, 35, 22). The rotation may match either direction, so the test does not fix which way
    // 90 degrees turns. The set of canvas pixels must hold a single colour, green. Error output is
    // merged in, so a Python traceback shows in the failure message.
    std::string verdict =
        Shell(std::string(kPython) +
                  " -c \"from PIL import Image, ImageOps\n"
                  "def rgb(n): return Image.open(n).convert('RGB')\n"
                  "def same(a, b): return a.size == b.size and list(a.getdata()) == list(b.getdata())\n"
                  "src, logo = rgb('" +
                  in + "in.bmp'), rgb('" + in +
                  "logo.bmp')\n"
                  "crop, rot, flip, comp = [rgb('" +
                  out +
                  "' + n + '.bmp') for n in "
                  "('crop', 'rotate', 'flip', 'composite')]\n"
                  "pasted = flip.copy(); pasted.paste(logo, (1, 1))\n"
                  "canvas = rgb('" +
                  out +
                  "canvas.bmp')\n"
                  "print(same(src.crop((5, 2, 35, 22)), crop), "
                  "same(crop.transpose(Image.ROTATE_90), rot) or same(crop.transpose(Image.ROTATE_270), rot), "
                  "same(ImageOps.flip(rot), flip), same(pasted, comp), canvas.size, set(canvas.getdata()))\" 2>&1",
              &status);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_EQ(verdict, "True True True True (9, 7) {(0, 255, 0)}\n");
}

// Every built-in filter and the convolve command run as Media methods; Pillow reads
// each result back at the picture's size, and the edge and relief filters change a gradient.
TEST_F(MediaPipeCmdsTest, BuiltinFiltersRunAsMediaMethods)
{
    Bmp("in.bmp");
    // The position in this list matters: it names the output file and is used again in the check.
    // Positions 7, 14, 15 and 17 are otherHighPass, stylizeEmboss, stylizeFindEdges and convolve.
    // A call inserted before them shifts these numbers, which must then be changed both in the
    // Python text and in the expected text.
    const char* calls[] = {
        "blurBlur()",
        "blurGaussianBlur(Radius: 2.5)",
        "blurMoreBlur()",
        "blurMotionBlur(Angle: 45, Distance: 6)",
        "noiseAddNoise(Amount: 60, Gaussian: true)",
        "otherMaximum(Radius: 2)",
        "otherMinimum()",
        "otherHighPass(Radius: 3)",
        "pixellateFragment(Radius: 3)",
        "pixellateMosaic(Size: 5)",
        "sharpenSharpen()",
        "sharpenSharpenMore()",
        "sharpenUnsharpMask(Radius: 2, Amount: 200)",
        "stylizeDiffuse(Radius: 3, Mode: 'Lighten')",
        "stylizeEmboss(Height: 4, Angle: 135)",
        "stylizeFindEdges(Grayscale: true)",
        "stylizeTraceContour(Level: 90)",
        "convolve(Filter: 'Edges')",
    };
    std::string text;
    // Each call gets a new Media and a fresh load, so the filters do not pile up and each output
    // can be compared with the same source picture.
    for (size_t i = 0; i < std::size(calls); ++i)
        text += "var m = new Media(); m.load(name: 'in.bmp'); m." + std::string(calls[i]) + "; m.save(name: 'out/f" +
                std::to_string(i) + ".bmp');\n";
    // This call must come last: the out-of-range radius is not caught, so it ends the script, and
    // any save after it would not happen.
    text += "var bad = new Media(); bad.load(name: 'in.bmp'); bad.otherMaximum(Radius: 11);\n";
    auto run = Script(text);
    // One report alone does not prove that the calls before it worked, since a failure in one of
    // them would also end the script with one report. The output files read below supply that
    // proof.
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"Parameter"), std::wstring::npos)
        << std::string(run.reports[0].begin(), run.reports[0].end());
    int status = 0;
    std::string verdict = Shell(std::string(kPython) +
                                    " -c \"from PIL import Image\n"
                                    "src = list(Image.open('" +
                                    host.Folder("read") +
                                    "/in.bmp').convert('RGB').getdata())\n"
                                    "for i in range(" +
                                    std::to_string(std::size(calls)) +
                                    "):\n"
                                    "    im = Image.open('" +
                                    host.Folder("write") +
                                    "/out/f%d.bmp' % i).convert('RGB')\n"
                                    "    print(i, im.size, list(im.getdata()) != src if i in (7, 14, 15, 17) else '')\n"
                                    "\" 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << verdict;
    // Mirrors Python's print, which puts a space before its last argument even when that is the
    // empty string. The lines without a comparison therefore end in a space, as in "0 (40, 30) ".
    std::string expected;
    for (size_t i = 0; i < std::size(calls); ++i)
        expected += std::to_string(i) + " (40, 30) " + (i == 7 || i == 14 || i == 15 || i == 17 ? "True" : "") + "\n";
    EXPECT_EQ(verdict, expected);
}

// A script's text reaches the command as it was written, whatever it holds; a NUL ends
// it, as the parameter text ends there.
TEST_F(MediaPipeCmdsTest, ArgumentTextsReachTheCommandUnchanged)
{
    // These are JavaScript literals, so each backslash is escaped once for C++ and once for the
    // script. The last one makes 5000 backslashes and 6000 quote characters, 11000 in all, and as
    // each of them gains a backslash the parameter text for it grows to 22000 characters.
    const char* values[] = {
        "''",
        "'\\''",
        "'\"'",
        "'\\\\'",
        "'a\\\\\\\\\\'\\\"\\\\'",
        "'x=1, y=(2) z)'",
        "'\\u{1F600}\\u00e9'",
        "'a\\0b'",
        "'\\\\'.repeat(5000) + '\\'\\\"'.repeat(3000)",
    };
    for (const char* value : values) {
        // The value is passed twice so that a closing quote found in the wrong place would spill
        // into the next argument and be noticed. Splitting at NUL and taking the first part gives
        // the whole value when there is no NUL, and "a" for the one that has it.
        auto run = Script(std::string("var m = new Media(); var v = ") + value +
                          ";\n"
                          "var back = m.testEcho(value: v, second: v);\n"
                          "print(back === v.split('\\0')[0] ? 'same' : 'differs: ' + back);\n");
        ASSERT_TRUE(run.reports.empty()) << value << ": " << run.reports[0];
        EXPECT_EQ(run.printed, L"same") << value;
    }
}

// A report's body is the message in single quotes, then a new line, a tab, and the call with its
// arguments as parameter text. Numbers appear quoted there too, as in xs="0", because the
// arguments have become text by then.
TEST_F(MediaPipeCmdsTest, FailuresReadAsTheCommandsTextWithTheMethodAndArguments)
{
    Bmp("in.bmp");
    const std::string load = "var m = new Media(); m.load(name: 'in.bmp');\n";
    const std::string a = load + "m.crop(xs: 0, ys: 5);";
    // A positional argument has no name to be stored under, so the call is refused before any
    // parameter text exists, and the report shows crop() with nothing between the brackets.
    const std::string b = load + "m.crop(5);";
    const std::string c = load + "m.flip(axis: 'sideways');";
    // The script's note holds a single quote, two double quotes and a backslash. The report shows
    // them escaped, as the command's parameter text carries them, not as the script wrote them.
    const std::string d = load + "m.testReturn(fail: 1, note: 'it\\'s \"q\" \\\\');";
    const std::string e = "var m = new Media(); m.crop(xs: 5, ys: 5);";
    const std::string f = "var m = new Media(); m.load(name: 'none.bmp');";
    const std::string g = load + "m.composite(source: '0x1234');";
    const std::string h = "var m = new Media(); m.testCmyk(); m.testNoCmyk();";
    // The first call removes the command while the run's Media still has a method for it. The
    // second call must then read like a call to a name that never existed, and not reach a handler
    // that is gone.
    const std::string i = "var m = new Media(); m.testRemoveGone(); m.gone();";
    const std::string j = load + "m.save();";
    const std::string k = load + "print(show(m.testNoCmyk()));";
    const std::string l = load + "m.save(name: '../../escaped.bmp');";
    const std::string n = load + "m.load(name: '../../../etc/passwd', type: 'bmp');";
    // clang-format off
    const Case cases[] = {
        {a.c_str(), L"", L"'Parameter \"Xs\" must be in the range [1 .. 100000]'\n\tcrop(xs=\"0\" ys=\"5\")"},
        {b.c_str(), L"", L"'Illegal argument to 'crop' method.'\n\tcrop()"},
        {d.c_str(), L"", L"'own text here'\n\ttestReturn(fail=\"1\" note=\"it\\'s \\\"q\\\" \\\\\")"},
        {e.c_str(), L"", L"'No media for function'\n\tcrop(xs=\"5\" ys=\"5\")"},
        {f.c_str(), L"", L"'File Not Found: read:/none.bmp (mount read: has no such file)'\n\tload(name=\"none.bmp\")"},
        {h.c_str(), L"", L"'The attempted operation is not supported on CMYK images'\n\ttestNoCmyk()"},
        {i.c_str(), L"", L"'gone' is an undefined member of the Media object"},
        {k.c_str(), L"40", nullptr},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));

    // Texts from the validator and the source registry: only the start is fixed here.
    for (const std::string* statements : {&c, &g, &j, &l, &n}) {
        // A fresh run for each statement keeps the reports apart. The pattern looked for is the
        // closing quote of the message followed by the line with the call, so the form is checked
        // while the wording stays free.
        auto run = Script(*statements);
        ASSERT_EQ(run.reports.size(), 1u) << *statements;
        EXPECT_NE(Body(run.reports[0]).find(L"'\n\t"), std::wstring::npos) << run.reports[0];
    }
    // The host's root and the folder above it are both checked, since the two ".." steps in case l
    // could end in either if the save were not stopped at the mount's root.
    EXPECT_FALSE(std::filesystem::exists(host.Root() + "/../escaped.bmp"));
    EXPECT_FALSE(std::filesystem::exists(host.Root() + "/escaped.bmp"));

    // Arguments of megabytes are shown cut, so the report keeps its text and method.
    auto run = Script("var m = new Media(); m.load(name: 'x'.repeat(1 << 20) + '.bmp');");
    ASSERT_EQ(run.reports.size(), 1u);
    const std::wstring body = Body(run.reports[0]);
    // rfind with position 0 tests for a prefix without searching the rest of the body, which keeps
    // the check cheap on long texts. The same idiom is used for the messages in the path test.
    EXPECT_EQ(body.rfind(L"'A name string was too long: read:/xxx", 0), 0u) << body.substr(0, 200);
    EXPECT_NE(body.find(L"xxx...'\n\tload(name=\"xxx"), std::wstring::npos) << body.substr(0, 2000);
    EXPECT_LT(body.size(), 5300u);
    // The cut removes the closing quote of the name along with the rest of the value, but the
    // closing bracket is still written, so the body ends in three dots and a bracket.
    EXPECT_EQ(body.substr(body.size() - 4), L"...)");
}

// A batch survives its broken files: each failure is an Error the script catches, with the
// report text as its message, and finally blocks run. Without a catch the failure is
// reported as before; with PipeErrorsOk it is logged and the method gives no value.
TEST_F(MediaPipeCmdsTest, FailedMethodsAreCaughtAsErrorsAndFinallyRuns)
{
    // Six good pictures and four broken names make the ten entries of the batch, so the script
    // must end with "finally 6 4".
    for (int i = 0; i < 6; ++i)
        Bmp("good" + std::to_string(i) + ".bmp", "6x4");
    host.WriteFile("read", "text.bmp", "not a picture at all");
    // The three broken files fail at different points: text.bmp has a picture's extension but not
    // its contents, short.bmp begins with the BMP signature and then breaks off, and notes.xyz has
    // an extension no format claims. The fourth failure, missing.bmp, is never created.
    host.WriteFile("read", "short.bmp", "BM\x40\x00\x00\x00");
    host.WriteFile("read", "notes.xyz", "plain text");
    // Just the first line of each message is printed, as the second holds the call with its
    // arguments. The inner try sits inside the callback, so one bad file does not stop forEach.
    const std::string batch =
        "var names = ['good0.bmp', 'text.bmp', 'good1.bmp', 'missing.bmp', 'good2.bmp', 'short.bmp',\n"
        "             'good3.bmp', 'notes.xyz', 'good4.bmp', 'good5.bmp'];\n"
        "var ok = 0, failed = 0;\n"
        "try {\n"
        "  names.forEach(function (n) {\n"
        "    try { var m = new Media(); m.load({name: n}); ok++; }\n"
        "    catch (e) { failed++; print(n + ' | ' + (e instanceof Error) + ' | ' + e.message.split('\\n')[0] + "
        "'\\n'); }\n"
        "  });\n"
        "} finally { print('finally ' + ok + ' ' + failed); }\n";
    auto caught = Script(batch);
    EXPECT_TRUE(caught.reports.empty()) << caught.reports[0];
    const std::wstring& out = caught.printed;
    EXPECT_NE(out.find(L"finally 6 4"), std::wstring::npos) << out;
    for (const wchar_t* name : {L"text.bmp | true | '", L"missing.bmp | true | 'File Not Found",
                                L"short.bmp | true | '", L"notes.xyz | true | 'No format found for file"})
        EXPECT_NE(out.find(name), std::wstring::npos) << name << "\n" << out;

    // Uncaught: one report, as it always was, after the finally block ran.
    auto uncaught = Script("try { var m = new Media(); m.load({name: 'missing.bmp'}); } finally { print('finally'); }\n"
                           "print('not reached');");
    // "finally" without "not reached" shows both halves: the block ran on the way out, and the
    // failure still ended the script.
    EXPECT_EQ(uncaught.printed, L"finally");
    ASSERT_EQ(uncaught.reports.size(), 1u);
    EXPECT_NE(uncaught.reports[0].find(L"An exception was thrown in load() near line "), std::wstring::npos)
        << uncaught.reports[0];

    // PipeErrorsOk: four failures logged, the script completes.
    auto tolerated = Script("var names = ['good0.bmp', 'text.bmp', 'missing.bmp', 'short.bmp', 'notes.xyz'];\n"
                            "names.forEach(function (n) { var m = new Media(); m.load({name: n}); });\n"
                            "print('completed');",
                            [](ScriptContext& context) { context.flags |= ScriptContext::kPipeErrorsOk; });
    EXPECT_EQ(tolerated.printed, L"completed");
    EXPECT_TRUE(tolerated.reports.empty());
    for (const wchar_t* name : {L"load(name=\"text.bmp\")", L"load(name=\"missing.bmp\")", L"load(name=\"short.bmp\")",
                                L"load(name=\"notes.xyz\")"})
        EXPECT_NE(host.LogText().find(name), std::wstring::npos) << name;
}

// Every file a tree holds, relative to it.
std::set<std::string> FilesBelow(const std::string& root)
{
    std::set<std::string> files;
    // Directories are left out, so a folder created along the way does not count as a written
    // file; the comparison in the path test is about files alone.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return files;
}

// A path without a specifier is read from "read" and written to "write", relative to that
// mount's root; dot segments stay inside it. Every refusal or failure names the qualified
// virtual path and its mount, and nothing is written anywhere else.
TEST_F(MediaPipeCmdsTest, PathsLoadAndSaveWhereTheirMountPutsThemAndFailuresNameThem)
{
    Bmp("in.bmp", "6x4");
    host.WriteFile("read", "notes.xyz", "plain text");
    const std::string write = host.Folder("write");
    // The native path is handed to load() as a name in one of the cases. It must be taken as a
    // path below the mount's root, so it is not found even though the file exists at that place on
    // disk.
    const std::string nativeIn = host.Folder("read") + "/in.bmp";
    // Hides the file's other Case inside this test. The texts are owned strings here because one
    // entry is put together at run time from nativeIn.
    struct Case {
        std::string statement;
        std::string written;  // below the write folder, or empty
        std::wstring failure; // the start of the report's message, or empty
    };
    const std::vector<Case> cases = {
        {"m.save(name: 'out.bmp')", "out.bmp", L""},
        {"m.save(name: '/tmp/abs.bmp')", "tmp/abs.bmp", L""},
        {"m.save(name: 'sub/../up.bmp')", "up.bmp", L""},
        {"m.save(name: 'write:/own.bmp')", "own.bmp", L""},
        {"m.save(name: '../x.bmp')", "", L"Illegal path: write:/../x.bmp (it leads above the root of mount write:)"},
        {"m.save(name: 'a/../../x.bmp')", "",
         L"Illegal path: write:/a/../../x.bmp (it leads above the root of mount write:)"},
        {"m.save(name: 'nomount:/x.bmp')", "",
         L"A reference was made to an undefined filesystem: nomount:/x.bmp (there is no mount nomount:)"},
        {"m.save(name: 'scripts:/x.bmp')", "",
         L"An attempt was made to write to or change a read-only filesystem: scripts:/x.bmp "
         L"(mount scripts: is read-only)"},
        {"m.save(name: 'x.qqq')", "", L"No format found for file: write:/x.qqq (formats that write files: "},
        {"m.save(name: 'x.webp', Type: 'WEBP')", "",
         L"No format found for file: write:/x.webp (Type \"WEBP\" names no format that writes files; "
         L"formats that write files: "},
        {"m.save(name: 'x.bmp', Type: 'qqq')", "",
         L"No format found for file: write:/x.bmp (Type \"qqq\" names no format that writes files; "
         L"formats that write files: "},
        {"m.load(name: 'in.bmp')", "", L""},
        {"m.load(name: '/in.bmp')", "", L""},
        {"m.load(name: 'sub/../in.bmp')", "", L""},
        {"m.load(name: 'read:/in.bmp')", "", L""},
        {"m.load(name: 'missing.bmp')", "", L"File Not Found: read:/missing.bmp (mount read: has no such file)"},
        {"m.load(name: '" + nativeIn + "')", "",
         L"File Not Found: read:" + std::wstring(nativeIn.begin(), nativeIn.end()) +
             L" (mount read: has no such file)"},
        {"m.load(name: '../in.bmp')", "", L"Illegal path: read:/../in.bmp (it leads above the root of mount read:)"},
        {"m.load(name: 'nomount:/in.bmp')", "",
         L"A reference was made to an undefined filesystem: nomount:/in.bmp (there is no mount nomount:)"},
        {"m.load(name: 'notes.xyz')", "", L"No format found for file: read:/notes.xyz (formats that read files: "},
    };
    const std::wstring root(host.Root().begin(), host.Root().end());
    for (const Case& c : cases) {
        // Taken before the script file is written, so on the first pass main.dct counts as new;
        // later passes overwrite it. That is why it is erased from the added files before the
        // comparison.
        const std::set<std::string> before = FilesBelow(host.Root());
        // Each script loads in.bmp first so that the save cases have a picture to write. The
        // failure is caught and printed, so a refused path shows in the printed text and the list
        // of reports must stay empty.
        auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                          "try { " +
                          c.statement + "; print('ok'); } catch (e) { print(e.message); }");
        ASSERT_TRUE(run.reports.empty()) << c.statement << "\n" << run.reports[0];
        std::set<std::string> added;
        for (const std::string& file : FilesBelow(host.Root())) {
            if (!before.count(file))
                added.insert(file);
        }
        if (c.failure.empty()) {
            EXPECT_EQ(run.printed, L"ok") << c.statement;
        } else {
            EXPECT_EQ(run.printed.rfind(L"'" + c.failure, 0), 0u) << c.statement << "\n" << run.printed;
            // The only native folder a message shows is one the script itself wrote.
            if (c.statement.find(host.Root()) == std::string::npos) {
                // Messages should name the virtual path and not where the mount lies on disk. The
                // case that passes nativeIn is exempt, since there the folder comes from the
                // script's own text.
                EXPECT_EQ(run.printed.find(root), std::wstring::npos) << run.printed;
            }
        }
        std::set<std::string> expected;
        if (!c.written.empty()) {
            const std::string relative = std::filesystem::relative(write, host.Root()).string() + "/" + c.written;
            expected.insert(relative);
            // The written file is removed after the listing has been taken, so the next case
            // starts from the same tree. If the save wrote nothing, remove simply returns false
            // and the set comparison below reports the missing file.
            std::filesystem::remove(host.Root() + "/" + relative);
        }
        added.erase("scripts/main.dct");
        // Comparing whole sets catches both a file that is missing and one written in a wrong
        // place. For a refused save and for the loads the expected set is empty.
        EXPECT_EQ(added, expected) << c.statement;
    }
}

// The run's time limit ends it even inside try/catch: no script may outlast it.
TEST_F(MediaPipeCmdsTest, TheTimeLimitCannotBeCaught)
{
    Bmp("in.bmp");
    // The loop spins for 1500 ms against a limit of 1 second, so the limit has passed before or at
    // the flip. Both sit inside the try, where an ordinary failure would be caught.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                      "try { var t = Date.now(); while (Date.now() - t < 1500) {} m.flip(axis: 'horizontal'); }\n"
                      "catch (e) { print('caught'); } finally { print('finally'); }\n"
                      "print('after');",
                      [](ScriptContext& context) { context.timeoutSeconds = 1; });
    // Just "caught" and "after" are ruled out. Whether the finally block prints on a timeout is
    // left open, so a change there does not fail this test.
    EXPECT_EQ(run.printed.find(L"caught"), std::wstring::npos) << run.printed;
    EXPECT_EQ(run.printed.find(L"after"), std::wstring::npos) << run.printed;
    ASSERT_FALSE(run.reports.empty());
    EXPECT_NE(run.reports[0].find(L"Ductus timeout after 1 seconds"), std::wstring::npos) << run.reports[0];
}

// A name no declaration knows does nothing, so the run warns, once per command and name;
// the names the engine reads without declaring them pass quietly.
TEST_F(MediaPipeCmdsTest, UnknownParameterNamesAreWarnedAboutOncePerCommand)
{
    Bmp("in.bmp");
    // The four crops bring the width to 10 and then to 5, the printed value. The last crop passes
    // "width" after "Width" was already warned about for that command, so its silence shows that
    // the once-only rule ignores case. "Compressed" on load and "Binary" on save must pass without
    // a warning.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp', Compressed: true);\n"
                      "for (var i = 0; i < 3; i++) m.crop(xs: 10, ys: 10, Width: 5);\n"
                      "m.crop(xs: 5, ys: 5, width: 4, layer: 0, Select: 0);\n"
                      "m.flip(axis: 'horizontal', Width: 5);\n"
                      "m.save(name: 'out.ppm', Binary: true, Width: 3);\n"
                      "print(m.getWidth());");
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    EXPECT_EQ(run.printed, L"5");
    const std::wstring log = host.LogText();
    // Counts places where the text occurs and moves on by one character after each hit. A plain
    // find would not notice a warning that was repeated for each of the three crops in the loop.
    auto count = [&log](const std::wstring& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(L"Parameter \"Width\" is not a parameter of crop() and is ignored"), 1u) << log;
    EXPECT_EQ(count(L"Parameter \"Width\" is not a parameter of flip() and is ignored"), 1u) << log;
    EXPECT_EQ(count(L"Parameter \"Width\" is not a parameter of save() and is ignored"), 1u) << log;
    for (const wchar_t* quiet :
         {L"\"width\"", L"\"layer\"", L"\"Select\"", L"\"Binary\"", L"\"Compressed\"", L"\"name\""})
        EXPECT_EQ(count(std::wstring(L"Parameter ") + quiet), 0u) << quiet << "\n" << log;
}

// A method no command has is named as a missing member of the Media object, wherever the
// Media is held; looking a name up still reads undefined, and members every object has
// stay; the engine's text stays for calls on other objects.
TEST_F(MediaPipeCmdsTest, UnknownMethodsAreUndefinedMembersOfTheMediaObject)
{
    // The message names the Media object and not the variable, so the same text is expected
    // whether the object is held in a global or in a function's parameter x. The last case looks
    // the name up on a Media and then calls it on a plain object: the earlier lookup must not turn
    // the engine's own error into this message.
    const wchar_t* undefinedMember = L"'noSuchMethod' is an undefined member of the Media object";
    // clang-format off
    const Case cases[] = {
        {"var m = new Media();\nm.noSuchMethod();", L"", undefinedMember},
        {"function f(x) {\n  x.noSuchMethod(1);\n}\nf(new Media());", L"", undefinedMember},
        {"var m = new Media();\nprint([m.someName ? 'yes' : 'no', typeof m.someName, 'someName' in m].join(' '));",
         L"no undefined false", nullptr},
        {"var m = new Media();\nprint([typeof m.toString, m.hasOwnProperty('x'), typeof m.scale, String(m) != ''].join(' '));",
         L"function false function true", nullptr},
        {"var m = new Media(); m.extra = 5;\nprint(m.extra);", L"5", nullptr},
        {"var m = new Media(), o = {};\nif (m.noSuchMethod) print('x');\no.noSuchMethod();", L"",
         L"TypeError: o.noSuchMethod is not a function"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

TEST_F(MediaPipeCmdsTest, AFileAFileObjectHoldsIsRefusedNeverWaitedFor)
{
    Bmp("in.bmp");
    const std::string load = "var m = new Media(); m.load(name: 'in.bmp');\n";
    // In the three statements the File object f is held by the same script that then asks for the
    // file. Waiting for the lock could not end, as the script cannot let go of f while it waits. A
    // writer blocks load and composite, and a mere reader is enough to block a save.
    const std::string statements[] = {
        load + "var f = new File('in.bmp'); f.write('x'); var n = new Media(); n.load(name: 'in.bmp');",
        load + "var f = new File('in.bmp'); f.read(0); m.save(name: 'in.bmp');",
        load + "var f = new File('in.bmp'); f.write('x'); m.composite(name: 'in.bmp');",
    };
    for (const std::string& s : statements) {
        auto run = Script(s);
        ASSERT_EQ(run.reports.size(), 1u) << s;
        EXPECT_NE(Body(run.reports[0]).find(L"in.bmp failed: Failed to acquire lock. Retry'"), std::wstring::npos)
            << run.reports[0];
    }
    // Reading beside another reader waits for nothing and is let through.
    CheckScript(host,
                (load + "var f = new File('in.bmp'); f.read(0); var n = new Media(); n.load(name: 'in.bmp');"
                        " print(n.getWidth());")
                    .c_str(),
                L"40", nullptr);
}

// Covers each kind ReturnByKind can leave. The raster comes back wrapped as a new Media, 3 wide
// and Gray-8. The last case asks an empty Media for crop's parameter info: it gets a text naming
// Xs, where an ordinary crop would fail with "No media for function", so the command itself is not
// run.
TEST_F(MediaPipeCmdsTest, ReturnValuesBecomeScriptValues)
{
    // clang-format off
    const Case cases[] = {
        {"var m = new Media(); print(show([m.testReturn(kind: 'bool'), m.testReturn(kind: 'int'), "
         "m.testReturn(kind: 'double'), m.testReturn(kind: 'string'), m.testReturn(kind: 'none')]));",
         L"[true,-42,2.5,\"text\",null]", nullptr},
        {"var m = new Media(); var r = m.testReturn(kind: 'pipeObj'); print(show([r.getType(), r.getWidth(), "
         "r.getPixelFormat()]));", L"[\"Media\",3,\"Gray-8\"]", nullptr},
        {"var m = new Media(); print(show(m.testReturn(kind: 'dict')));",
         L"{\"e\":0,\"f\":-150,\"n\":12,\"s\":\"12a\"}", nullptr},
        {"var m = new Media(); print(show(m.testReturn(kind: 's32list')));", L"[-1,0,1]", nullptr},
        {"var m = new Media(); print(show(m.testReturn(kind: 'emptylist')));", L"undefined", nullptr},
        {"var m = new Media(); var u = m.crop(paraminfo: 1); print(typeof u + ' ' + (u.indexOf('Xs') >= 0));",
         L"string true", nullptr},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

TEST_F(MediaPipeCmdsTest, SourceParametersNameOnlyLiveObjects)
{
    Bmp("in.bmp");
    Bmp("logo.bmp", "8x6");
    // A Media turned into text gives 16 hexadecimal digits, and that text can be used as a source
    // while the object lives. After discard() the digits kept in "gone" still look right but name
    // no live object. The first composite must pass, so the single report can only come from the
    // second.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                      "var logo = new Media(); logo.load(name: 'logo.bmp');\n"
                      "var text = '' + logo; var dropped = new Media(); dropped.load(name: 'logo.bmp');\n"
                      "var gone = '' + dropped; dropped.discard();\n"
                      "print(/^[0-9A-F]{16}$/.test(text) + ' ' + (+logo > 0) + ' ');\n"
                      "m.composite(source: text);\n"
                      "m.composite(source: gone);\n");
    EXPECT_EQ(run.printed, L"true true ");
    ASSERT_EQ(run.reports.size(), 1u);
    // Sixteen characters cover the quoted message and its line break, so the check shows that the
    // message ends there while leaving the arguments, which hold changing digits, out of the
    // comparison.
    EXPECT_EQ(Body(run.reports[0]).substr(0, 16), L"'Parameter Bad'\n") << run.reports[0];
}

TEST_F(MediaPipeCmdsTest, FlagsListSkipOrLetPipeErrorsPass)
{
    Bmp("in.bmp");
    // With kNoPipe the commands are skipped without an error and give undefined. The load is
    // skipped too, yet the crop does not complain about missing media.
    auto skipped = Script("var m = new Media(); m.load(name: 'in.bmp'); print(show(m.crop(xs: 3, ys: 3)));",
                          [](ScriptContext& context) { context.flags |= ScriptContext::kNoPipe; });
    EXPECT_EQ(skipped.printed, L"undefined");
    EXPECT_TRUE(skipped.reports.empty());

    auto tolerated = Script("var m = new Media(); m.crop(xs: 3, ys: 3); print('went on');",
                            [](ScriptContext& context) { context.flags |= ScriptContext::kPipeErrorsOk; });
    EXPECT_EQ(tolerated.printed, L"went on");
    EXPECT_TRUE(tolerated.reports.empty());
    // The log carries the same body that a report would have, message and call, so a tolerated
    // failure can still be traced.
    EXPECT_NE(host.LogText().find(L"'No media for function'\n\tcrop(xs=\"3\" ys=\"3\")"), std::wstring::npos)
        << host.LogText();
}

TEST_F(MediaPipeCmdsTest, AThrownCodeIsTheMethodsFailureAndTheReplacementStaysHeld)
{
    // kPipeErrorsOk lets the script go on after the failure, which is needed to call getWidth() on
    // the same Media and see the replaced object.
    auto run = Script("var m = new Media(); m.testThrowCode(); print(m.getWidth());",
                      [](ScriptContext& context) { context.flags |= ScriptContext::kPipeErrorsOk; });
    EXPECT_EQ(run.printed, L"5");
    EXPECT_TRUE(run.reports.empty());
    const std::wstring logged = std::wstring(L"'") + CuGetErrorText(kErrBadCast) + L"'\n\ttestThrowCode()";
    EXPECT_NE(host.LogText().find(logged), std::wstring::npos) << host.LogText();
}

TEST_F(MediaPipeCmdsTest, SaveCompletesItsNameOrNeedsAResponse)
{
    Bmp("in.bmp");
    // The arguments are kept in the object p because save() writes back into it: addext becomes
    // true when the extension was added. The type Targa turns "deep/er/x" into "x.tga", and the
    // two folders are created on the way.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                      "var p = {name: 'deep/er/x', type: 'Targa'}; m.save(p); print(show(p.addext));\n"
                      "m.save(type: 'bmp');\n");
    EXPECT_EQ(run.printed, L"true");
    EXPECT_TRUE(std::filesystem::exists(host.Folder("write") + "/deep/er/x.tga"));
    ASSERT_EQ(run.reports.size(), 1u);
    // Without a name, the picture would go to the response, and this run has none. The failure is
    // therefore about the missing response and not about a bad parameter.
    EXPECT_EQ(Body(run.reports[0]), L"'Could not find resp variable in SetResponseContent()'\n\tsave()");
    // The read and write mounts share one native folder here, which is why in.bmp is counted in
    // the write folder. Two entries mean that the failed save left no file behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(host.Folder("write")), std::filesystem::directory_iterator()),
        2); // in.bmp and deep
}

TEST(MediaPipeCmdsTable, HandlersKeepTheFirstAndRefuseNulls)
{
    ScriptContext context;
    auto first = [](jseContext, PipeContext*) -> jseVariable { return nullptr; };
    auto second = [](jseContext, PipeContext*) -> jseVariable { return reinterpret_cast<jseVariable>(1); };
    AddPipeReturnTypeHandler(context, L"int", first);
    AddPipeReturnTypeHandler(context, L"int", second);
    // The second registration for the same type is ignored without an error, so the first handler
    // stays in force. The cast turns the lambda into the plain function pointer that the table
    // stores.
    EXPECT_EQ(context.returnTypeHandlers.at(L"int"), static_cast<PipeReturnTypeHandler>(first));
    EXPECT_THROW(AddPipeReturnTypeHandler(context, nullptr, first), Util::BaseException);
    EXPECT_THROW(AddPipeReturnTypeHandler(context, L"x", nullptr), Util::BaseException);

    // This is a plain TEST without the fixture, so it has to start the image commands itself; it
    // may be run alone, with no suite set-up before it.
    opstest::StartImageOps();
    const jseFunctionDescription* table = BuildPipeMethodTable(context);
    ASSERT_EQ(context.pipeMethodCount, PipeCommandList().size());
    // The table has one row more than pipeMethodCount, and its null name marks the end for code
    // that walks the rows without knowing the count.
    EXPECT_TRUE(table[context.pipeMethodCount].name == nullptr);
    EXPECT_TRUE(table[0].funcAttributes == jseFuncMethod);
    EXPECT_EQ(BuildPipeMethodTable(context), context.pipeMethodTable); // a second build replaces the first

    // The rows are shared while the commands stay; a command added or removed since is
    // in the next table, or gone from it, as it is from the registry.
    ScriptContext other;
    // Equal pointers, not just equal contents: a second context gets the same rows as long as the
    // registry has not changed in between.
    EXPECT_EQ(BuildPipeMethodTable(other), context.pipeMethodTable);
    const auto execute = [](uint16_t, PipeContext*) { return 0; };
    const auto names = [](const ScriptContext& c) {
        std::vector<std::wstring> list;
        for (uint32_t i = 0; i < c.pipeMethodCount; ++i)
            list.push_back(c.pipeMethodTable[i].name);
        return list;
    };
    // From here on only "other" is rebuilt. "context" keeps the rows it was given, so the two can
    // be compared to see what the new command added.
    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"zzLateProbe", execute, nullptr, true), 0);
    BuildPipeMethodTable(other);
    // Compares names and order against the registry; the count alone, checked next, would not
    // notice a wrong row.
    EXPECT_EQ(names(other), PipeCommandNames());
    EXPECT_EQ(names(other).size(), names(context).size() + 1);
    // Taking the probe away again tests the removal and also leaves the process-wide registry as
    // it was found for the tests that follow.
    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"zzLateProbe", execute, nullptr, false), 0);
    BuildPipeMethodTable(other);
    EXPECT_EQ(names(other), PipeCommandNames());
    // "context" was never rebuilt, so its rows must have outlived two newer tables; reading all
    // its names again would fail if they had been released or changed.
    EXPECT_EQ(names(context).size(), names(other).size()); // the earlier context keeps its rows
}

TEST(MediaPipeCmdsText, ValuesAreEscapedForTheParameterText)
{
    // Each of the two quote characters and the backslash gains a backslash in front, so the 7
    // characters become 10. Escaping the backslash as well keeps it from being read as the start
    // of an escape.
    EXPECT_EQ(EscapePipeArgument(L"a'b\"c\\d"), L"a\\'b\\\"c\\\\d");
    EXPECT_EQ(EscapePipeArgument(L""), L"");
}

// Escaping appends to what the argument text holds, and the parameter parser reads each
// escaped value back whole.
TEST(MediaPipeCmdsText, EscapedValuesAppendAndReadBackWhole)
{
    using namespace std::string_literals;
    // Both texts are wstring and not pointers because one value holds a NUL: "a", NUL, "b", a
    // double quote and "c" are 5 characters, and the s suffix keeps the whole length. That NUL
    // passes through escaping untouched.
    struct Case {
        std::wstring value;
        std::wstring escaped;
    };
    // clang-format off
    const Case cases[] = {
        {L"", L""},
        {L"plain", L"plain"},
        {L"\"", L"\\\""},
        {L"'", L"\\'"},
        {L"\\", L"\\\\"},
        {L"\\\\\"''\"", L"\\\\\\\\\\\"\\'\\'\\\""},
        {L"end\\", L"end\\\\"},
        {L"a\\nb", L"a\\\\nb"},
        {L"x=1, y=(2) z", L"x=1, y=(2) z"},
        {L"\U0001F600 \u00e9", L"\U0001F600 \u00e9"},
        {L"a\0b\"c"s, L"a\0b\\\"c"s},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(EscapePipeArgument(c.value), c.escaped);
        // The text already holds the start of a parameter, so the call below must add to it and
        // not overwrite it, as it would when several arguments are joined.
        std::wstring text = L"Name=\"";
        AppendEscapedPipeArgument(text, c.value);
        text += L'"';
        EXPECT_EQ(text, L"Name=\"" + c.escaped + L"\"");
        // The parse is skipped for the value with a NUL, but the escaping and the appending have
        // been checked for it by this point.
        if (c.value.find(L'\0') != std::wstring::npos)
            continue; // the parser reads a C string: the script test covers the cut
        ParamSet* raw = nullptr;
        ASSERT_EQ(ParamSetFromText(&raw, text.c_str()), 0);
        // The raw pointer goes to its owner as soon as the parse is known to have succeeded, so
        // the set is released even when a later check fails.
        ParamSetPtr set(raw);
        EXPECT_EQ(std::wstring(set->getText(L"Name")), c.value);
        // One value and no more: had the quote closed too early, a value such as "x=1, y=(2) z"
        // would leave text behind that could be read as further parameters.
        EXPECT_EQ(set->values().size(), 1u);
    }
}
