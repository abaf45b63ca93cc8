// The Markreader script extension (Markreader.xdv, `#link "Markreader"`): the class
// Markreader, an event XML parser over Expat. A script replaces the handler methods it
// wants on its parser object and feeds text pieces or a whole file; Expat decides
// everything about the XML.
//
//   var p = new Markreader([encoding [, namespaceSeparator]]);
//   p.startElementHandler = function (name, attributes) { ... };  // attributes: [n, v, n, v ...]
//   p.parse(text, isFinal)   1 or 0       p.parseFile(path)   1 or 0, errors reported like xmlwf
//   p.getErrorCode(), p.getErrorString(code), p.getCurrentLineNumber() ...
#include "linkobjects/Markreader/MarkreaderParser.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using markreader::Parser;
using oxsdk::ExtGetBool;
using oxsdk::ExtGetNumber;
using oxsdk::ExtGetString;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;
using oxsdk::ScriptVarHolder;

using Objects = oxsdk::ScriptObjects<Parser>;

// Expat names codes past this one too, but scripts have always seen these only.
constexpr int kLastNamedError = 40;
// Both the request to Expat for room and the limit of each fread, so the count read fits that
// room. It must stay within int, since Parser::Buffer and the ParseBuffer call cast it to one.
constexpr size_t kFileBlock = 8192;

// Counterpart of the Attach in the constructor: this is how an object gives up the parser it was
// handed there.
void MarkreaderFinalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

// Only the finalizer slot is filled. The constructor passes this table's address to Attach, so it
// has static storage rather than living in a function.
const jseObjectCallbacks kCallbacks = {nullptr, nullptr,           nullptr, nullptr, MarkreaderFinalize,
                                       nullptr, {nullptr, nullptr}};

std::string Utf8Argument(jseContext cx, jseVariable var)
{
    size_t length = 0;
    // The length comes back separately and bounds the view, so a NUL inside the text does not cut
    // it short.
    const wchar_t* text = ExtGetString(cx, var, &length);
    return oxsdk::ToUtf8(std::wstring_view(text, length));
}

// An encoding argument that is undefined, null or empty names none: Expat then detects it.
bool NamesEncoding(jseContext cx, jseVariable var)
{
    const jseDataType type = ScriptHost(cx)->jseGetType(cx, var);
    return type != jseTypeUndefined && type != jseTypeNull && !Utf8Argument(cx, var).empty();
}

// The holder owns the new variable until take() gives it up to the caller, so leaving early does
// not strand it. The other result makers below follow the same pattern.
jseVariable NumberResult(jseContext cx, double value)
{
    const ScriptHostTable* host = ScriptHost(cx);
    ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeNumber));
    host->jsePutNumber(cx, result.get(), value);
    return result.take();
}

jseVariable BooleanResult(jseContext cx, bool value)
{
    const ScriptHostTable* host = ScriptHost(cx);
    ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeBoolean));
    host->jsePutBoolean(cx, result.get(), value);
    return result.take();
}

jseVariable StringResult(jseContext cx, const std::string& utf8)
{
    const ScriptHostTable* host = ScriptHost(cx);
    // The text is converted before the variable exists, and its size in wide characters, not the
    // UTF-8 byte count, goes to the host.
    const std::wstring text = oxsdk::FromUtf8(utf8);
    ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
    host->jsePutStringLength(cx, result.get(), text.data(), text.size());
    return result.take();
}

// Runs a method's body on this object's parser; an object that is no Markreader gives no
// value and no error.
template <class Body>
jseVariable WithParser(jseContext cx, Body&& body)
{
    // The body runs inside the edge, so a ScriptFailure thrown by a method or by Parser::Feeding
    // ends up there and not in the script host's own frames.
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Parser* parser = Objects::OfThis(cx);
        return parser ? body(*parser) : nullptr;
    });
}

// ---- Construction -------------------------------------------------------------------------

