#include "linkobjects/Markreader/MarkreaderParser.h"

#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace markreader {

namespace {

// Expat counts a piece's length in an int.
constexpr size_t kMostPerCall = INT_MAX / 2;

enum Handler : size_t {
    kStartElement,
    kEndElement,
    kCharacterData,
    kProcessingInstruction,
    kComment,
    kStartCdata,
    kEndCdata,
    kDefault,
    kExternalEntityRef,
    kUnknownEncoding,
    kStartNamespace,
    kEndNamespace,
    kUnparsedEntity,
    kNotation,
};

const wchar_t* const kHandlerNames[] = {
    L"startElementHandler",
    L"endElementHandler",
    L"characterDataHandler",
    L"processingInstructionHandler",
    L"commentHandler",
    L"startCdataSectionHandler",
    L"endCdataSectionHandler",
    L"defaultHandler",
    L"externalEntityRefHandler",
    L"unknownEncodingHandler",
    L"startNamespaceDeclHandler",
    L"endNamespaceDeclHandler",
    L"unparsedEntityDeclHandler",
    L"notationDeclHandler",
};
static_assert(std::size(kHandlerNames) == 14, "one name per handler");

std::string_view Text(const XML_Char* text) { return text ? std::string_view(text) : std::string_view(); }

// Expat's UTF-8 as system text; ASCII, the common case, widens without decoding.
void Widen(std::string_view utf8, std::wstring& out)
{
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = oxsdk::FromUtf8(utf8);
            return;
        }
    out.assign(utf8.begin(), utf8.end());
}

// A short text's slot in the cache: eight bytes a step, mixed well enough that the low
// bits spread.
size_t Slot(std::string_view text, size_t slots)
{
    uint64_t hash = text.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    uint64_t tail = 0;
    if (i < text.size())
        std::memcpy(&tail, text.data() + i, text.size() - i);
    hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 29;
    return static_cast<size_t>(hash % slots);
}

} // namespace

// An argument of a handler call; the stack destroys it when it was made for the call only.
struct Parser::Argument {
    jseVariable var = nullptr;
    bool owned = true;
};

Parser::Argument Parser::NewString(std::string_view utf8)
{
    const ScriptHostTable* host = m_host;
    CachedText* cached = nullptr;
    if (utf8.size() <= kLongestCachedText) {
        cached = &m_texts[Slot(utf8, kCachedTexts)];
        if (cached->var && cached->utf8 == utf8) {
            cached->event = m_event;
            return {cached->var, false};
        }
        // Another text of this event holds the slot: this one is made for the call.
        if (cached->var && cached->event == m_event)
            cached = nullptr;
    }
    Widen(utf8, m_wide);
    if (cached) {
        if (!cached->var)
            cached->var = host->jseCreateVariable(m_cx, jseTypeString);
        if (cached->var) {
            host->jsePutStringLength(m_cx, cached->var, m_wide.data(), m_wide.size());
            cached->utf8.assign(utf8);
            cached->event = m_event;
            return {cached->var, false};
        }
    }
    jseVariable var = host->jseCreateVariable(m_cx, jseTypeString);
    if (var)
        host->jsePutStringLength(m_cx, var, m_wide.data(), m_wide.size());
    return {var, true};
}

// A new Array of the attribute texts, name, value, name, value ... in Expat's order, made by
// the Array constructor with the texts as its arguments (never one argument: they come in
// pairs).
Parser::Argument Parser::NewAttributeArray(const XML_Char** attributes)
{
    const ScriptHostTable* host = m_host;
    if (!m_arrayFunction) {
        // The constructor's value as the feeding found it.
        if (jseVariable member = host->jseGetFunction(m_cx, nullptr, L"Array", 0)) {
            m_arrayFunction = host->jseCreateSiblingVariable(m_cx, member);
            host->jseDestroyVariable(m_cx, member);
        }
        if (!m_arrayFunction)
            return {};
    }
    jseStack stack = host->jseCreateStack(m_cx);
    for (size_t i = 0; attributes && attributes[i]; ++i) {
        const Argument text = NewString(attributes[i]);
        if (text.var)
            host->jsePush(m_cx, stack, text.var, text.owned);
    }
    jseVariable array = nullptr;
    host->jseCallFunctionEx(m_cx, m_arrayFunction, stack, &array, nullptr, jseFuncConstruct | jseFuncTrapErrors);
    host->jseDestroyStack(m_cx, stack);
    return {array, true};
}

