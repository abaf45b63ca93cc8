// The Markreader extension as scripts see it through the runner: the handler calls held
// against Python's pyexpat (the same Expat) over a table of documents, file errors held
// against xmlwf's report, and the refusals that keep a hostile script from crashing it.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using exttest::Holds;
using exttest::Outcome;
using exttest::ReadFile;
using exttest::Tagged;

using MarkreaderScripts = exttest::ExtensionRun;

// Every handler records its name and arguments; each document is fed in its pieces until one
// fails, then its calls, results and error position are printed as one JSON line.
constexpr const char* kRecorder = R"(
var handlers = ['startElementHandler', 'endElementHandler', 'characterDataHandler',
  'processingInstructionHandler', 'commentHandler', 'startCdataSectionHandler', 'endCdataSectionHandler',
  'defaultHandler', 'externalEntityRefHandler', 'startNamespaceDeclHandler', 'endNamespaceDeclHandler',
  'unparsedEntityDeclHandler', 'notationDeclHandler'];
for (var d = 0; d < documents.length; ++d) {
  var doc = documents[d];
  var p = 'separator' in doc ? new Markreader(undefined, doc.separator) : new Markreader();
  var calls = [];
  handlers.forEach(function (name) {
    p[name] = function () {
      var call = [name];
      for (var i = 0; i < arguments.length; ++i)
        call.push(arguments[i] instanceof Array ? Array.prototype.slice.call(arguments[i]) : arguments[i]);
      calls.push(call);
    };
  });
  var results = [];
  for (var i = 0; i < doc.pieces.length; ++i) {
    results.push(p.parse(doc.pieces[i], i == doc.pieces.length - 1));
    if (!results[i]) break;
  }
  print('=> ' + JSON.stringify({name: doc.name, calls: calls, results: results, error: p.getErrorCode(),
                                line: p.getCurrentLineNumber(), column: p.getCurrentColumnNumber()}) + '\n');
}
)";

// Python gives the verdict: its script gets the document table and the recorded run, and its exit
// code of 0 is what passes. The runner's own exit code is checked first, so a script that broke
// off is not compared.
TEST_F(MarkreaderScripts, HandlersReceiveWhatPyexpatReceivesOverEveryDocument)
{
    const std::string documents = VELUMI_SOURCE_DIR "/linkobjects/Markreader/tests/documents.json";
    // The JSON text is pasted in as a script literal, so one documents.json feeds both the runner
    // and Python. It has to come before kRecorder, which loops over the global "documents".
    const Outcome run = RunScript("#link \"Markreader\"\nvar documents = " + ReadFile(documents) + ";\n" + kRecorder);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The runner's whole output is kept, with its "=> " tags, and Python reads it from this file.
    const auto recorded = Write("recorded.txt", run.out);
    const Outcome python =
        RunPython(VELUMI_SOURCE_DIR "/linkobjects/Markreader/tests/markreader_events.py", {documents, recorded});
    EXPECT_EQ(python.exitCode, 0) << python.out << python.err;
}