jseVariable MarkreaderConstructor(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        std::string encoding;
        // The argument count is tested first, as argv[0] exists only when something was passed.
        // The flag is kept because Expat detects the encoding only for a null pointer; an empty
        // string would count as a name.
        const bool named = argc > 0 && NamesEncoding(cx, argv[0]);
        if (named)
            encoding = Utf8Argument(cx, argv[0]);
        std::unique_ptr<Parser> parser;
        if (argc > 1) {
            const std::string separator = Utf8Argument(cx, argv[1]);
            // A second argument turns namespace handling on even when it is empty. With "|" the
            // element b in namespace urn:a reaches the handlers as "urn:a|b"; with an empty
            // separator Expat joins the two parts directly, as "urn:ab".
            parser = Parser::Create(named ? encoding.c_str() : nullptr, separator.empty() ? '\0' : separator[0], true);
        } else {
            // Without a second argument names arrive as written, prefix included, and Expat
            // reports no namespace declarations.
            parser = Parser::Create(named ? encoding.c_str() : nullptr, '\0', false);
        }
        if (!parser)
            throw ScriptFailure(L"Markreader: Expat could not make a parser");
        // Ownership of the parser moves to the script object here; the methods find it again
        // through Objects::OfThis.
        if (!Objects::Attach(cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx), std::move(parser), &kCallbacks))
            throw ScriptFailure(L"Markreader: the parser could not be attached to its object");
        return nullptr;
    });
}

// ---- Parsing --------------------------------------------------------------------------------

jseVariable MarkreaderParse(jseContext cx, unsigned, jseVariable* argv)
{
    return WithParser(cx, [&](Parser& parser) {
        const std::string text = Utf8Argument(cx, argv[0]);
        const bool isFinal = ExtGetBool(cx, argv[1]);
        // Must stand before the parse, because the callbacks use the context and object it
        // records. If a handler calls parse on its own parser, this throws before Expat is
        // re-entered. Its destructor drops the cached script handles when the body ends.
        Parser::Feeding feeding(parser, cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx));
        // Empty text still reaches Expat, so a script can feed "<a>" and "</a>" with isFinal false
        // and then close the document with an empty text and isFinal true.
        return NumberResult(cx, parser.Parse(text, isFinal));
    });
}

// What a failed file parse reports: xmlwf's line for the errors scripts know by message.
void ReportError(const Parser& parser, const char* path)
{
    const int code = parser.ErrorCode();
    if (code >= 1 && code <= kLastNamedError) {
        std::printf("%s:%lu:%lu: %s\n", path, static_cast<unsigned long>(parser.ErrorLine()),
                    static_cast<unsigned long>(parser.ErrorColumn()), Parser::ErrorString(code));
        // Stdout may be buffered, so the line is pushed out now to keep its place among later
        // messages.
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "%s: (unknown message %d)\n", path, code);
    }
}

// Lets unique_ptr close the file on each return path below. It is not called for a null pointer,
// so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// 1 when the whole file parsed, 0 when it could not be read or Expat found an error. The
// base and every message name the file as the script did (shown): the native path is the
// host's own.
int ParseNativeFile(Parser& parser, const std::string& native, const std::string& shown)
{
    // Set before any data is parsed, because handlers receive the base as an argument and can ask
    // for it through getBase.
    if (!parser.SetBase(shown))
        throw ScriptFailure(L"Markreader: not enough memory to keep the file's base");
    const std::string& path = shown;
    // Binary mode keeps the bytes as stored: newline translation would shift Expat's byte
    // positions and could damage UTF-16 text.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(native.c_str(), "rb"));
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    for (;;) {
        // Expat lends its own memory, so the file is read straight into it without a copy. A new
        // buffer is requested for every block, since ParseBuffer consumes the previous one.
        void* buffer = parser.Buffer(kFileBlock);
        if (!buffer) {
            std::fprintf(stderr, "%s: out of memory\n", path.c_str());
            return 0;
        }
        const size_t count = std::fread(buffer, 1, kFileBlock, file.get());
        // A count of zero means either the end or a failure, and only ferror tells them apart.
        // Without this test a read error would pass for the end of the document.
        if (count == 0 && std::ferror(file.get())) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
            return 0;
        }
        // The final flag goes with an empty last block. A file of 10000 bytes gives blocks of
        // 8192, 1808 and 0, the last one final. An empty file makes its first call final, and
        // Expat fails it for having no element.
        if (!parser.ParseBuffer(static_cast<int>(count), count == 0)) {
            // When a handler threw, its exception already tells the script what happened. Expat's
            // code for a stopped parse lies within the named range, so ReportError would print a
            // second, misleading message.
            if (!parser.Aborted())
                ReportError(parser, path.c_str());
            return 0;
        }
        // Reached only after Expat accepted the final call, so an unclosed element has already led
        // to 0 above.
        if (count == 0)
            return 1;
    }
}

