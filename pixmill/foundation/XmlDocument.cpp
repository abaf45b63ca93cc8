/*
 * Keeps an element tree with one cursor and turns it into XML text and back. Parsing converts the
 * wide text to UTF-8 and feeds it to Expat, whose events drive the same node-opening and closing
 * calls that outside callers use, so the cursor marks the innermost open element. Writing walks
 * the tree from the root, tests each node's names before its tag is written and escapes text on
 * the way out. An unnamed root means there is no tree, and ToText then answers the stored text
 * instead.
 */
#include "pixmill/foundation/XmlDocument.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/MallocHolder.h"
#include "pixmill/foundation/TextConvert.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

// --- names and characters ----------------------------------------------------------

struct CharRange {
    uint32_t first;
    uint32_t last;
};

constexpr CharRange kNameStartChars[] = {
    {':', ':'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},         {0xC0, 0xD6},     {0xD8, 0xF6},
    {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},  {0x200C, 0x200D},   {0x2070, 0x218F}, {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};

// Characters allowed after the first one, besides the name-start characters.
constexpr CharRange kNameExtraChars[] = {
    {'-', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

// What an XML 1.0 document can carry at all.
constexpr CharRange kDocumentChars[] = {
    {0x9, 0xA}, {0xD, 0xD}, {0x20, 0xD7FF}, {0xE000, 0xFFFD}, {0x10000, 0x10FFFF},
};

template <size_t N>
bool InRanges(const CharRange (&ranges)[N], wchar_t c)
{
    // Through uint32_t a negative wchar_t, possible where the type is signed, becomes a huge
    // number that lies in none of these ranges.
    const auto value = static_cast<uint32_t>(c);
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [value](const CharRange& r) { return value >= r.first && value <= r.last; });
}

bool IsNameChar(wchar_t c) { return InRanges(kNameStartChars, c) || InRanges(kNameExtraChars, c); }

// A character the document cannot carry is written as the replacement character.
wchar_t Carriable(wchar_t c) { return InRanges(kDocumentChars, c) ? c : L'\uFFFD'; }

// --- serialising -------------------------------------------------------------------

struct EscapeRow {
    wchar_t c;
    const wchar_t* entity;
};

// A parser turns a raw carriage return into a line feed, and white space in an attribute
// value into spaces; written as references they read back as they were.
constexpr EscapeRow kTextEscapes[] = {
    {L'"', L"&quot;"}, {L'&', L"&amp;"}, {L'\'', L"&apos;"}, {L'<', L"&lt;"}, {L'>', L"&gt;"}, {L'\r', L"&#13;"},
};

constexpr EscapeRow kAttributeEscapes[] = {
    {L'"', L"&quot;"}, {L'&', L"&amp;"},  {L'\'', L"&apos;"}, {L'<', L"&lt;"},
    {L'>', L"&gt;"},   {L'\r', L"&#13;"}, {L'\t', L"&#9;"},   {L'\n', L"&#10;"},
};

// Copies text in one pass, so the '&' of an entity just added is not escaped again: a&b grows to
// the seven characters a&amp;b. A character without a row goes through Carriable.
template <size_t N>
void AppendEscaped(std::wstring& out, const std::wstring& text, const EscapeRow (&escapes)[N])
{
    for (wchar_t c : text) {
        auto row = std::find_if(std::begin(escapes), std::end(escapes), [c](const EscapeRow& r) { return r.c == c; });
        if (row != std::end(escapes))
            out += row->entity;
        else
            out += Carriable(c);
    }
}

} // namespace

void XmlAppendEscapedText(std::wstring& out, const std::wstring& text) { AppendEscaped(out, text, kTextEscapes); }

namespace {

// A "]]>" inside the text would end the section early: the section is closed after
// "]]" and a new one starts with ">". A carriage return, which a parser would turn into
// a line feed, goes between two sections as a reference.
void AppendCData(std::wstring& out, const std::wstring& text)
{
    out += L"<![CDATA[";
    for (size_t i = 0; i < text.size(); ++i) {
        // For the text a]]>b the first section ends up holding a]] and the second >b. The index
        // moves on by two here and by one in the loop, past all three characters.
        if (text.compare(i, 3, L"]]>") == 0) {
            out += L"]]]]><![CDATA[>";
            i += 2;
        } else if (text[i] == L'\r') {
            out += L"]]>&#13;<![CDATA[";
        } else {
            out += Carriable(text[i]);
        }
    }
    out += L"]]>";
}

// Names are tested at writing time because XmlNode's own setters take any text. The empty name is
// caught first to get its own code; XmlIsLegalName would refuse it too, but as an illegal one.
ErrorCode CheckNames(const XmlNode& node)
{
    if (node.Name().empty())
        return kErrXmlNodeWithoutName;
    if (!XmlIsLegalName(node.Name()))
        return kErrXmlIllegalName;
    for (const auto& [name, value] : node.Attributes()) {
        if (!XmlIsLegalName(name))
            return kErrXmlIllegalName;
    }
    return kErrNone;
}

// The start tag and the node's own text.
ErrorCode WriteOpening(std::wstring& out, const XmlNode& node)
{
    if (ErrorCode code = CheckNames(node))
        return code;
    out += L'<';
    out += node.Name();
    for (const auto& [name, value] : node.Attributes()) {
        out += L' ';
        out += name;
        out += L"=\"";
        AppendEscaped(out, value, kAttributeEscapes);
        out += L'"';
    }
    out += L'>';
    // A node has one text for all its character data, so text that stood between or after children
    // in a parsed document is written ahead of the first child.
    if (!node.Text().empty()) {
        if (node.IsCData())
            AppendCData(out, node.Text());
        else
            AppendEscaped(out, node.Text(), kTextEscapes);
    }
    return kErrNone;
}

void WriteClosing(std::wstring& out, const XmlNode& node)
{
    out += L"</";
    out += node.Name();
    out += L'>';
}

// Depth-first with an explicit stack, so a deep tree cannot overflow the call stack.
ErrorCode WriteTree(std::wstring& out, const XmlNode& root)
{
    struct Frame {
        const XmlNode* node;
        size_t nextChild;
    };
    if (ErrorCode code = WriteOpening(out, root))
        return code;
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.nextChild < top.node->Children().size()) {
            // The index is advanced before the push, because push_back may move the frames and
            // leave top dangling. For a root a with children b and c the order is open a, open b,
            // close b, open c, close c, close a.
            const XmlNode* child = top.node->Children()[top.nextChild++].get();
            if (ErrorCode code = WriteOpening(out, *child))
                return code;
            stack.push_back({child, 0});
        } else {
            WriteClosing(out, *top.node);
            stack.pop_back();
        }
    }
    return kErrNone;
}

