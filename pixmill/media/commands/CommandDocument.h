// The XML document describing every pipe command and its parameters: hand-written
// documentation files (the folder of "local.DocsPath") merged with entries generated
// from the command registry and the commands' declarations. Equal entries merge into
// one element tree; the first source to give a text, attributes or a child wins, and
// files come before the generated entries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ParamSet;

inline constexpr const wchar_t* kDocsPathKey = L"local.DocsPath";

// One element. Depth 0 is a top-level element of a parsed document (and the root);
// command elements are depth 1, parameters depth 3.
class DocNode {
public:
    DocNode(int depth, std::wstring name) : m_depth(depth), m_name(std::move(name)) {}

    int depth() const { return m_depth; }
    const std::wstring& name() const { return m_name; }
    const std::wstring& text() const { return m_text; }
    void setText(std::wstring text) { m_text = std::move(text); }
    void addAttribute(std::wstring name, std::wstring value)
    {
        m_attributes.emplace_back(std::move(name), std::move(value));
    }
    // name="value" pairs separated by one blank, unescaped.
    std::wstring attributeText() const;
    DocNode* parent() const { return m_parent; }
    void setParent(DocNode* parent) { m_parent = parent; }
    const std::vector<std::unique_ptr<DocNode>>& children() const { return m_children; }

    // The child with this element name (case-sensitive), or null.
    DocNode* findChild(const wchar_t* name) const;
    // Places a child: an equal child absorbs it, else it goes to its sorted position.
    // Throws DocError when the node order cannot compare the two.
    void insertChild(std::unique_ptr<DocNode> child);
    // Fills this node's gaps (attributes, text) from other and places other's children.
    void merge(DocNode& other);
    void write(std::wstring& out, bool declaration, bool pretty) const;

private:
    int m_depth;
    std::wstring m_name;
    std::wstring m_text;
    std::vector<std::pair<std::wstring, std::wstring>> m_attributes;
    std::vector<std::unique_ptr<DocNode>> m_children;
    DocNode* m_parent = nullptr;
};

// A broken document: missing keys, nodes of different depths compared.
struct DocError {
    std::wstring message;
};

// Negative, 0 or positive by the node order of the nodes' depth.
int CompareDocNodes(const DocNode& a, const DocNode& b);

// Appends the generated entry of one command from its declarations; 0.
int GenerateCommandXml(std::wstring& text, const ParamSet* declared);
// Builds the whole document (UTF-16 declaration) and appends it to out; 0.
int BuildCommandDocument(std::wstring& out, bool pretty);
// The same with the documentation folder given (empty: none), for callers and tests
// that do not go through the property store.
int BuildCommandDocumentFrom(std::wstring& out, bool pretty, const std::wstring& docsFolder);

// The device that offers a command, as the documentation files of local.DocsPath name it
// (a command's <device> element); empty when they name none. A script that calls a command
// of a device that is not installed is told which device that is.
std::wstring DocumentedCommandDevice(const std::wstring& command);
// The message of a call of a Media member no loaded command offers: "'name' is an
// undefined member of the Media object", naming the device that offers it when the
// documentation knows one.
std::wstring UndefinedMediaMemberMessage(const std::wstring& name);
