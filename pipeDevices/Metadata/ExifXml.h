// The XMLMetadataDoc suite as the Exif conversions use it: every operation throws the
// suite's code when it fails, 29 when the suite is missing or older than version 3, and a
// holder destroys a document on every path that does not hand it on.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace exif {

const OxSDK_XMLMetadataDocSuite& XmlSuite();

void OpenNode(XmlDocument* doc, const wchar_t* name, bool alwaysNew = false);
void CloseNode(XmlDocument* doc);
void SetAttribute(XmlDocument* doc, const wchar_t* name, const wchar_t* value);
void AppendText(XmlDocument* doc, const std::wstring& text);
size_t ChildCount(XmlDocument* doc);
void SelectChild(XmlDocument* doc, size_t index);
// The current node's name and text; empty without them.
std::wstring NodeName(XmlDocument* doc);
std::wstring NodeText(XmlDocument* doc);
// The root's schema instance namespace and the native path of the schema ("sys:/...")
// it names; without a sys mount the location is left out.
void SetSchemaAttributes(XmlDocument* doc, const wchar_t* schemaPath);
// A tag element of one text, or with several values an "element" child per value.
void AppendValueElements(XmlDocument* doc, const std::wstring* values, size_t count);

// No tag of the Exif table has more values than this; a value with more (a crafted file's
// millions of numbers, each an element) is left out, its element empty, so a document costs
// about what its file does.
inline constexpr uint32_t kMostValueElements = 65535;

class XmlDocumentHolder {
public:
    XmlDocumentHolder();
    // Takes over a document made elsewhere (may be null).
    explicit XmlDocumentHolder(XmlDocument* adopted) : m_doc(adopted) {}
    ~XmlDocumentHolder();
    XmlDocumentHolder(const XmlDocumentHolder&) = delete;
    XmlDocumentHolder& operator=(const XmlDocumentHolder&) = delete;

    XmlDocument* get() const { return m_doc; }
    XmlDocument* release()
    {
        XmlDocument* doc = m_doc;
        m_doc = nullptr;
        return doc;
    }

private:
    XmlDocument* m_doc = nullptr;
};

} // namespace exif
