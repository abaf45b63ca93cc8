// A small in-memory XML element tree with a cursor (the current node): callers open
// nodes, set attributes and text, move back up, write the tree out as XML text or fill it
// by parsing XML text. Metadata loaders exchange documents in this form and plug-ins
// reach it through the XMLMetadataDoc suite.
//
// Whatever the tree holds, what ToText writes is well-formed XML: names that are not XML
// names are refused (57), characters XML cannot carry are written as U+FFFD, and a CDATA
// text containing "]]>" is split over two sections. Trees of any depth are written,
// parsed and freed without recursion, so hostile input cannot exhaust the stack.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Orders texts by their UTF-16 code units, the order attributes are written and
// enumerated in.
struct XmlUtf16Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Whether name is an XML name (first character a name-start character, the others name
// characters); the empty text is not.
bool XmlIsLegalName(std::wstring_view name);

// Appends text as XML character data: markup characters become entities and characters
// XML cannot carry become U+FFFD.
void XmlAppendEscapedText(std::wstring& out, const std::wstring& text);

// One XML element.
class XmlNode {
public:
    using AttributeMap = std::map<std::wstring, std::wstring, XmlUtf16Less>;
    using ChildList = std::vector<std::unique_ptr<XmlNode>>;

    // A null name gives an empty name.
    explicit XmlNode(const wchar_t* name = nullptr, XmlNode* parent = nullptr);
    ~XmlNode();
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    // Inserts the attribute or replaces its value; names are not tested here.
    void SetAttribute(std::wstring_view name, std::wstring_view value);
    // The attribute's value, or null when absent (case-sensitive).
    const wchar_t* GetAttribute(std::wstring_view name) const;
    // Empties name and text, clears the CDATA flag and the attributes, frees all children.
    void Clear();
    // Appends a new child with the given name and answers it.
    XmlNode* AppendChild(std::wstring_view name);

    const std::wstring& Name() const { return m_name; }
    void SetName(std::wstring_view name) { m_name = name; }
    const std::wstring& Text() const { return m_text; }
    void AppendText(std::wstring_view text) { m_text += text; }
    bool IsCData() const { return m_cdata; }
    void SetCData(bool cdata) { m_cdata = cdata; }
    const AttributeMap& Attributes() const { return m_attributes; }
    const ChildList& Children() const { return m_children; }
    XmlNode* Parent() const { return m_parent; }

private:
    void ReleaseChildren();

    bool m_cdata = false;
    std::wstring m_name;
    std::wstring m_text;
    AttributeMap m_attributes;
    ChildList m_children;
    XmlNode* m_parent = nullptr;
};

// A document: an embedded root node, the cursor and a stored text that stands in for
// the tree while the root has no name.
class XmlDocument {
public:
    XmlDocument() = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // For C edges: a new document (unnamed root, no current node, empty stored text).
    // 13 for a null out, 1 when memory runs out.
    static ErrorCode Create(XmlDocument** out);
    // Frees the document and its tree; null is ignored.
    static void Destroy(XmlDocument* document);

    // Opens a node and makes it current: with no current node the root is cleared and
    // renamed; otherwise, unless alwaysNew, the first child of that name (exact) is
    // cleared and reused; else a new child is appended. 57 for an illegal name.
    ErrorCode AddNode(const wchar_t* name, bool alwaysNew);
    // On the current node: 57 for an illegal name, 55 with no current node.
    ErrorCode SetAttribute(const wchar_t* name, const wchar_t* value);
    // Appends to the current node's text; 55 with no current node.
    ErrorCode AppendText(const wchar_t* text);
    // Sets or clears the current node's CDATA flag; 55 with no current node.
    ErrorCode SetCData(bool cdata);
    // The current node's parent becomes current (null above the root); nothing when no
    // node is current.
    void CloseNode();
    // Makes the index-th child of the current node current, or with no current node the
    // root for index 0; 58 for an index past the end.
    ErrorCode SelectChild(size_t index);
    // Clears a named tree (no node is current afterwards), then keeps text as the
    // stored text; a null text stores the empty text.
    void SetStoredText(const wchar_t* text);

    // With an unnamed root: *out is a host-heap copy of the stored text, or null when
    // that is empty, and length is left alone. Otherwise the serialised tree, with its
    // length in characters in *length when length is not null. Errors: 56 for a node
    // without a name, 57 for an illegal node or attribute name, 1 when memory runs out;
    // *out is then null.
    ErrorCode ToText(wchar_t** out, size_t* length) const;
    // The serialised tree (the stored text is not consulted); the codes of ToText.
    ErrorCode Serialize(std::wstring& out) const;
    // Fills the tree from XML text; the first element takes the root's place. 59 when the
    // text is not well-formed XML, 1 when memory runs out. After a failure the tree holds
    // what was built before it.
    ErrorCode Parse(const wchar_t* xml);

    bool HasTree() const { return !m_root.Name().empty(); }
    XmlNode& Root() { return m_root; }
    const XmlNode& Root() const { return m_root; }
    XmlNode* Current() const { return m_current; }

private:
    XmlNode m_root;
    XmlNode* m_current = nullptr;
    std::wstring m_storedText;
};