// Expat's callbacks: each calls the script member of the same name.
struct Parser::Callbacks {
    static Parser& Of(void* data) { return *static_cast<Parser*>(data); }

    // Whether the object has the member itself, asked once per feeding: a script puts its
    // handlers on the object, while the class's no-ops are inherited.
    static bool IsOwn(Parser& parser, const ScriptHostTable* host, Handler handler)
    {
        signed char& own = parser.m_own[handler];
        if (own < 0) {
            jseVariable member =
                host->jseMemberInternal(parser.m_cx, parser.m_self, kHandlerNames[handler], jseTypeUndefined,
                                        jseDontCreateMember | jseDontSearchPrototype);
            own = member ? 1 : 0;
            if (member)
                host->jseDestroyVariable(parser.m_cx, member);
        }
        return own == 1;
    }

    // The handle of the member; looked up again while the member does not exist.
    static jseVariable Member(Parser& parser, const ScriptHostTable* host, Handler handler)
    {
        jseVariable& member = parser.m_members[handler];
        if (!member)
            member = host->jseMemberInternal(parser.m_cx, parser.m_self, kHandlerNames[handler], jseTypeUndefined,
                                             jseDontCreateMember | jseCheckHasProperty);
        return member;
    }

    // Calls the member with the arguments made (the stack owns them). A member that is no
    // function is skipped; one that throws stops the parse so the exception reaches the
    // script that fed the parser.
    template <class Arguments>
    static void Call(Parser& parser, Handler handler, Arguments&& arguments)
    {
        jseContext cx = parser.m_cx;
        const ScriptHostTable* host = parser.m_host;
        if (!host || parser.m_aborted)
            return;
        jseVariable member = Member(parser, host, handler);
        if (!member)
            return;
        // An inherited library function is the class's no-op, which needs no arguments made;
        // anything else was put there by a script (on a prototype, or by another handler while
        // this feeding runs).
        if (!IsOwn(parser, host, handler) && host->jseIsLibraryFunction(cx, member))
            return;
        // Texts handed out for an earlier event may be overwritten now.
        ++parser.m_event;
        jseStack stack = host->jseCreateStack(cx);
        for (const Argument& argument : arguments())
            if (argument.var)
                host->jsePush(cx, stack, argument.var, argument.owned);
        // A member that holds no function fails the call without an exception: ignored.
        if (!host->jseCallFunctionEx(cx, member, stack, nullptr, parser.m_self, 0) && host->jseIsFunction(cx, member)) {
            parser.m_aborted = true;
            XML_StopParser(parser.m_parser, XML_FALSE);
        }
        host->jseDestroyStack(cx, stack);
    }

    static Argument S(Parser& parser, std::string_view text) { return parser.NewString(text); }