jseVariable MarkreaderParseFile(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithParser(cx, [&](Parser& parser) -> jseVariable {
        size_t length = 0;
        // With no argument the length stays 0, so the path is empty and gets the missing name
        // error below.
        const wchar_t* text = argc > 0 ? ExtGetString(cx, argv[0], &length) : L"";
        // Copied by length and not up to a terminator, which is what lets the NUL check below see
        // the whole name.
        const std::wstring path(text, length);
        if (path.empty())
            throw ScriptFailure(L"Required file name not specified.");
        // A NUL would end the name early and so name another file.
        if (path.find(L'\0') != std::wstring::npos)
            throw ScriptFailure(L"Failed to access file %ls. Error is %ld.", path.c_str(),
                                static_cast<long>(kErrParameterBad));
        // Taken before the file is opened, so a call refused because it came from a handler opens
        // nothing.
        Parser::Feeding feeding(parser, cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx));
        oxsdk::HostFile file;
        file.OpenRead(path.c_str());
        // The first name is the one fopen gets; the second is the script's own spelling, used for
        // the base and the messages. The host file stays open until the parse is over.
        const int result = ParseNativeFile(parser, oxsdk::ToUtf8(file.NativePath()), oxsdk::ToUtf8(path));
        file.Close();
        return NumberResult(cx, result);
    });
}

// ---- Queries and settings -------------------------------------------------------------------

jseVariable MarkreaderGetErrorCode(jseContext cx, unsigned, jseVariable*)
{
    // Gives 0 as long as Expat has met no error.
    return WithParser(cx, [&](Parser& parser) { return NumberResult(cx, parser.ErrorCode()); });
}

jseVariable MarkreaderGetErrorString(jseContext cx, unsigned, jseVariable* argv)
{
    return WithParser(cx, [&](Parser&) {
        const int code = ExtGetNumber(cx, argv[0]);
        // Code 7 gives "mismatched tag", while 0 and 41 give an empty string. Expat can also
        // return null for a number it has no text for, hence the second test below.
        const char* message = code >= 1 && code <= kLastNamedError ? Parser::ErrorString(code) : nullptr;
        return StringResult(cx, message ? message : "");
    });
}

jseVariable MarkreaderGetCurrentByteIndex(jseContext cx, unsigned, jseVariable*)
{
    // Expat gives -1 when it has no current event. A double holds whole numbers exactly up to 2 to
    // the power 53.
    return WithParser(cx, [&](Parser& parser) { return NumberResult(cx, static_cast<double>(parser.ByteIndex())); });
}

jseVariable MarkreaderGetCurrentLineNumber(jseContext cx, unsigned, jseVariable*)
{
    // This is Expat's current position, counted from 1, so it also works inside a handler, where
    // it tells where the event began.
    return WithParser(cx, [&](Parser& parser) { return NumberResult(cx, static_cast<double>(parser.ErrorLine())); });
}

jseVariable MarkreaderGetCurrentColumnNumber(jseContext cx, unsigned, jseVariable*)
{
    // Columns count from 0, unlike lines.
    return WithParser(cx, [&](Parser& parser) { return NumberResult(cx, static_cast<double>(parser.ErrorColumn())); });
}

jseVariable MarkreaderSetBase(jseContext cx, unsigned, jseVariable* argv)
{
    // No Feeding is needed, as no callback runs. A later parseFile replaces this base with its own
    // path.
    return WithParser(cx, [&](Parser& parser) -> jseVariable {
        if (!parser.SetBase(Utf8Argument(cx, argv[0])))
            throw ScriptFailure(L"Markreader: not enough memory to keep the base");
        return nullptr;
    });
}

jseVariable MarkreaderGetBase(jseContext cx, unsigned, jseVariable*)
{
    // A parser whose base was never set gives an empty string, because Parser::Base maps Expat's
    // null to one.
    return WithParser(cx, [&](Parser& parser) { return StringResult(cx, parser.Base()); });
}

jseVariable MarkreaderGetSpecifiedAttributeCount(jseContext cx, unsigned, jseVariable*)
{
    // Names and values count separately: two attributes written in the tag give 4, and any
    // defaults from the DTD start at index 4 of the handler's array.
    return WithParser(cx, [&](Parser& parser) { return NumberResult(cx, parser.SpecifiedAttributeCount()); });
}

jseVariable MarkreaderSetEncoding(jseContext cx, unsigned, jseVariable* argv)
{
    // Belongs before the first parse, since Expat accepts no change of encoding once parsing has
    // begun.
    return WithParser(cx, [&](Parser& parser) -> jseVariable {
        parser.SetEncoding(Utf8Argument(cx, argv[0]));
        return nullptr;
    });
}