// --- parsing -----------------------------------------------------------------------

class ExpatParser {
public:
    // The encoding given here takes precedence over one named in the document's declaration, which
    // matters because Parse hands over UTF-8 whatever the declaration says. Creation answers null
    // when memory runs out; Parse tests for that.
    ExpatParser() : m_parser(XML_ParserCreate("UTF-8")) {}
    ~ExpatParser()
    {
        if (m_parser)
            XML_ParserFree(m_parser);
    }
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;
    XML_Parser get() const { return m_parser; }

private:
    XML_Parser m_parser;
};

// Builds the document from Expat's events. Nothing may be thrown through Expat, so each
// handler turns a failure into a stop with its code.
class ParseSession {
public:
    // Expat keeps the address of this object as its user data, so the session must stay where it
    // is until parsing ends. The document and the parser are both borrowed.
    ParseSession(XmlDocument& document, XML_Parser parser) : m_document(document), m_parser(parser)
    {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &ParseSession::OnStart, &ParseSession::OnEnd);
        XML_SetCharacterDataHandler(parser, &ParseSession::OnCharacters);
        XML_SetStartCdataSectionHandler(parser, &ParseSession::OnCDataStart);
    }

    // Feeds the whole text as one document, in pieces that fit Expat's int lengths.
    ErrorCode Run(const char* bytes, size_t length)
    {
        constexpr size_t kPiece = size_t{1} << 30;
        XML_Status status = XML_STATUS_OK;
        size_t offset = 0;
        // The body runs at least once, so an empty text also reaches Expat as a final piece and
        // fails as a document without an element. A text of 2^30 + 5 bytes goes in as 2^30 bytes
        // with last false, then 5 bytes with last true.
        do {
            const size_t piece = std::min(kPiece, length - offset);
            const bool last = offset + piece == length;
            status = XML_Parse(m_parser, bytes + offset, static_cast<int>(piece), last);
            offset += piece;
        } while (status == XML_STATUS_OK && offset < length);
        // Tested before the status, because a stop requested by a handler also makes XML_Parse
        // answer an error, and the handler's own code would be lost behind kErrXmlParse.
        if (m_stopCode != kErrNone)
            return m_stopCode;
        return status == XML_STATUS_OK ? kErrNone : kErrXmlParse;
    }

