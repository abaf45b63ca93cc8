// The Gleaner class as scripts see it through the runner: page texts held against pdftotext,
// links against a pypdf model of the raster formulas (xmllint and json.tool on the forms),
// office documents through LibreOffice and the converter, the office-server lock across two
// runners and a killed holder, time-outs, and damaged or oddly named documents.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>
#include <iostream>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using exttest::Holds;
using exttest::Outcome;

// Ends in a slash, so fixture names are appended as they are: kTests + "words.ps".
const std::string kTests = VELUMI_SOURCE_DIR "/pipeDevices/Gleaner/tests/";

// The line rule of the plain conversion: each line (a last one without its line feed too)
// followed by a line feed.
std::string LineRule(const std::string& text)
{
    std::string out;
    // The loop header has no step, because start is moved at the end of the body. "a\n\nb" gives
    // "a\n", "\n" and "b\n"; an empty text gives an empty result, not one blank line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += text.substr(start, end - start) + "\n";
        // After a last line without its line feed this lands one past the size, and after a final
        // line feed exactly on it. Either way the loop ends, so a text that already ends in a line
        // feed gains no blank line.
        start = end + 1;
    }
    return out;
}

// What the script printed between "@@name\n" and the next "@@", its escapes decoded.
std::string Section(const std::string& out, const std::string& name)
{
    // The line feed belongs to the mark: without it a search for "ps" could stop at "@@ps-all", or
    // "w-2" at "@@w-23".
    const std::string open = "@@" + name + "\n";
    const size_t at = out.find(open);
    // A section that never came is not the same as an empty one. Tests that expect "" would
    // otherwise pass on a script that stopped early.
    if (at == std::string::npos)
        return "<missing " + name + ">";
    const size_t from = at + open.size();
    // encodeURIComponent turns "@" into %40, so a printed value can't contain "@@" and the first
    // one found is the closing mark. Without a closing mark the rest of the output is taken.
    const size_t end = out.find("@@", from);
    const std::string coded = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::string text;
    // Decoding goes byte by byte: "%C3%A9" becomes the two bytes of one UTF-8 character, which is
    // what pdftotext's output holds too. The two hex digits are skipped here and the percent sign
    // by the loop's own step.
    for (size_t i = 0; i < coded.size(); ++i) {
        // A percent sign without two characters after it is copied as it stands, which keeps
        // substr and stoi from a short escape.
        if (coded[i] == '%' && i + 2 < coded.size()) {
            text += static_cast<char>(std::stoi(coded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += coded[i];
        }
    }
    return text;
}

// A script line that prints the expression's value as a section. The value goes URI-encoded:
// the runner's print folds a line feed before a form feed.
std::string Print(const std::string& name, const std::string& expression)
{
    // The doubled backslash leaves \n for the script's own string literal to turn into a line
    // feed. The name goes into that literal unescaped, so it must hold no single quote or
    // backslash; the expression is pasted in as script code.
    return "print('@@" + name + "\\n' + encodeURIComponent(" + expression + ") + '@@\\n');\n";
}

// Makes a script literal in single quotes. Only the quote and the backslash need escaping: it's
// becomes 'it\'s', while a double quote passes unchanged.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Shared ground of the tests here. Documents are put in the work folder below m_root, where the
// scripts find them by bare name, and expected texts come from outside tools run on the same
// files.
class GleanerScripts : public exttest::ExtensionRun {
protected:
    // The folder carries the effective user id, as the runner's own does. The lock test creates
    // its lock file here, so a different path would make it prove nothing.
    fs::path Temp() const { return m_root / "tmp" / ("velumi-" + std::to_string(::geteuid())); }

    // Files left in temp: (the office lock file and the processes' ownership marks stay by
    // design).
    std::vector<std::string> LeftInTemp() const
    {
        std::vector<std::string> left;
        // With an error code the iterator of a folder that doesn't exist is simply at its end, so
        // a run that never made the temp folder counts as having left nothing.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(Temp(), ignored))
            if (entry.path().filename() != "oolock.fil" && entry.path().filename() != ".owners")
                left.push_back(entry.path().filename().string());
        return left;
    }

    // soffice converts a fixture into the work folder with a profile of the test's own.
    void Office(const std::string& target, const std::vector<std::string>& files)
    {
        // LibreOffice allows one running instance per profile, so tests side by side would get in
        // each other's way with a common one. The result keeps the fixture's base name: words.fodt
        // converted to pdf is work/words.pdf.
        std::vector<std::string> args{
            "soffice",      "-env:UserInstallation=file://" + (m_root / "lo-fixtures").string(),
            "--headless",   "--norestore",
            "--convert-to", target,
            "--outdir",     (m_root / "work").string()};
        for (const std::string& file : files)
            args.push_back(file);
        const Outcome made = Run(args);
        // A fatal assertion needs a function returning void and leaves only this helper; the
        // calling test goes on from there.
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    // A first page of 0 asks for the whole document, by leaving out -f and -l. The "-" sends the
    // text to standard output, and the fixed encoding and line ends make it comparable byte for
    // byte.
    std::string Pdftotext(const fs::path& pdf, int first, int last)
    {
        std::vector<std::string> args{"pdftotext", "-enc", "UTF-8", "-eol", "unix"};
        if (first > 0)
            args.insert(args.end(), {"-f", std::to_string(first), "-l", std::to_string(last)});
        args.insert(args.end(), {pdf.string(), "-"});
        const Outcome text = Run(args);
        EXPECT_EQ(text.exitCode, 0) << text.err;
        return text.out;
    }

    // Converts a fixture from the tests folder into the work folder and returns the full path, for
    // tools outside the runner. A failure is only recorded, since a function with a result can't
    // use ASSERT.
    fs::path PsToPdf(const std::string& ps, const std::string& pdf)
    {
        const Outcome made = Run({"ps2pdf", kTests + ps, (m_root / "work" / pdf).string()});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return m_root / "work" / pdf;
    }

    // A text document made by hand: RTF needs no conversion to exist.
    void WriteRtf(const std::string& name, const std::string& words)
    {
        // The words are pasted in as RTF source, so a caller can use its escapes (\'e9 for an
        // accented e), and braces or backslashes would be read as markup.
        Write("work/" + name, "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0 " + words + "\\par}\n");
    }
};

// Two PDFs of different makers, Ghostscript and LibreOffice, are read by the script and by
// pdftotext, and the texts must be equal. PostScript and EPS go in directly and are held against
// known words only.
TEST_F(GleanerScripts, PageTextsEqualPdftotextAndPostScriptGivesItsWords)
{
    const fs::path ps = PsToPdf("words.ps", "ps.pdf");
    Office("pdf", {kTests + "words.fodt"});
    const fs::path lo = m_root / "work" / "words.pdf";
    fs::copy_file(kTests + "words.ps", m_root / "work" / "words.ps");
    fs::copy_file(kTests + "words.eps", m_root / "work" / "words.eps");
    std::string script = "var g;\n";
    for (const char* name : {"ps.pdf", "words.pdf"}) {
        script += std::string("g = new Gleaner('") + name + "');\n";
        script += Print(std::string(name) + "-all", "g.getEntireText()");
        script += Print(std::string(name) + "-2", "g.getText(2)");
        script += Print(std::string(name) + "-23", "g.getText(2, 3)");
        // The one call here with the Unicode flag. Its result is compared below with pdftotext's
        // output unchanged, while the other three have the line rule applied first.
        script += Print(std::string(name) + "-u", "g.getEntireText(true)");
    }
    script += "g = new Gleaner('words.ps');\n" + Print("ps", "g.getText(3, 4)") + Print("ps-all", "g.getEntireText()");
    script += "g = new Gleaner('words.eps');\n" + Print("eps", "g.getEntireText()");
    const Outcome run = RunScript(script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& [name, pdf] : {std::pair<std::string, fs::path>{"ps.pdf", ps}, {"words.pdf", lo}}) {
        EXPECT_EQ(Section(run.out, name + "-all"), LineRule(Pdftotext(pdf, 0, 0))) << name;
        EXPECT_EQ(Section(run.out, name + "-2"), LineRule(Pdftotext(pdf, 2, 2))) << name;
        EXPECT_EQ(Section(run.out, name + "-23"), LineRule(Pdftotext(pdf, 2, 3))) << name;
        EXPECT_EQ(Section(run.out, name + "-u"), Pdftotext(pdf, 0, 0)) << name;
    }
    // The escapes are the UTF-8 bytes of an accented e and the euro sign, so characters of two and
    // three bytes are both covered.
    EXPECT_TRUE(Holds(Section(run.out, "words.pdf-all"), "Wombat second, caf\xc3\xa9 \xe2\x82\xac"));
    // The range has to cut as well as include: words of pages three and four must be there, and a
    // word from outside the range must not.
    const std::string ps34 = Section(run.out, "ps");
    EXPECT_TRUE(Holds(ps34, "Ibis page three") && Holds(ps34, "Stork page four") && !Holds(ps34, "Egret")) << ps34;
    EXPECT_TRUE(Holds(Section(run.out, "ps-all"), "Heron page one\nsecond line here"));
    EXPECT_TRUE(Holds(Section(run.out, "eps"), "Kestrel drawing")) << run.out << run.err;
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

TEST_F(GleanerScripts, UnicodeOnAPageRangeLogsOnceAndGivesTheWholeDocument)
{
    const fs::path pdf = PsToPdf("words.ps", "w.pdf");
    WriteProperties("RovavuRovivuvod.UseUnicode=true\n");
    const Outcome run = RunScript("var g = new Gleaner('w.pdf');\n" + Print("range", "g.getText(2, 3)"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With the property on, the range (2, 3) is not applied: the expected text is that of all
    // pages, and without the line rule.
    EXPECT_EQ(Section(run.out, "range"), Pdftotext(pdf, 0, 0));
    const std::string all = run.out + run.err;
    const std::string line = "Unicode text extraction can only be used with Gleaner.getEntireText().";
    EXPECT_TRUE(Holds(all, line)) << all;
    // The first and last place found are the same only if the line occurs once. The check before
    // it is needed, since both searches would also agree on a line that is absent.
    EXPECT_EQ(all.find(line), all.rfind(line));
}

// Every document is asked for its links at each scale in both forms, all in one run. Then each
// answer is checked for form by a parser and for content by the Python model, which reads the PDF
// itself.
TEST_F(GleanerScripts, LinksEqualThePypdfModelAtSeveralScales)
{
    const fs::path marks = PsToPdf("links.ps", "marks.pdf");
    const fs::path turned = m_root / "work" / "turned.pdf";
    // Pages 1 to 3 get a quarter, a half and a three-quarter turn, so each rotation of the link
    // rectangles is tried beside the unturned marks.pdf.
    const Outcome rotate =
        Run({"qpdf", marks.string(), "--rotate=+90:1", "--rotate=+180:2", "--rotate=+270:3", "--", turned.string()});
    ASSERT_EQ(rotate.exitCode, 0) << rotate.err;
    Office("pdf", {kTests + "words.fodt"});
    // The rows cover the default dpi (0 counts as 72), no maxima given, a limit on one side only,
    // on neither, and on both.
    const struct {
        int dpi, maxWidth, maxHeight;
    } scales[] = {{0, -1, -1}, {144, 0, 500}, {100, 300, 0}, {50, 0, 0}, {300, 1000, 1000}};
    std::string script = "var g;\n";
    for (const char* name : {"marks.pdf", "turned.pdf", "words.pdf"}) {
        script += std::string("g = new Gleaner('") + name + "');\n";
        for (const auto& s : scales) {
            const std::string args =
                std::to_string(s.dpi) + ", " + std::to_string(s.maxWidth) + ", " + std::to_string(s.maxHeight);
            // A tag such as "marks.pdf144, 0, 500" is unique to a document and scale. The loop
            // that reads the sections must build the very same string.
            const std::string tag = std::string(name) + args;
            script += Print(tag + "J", "g.getLinks('json', " + args + ")");
            script += Print(tag + "X", "g.getLinks('XML', " + args + ")");
        }
    }
    // With 'json' and 'XML' above, the spelling 'Json' also shows that the case of the mode does
    // not matter.
    script += "g = new Gleaner('marks.pdf');\n" + Print("one", "g.getLinksFromPage('Json', 2, 72)");
    const Outcome run = RunScript(script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    int checked = 0;
    for (const char* name : {"marks.pdf", "turned.pdf", "words.pdf"}) {
        for (const auto& s : scales) {
            const std::string args =
                std::to_string(s.dpi) + ", " + std::to_string(s.maxWidth) + ", " + std::to_string(s.maxHeight);
            const std::string tag = std::string(name) + args;
            const fs::path json = Write("json.txt", Section(run.out, tag + "J"));
            const fs::path xml = Write("xml.txt", Section(run.out, tag + "X"));
            const Outcome lint = Run({"xmllint", "--noout", xml.string()});
            EXPECT_EQ(lint.exitCode, 0) << tag << lint.err;
            const Outcome tool = Run({"/usr/bin/python3", "-m", "json.tool", json.string()});
            EXPECT_EQ(tool.exitCode, 0) << tag << tool.err;
            // The model takes no negative maximum: -1 is handed over as 8192, while 0 is passed on
            // as it is. The row {0, -1, -1} thus becomes 0, 8192, 8192.
            const auto model = [](int v) { return std::to_string(v < 0 ? 8192 : v); };
            const Outcome compared =
                RunPython(kTests + "link_model.py", {(m_root / "work" / name).string(), json.string(), xml.string(),
                                                     std::to_string(s.dpi), model(s.maxWidth), model(s.maxHeight)});
            EXPECT_EQ(compared.exitCode, 0) << tag << "\n" << compared.out << compared.err;
            // A comparison of no links at all would succeed too, so a reported count of 0 fails
            // the test.
            EXPECT_FALSE(Holds(compared.out, "links 0")) << tag;
            ++checked;
        }
    }
    // Three documents at five scales. This must be changed along with either list.
    EXPECT_EQ(checked, 15);
    const std::string one = Section(run.out, "one");
    EXPECT_TRUE(Holds(one, "\"Page\": 2") && !Holds(one, "\"Page\": 1")) << one;
}

// One office document per test: a conversion under the sanitizers on a loaded machine takes
// a good part of a run's bound, and the tests run side by side, each within its own.
struct OfficeCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* label;
    const char* name;    // the document as the script names it
    const char* made;    // soffice's conversion of the fixture, or null: written by hand
    const char* fixture; // below the tests folder
    bool batch;          // soffice straight, or (false) through the converter
    // Each of these must occur somewhere in the text; their order and the layout between them are
    // not checked.
    std::vector<std::string> words;
};

// These lists are copied into kOfficeCases when it is initialised. Objects in one source file are
// initialised in the order they are defined, so the lists must stay above the table.
const std::vector<std::string> kDocumentWords{"Quokka first", "Numbat third", "Bilby fourth",
                                              "caf\xc3\xa9 \xe2\x82\xac"};
const std::vector<std::string> kSlideWords{"Pangolin slide", "Axolotl slide"};

// Names such as report.DOCX and Deck.Pptx also try extensions that are not in lower case. The row
// without a fixture is written as RTF by the test, so its words must match the ones written there.
const OfficeCase kOfficeCases[] = {
    {"Docx", "report.DOCX", "docx", "words.fodt", true, kDocumentWords},
    {"Odt", "words.odt", "odt", "words.fodt", true, kDocumentWords},
    {"Rtf", "notes.rtf", nullptr, nullptr, true, {"Platypus in rich text"}},
    {"Pptx", "Deck.Pptx", "pptx", "slides.fodp", true, kSlideWords},
    {"Odp", "slides.odp", "odp", "slides.fodp", true, kSlideWords},
    {"DocxThroughTheConverter", "report.DOCX", "docx", "words.fodt", false, kDocumentWords},
    {"PptxThroughTheConverter", "Deck.Pptx", "pptx", "slides.fodp", false, kSlideWords},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of OfficeCase. It
// keeps failure messages from showing the parameter as raw bytes.
void PrintTo(const OfficeCase& c, std::ostream* out)
{
    *out << c.name << (c.batch ? " by soffice" : " by the converter");
}

// A conversion (of the fixture by soffice, of the document by the script) takes 70-90 s at
// a load of 40 under the sanitizers: each of the two runs has 140 s, and both together stay
// within the test's time-out of 300 s.
class GleanerOffice : public GleanerScripts, public ::testing::WithParamInterface<OfficeCase> {
protected:
    void SetUp() override
    {
        // The base sets up first, so that nothing it does can replace the longer bound set after
        // it.
        GleanerScripts::SetUp();
        m_hangSeconds = 140;
    }
};

TEST_P(GleanerOffice, DocumentsGiveTheirWordsThroughSofficeOrTheConverter)
{
    const OfficeCase& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    if (c.made) {
        Office(c.made, {kTests + c.fixture});
        // For the fixture words.fodt and "docx" this is work/words.docx, the name soffice gives
        // it. The rename then makes it report.DOCX; for words.odt both paths are equal and the
        // rename changes nothing.
        const fs::path made = m_root / "work" / fs::path(c.fixture).replace_extension(c.made).filename();
        fs::rename(made, m_root / "work" / c.name);
    } else {
        WriteRtf(c.name, "Platypus in rich text");
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!c.batch)
        WriteProperties("OfficeServer.BatchMode=false\n");
    const Outcome run =
        RunScript(std::string("var g = new Gleaner('") + c.name + "');\n" + Print("text", "g.getEntireText()") +
                  Print("page", "g.getText(1)") + Print("links", "g.getLinks('JSON')"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string text = Section(run.out, "text");
    for (const std::string& word : c.words)
        EXPECT_TRUE(Holds(text, word)) << word << " in " << text << "\n" << run.err;
    // Office documents have no page texts or links of their own.
    EXPECT_EQ(Section(run.out, "page"), "");
    EXPECT_EQ(Section(run.out, "links"), "");
    EXPECT_FALSE(Holds(run.out + run.err, "exception was thrown")) << run.out << run.err;
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, GleanerOffice, ::testing::ValuesIn(kOfficeCases),
                         [](const ::testing::TestParamInfo<OfficeCase>& info) { return info.param.label; });

TEST_F(GleanerScripts, FilesOfNoTextKindGiveNoText)
{
    // The content is no spreadsheet at all, and the other file has plain words but no extension.
    // Both must give empty results without an exception, so the extension decides and not what is
    // inside.
    Write("work/sheet.xls", "not looked at");
    Write("work/noextension", "plain words");
    std::string script = "var g;\n";
    for (const char* name : {"sheet.xls", "noextension"})
        script += std::string("g = new Gleaner('") + name + "');\n" + Print(name, "g.getEntireText()") +
                  Print(std::string(name) + "-links", "g.getLinks('JSON')");
    const Outcome run = RunScript(script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* name : {"sheet.xls", "noextension"}) {
        EXPECT_EQ(Section(run.out, name), "") << name;
        EXPECT_EQ(Section(run.out, std::string(name) + "-links"), "") << name;
    }
    EXPECT_FALSE(Holds(run.out + run.err, "exception was thrown")) << run.out << run.err;
}

// Runs the converter program directly, without the script class, to check the text its export
// filters write.
TEST_F(GleanerScripts, TheConvertersTextModesWriteUtf8)
{
    // The RTF source holds the accented e as the single byte e9; the text file must hold it as the
    // UTF-8 pair c3 a9.
    WriteRtf("note.rtf", "Gnu caf\\'e9 words");
    // A flat spreadsheet with one row: a string cell and a number cell. As CSV that row must read
    // "Zebu café,42".
    Write("work/sheet.fods",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
          "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
          "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
          "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
          "<table:table table:name=\"S\"><table:table-row><table:table-cell office:value-type=\"string\">"
          "<text:p>Zebu caf\xc3\xa9</text:p></table:table-cell><table:table-cell office:value-type=\"float\" "
          "office:value=\"42\"><text:p>42</text:p></table:table-cell></table:table-row></table:table>"
          "</office:spreadsheet></office:body></office:document>\n");
    const std::string converter = DevicesFolder() + "/oo2pdf";
    const Outcome text =
        Run({converter, "-i", (m_root / "work/note.rtf").string(), "-o", (m_root / "note.txt").string(), "-x", "Text"});
    ASSERT_EQ(text.exitCode, 0) << text.out;
    EXPECT_TRUE(Holds(exttest::ReadFile(m_root / "note.txt"), "Gnu caf\xc3\xa9 words"));
    const Outcome sheet = Run({converter, "-i", (m_root / "work/sheet.fods").string(), "-o",
                               (m_root / "sheet.csv").string(), "-x", "Text - txt - csv (StarCalc)"});
    ASSERT_EQ(sheet.exitCode, 0) << sheet.out;
    EXPECT_TRUE(Holds(exttest::ReadFile(m_root / "sheet.csv"), "Zebu caf\xc3\xa9,42"))
        << exttest::ReadFile(m_root / "sheet.csv");
}

TEST_F(GleanerScripts, TwoRunnersTakeTheOfficeLockInTurn)
{
    WriteRtf("a.rtf", "Alpaca words");
    WriteRtf("b.rtf", "Bison words");
    // Two conversions, one after the other, in one run: up to three minutes on a loaded
    // machine; the waiter waits as long as the holder may take.
    WriteProperties("OfficeServer.LockTimeout=240\n");
    // Above the lock's 240 seconds, so that a waiter gives up by itself before the whole run is
    // ended.
    m_hangSeconds = 280;
    // Each runner gets a script and a document of its own, while the properties and the folder
    // below m_root are common, which makes them meet at the same lock.
    Write("scripts/a.dct", "var g = new Gleaner('a.rtf');\n" + Print("text", "g.getEntireText()"));
    Write("scripts/b.dct", "var g = new Gleaner('b.rtf');\n" + Print("text", "g.getEntireText()"));
    const std::string runner = std::string("faketime -f '") + exttest::kFrozenTime + "' " + RENDERHOST_PROGRAM +
                               " -scriv -propdir " + (m_root / "props").string() + " " + (m_root / "scripts").string();
    // The first two commands go to the background and so run at the same time. A plain wait
    // returns 0 whatever the runners returned, so the checks of the two outputs below are what
    // decides.
    const Outcome both =
        Run({"bash", "-c", runner + "/a.dct > ../a.out 2>&1 & " + runner + "/b.dct > ../b.out 2>&1 & wait"});
    ASSERT_EQ(both.exitCode, 0);
    const std::string a = exttest::ReadFile(m_root / "a.out"), b = exttest::ReadFile(m_root / "b.out");
    EXPECT_TRUE(Holds(Section(a, "text"), "Alpaca words")) << a;
    EXPECT_TRUE(Holds(Section(b, "text"), "Bison words")) << b;
    // Which runner comes first is open, so the waiting message is looked for in both outputs
    // together.
    EXPECT_TRUE(Holds(a + b, "Waiting on office server lock")) << a << b;
}

TEST_F(GleanerScripts, AKilledHoldersLockDoesNotBlock)
{
    WriteRtf("a.rtf", "Caribou words");
    // The script would wait 2 seconds at most for a lock still held, so a lock that outlived its
    // holder would show up quickly.
    WriteProperties("OfficeServer.LockTimeout=2\n");
    // The holder opens the lock file for writing before a runner has had the chance to make the
    // folder.
    fs::create_directories(Temp());
    const std::string lock = (Temp() / "oolock.fil").string();
    // The holder takes the lock and only then prints "held". The shell looks for that word up to
    // 600 times, 0.1 seconds apart, about a minute, then kills the holder and waits for it. After
    // that the kernel has dropped the lock, though the file is still there.
    const Outcome killed =
        Run({"bash", "-c",
             "/usr/bin/python3 -c 'import fcntl,sys,time; f=open(sys.argv[1],\"w\"); fcntl.flock(f, fcntl.LOCK_EX); "
             "print(\"held\", flush=True); time.sleep(300)' " +
                 lock +
                 " > holder.txt & holder=$!; for i in $(seq 600); do grep -q held holder.txt && break; sleep 0.1; "
                 "done; kill -9 $holder; wait $holder; cat holder.txt"});
    // Proves that the lock was really taken before the kill; without it the run below would show
    // nothing.
    ASSERT_TRUE(Holds(killed.out, "held")) << killed.out << killed.err;
    const Outcome run = RunScript("var g = new Gleaner('a.rtf');\n" + Print("text", "g.getEntireText()"));
    EXPECT_TRUE(Holds(Section(run.out, "text"), "Caribou words")) << run.out << run.err;
}

TEST_F(GleanerScripts, AConverterTimeOutEndsSofficeAndGivesAnEmptyText)
{
    WriteRtf("a.rtf", "Dingo words");
    // 0 minutes is the shortest wait, one second: soffice takes longer than that to start.
    WriteProperties("OfficeServer.ConverterTimeout=0\n");
    const Outcome run = RunScript("var g = new Gleaner('a.rtf');\n" + Print("text", "g.getEntireText()"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Section(run.out, "text"), "");
    EXPECT_TRUE(Holds(run.out + run.err, "Timed out waiting for soffice executable to return - process aborted."))
        << run.out << run.err;
    EXPECT_TRUE(Holds(run.out + run.err, "ExportDocument failed to export")) << run.out << run.err;
    // The pattern needs this test's own root beside the word soffice, so processes of tests
    // running alongside don't count. pgrep exits with 1 when nothing matches.
    const Outcome left = Run({"pgrep", "-f", m_root.string() + "/.*soffice|soffice.*" + m_root.string()});
    EXPECT_EQ(left.exitCode, 1) << left.out;
}

// Each group is a run of its own: each document costs a few runs of the reader (and of
// Ghostscript) under the sanitizers, and the groups run side by side within their bounds.
enum class Damage { kCut, kFlipped, kOddName };

class GleanerDamaged : public GleanerScripts, public ::testing::WithParamInterface<Damage> {};

// Whatever the damage, the runner must end normally, the JSON must parse and temp must be empty.
// Beyond that only results that are certain for a group are checked.
TEST_P(GleanerDamaged, DocumentsGiveEmptyTextsNeverACrash)
{
    const fs::path pdf = PsToPdf("links.ps", "good.pdf");
    const std::string bytes = exttest::ReadFile(pdf);
    const std::string ps = exttest::ReadFile(kTests + "words.ps");
    std::vector<std::string> names;
    // File and name are added together, so the number in a section's tag is the document's place
    // in names.
    const auto add = [&](const std::string& name, const std::string& content) {
        Write("work/" + name, content);
        names.push_back(name);
    };
    switch (GetParam()) {
    case Damage::kCut:
        // The empty file has to come first: the checks on d0 at the end count on it. The others
        // stop inside the header, at a third, at half, and 40 bytes short of the end, so a file of
        // 9000 bytes is cut at 0, 9, 3000, 4500 and 8960.
        for (size_t cut : {size_t(0), size_t(9), bytes.size() / 3, bytes.size() / 2, bytes.size() - 40})
            add("cut" + std::to_string(cut) + ".pdf", bytes.substr(0, cut));
        add("cut.ps", ps.substr(0, ps.size() / 2));
        add("garbage.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n(unclosed show\n");
        break;
    case Damage::kFlipped:
        // Damage is spread over the file, one place per copy: with 7000 bytes the places are 20,
        // 1020 and so on to 6020, seven files in all.
        for (size_t at = 20; at < bytes.size(); at += bytes.size() / 7) {
            std::string flipped = bytes;
            // Up to 64 bytes are changed, fewer near the end of the file. XOR with a value other
            // than 0 changes every byte it touches.
            for (size_t k = at; k < std::min(at + 64, flipped.size()); ++k)
                flipped[k] = static_cast<char>(flipped[k] ^ 0x5a);
            add("flip" + std::to_string(at) + ".pdf", flipped);
        }
        break;
    case Damage::kOddName:
        // The bytes are undamaged and only the name is hard: a leading dash looks like an option,
        // and blanks and both quotes would break a command line built as plain text. The text must
        // therefore come out in full.
        add("-lead 'q\" b.pdf", bytes);
        break;
    }
    // Sections are tagged by number: a name with quotes would end the tag's literal.
    std::string script = "var g;\n";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string tag = "d" + std::to_string(i);
        script += "g = new Gleaner(" + Quoted(names[i]) + ");\n" + Print(tag + "-text", "g.getEntireText()") +
                  Print(tag + "-page", "g.getText(2)") + Print(tag + "-json", "g.getLinks('JSON')") +
                  Print(tag + "-xml", "g.getLinksFromPage('XML', 1)");
    }
    const Outcome run = RunScript(script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // These are the words the address and undefined-behaviour sanitizers put in their reports.
    EXPECT_FALSE(Holds(run.err, "AddressSanitizer") || Holds(run.err, "runtime error")) << run.err;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string json = Section(run.out, "d" + std::to_string(i) + "-json");
        EXPECT_FALSE(Holds(json, "<missing")) << names[i];
        // json.loads throws on anything malformed, which makes Python exit with an error. An empty
        // answer would fail as well, so even an unreadable PDF must give a complete JSON frame.
        const Outcome tool = Run({"/usr/bin/python3", "-c", "import json,sys; json.loads(sys.argv[1])", json});
        EXPECT_EQ(tool.exitCode, 0) << names[i] << ": " << json;
    }
    if (GetParam() == Damage::kOddName)
        EXPECT_TRUE(Holds(Section(run.out, "d0-text"), "Alpha one")) << run.out;
    if (GetParam() == Damage::kCut) {
        EXPECT_EQ(Section(run.out, "d0-text"), "");
        // An empty document still gives the outer element, with no page in it.
        EXPECT_EQ(Section(run.out, "d0-xml"), "<image>\n</image>\n");
    }
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

std::string DamageName(const ::testing::TestParamInfo<Damage>& info)
{
    switch (info.param) {
    case Damage::kCut:
        return "Cut";
    case Damage::kFlipped:
        return "Flipped";
    case Damage::kOddName:
        // Leaves the switch for the return below, so the function ends in a return on every path.
        break;
    }
    return "OddName";
}

INSTANTIATE_TEST_SUITE_P(Groups, GleanerDamaged, ::testing::Values(Damage::kCut, Damage::kFlipped, Damage::kOddName),
                         DamageName);

TEST_F(GleanerScripts, AHangingReaderIsEndedAtTheTimeOut)
{
    PsToPdf("words.ps", "w.pdf");
    // A devices folder of the test's own: the device beside a reader that never answers.
    const fs::path stand = m_root / "hanging";
    fs::create_directories(stand);
    // Only the device is copied, so the script below takes its gleanerpdf from this folder.
    fs::copy_file(fs::path(DevicesFolder()) / "Gleaner.pdv", stand / "Gleaner.pdv");
    // exec puts sleep in the place of the shell, so there is one process to end and its command
    // line is the "sleep 617" looked for at the end of the test.
    Write("hanging/gleanerpdf", "#!/bin/sh\nexec sleep 617\n");
    // The script is run as a program, so its owner needs the execute right.
    fs::permissions(stand / "gleanerpdf", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    Write("props/local.properties", "ExternalDevicePath=" + stand.string() + "\nOfficeServer.ConverterTimeout=0\n");
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = RunScript("var g = new Gleaner('w.pdf');\n" + Print("text", "g.getEntireText()") +
                                  Print("links", "g.getLinks('XML')"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Section(run.out, "text"), "");
    // Links that could not be read give the same empty frame as a document without any, and the
    // script goes on.
    EXPECT_EQ(Section(run.out, "links"), "<image>\n</image>\n");
    EXPECT_TRUE(Holds(run.out + run.err, "timed out and was ended")) << run.out << run.err;
    // Far below the stand-in's sleep, with room for a runner's start on a loaded machine.
    EXPECT_LT(seconds, 120);
    // Giving up on the answer is not enough; the reader's process must be gone too. An exit code
    // of 1 means pgrep found none.
    EXPECT_EQ(Run({"pgrep", "-f", "sleep 617"}).exitCode, 1) << "the stand-in outlived its time-out";
}

TEST_F(GleanerScripts, LinkModesAndMissingObjects)
{
    PsToPdf("links.ps", "l.pdf");
    // Print takes an expression, but here the exception is the result, so the catch blocks write
    // their sections by hand with the same marks and encoding. The last case calls the method on
    // an object that is no Gleaner.
    const Outcome run = RunScript(
        "var g = new Gleaner('l.pdf');\n" + Print("lower", "g.getLinks('json')") +
        Print("zero", "g.getLinksFromPage('XML', 0)") + Print("past", "g.getLinksFromPage('JSON', 99)") +
        "try { g.getLinks('html'); } catch (e) { print('@@mode\\n' + encodeURIComponent(e) + '@@\\n'); }\n"
        "try { g.getLinks('JSON', -5); } catch (e) { print('@@dpi\\n' + encodeURIComponent(e) + '@@\\n'); }\n"
        "try { new Gleaner('nowhere.pdf'); } catch (e) { print('@@missing\\n' + encodeURIComponent(e) + '@@\\n'); }\n"
        "var o = {}; o.t = Gleaner.prototype.getEntireText; \n" +
        Print("stranger", "String(o.t())"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Holds(Section(run.out, "lower"), "\"pages\"")) << run.out;
    EXPECT_TRUE(Holds(Section(run.out, "mode"), "Unknown output mode specified - 'html'")) << run.out;
    EXPECT_TRUE(Holds(Section(run.out, "dpi"), "getLinks: Dpi, maxWidth, or Maxheight params are invalid.")) << run.out;
    // Pages are counted from 1, and a page the document doesn't have is no error: 0 and 99 both
    // give a well-formed frame with nothing in it.
    EXPECT_EQ(Section(run.out, "zero"), "<image>\n</image>\n");
    EXPECT_EQ(Section(run.out, "past"), "{\n\t\"pages\": [\n\n\t]\n}\n");
    EXPECT_TRUE(Holds(Section(run.out, "missing"), "Failed to access file nowhere.pdf")) << run.out;
    // String() would turn a missing result into "undefined", so this shows that the foreign object
    // got an empty string.
    EXPECT_EQ(Section(run.out, "stranger"), "");
}

} // namespace