jseVariable MarkreaderSetParamEntityParsing(jseContext cx, unsigned, jseVariable* argv)
{
    // Mode 0 is never, 1 is unless the document is standalone, and any other number is always. The
    // result is false when Expat refuses the change because parsing has begun.
    return WithParser(
        cx, [&](Parser& parser) { return BooleanResult(cx, parser.SetParamEntityParsing(ExtGetNumber(cx, argv[0]))); });
}

// What a handler the script did not replace does.
jseVariable MarkreaderNoOpHandler(jseContext, unsigned, jseVariable*) { return nullptr; }

// The handler rows are writable so that a script can put its own function on the object.
constexpr uint8_t kHandler = jseDontEnum | jseDontDelete;

// clang-format off
const jseFunctionDescription kMarkreaderTable[] = {
    {L"Markreader",                   {MarkreaderConstructor},                  0, -1, 7,        jseFuncClass},
    {L"parse",                        {MarkreaderParse},                      2, -1, 7,        jseFuncMethod},
    {L"parseFile",                    {MarkreaderParseFile},                  1, -1, 7,        jseFuncMethod},
    {L"getErrorCode",                 {MarkreaderGetErrorCode},               0, -1, 7,        jseFuncMethod},
    {L"getErrorString",               {MarkreaderGetErrorString},             1, -1, 1,        0xe3},
    {L"getCurrentByteIndex",          {MarkreaderGetCurrentByteIndex},        0, -1, 1,        0xe3},
    {L"getCurrentLineNumber",         {MarkreaderGetCurrentLineNumber},       0, -1, 1,        0xe3},
    {L"getCurrentColumnNumber",       {MarkreaderGetCurrentColumnNumber},     0, -1, 7,        jseFuncMethod},
    {L"setBase",                      {MarkreaderSetBase},                    1, -1, 7,        jseFuncMethod},
    {L"getBase",                      {MarkreaderGetBase},                    0, -1, 7,        jseFuncMethod},
    {L"getSpecifiedAttributeCount",   {MarkreaderGetSpecifiedAttributeCount}, 0, -1, 7,        jseFuncMethod},
    {L"setEncoding",                  {MarkreaderSetEncoding},                1, -1, 7,        jseFuncMethod},
    {L"setParamEntityParsing",        {MarkreaderSetParamEntityParsing},      1, -1, 7,        jseFuncMethod},
    {L"startElementHandler",          {MarkreaderNoOpHandler},                2, -1, kHandler, jseFuncMethod},
    {L"endElementHandler",            {MarkreaderNoOpHandler},                1, -1, kHandler, jseFuncMethod},
    {L"characterDataHandler",         {MarkreaderNoOpHandler},                1, -1, kHandler, jseFuncMethod},
    {L"processingInstructionHandler", {MarkreaderNoOpHandler},                2, -1, kHandler, jseFuncMethod},
    {L"commentHandler",               {MarkreaderNoOpHandler},                1, -1, kHandler, jseFuncMethod},
    {L"startCdataSectionHandler",     {MarkreaderNoOpHandler},                0, -1, kHandler, jseFuncMethod},
    {L"endCdataSectionHandler",       {MarkreaderNoOpHandler},                0, -1, kHandler, jseFuncMethod},
    {L"defaultHandler",               {MarkreaderNoOpHandler},                1, -1, kHandler, jseFuncMethod},
    {L"externalEntityRefHandler",     {MarkreaderNoOpHandler},                4, -1, kHandler, jseFuncMethod},
    {L"startNamespaceDeclHandler",    {MarkreaderNoOpHandler},                2, -1, kHandler, jseFuncMethod},
    {L"endNamespaceDeclHandler",      {MarkreaderNoOpHandler},                1, -1, kHandler, jseFuncMethod},
    {L"unparsedEntityDeclHandler",    {MarkreaderNoOpHandler},                5, -1, kHandler, jseFuncMethod},
    {L"notationDeclHandler",          {MarkreaderNoOpHandler},                4, -1, kHandler, jseFuncMethod},
    {nullptr,                         {nullptr},                    0, 0,  0,        0},
};
// clang-format on

} // namespace

// Handler names in the table must match kHandlerNames exactly, since Parser looks members up by
// name. Rows left at the no-op cost little: the parser recognizes an inherited library function
// and skips the call before making any arguments.
OXSDK_SCRIPT_EXTENSION(kMarkreaderTable)