private:
    static ParseSession& From(void* userData) { return *static_cast<ParseSession*>(userData); }

    template <class Step>
    void Guarded(Step&& step)
    {
        // Expat may still deliver an event or two after a stop; they are ignored.
        if (m_stopCode != kErrNone)
            return;
        ErrorCode code = Util::GuardErrorCode(Util::kMemoryEdge, [&] { return step(); });
        if (code != kErrNone) {
            m_stopCode = code;
            XML_StopParser(m_parser, XML_FALSE);
        }
    }

    static void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char** attributes)
    {
        ParseSession& self = From(userData);
        self.Guarded([&] {
            const std::wstring wideName = CuUtf8ToWideString(name);
            // Without alwaysNew a second sibling of the same name would clear and reuse the first
            // one. AddNode also moves the cursor, so Current is the new element from here on.
            if (ErrorCode code = self.m_document.AddNode(wideName.c_str(), true))
                return code;
            XmlNode* node = self.m_document.Current();
            for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2)
                node->SetAttribute(CuUtf8ToWideString(attributes[i]), CuUtf8ToWideString(attributes[i + 1]));
            return kErrNone;
        });
    }

    static void XMLCALL OnEnd(void* userData, const XML_Char*)
    {
        ParseSession& self = From(userData);
        self.Guarded([&] {
            self.m_document.CloseNode();
            return kErrNone;
        });
    }

    static void XMLCALL OnCharacters(void* userData, const XML_Char* text, int length)
    {
        ParseSession& self = From(userData);
        self.Guarded([&] {
            // Expat may deliver one run of text in several events, so each piece is appended to
            // what the node already holds.
            XmlNode* node = self.m_document.Current();
            std::wstring wide;
            if (node && length > 0 && CuUtf8TryToWide(std::string_view(text, static_cast<size_t>(length)), wide))
                node->AppendText(wide);
            return kErrNone;
        });
    }

    static void XMLCALL OnCDataStart(void* userData)
    {
        ParseSession& self = From(userData);
        self.Guarded([&] {
            // The flag belongs to the whole node, so text of the element outside the section is
            // written back as CDATA too.
            self.m_document.SetCData(true); // a section always lies inside an element
            return kErrNone;
        });
    }

    XmlDocument& m_document;
    XML_Parser m_parser;
    ErrorCode m_stopCode = kErrNone;
};

} // namespace

bool XmlUtf16Less::operator()(const std::wstring& a, const std::wstring& b) const { return CuUtf16Compare(a, b) < 0; }

bool XmlIsLegalName(std::wstring_view name)
{
    // The empty test must come first, since front and begin() + 1 need at least one character. A
    // single character leaves nothing for the second test, which then passes; a-1 is legal, 1a is
    // not.
    return !name.empty() && InRanges(kNameStartChars, name.front()) &&
           std::all_of(name.begin() + 1, name.end(), IsNameChar);
}

// --- XmlNode -------------------------------------------------------------------------

XmlNode::XmlNode(const wchar_t* name, XmlNode* parent) : m_name(name ? name : L""), m_parent(parent) {}

XmlNode::~XmlNode() { ReleaseChildren(); }

void XmlNode::SetAttribute(std::wstring_view name, std::wstring_view value)
{
    m_attributes.insert_or_assign(std::wstring(name), std::wstring(value));
}

// The pointer refers to the text inside the map, so it holds only until that attribute is set
// again or the node is cleared or freed.
const wchar_t* XmlNode::GetAttribute(std::wstring_view name) const
{
    auto it = m_attributes.find(std::wstring(name));
    return it == m_attributes.end() ? nullptr : it->second.c_str();
}

// The parent link is kept, so a child cleared for reuse stays in its place in the tree and
// CloseNode can still climb out of it.
void XmlNode::Clear()
{
    m_name.clear();
    m_text.clear();
    m_cdata = false;
    m_attributes.clear();
    ReleaseChildren();
}

