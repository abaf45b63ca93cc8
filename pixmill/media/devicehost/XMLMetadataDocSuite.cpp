// The suite "XMLMetadataDoc": XML documents that metadata devices build and read node by
// node. Every slot meets the plug-in through the edge helpers: a thrown integer is the
// result, anything else 48, and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/XmlDocument.h"

#include <iterator>
#include <string>
#include <utility>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// The current node, or 55 thrown.
XmlNode& CurrentNode(XmlDocument* doc)
{
    // A null doc is left to Require; the check below covers a valid document in which no node is
    // open.
    XmlNode* node = Require(doc).Current();
    if (!node)
        throw kErrXmlNoOpenNode;
    return *node;
}

// The index-th attribute of the current node, or null.
const std::pair<const std::wstring, std::wstring>* AttributeAt(XmlDocument* doc, int index)
{
    // A missing document is treated like a missing node, so the two readers built on this answer
    // null instead of throwing.
    XmlNode* node = doc ? doc->Current() : nullptr;
    // With two attributes, indexes 0 and 1 pass and 2 gives null. The sign is tested before the
    // cast, since a negative int turns into a huge size_t.
    if (!node || index < 0 || static_cast<size_t>(index) >= node->Attributes().size())
        return nullptr;
    // Steps from begin, so the index follows the container's own order. The result points at the
    // stored pair, not at a copy.
    return &*std::next(node->Attributes().begin(), index);
}

int XmlCreate(XmlDocument** out)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] { return static_cast<int>(XmlDocument::Create(out)); });
}

void XmlDestroy(XmlDocument* doc)
{
    // GuardValue needs a value to return, so the lambda yields a dummy 0 that is dropped; a caller
    // learns nothing about a failure here.
    GuardValue(0, [&] {
        XmlDocument::Destroy(doc);
        return 0;
    });
}

int XmlSetText(XmlDocument* doc, const wchar_t* text)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] {
        Require(doc).SetStoredText(text);
        return 0;
    });
}

int XmlOpenNode(XmlDocument* doc, const wchar_t* name, int alwaysNew)
{
    return GuardErrorCode(Util::kMemoryEdge,
                          [&] { return static_cast<int>(Require(doc).AddNode(name, alwaysNew != 0)); });
}

int XmlCloseNode(XmlDocument* doc)
{
    return GuardErrorCode([&] {
        Require(doc).CloseNode();
        return 0;
    });
}

int XmlSetAttribute(XmlDocument* doc, const wchar_t* name, const wchar_t* value)
{
    // A null value is stored as an empty string, while name is handed on as it came.
    return GuardErrorCode(Util::kMemoryEdge,
                          [&] { return static_cast<int>(Require(doc).SetAttribute(name, value ? value : L"")); });
}

int XmlAppendText(XmlDocument* doc, const wchar_t* text)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] {
        // Null text appends nothing, but a node must still be open, or the call answers 55.
        CurrentNode(doc).AppendText(text ? text : L"");
        return 0;
    });
}

int XmlSetCData(XmlDocument* doc, int cdata)
{
    return GuardErrorCode([&] {
        // Only the low byte decides: 1 and 0x101 switch CDATA on, 0 and 0x100 switch it off.
        CurrentNode(doc).SetCData((cdata & 0xFF) != 0);
        return 0;
    });
}

int XmlToText(XmlDocument* doc, wchar_t** out)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] { return static_cast<int>(Require(doc).ToText(out, nullptr)); });
}

int XmlParse(XmlDocument* doc, const wchar_t* xml)
{
    // Require yields a reference to the first character and & turns it back into the pointer, so
    // xml passes that check before Parse sees it.
    return GuardErrorCode(Util::kMemoryEdge, [&] { return static_cast<int>(Require(doc).Parse(&Require(xml))); });
}

size_t XmlAttributeCount(XmlDocument* doc)
{
    // 0 stands for no document, no open node and a node without attributes alike.
    return GuardValue<size_t>(0, [&]() -> size_t {
        XmlNode* node = doc ? doc->Current() : nullptr;
        return node ? node->Attributes().size() : 0;
    });
}

size_t XmlChildCount(XmlDocument* doc)
{
    return GuardValue<size_t>(0, [&]() -> size_t {
        if (!doc)
            return 0;
        // An open node reports its own children.
        if (XmlNode* node = doc->Current())
            return node->Children().size();
        // With no node open, the root counts as the single child of the document, so a reader can
        // begin its walk at the document level with the same call.
        return doc->HasTree() ? 1 : 0;
    });
}

int XmlSelectChild(XmlDocument* doc, int index)
{
    return GuardErrorCode([&] {
        // The document is checked first, so a bad document takes precedence over a bad index.
        XmlDocument& document = Require(doc);
        // A negative index has to be refused before the cast below, which would make it a huge
        // positive one. Too large an index is left to SelectChild.
        if (index < 0)
            return static_cast<int>(kErrXmlNoSuchNode);
        return static_cast<int>(document.SelectChild(static_cast<size_t>(index)));
    });
}

const wchar_t* XmlAttributeNameAt(XmlDocument* doc, int index)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        auto* attribute = AttributeAt(doc, index);
        // The text is the stored string's own buffer: the caller must not free it, and it holds
        // only as long as that string is unchanged.
        return attribute ? attribute->first.c_str() : nullptr;
    });
}

const wchar_t* XmlAttributeValueAt(XmlDocument* doc, int index)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        auto* attribute = AttributeAt(doc, index);
        return attribute ? attribute->second.c_str() : nullptr;
    });
}

const wchar_t* XmlGetAttribute(XmlDocument* doc, const wchar_t* name)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        XmlNode* node = doc ? doc->Current() : nullptr;
        // A null name gets the same answer as a missing document or node, and GetAttribute isn't
        // called.
        return node && name ? node->GetAttribute(name) : nullptr;
    });
}

const wchar_t* XmlNodeName(XmlDocument* doc)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        XmlNode* node = doc ? doc->Current() : nullptr;
        // Points into the node's name, so a caller that needs it after changing the document has
        // to copy it.
        return node ? node->Name().c_str() : nullptr;
    });
}

const wchar_t* XmlNodeText(XmlDocument* doc)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        XmlNode* node = doc ? doc->Current() : nullptr;
        return node ? node->Text().c_str() : nullptr;
    });
}

// clang-format off
const OxSDK_XMLMetadataDocSuite kXMLMetadataDocSuite = {
    {3, {0, 0, 0}, L"XMLMetadataDoc"},
    XmlCreate, XmlDestroy, XmlSetText, XmlOpenNode, XmlCloseNode, XmlSetAttribute,
    XmlAppendText, XmlSetCData, XmlToText, XmlParse, XmlAttributeCount, XmlChildCount,
    XmlSelectChild, XmlAttributeNameAt, XmlAttributeValueAt, XmlGetAttribute, XmlNodeName, XmlNodeText,
};
// clang-format on

} // namespace

// The record sits in the unnamed namespace, so other files reach it through this function; each
// call returns the same object.
const OxSDK_XMLMetadataDocSuite& XMLMetadataDocSuite() { return kXMLMetadataDocSuite; }