    static void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        Parser& p = Of(data);
        Call(p, kStartElement, [&] { return std::array{S(p, name), p.NewAttributeArray(attributes)}; });
    }
    static void XMLCALL EndElement(void* data, const XML_Char* name)
    {
        Parser& p = Of(data);
        Call(p, kEndElement, [&] { return std::array{S(p, name)}; });
    }
    static void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
    {
        Parser& p = Of(data);
        Call(p, kCharacterData, [&] { return std::array{S(p, std::string_view(text, static_cast<size_t>(length)))}; });
    }
    static void XMLCALL ProcessingInstruction(void* data, const XML_Char* target, const XML_Char* text)
    {
        Parser& p = Of(data);
        Call(p, kProcessingInstruction, [&] { return std::array{S(p, Text(target)), S(p, Text(text))}; });
    }
    static void XMLCALL Comment(void* data, const XML_Char* text)
    {
        Parser& p = Of(data);
        Call(p, kComment, [&] { return std::array{S(p, Text(text))}; });
    }
    static void XMLCALL StartCdata(void* data)
    {
        Call(Of(data), kStartCdata, [] { return std::array<Argument, 0>{}; });
    }
    static void XMLCALL EndCdata(void* data)
    {
        Call(Of(data), kEndCdata, [] { return std::array<Argument, 0>{}; });
    }
    static void XMLCALL Default(void* data, const XML_Char* text, int length)
    {
        Parser& p = Of(data);
        Call(p, kDefault, [&] { return std::array{S(p, std::string_view(text, static_cast<size_t>(length)))}; });
    }
    // The script hears of the reference; nothing outside is ever read.
    static int XMLCALL ExternalEntityRef(XML_Parser expat, const XML_Char* context, const XML_Char* base,
                                         const XML_Char* systemId, const XML_Char* publicId)
    {
        Parser& p = Of(XML_GetUserData(expat));
        Call(p, kExternalEntityRef, [&] {
            return std::array{S(p, Text(context)), S(p, Text(base)), S(p, Text(systemId)), S(p, Text(publicId))};
        });
        return XML_STATUS_OK;
    }
    static int XMLCALL UnknownEncoding(void* data, const XML_Char* name, XML_Encoding*)
    {
        Parser& p = Of(data);
        Call(p, kUnknownEncoding, [&] { return std::array{S(p, Text(name))}; });
        return XML_STATUS_ERROR;
    }
    static void XMLCALL StartNamespace(void* data, const XML_Char* prefix, const XML_Char* uri)
    {
        Parser& p = Of(data);
        Call(p, kStartNamespace, [&] { return std::array{S(p, Text(prefix)), S(p, Text(uri))}; });
    }
    static void XMLCALL EndNamespace(void* data, const XML_Char* prefix)
    {
        Parser& p = Of(data);
        Call(p, kEndNamespace, [&] { return std::array{S(p, Text(prefix))}; });
    }
    static void XMLCALL UnparsedEntity(void* data, const XML_Char* name, const XML_Char* base, const XML_Char* systemId,
                                       const XML_Char* publicId, const XML_Char* notation)
    {
        Parser& p = Of(data);
        Call(p, kUnparsedEntity, [&] {
            return std::array{S(p, Text(name)), S(p, Text(base)), S(p, Text(systemId)), S(p, Text(publicId)),
                              S(p, Text(notation))};
        });
    }
    static void XMLCALL Notation(void* data, const XML_Char* name, const XML_Char* base, const XML_Char* systemId,
                                 const XML_Char* publicId)
    {
        Parser& p = Of(data);
        Call(p, kNotation, [&] {
            return std::array{S(p, Text(name)), S(p, Text(base)), S(p, Text(systemId)), S(p, Text(publicId))};
        });
    }
};

std::unique_ptr<Parser> Parser::Create(const char* encoding, char separator, bool namespaces)
{
    XML_Parser expat = namespaces ? XML_ParserCreateNS(encoding, separator) : XML_ParserCreate(encoding);
    if (!expat)
        return nullptr;
    std::unique_ptr<Parser> parser(new Parser(expat));
    parser->InstallCallbacks();
    return parser;
}

Parser::Parser(XML_Parser parser) : m_parser(parser) {}

Parser::~Parser() { XML_ParserFree(m_parser); }

void Parser::InstallCallbacks()
{
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, Callbacks::StartElement, Callbacks::EndElement);
    XML_SetCharacterDataHandler(m_parser, Callbacks::CharacterData);
    XML_SetProcessingInstructionHandler(m_parser, Callbacks::ProcessingInstruction);
    XML_SetCommentHandler(m_parser, Callbacks::Comment);
    XML_SetCdataSectionHandler(m_parser, Callbacks::StartCdata, Callbacks::EndCdata);
    // Internal entities stay expanded: the default handler sees only what has no handler.
    XML_SetDefaultHandlerExpand(m_parser, Callbacks::Default);
    XML_SetExternalEntityRefHandler(m_parser, Callbacks::ExternalEntityRef);
    XML_SetUnknownEncodingHandler(m_parser, Callbacks::UnknownEncoding, this);
    XML_SetNamespaceDeclHandler(m_parser, Callbacks::StartNamespace, Callbacks::EndNamespace);
    XML_SetUnparsedEntityDeclHandler(m_parser, Callbacks::UnparsedEntity);
    XML_SetNotationDeclHandler(m_parser, Callbacks::Notation);
}