XmlNode* XmlNode::AppendChild(std::wstring_view name)
{
    // The parent link set here is what CloseNode and ReleaseChildren climb by. Children are held
    // by pointer, so the address answered stays valid when the list grows.
    auto child = std::make_unique<XmlNode>(nullptr, this);
    child->m_name = name;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

// Frees leaves first, climbing back through the parent links: no recursion and no
// allocation, so a tree of any depth is freed safely (also from a destructor).
void XmlNode::ReleaseChildren()
{
    XmlNode* node = this;
    // Ends when the walk is back at this node with no children left. A node is popped only once
    // its own list is empty, so its destructor finds nothing to free. With a child b that holds c,
    // the walk goes down to c, pops it from b, then pops b.
    while (node != this || !m_children.empty()) {
        if (!node->m_children.empty()) {
            node = node->m_children.back().get();
        } else {
            node = node->m_parent;
            node->m_children.pop_back();
        }
    }
}

// --- XmlDocument ---------------------------------------------------------------------

ErrorCode XmlDocument::Create(XmlDocument** out)
{
    if (!out)
        return kErrParameterBad;
    *out = new (std::nothrow) XmlDocument();
    return *out ? kErrNone : kErrInsufficientMemory;
}

void XmlDocument::Destroy(XmlDocument* document) { delete document; }

ErrorCode XmlDocument::AddNode(const wchar_t* name, bool alwaysNew)
{
    if (!name || !XmlIsLegalName(name))
        return kErrXmlIllegalName;
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        // No current node means a new document begins, also after the root was closed: the tree
        // that existed is freed before the root takes the new name.
        if (!m_current) {
            m_root.Clear();
            m_root.SetName(name);
            m_current = &m_root;
            return kErrNone;
        }
        if (!alwaysNew) {
            for (const auto& child : m_current->Children()) {
                if (child->Name() == name) {
                    child->Clear();
                    child->SetName(name);
                    m_current = child.get();
                    return kErrNone;
                }
            }
        }
        m_current = m_current->AppendChild(name);
        return kErrNone;
    });
}

ErrorCode XmlDocument::SetAttribute(const wchar_t* name, const wchar_t* value)
{
    if (!name || !XmlIsLegalName(name))
        return kErrXmlIllegalName;
    if (!m_current)
        return kErrXmlNoOpenNode;
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        m_current->SetAttribute(name, value ? value : L"");
        return kErrNone;
    });
}

ErrorCode XmlDocument::AppendText(const wchar_t* text)
{
    if (!m_current)
        return kErrXmlNoOpenNode;
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        m_current->AppendText(text ? text : L"");
        return kErrNone;
    });
}

ErrorCode XmlDocument::SetCData(bool cdata)
{
    if (!m_current)
        return kErrXmlNoOpenNode;
    m_current->SetCData(cdata);
    return kErrNone;
}

void XmlDocument::CloseNode()
{
    if (m_current)
        m_current = m_current->Parent();
}

ErrorCode XmlDocument::SelectChild(size_t index)
{
    if (!m_current) {
        if (index != 0)
            return kErrXmlNoSuchNode;
        m_current = &m_root;
        return kErrNone;
    }
    if (index >= m_current->Children().size())
        return kErrXmlNoSuchNode;
    m_current = m_current->Children()[index].get();
    return kErrNone;
}

void XmlDocument::SetStoredText(const wchar_t* text)
{
    if (HasTree()) {
        m_root.Clear();
        // Clear has freed the children the cursor may point to, so the cursor is dropped with
        // them.
        m_current = nullptr;
    }
    m_storedText = text ? text : L"";
}

ErrorCode XmlDocument::Serialize(std::wstring& out) const
{
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        out.clear();
        ErrorCode code = WriteTree(out, m_root);
        // WriteTree may have appended the tags of earlier nodes before it met a bad name; clearing
        // drops that partial text.
        if (code != kErrNone)
            out.clear();
        return code;
    });
}

ErrorCode XmlDocument::ToText(wchar_t** out, size_t* length) const
{
    if (!out)
        return kErrParameterBad;
    *out = nullptr;
    if (!HasTree()) {
        if (m_storedText.empty())
            return kErrNone;
        *out = HostHeapWcsDup(m_storedText.c_str());
        return *out ? kErrNone : kErrInsufficientMemory;
    }
    std::wstring text;
    if (ErrorCode code = Serialize(text))
        return code;
    // Allocated only after the tree is fully written, so no later step can fail and leave the copy
    // without an owner. The extra character is the terminating zero: a text of four characters
    // takes five.
    auto* copy = static_cast<wchar_t*>(HostHeapMalloc((text.size() + 1) * sizeof(wchar_t)));
    if (!copy)
        return kErrInsufficientMemory;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *out = copy;
    if (length)
        *length = text.size();
    return kErrNone;
}

ErrorCode XmlDocument::Parse(const wchar_t* xml)
{
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        ExpatParser parser;
        MallocHolder<char> bytes = CuWideToUtf8Alloc(xml);
        if (!parser.get() || !bytes)
            return kErrInsufficientMemory;
        // Reset only after both allocations succeeded. With no node current the first AddNode
        // clears the root, so a text that fails before its first element leaves the old tree in
        // place.
        m_current = nullptr;
        ParseSession session(*this, parser.get());
        return session.Run(bytes.get(), std::strlen(bytes.get()));
    });
}
