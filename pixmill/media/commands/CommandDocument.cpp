/*
 * Builds one sorted XML tree of pipe commands from documentation files and the registered
 * commands' declarations, and writes it out as text. Both sources pass through the same expat
 * handlers: an opening tag pushes a node on a stack, and a closing tag pops it, checks it and
 * inserts it into its parent, where an equal sibling absorbs it. Merging fills gaps and does not
 * overwrite, so the files have to be read before the generated entries. Those entries are composed
 * as XML text first and then parsed like a file. The lookup of the device behind a command uses
 * the files alone.
 */
#include "pixmill/media/commands/CommandDocument.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/RasterType.h"

#include <expat.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Room added to what the output string already holds, to spare repeated growth while the document
// is appended. It is no limit: a longer document still fits.
constexpr size_t kReservedChars = 204800;

// Orders by lower-cased characters, and a text that is the start of the other comes first: "Load"
// equals "load", and both come before "Loader".
int CompareNoCase(const std::wstring& a, const std::wstring& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wint_t x = std::towlower(a[i]), y = std::towlower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int Compare(const std::wstring& a, const std::wstring& b)
{
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::wstring Format(const wchar_t* format, const std::wstring& a, const std::wstring& b)
{
    wchar_t text[1024];
    std::swprintf(text, 1024, format, a.c_str(), b.c_str());
    return text;
}

// Returns the text of the child that serves as node's sort key. The reference points into that
// child, so it holds only while the node lives. a and b are used for the error message alone, and
// key becomes part of the format string, so it must contain no percent sign.
const std::wstring& KeyText(const DocNode& a, const DocNode& b, const DocNode& node, const wchar_t* key)
{
    DocNode* child = node.findChild(key);
    if (!child)
        throw DocError{Format((std::wstring(L"NULL ") + key + L" key for %ls or %ls").c_str(), a.name(), b.name())};
    return child->text();
}

std::wstring Escaped(const std::wstring& text)
{
    std::wstring out;
    XmlAppendEscapedText(out, text);
    return out;
}

} // namespace

// ---- DocNode -------------------------------------------------------------------------

std::wstring DocNode::attributeText() const
{
    // Attributes keep their source order here, so two nodes with the same attributes in a
    // different order give different texts and do not count as equal at depth 5.
    std::wstring text;
    for (const auto& [name, value] : m_attributes) {
        if (!text.empty())
            text += L' ';
        text += name + L"=\"" + value + L"\"";
    }
    return text;
}

DocNode* DocNode::findChild(const wchar_t* name) const
{
    // A linear search, because siblings are not sorted by element name at all depths: commands and
    // parameters are sorted by their key children. The result stays owned by this node.
    for (const auto& child : m_children) {
        if (child->m_name == name)
            return child.get();
    }
    return nullptr;
}

// Defines both the order of siblings and what counts as the same element, so a change here also
// changes what gets merged. Siblings always share a depth when they come from the parser, which
// takes the depth from its stack.
int CompareDocNodes(const DocNode& a, const DocNode& b)
{
    if (a.depth() != b.depth())
        throw DocError{Format(L"Comparing %ls with %ls", a.name(), b.name())};
    switch (a.depth()) {
    // A command is identified by object and name together, without regard to case: a file's "Save"
    // and a generated "save" of the object "Media" become one entry, with the file's spelling
    // kept.
    case 1: {
        int c = CompareNoCase(KeyText(a, b, a, L"objectName"), KeyText(a, b, b, L"objectName"));
        return c != 0 ? c : CompareNoCase(KeyText(a, b, a, L"commandName"), KeyText(a, b, b, L"commandName"));
    }
    case 3:
        return CompareNoCase(KeyText(a, b, a, L"name"), KeyText(a, b, b, L"name"));
    // At this depth are the items of a selection list, which share one element name and differ by
    // attribute. They compare as text, so value="10" sorts before value="2".
    case 5: {
        int c = CompareNoCase(a.name(), b.name());
        return c != 0 ? c : Compare(a.attributeText(), b.attributeText());
    }
    default:
        return Compare(a.name(), b.name());
    }
}

void DocNode::insertChild(std::unique_ptr<DocNode> child)
{
    // The binary search relies on the children being sorted already, which holds because nodes
    // enter the list through this function alone. Finding the first child that is not less also
    // finds an equal one, if there is one.
    auto at = std::lower_bound(m_children.begin(), m_children.end(), child,
                               [](const std::unique_ptr<DocNode>& a, const std::unique_ptr<DocNode>& b) {
                                   return CompareDocNodes(*a, *b) < 0;
                               });
    if (at != m_children.end() && CompareDocNodes(**at, *child) == 0) {
        // An absorbed child is destroyed on return, so pointers to it must not be used after the
        // call. If both pointers name the same node, the list already owns it, and the release
        // keeps it from being deleted here.
        if (at->get() != child.get())
            (*at)->merge(*child);
        else
            child.release();
        return;
    }
    child->m_parent = this;
    m_children.insert(at, std::move(child));
}

void DocNode::merge(DocNode& other)
{
    // Attributes are taken over as a whole or not at all: a node that has one of its own gains
    // none from the other.
    if (m_attributes.empty())
        m_attributes = other.m_attributes;
    if (m_text.empty())
        m_text = other.m_text;
    // The children are moved out first and then placed one by one, which sets their new parent and
    // merges equal ones in turn, down the whole subtree.
    std::vector<std::unique_ptr<DocNode>> children = std::move(other.m_children);
    for (auto& child : children)
        insertChild(std::move(child));
}

// Writes the children of this node, not the node itself, so the nameless root leaves no tag. Each
// level calls the next without the declaration, which therefore appears once at most.
void DocNode::write(std::wstring& out, bool declaration, bool pretty) const
{
    if (declaration)
        out += L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    for (const auto& child : m_children) {
        if (pretty) {
            const wchar_t* key = child->m_name == L"command"     ? L"commandName"
                                 : child->m_name == L"parameter" ? L"name"
                                                                 : nullptr;
            // Commands and parameters get a heading comment with their key, so a reader can find
            // them in the long output.
            if (key) {
                DocNode* named = child->findChild(key);
                out += std::wstring(L"\n\n<!-- ") + child->m_name + L": " + (named ? named->m_text : L"No name") +
                       L" -->\n";
            }
            // Line breaks and tabs go before opening tags only, so a leaf's text stays unpadded: a
            // parameter's name at depth 4 comes out as four tabs and then <name>File</name>.
            out += L'\n';
            out.append(static_cast<size_t>(std::max(child->m_depth, 0)), L'\t');
        }
        out += L'<' + child->m_name;
        for (size_t i = 0; i < child->m_attributes.size(); ++i) {
            out += L' ';
            out += child->m_attributes[i].first + L"=\"";
            XmlAppendEscapedText(out, child->m_attributes[i].second);
            out += L'"';
        }
        out += L'>';
        XmlAppendEscapedText(out, child->m_text);
        child->write(out, false, pretty);
        out += L"</" + child->m_name + L'>';
    }
}

// ---- Parsing -------------------------------------------------------------------------

namespace {

// One parse: the element stack (new nodes are owned here until they close), the
// character buffer and the first error a handler met.
struct ParseState {
    DocNode* root = nullptr;
    std::wstring source;
    XML_Parser parser = nullptr;
    // An element that is still open. The raw pointer is valid in both cases; the owning one is
    // handed to the parent on closing, or frees the node with its subtree if that never happens.
    struct Open {
        DocNode* node;
        std::unique_ptr<DocNode> owned; // null for a reused top-level node
    };
    std::vector<Open> stack;
    std::wstring buffer;
    std::wstring error;

    int line() const { return static_cast<int>(XML_GetCurrentLineNumber(parser)); }
    // The innermost open element, or the root when none is open. EndElement pops before it asks,
    // so there the answer is the parent of the closing element.
    DocNode* current() const { return stack.empty() ? root : stack.back().node; }
};

std::wstring Wide(const char* utf8, size_t length = 0)
{
    std::wstring text;
    // Without a length the text is taken as zero-terminated. Expat's character data has no
    // terminator and comes with its count, which is tested first.
    if (utf8 && (length > 0 || *utf8))
        CuAssignUtf8(text, utf8, length);
    return text;
}

void Fail(ParseState& s, std::wstring message)
{
    // The first message is kept, since later ones may just follow from it. Expat can still call a
    // handler after being stopped, which is why the element handlers check for an error first.
    if (s.error.empty())
        s.error = std::move(message);
    XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& s = *static_cast<ParseState*>(data);
    if (!s.error.empty())
        return;
    std::wstring wideName = Wide(name);
    int depth = static_cast<int>(s.stack.size());
    // The top-level element of a later source is the one already in the tree, so its commands are
    // inserted straight into the shared node. Its own attributes are not read.
    if (depth == 0) {
        if (DocNode* existing = s.root->findChild(wideName.c_str())) {
            s.stack.push_back({existing, nullptr});
            return;
        }
    }
    auto node = std::make_unique<DocNode>(depth, wideName);
    for (const XML_Char** a = attributes; a && a[0]; a += 2)
        node->addAttribute(Wide(a[0]), Wide(a[1]));
    node->setParent(s.current());
    DocNode* raw = node.get();
    s.stack.push_back({raw, std::move(node)});
}

void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
{
    auto& s = *static_cast<ParseState*>(data);
    // Only the text's leading white space goes: the parser hands text around entity
    // references over in pieces, and the blanks between them belong to the text.
    int skip = 0;
    while (s.buffer.empty() && skip < length &&
           (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\n' || text[skip] == '\r'))
        ++skip;
    if (skip < length)
        s.buffer += Wide(text + skip, static_cast<size_t>(length - skip));
}

// The checks of a closing command or parameter element; an empty text when it passes.
std::wstring CheckClosing(const ParseState& s, const DocNode& node)
{
    wchar_t message[1024];
    int line = s.line();
    if (node.depth() == 3) {
        if (node.name() != L"parameter")
            std::swprintf(message, 1024, L"parameter tag expected, %ls found at line %d in file %ls",
                          node.name().c_str(), line, s.source.c_str());
        else if (!node.findChild(L"name"))
            std::swprintf(message, 1024, L"Parameter found with no name tag at line %d in file %ls", line,
                          s.source.c_str());
        else
            return L"";
        return message;
    }
    if (node.depth() == 1) {
        if (node.name() != L"command")
            std::swprintf(message, 1024, L"command tag expected, %ls found at line %d in file %ls", node.name().c_str(),
                          line, s.source.c_str());
        else if (!node.findChild(L"commandName"))
            std::swprintf(message, 1024, L"Command found with no commandName tag at line %d in file %ls", line,
                          s.source.c_str());
        else if (!node.findChild(L"objectName"))
            std::swprintf(message, 1024, L"Commmand found with no objectName tag at line %d in file %ls", line,
                          s.source.c_str());
        else
            return L"";
        return message;
    }
    return L"";
}

void XMLCALL EndElement(void* data, const XML_Char*)
{
    auto& s = *static_cast<ParseState*>(data);
    if (!s.error.empty() || s.stack.empty())
        return;
    ParseState::Open open = std::move(s.stack.back());
    s.stack.pop_back();
    std::wstring problem = CheckClosing(s, *open.node);
    // A rejected element is logged and dropped with all it contains, while the parse goes on: a
    // parameter without a name vanishes, but its command and the other parameters stay.
    if (!problem.empty()) {
        Log::Severe(L"%ls", problem.c_str());
    } else {
        // The text has to be set before the insertion, which may merge the node into an equal one
        // and destroy it. A reused top-level node has no owner here and is in the tree already.
        open.node->setText(s.buffer);
        try {
            // The exception is caught within the handler because it must not pass through expat's
            // C code; Fail turns it into a stored message and a stopped parse.
            if (open.owned)
                s.current()->insertChild(std::move(open.owned));
        } catch (const DocError& e) {
            Fail(s, e.message);
        }
    }
    s.buffer.clear();
}

// Parses one buffer into the tree. False when the parser stopped (the reason is logged
// or left in *error).
bool ParseInto(DocNode* root, const std::string& bytes, const std::wstring& source, const char* encoding,
               std::wstring* error)
{
    ParseState state;
    state.root = root;
    state.source = source;
    state.parser = XML_ParserCreate(encoding);
    if (!state.parser)
        return false;
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(state.parser, CharacterData);
    bool ok = XML_Parse(state.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_ERROR;
    if (!state.error.empty()) {
        *error = state.error;
    } else if (!ok) {
        // The line and the error code come from the parser, so they have to be read before it is
        // freed. If a new top-level element was still open, it is dropped with the stack; commands
        // already closed under a reused one remain in the tree.
        Log::Severe(L"parsing stopped in %ls at line %d (err=%d)", source.c_str(), state.line(),
                    static_cast<int>(XML_GetErrorCode(state.parser)));
    }
    XML_ParserFree(state.parser);
    return ok && state.error.empty();
}

// Every "*.xml" file of the folder, in listing order; a parse failure ends the reading.
void ReadDocumentationFiles(DocNode* root, const std::wstring& folder)
{
    MallocHolder<char> folder8 = CuWideToUtf8Alloc(folder.c_str());
    DIR* dir = folder8.get() ? opendir(folder8.get()) : nullptr;
    if (!dir)
        return;
    std::string base = folder8.get();
    if (!base.empty() && base.back() != '/')
        base += '/';
    // The listing order is not sorted, so if two files describe the same command, the directory
    // decides which one is read first and wins. The suffix test respects case: "a.XML" is passed
    // over.
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
            continue;
        std::string path = base + name;
        if (entry->d_type == DT_DIR)
            continue;
        std::wstring widePath = Wide(path.c_str());
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            Log::Severe(L"%ls in file %ls", (L"Read failed for file: " + widePath + L".").c_str(), widePath.c_str());
            continue;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::wstring error;
        bool parsed = ParseInto(root, bytes, widePath, nullptr, &error);
        // A document error or an unreadable file costs that one file and the loop goes on; only
        // XML that expat cannot parse, or a parser that cannot be created, ends it.
        if (!error.empty()) {
            Log::Severe(L"%ls in file %ls", error.c_str(), widePath.c_str());
            continue;
        }
        if (!parsed)
            break;
    }
    closedir(dir);
}

const wchar_t* TypeName(uint64_t type)
{
    switch (type) {
    case kParamTypeBool:
        return L"boolean";
    case kParamTypeHintText:
        return L"custom";
    case kParamTypeFloat:
        return L"double";
    case kParamTypeIntList:
        return L"integer list";
    case kParamTypeEnum:
    case kParamTypeRasterType:
        return L"selection";
    case kParamTypeText:
        return L"string";
    default:
        return L"integer"; // 5, 8 and the 64-bit integers
    }
}

// Gives both the choice and the order of the listed items. A default that is not among them, such
// as 5, leaves the parameter without a default element.
constexpr int kListedRasterTypes[] = {1, 2, 3, 4, 6, 7, 8, 9};

void ReplaceFirst(std::wstring& text, const std::wstring& placeholder, const std::wstring& value)
{
    size_t at = text.find(placeholder);
    if (at != std::wstring::npos)
        text.replace(at, placeholder.size(), value);
}

void ReplaceAll(std::wstring& text, const std::wstring& placeholder, const std::wstring& value)
{
    // The search goes on behind the inserted value, so a value that contains the placeholder is
    // not replaced again and the loop ends.
    for (size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::wstring Printf(const wchar_t* format, double value)
{
    wchar_t text[64];
    std::swprintf(text, 64, format, value);
    return text;
}

std::wstring Decimal(long long value) { return std::to_wstring(value); }

// Fills a text template from one table entry, with parts that do not apply replaced by nothing.
// Names are escaped because the result is parsed as XML afterwards.
std::wstring ParameterXml(const ParamTableEntry& entry)
{
    std::wstring text = L"\t\t<parameter type=\"PARAMETER_TYPE\">\n\t\t<name>PARAMETER_NAME</name>\n"
                        L"RANGE_TAGLIST_ELEMS_TAGDEFAULT_TAG\t\t<optional>OPTIONAL</optional>\n\t\t</parameter>\n";
    const wchar_t* name = entry.name ? entry.name : L"";
    // A leading '!' marks a required parameter and is not part of the name: "!File" is written as
    // File with optional set to false. A null name counts as empty.
    bool required = name[0] == L'!';
    std::wstring range, list, defaultText;
    bool hasDefault = false;
    uint64_t type = entry.type;
    // Equal limits mean that no range was declared. For kParamTypeInt, 0 and 255 are written as 0
    // and 255; for kParamTypeFloat, 0 and 1 become 0.000000 and 1.000000. The increment element
    // stays empty.
    if ((type == kParamTypeFloat || type == kParamTypeIntList || type == kParamTypeInt) &&
        entry.minimum != entry.maximum) {
        range = L"\t\t<range>\n\t\t<low>MINIMUM</low>\n\t\t<high>MAXIMUM</high>\n\t\t<increment>INCREMENT</"
                L"increment>\n\t\t</range>\n";
        bool whole = type == kParamTypeInt;
        ReplaceFirst(range, L"MINIMUM",
                     whole ? Decimal(static_cast<int>(entry.minimum)) : Printf(L"%f", entry.minimum));
        ReplaceFirst(range, L"MAXIMUM",
                     whole ? Decimal(static_cast<int>(entry.maximum)) : Printf(L"%f", entry.maximum));
        ReplaceFirst(range, L"INCREMENT", L"");
    }
    if (type == kParamTypeEnum || type == kParamTypeRasterType) {
        std::wstring items;
        auto addItem = [&](long long value, const std::wstring& itemName) {
            items += L"\t\t<item value=\"" + Decimal(value) + L"\">" + Escaped(itemName) + L"</item>\n";
        };
        if (type == kParamTypeEnum) {
            // The list ends at the item with a null name, and a null list gives no items. If
            // several items have the default value, the first one names the default.
            for (const ParamEnumItem* item = entry.enumList; item && item->name; ++item) {
                addItem(item->value, item->name);
                if (!hasDefault && static_cast<double>(item->value) == entry.defaultValue) {
                    defaultText = Escaped(item->name);
                    hasDefault = true;
                }
            }
        } else {
            for (int rasterType : kListedRasterTypes) {
                const wchar_t* typeName = RasterTypeInfoByIndex(rasterType).names[0];
                addItem(rasterType, typeName);
                if (!hasDefault && rasterType == static_cast<int>(entry.defaultValue)) {
                    defaultText = typeName;
                    hasDefault = true;
                }
            }
        }
        list = L"\t\t<elements>\n" + items + L"\t\t</elements>\n";
    } else if (type == kParamTypeFloat) {
        defaultText = Printf(L"%f", entry.defaultValue);
        hasDefault = true;
    } else if (type == kParamTypeInt) {
        defaultText = Decimal(static_cast<int>(entry.defaultValue));
        hasDefault = true;
    } else if (type == kParamTypeColor) {
        // Converting by way of a signed 64-bit integer keeps negative values defined, which a
        // direct conversion from double to unsigned would not: -1 becomes 4294967295, and
        // 4294967295 stays the same.
        defaultText = Decimal(static_cast<uint32_t>(static_cast<int64_t>(entry.defaultValue)));
        hasDefault = true;
    }
    ReplaceFirst(text, L"PARAMETER_TYPE", TypeName(type));
    ReplaceAll(text, L"PARAMETER_NAME", Escaped(required ? name + 1 : name));
    ReplaceFirst(text, L"RANGE_TAG", range);
    ReplaceFirst(text, L"LIST_ELEMS_TAG", list);
    // The flag is separate from the text, so a default whose text is empty still gets its element.
    ReplaceFirst(text, L"DEFAULT_TAG", hasDefault ? L"\t\t<default>" + defaultText + L"</default>\n" : L"");
    ReplaceFirst(text, L"OPTIONAL", required ? L"false" : L"true");
    return text;
}

} // namespace

int GenerateCommandXml(std::wstring& text, const ParamSet* declared)
{
    if (!declared)
        return 0;
    std::wstring command = L"<command type=\"keyvalue\">\n\t<commandName>COMMAND_NAME</commandName>\n"
                           L"\t<objectName>Media</objectName>\n\t<groupName>Other</groupName>\n\t<parameters>\n"
                           L"PARAMETER_TAGS\t</parameters>\n</command>\n";
    std::wstring parameters;
    for (const ParamTableEntry* entry : declared->declarations()) {
        if (entry && !(entry->flags & kParamFlagUndocumented))
            parameters += ParameterXml(*entry);
    }
    // The command name goes in while the parameters are still a placeholder, so the same word
    // inside a parameter's text is left alone.
    ReplaceAll(command, L"COMMAND_NAME", Escaped(declared->name() ? declared->name() : L""));
    ReplaceFirst(command, L"PARAMETER_TAGS", parameters);
    text += command;
    return 0;
}

int BuildCommandDocumentFrom(std::wstring& out, bool pretty, const std::wstring& docsFolder)
{
    out.reserve(out.size() + kReservedChars);
    DocNode root(0, L"");
    if (!docsFolder.empty())
        ReadDocumentationFiles(&root, docsFolder);
    try {
        std::wstring entries;
        for (const PipeCommandRecord& record : PipeCommandList()) {
            if (record.flags & kPipeCmdUndocumented)
                continue;
            // Each command declares into a context of its own, so its parameters do not mix with
            // another's. If no context can be created, that command is left out. A command without
            // a declare function still gets an entry, with no parameters.
            PipeContext* raw = nullptr;
            if (PipeContextCreate(&raw, nullptr) != 0)
                continue;
            PipeContextPtr context(raw);
            context->params->setName(record.name);
            if (record.declare)
                record.declare(record.subIndex, context.get());
            GenerateCommandXml(entries, context->params);
        }
        std::wstring document = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE commands>\n<commands>\n" +
                                entries + L"</commands>\n";
        std::wstring error;
        ParseInto(&root, CuWideToUtf8String(document), L"Pipe", "UTF-8", &error);
        if (!error.empty())
            Log::Severe(L"%ls in built-in parameters", error.c_str());
    } catch (const DocError& e) {
        Log::Severe(L"%ls in built-in parameters", e.message.c_str());
    }
    // Reached after a logged error as well, so the output then holds whatever was merged up to
    // that point.
    root.write(out, true, pretty);
    return 0;
}

// Without a property store or a docs path the folder is empty, and the document consists of the
// generated entries.
int BuildCommandDocument(std::wstring& out, bool pretty)
{
    Props::PropertyTable* props = Props::GlobalRoot();
    const wchar_t* folder = props ? Props::GetString(props, kDocsPathKey) : nullptr;
    return BuildCommandDocumentFrom(out, pretty, folder ? folder : L"");
}

// Nothing is cached: each call reads and parses the folder again, so this suits error paths better
// than frequent lookups.
std::wstring DocumentedCommandDevice(const std::wstring& command)
{
    Props::PropertyTable* props = Props::GlobalRoot();
    const wchar_t* folder = props ? Props::GetString(props, kDocsPathKey) : nullptr;
    if (!folder || !*folder)
        return L"";
    DocNode root(0, L"");
    ReadDocumentationFiles(&root, folder);
    for (const auto& top : root.children()) {
        for (const auto& entry : top->children()) {
            const DocNode* name = entry->findChild(L"commandName");
            const DocNode* device = entry->findChild(L"device");
            // The device element is optional, and an entry without one does not end the search.
            // The text is copied into the result before the local tree is destroyed.
            if (name && device && CuCompareNoCase(name->text().c_str(), command.c_str()) == 0)
                return device->text();
        }
    }
    return L"";
}

std::wstring UndefinedMediaMemberMessage(const std::wstring& name)
{
    std::wstring message = L"'" + name + L"' is an undefined member of the Media object";
    const std::wstring device = DocumentedCommandDevice(name);
    // The hint is added only if a file names a device. For a member "Foo" documented under the
    // device "Bar", the message ends with "(a command of the device Bar, which is not installed)".
    if (!device.empty())
        message += L" (a command of the device " + device + L", which is not installed)";
    return message;
}