// One script prints eight tagged lines that are checked by position, so a new print has to go
// where its index below expects it. The first two come from inside the start handler, before the
// line that says "outside".
TEST_F(MarkreaderScripts, AttributeArrayAndErrorTextsKeepTheirShape)
{
    const Outcome run = RunScript(R"(#link "Markreader"
var p = new Markreader();
p.startElementHandler = function (name, attributes) {
  print('=> ' + name + ' ' + (attributes instanceof Array) + ' ' + attributes.length + ' ' + attributes.join(',') + '\n');
  print('=> inside ' + p.setParamEntityParsing(2) + ' ' + p.getCurrentByteIndex() + ' ' + p.getSpecifiedAttributeCount() + '\n');
};
p.parse('<a x="1" y="2"/>', true);
print('=> outside ' + new Markreader().getCurrentByteIndex() + ' ' + new Markreader().setParamEntityParsing(0) + '\n');
print('=> [' + p.getErrorString(0) + '] [' + p.getErrorString(2) + '] [' + p.getErrorString(40) + '] [' + p.getErrorString(41) + '] [' + p.getErrorString(43) + ']\n');
p.setBase('base/\u00e9');
print('=> ' + p.getBase() + '\n');
print('=> other this ' + Markreader.prototype.getErrorCode.call({}) + '\n');
var q = new Markreader(), texts = [];
q.startElementHandler = function (name) { if (name == 'b') q.characterDataHandler = function (t) { texts.push(t); }; };
q.parse('<a>x<b>y</b>z</a>', true);
print('=> switched ' + texts.join('') + '\n');
var noOp = Markreader.prototype.commentHandler, comments = [];
Markreader.prototype.commentHandler = function (t) { comments.push(t); };
new Markreader().parse('<a><!--c1--></a>', true);
Markreader.prototype.commentHandler = noOp;
new Markreader().parse('<a><!--c2--></a>', true);
print('=> prototype ' + comments.join('|') + '\n');
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    // An assertion, because the checks below index the vector and would read past its end if a
    // line were missing.
    ASSERT_EQ(got.size(), 8u) << run.out;
    // The attributes come as one flat array of names and values in turn, so two attributes give a
    // length of 4.
    EXPECT_EQ(got[0], "a true 4 x,1,y,2");
    // Once a parse has begun, Expat refuses to change parameter entity parsing, hence false. The
    // byte index is 0 because the tag opens the document, and the count is 4 because Expat counts
    // names and values separately.
    EXPECT_EQ(got[1], "inside false 0 4");
    // A parser that has not been fed has no position and gives -1, and parameter entity parsing
    // can still be set.
    EXPECT_EQ(got[2], "outside -1 true");
    // Codes 0, 41 and 43 give empty texts, while 2 and 40 have a message. The amplification test
    // below meets code 43 in a real parse.
    EXPECT_EQ(got[3], "[] [syntax error] [" +
                          std::string("prefix must not be bound to one of the reserved namespace names") + "] [] []");
    // The raw script literal passes the escape on for the script engine to read, while this
    // ordinary literal already holds the letter, so the two meet only if the base goes in and out
    // unharmed.
    EXPECT_EQ(got[4], "base/\u00e9");
    EXPECT_EQ(got[5], "other this undefined");
    // The text handler is set when b starts. By then x has gone by, so y and the z after b are
    // collected.
    EXPECT_EQ(got[6], "switched yz") << "a handler put in place by another one is called from the next event on";
    // The first function is put back on the prototype before the second document is parsed, which
    // is why c2 is missing.
    EXPECT_EQ(got[7], "prototype c1") << "a handler on the prototype is called; the class's no-op is not";
}

TEST_F(MarkreaderScripts, MalformedFileReportsXmlwfsLineAndTheErrorPosition)
{
    // The script names these files without a folder, while xmlwf further down gets the full native
    // path of the same file.
    const auto path = Write("work/broken.xml", "<?xml version=\"1.0\"?>\n<root>\n  <a>text</b>\n</root>\n");
    Write("work/good.xml", "<root><a/></root>");
    const Outcome run = RunScript(
        "#link \"Markreader\"\n"
        "var p = new Markreader();\n"
        "print('=> ' + p.parseFile('broken.xml') + ' ' + p.getErrorCode() + ' ' +"
        " p.getCurrentLineNumber() + ' ' + p.getCurrentColumnNumber() + ' ' + p.getBase() + '\\n');\n"
        "print('=> good ' + new Markreader().parseFile('good.xml') + '\\n');\n"
        "try { new Markreader().parseFile(''); } catch (e) { print('!! ' + e.message + '\\n'); }\n"
        "try { new Markreader().parseFile('missing.xml'); } catch (e) { print('!! ' + e.message + '\\n'); }\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Outcome xmlwf = Run({"xmlwf", path.string()});
    // Makes sure that xmlwf ran and found the expected error before its output serves as the
    // yardstick.
    ASSERT_TRUE(Holds(xmlwf.out, "mismatched tag")) << xmlwf.out << xmlwf.err;
    // xmlwf's line, naming the file as the script did: the native folder is the host's own.
    ASSERT_EQ(xmlwf.out.rfind(path.string() + ":", 0), 0u) << xmlwf.out;
    // Cutting the native path off xmlwf's line leaves the position and message, which must follow
    // the bare name the script used.
    EXPECT_TRUE(Holds(run.out, "broken.xml" + xmlwf.out.substr(path.string().size())))
        << run.out << "\nxmlwf: " << xmlwf.out;
    // Neither output may show the native folder that holds the file.
    EXPECT_FALSE(Holds(run.out + run.err, path.parent_path().string())) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    ASSERT_EQ(got.size(), 2u) << run.out;
    EXPECT_EQ(got[0], "0 7 3 11 broken.xml");
    EXPECT_EQ(got[1], "good 1");
    const std::vector<std::string> errors = Tagged(run.out, "!! ");
    ASSERT_EQ(errors.size(), 2u) << run.out;
    EXPECT_EQ(errors[0], "Required file name not specified.");
    // Just the start is compared; the text after "Error is " is left open.
    EXPECT_TRUE(errors[1].rfind("Failed to access file missing.xml. Error is ", 0) == 0) << errors[1];
}

TEST_F(MarkreaderScripts, BillionLaughsStopsAtExpatsAmplificationLimitInLittleMemory)
{
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    // Each entity holds ten references to the one before it, and lol1 refers to the plain lol.
    // Fully expanded, lol9 would be 10^9 copies of three characters, or 3,000,000,000 characters,
    // from a document of fewer than 800 bytes.
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<lolz>&lol9;</lolz>\n";
    const auto path = Write("work/lolz.xml", doc);
    // The runner is started by hand here so that /usr/bin/time can wrap it. With this format, time
    // adds the peak resident memory in KB to the error output and passes on the runner's exit
    // code.
    const Outcome run =
        Run({"/usr/bin/time", "-f", "maxrss %M", RENDERHOST_PROGRAM, "-scriv", "-propdir", (m_root / "props").string(),
             Write("scripts/lolz.dct", "#link \"Markreader\"\nvar p = new Markreader(), n = 0;\n"
                                       "p.characterDataHandler = function () { ++n; };\n"
                                       "print('=> ' + p.parseFile('lolz.xml') + ' ' + p.getErrorCode() + '\\n');\n")
                 .string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // parseFile returns 0 and the script goes on to print error code 43, so the limit ends the
    // parse and not the script.
    EXPECT_EQ(Tagged(run.out, "=> "), std::vector<std::string>{"0 43"}) << run.out;
    EXPECT_TRUE(Holds(run.err, ": (unknown message 43)")) << run.err;
    const size_t at = run.err.find("maxrss ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // Seven characters skip "maxrss ", and stol stops at the first character that is no digit. The
    // bound is 1 GiB, well under the 3 GB that the expanded text alone would fill.
    EXPECT_LT(std::stol(run.err.substr(at + 7)), 1024L * 1024) << "KB, with the sanitizers' own memory";
}

// The parsers p and q let the error leave the handler, so it ends the outer parse and reaches the
// script's catch. In r the handler catches the refusal itself, and the outer parse still finishes
// with 1.
TEST_F(MarkreaderScripts, HostileHandlersGiveScriptErrorsAndLeaveTheParserUsable)
{
    const Outcome run = RunScript(R"(#link "Markreader"
var p = new Markreader();
p.startElementHandler = function () { throw new Error('thrown by a handler'); };
try { p.parse('<a><b/></a>', true); print('=> no error\n'); } catch (e) { print('!! ' + e.message + '\n'); }
var q = new Markreader();
q.startElementHandler = function () { q.parse('<x/>', true); };
try { q.parse('<a/>', true); } catch (e) { print('!! ' + e.message + '\n'); }
var r = new Markreader(), seen = [];
r.startElementHandler = function (name) { seen.push(name); try { r.parseFile('/etc/hostname'); } catch (e) { seen.push(e.message); } };
print('=> ' + r.parse('<a/>', true) + ' ' + seen.join('|') + '\n');
var s = new Markreader();
s.characterDataHandler = 7;
s.endElementHandler = null;
print('=> ' + s.parse('<a>t</a>', true) + '\n');
print('=> ' + new Markreader({toString: function () { return 'UTF-8'; }}, 12345).parse('<a xmlns="u"/>', true) + '\n');
print('=> ' + new Markreader('no-such-encoding').parse('<a/>', true) + '\n');
print('=> ' + new Markreader().parse(12, true) + '\n');
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The thrown error must come out of parse itself: had it been swallowed, "no error" would turn
    // up among the "=> " lines below.
    EXPECT_EQ(Tagged(run.out, "!! "),
              (std::vector<std::string>{"thrown by a handler",
                                        "Markreader: a parser cannot be fed from one of its own handlers"}))
        << run.out;
    // After r's line, s gives 1 although its handlers are a number and null. An object with a
    // toString and a numeric separator also give 1, while an unknown encoding and the number 12 as
    // a document give 0.
    EXPECT_EQ(Tagged(run.out, "=> "),
              (std::vector<std::string>{"1 a|Markreader: a parser cannot be fed from one of its own handlers", "1", "1",
                                        "0", "0"}))
        << run.out;
}

} // namespace