Parser::Feeding::Feeding(Parser& parser, jseContext cx, jseVariable self) : m_parser(parser)
{
    if (parser.m_feeding)
        throw oxsdk::ScriptFailure(L"Markreader: a parser cannot be fed from one of its own handlers");
    parser.m_feeding = true;
    parser.m_aborted = false;
    parser.m_cx = cx;
    parser.m_host = oxsdk::ScriptHost(cx);
    parser.m_self = self;
    parser.m_members.fill(nullptr);
    parser.m_own.fill(-1);
}

Parser::Feeding::~Feeding()
{
    if (const ScriptHostTable* host = oxsdk::ScriptHost(m_parser.m_cx)) {
        for (jseVariable& member : m_parser.m_members)
            if (member)
                host->jseDestroyVariable(m_parser.m_cx, std::exchange(member, nullptr));
        if (m_parser.m_arrayFunction)
            host->jseDestroyVariable(m_parser.m_cx, std::exchange(m_parser.m_arrayFunction, nullptr));
        for (CachedText& text : m_parser.m_texts)
            if (text.var)
                host->jseDestroyVariable(m_parser.m_cx, std::exchange(text.var, nullptr));
    }
    m_parser.m_feeding = false;
    m_parser.m_cx = nullptr;
    m_parser.m_host = nullptr;
    m_parser.m_self = nullptr;
}

int Parser::Parse(std::string_view text, bool isFinal)
{
    // Pieces past what Expat counts go in turn, the last one carrying the final flag.
    do {
        const size_t piece = std::min(text.size(), kMostPerCall);
        const bool last = piece == text.size();
        if (XML_Parse(m_parser, text.data(), static_cast<int>(piece), last && isFinal) != XML_STATUS_OK)
            return 0;
        text.remove_prefix(piece);
    } while (!text.empty());
    return 1;
}

void* Parser::Buffer(size_t bytes) { return XML_GetBuffer(m_parser, static_cast<int>(bytes)); }

bool Parser::ParseBuffer(int bytes, bool isFinal) { return XML_ParseBuffer(m_parser, bytes, isFinal) == XML_STATUS_OK; }

int Parser::ErrorCode() const { return static_cast<int>(XML_GetErrorCode(m_parser)); }

const char* Parser::ErrorString(int code) { return XML_ErrorString(static_cast<XML_Error>(code)); }

unsigned long Parser::ErrorLine() const { return XML_GetCurrentLineNumber(m_parser); }

unsigned long Parser::ErrorColumn() const { return XML_GetCurrentColumnNumber(m_parser); }

long long Parser::ByteIndex() const { return XML_GetCurrentByteIndex(m_parser); }

int Parser::SpecifiedAttributeCount() const { return XML_GetSpecifiedAttributeCount(m_parser); }

bool Parser::SetBase(const std::string& base) { return XML_SetBase(m_parser, base.c_str()) == XML_STATUS_OK; }

std::string Parser::Base() const { return std::string(Text(XML_GetBase(m_parser))); }

void Parser::SetEncoding(const std::string& name) { XML_SetEncoding(m_parser, name.c_str()); }

bool Parser::SetParamEntityParsing(int mode)
{
    const XML_ParamEntityParsing parsing = mode == 0   ? XML_PARAM_ENTITY_PARSING_NEVER
                                           : mode == 1 ? XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE
                                                       : XML_PARAM_ENTITY_PARSING_ALWAYS;
    return XML_SetParamEntityParsing(m_parser, parsing) != 0;
}

} // namespace markreader
