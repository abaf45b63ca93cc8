/*
 * Wraps the host's XML document suite, turning its error codes into thrown ints and its null
 * strings into empty ones. The document has a current element that the calls work on, so each
 * OpenNode needs its CloseNode.
 */
#include "pipeDevices/Metadata/ExifXml.h"

#include "sdk/glue/OxSDK_Glue.h"

namespace exif {

namespace {

void Check(int code)
{
    if (code != 0)
        throw code;
}

} // namespace

// Looked up on every call, so a missing suite shows as a thrown error at the first use.
const OxSDK_XMLMetadataDocSuite& XmlSuite()
{
    const auto* suite = oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>();
    if (!suite)
        throw static_cast<int>(kErrInterfaceNotAvailable);
    return *suite;
}

void OpenNode(XmlDocument* doc, const wchar_t* name, bool alwaysNew)
{
    Check(XmlSuite().OpenNode(doc, name, alwaysNew ? 1 : 0));
}

void CloseNode(XmlDocument* doc) { Check(XmlSuite().CloseNode(doc)); }

void SetAttribute(XmlDocument* doc, const wchar_t* name, const wchar_t* value)
{
    Check(XmlSuite().SetAttribute(doc, name, value));
}

void AppendText(XmlDocument* doc, const std::wstring& text)
{
    // Empty text makes no call at all.
    if (!text.empty())
        Check(XmlSuite().AppendText(doc, text.c_str()));
}

size_t ChildCount(XmlDocument* doc) { return XmlSuite().ChildCount(doc); }

void SelectChild(XmlDocument* doc, size_t index) { Check(XmlSuite().SelectChild(doc, static_cast<int>(index))); }

std::wstring NodeName(XmlDocument* doc)
{
    const wchar_t* name = XmlSuite().NodeName(doc);
    return name ? name : L"";
}

std::wstring NodeText(XmlDocument* doc)
{
    const wchar_t* text = XmlSuite().NodeText(doc);
    return text ? text : L"";
}

void SetSchemaAttributes(XmlDocument* doc, const wchar_t* schemaPath)
{
    SetAttribute(doc, L"xmlns:xsi", L"http://www.w3.org/2001/XMLSchema-instance");
    // Named where the mount leads somewhere, and by its virtual path: the native folder is
    // the host's own, which a script has no business seeing.
    wchar_t* path = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), schemaPath);
    // The path only answers whether the schema can be found; its text is not used, so it is freed
    // at once.
    if (!path)
        return;
    oxsdk::CallVoid(&OxSDK_UtilSuite::Free, static_cast<void*>(path));
    SetAttribute(doc, L"xsi:noNamespaceSchemaLocation", schemaPath);
}

void AppendValueElements(XmlDocument* doc, const std::wstring* values, size_t count)
{
    // A single value becomes the element's own text; none at all writes nothing.
    if (count == 1) {
        AppendText(doc, values[0]);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // If a call below throws, this node stays open.
        OpenNode(doc, L"element", true);
        AppendText(doc, values[i]);
        CloseNode(doc);
    }
}

// When this throws, the destructor doesn't run.
XmlDocumentHolder::XmlDocumentHolder() { Check(XmlSuite().Create(&m_doc)); }

XmlDocumentHolder::~XmlDocumentHolder()
{
    if (!m_doc)
        return;
    // Doesn't go through XmlSuite, which can throw, and an exception leaving a destructor ends the
    // process.
    if (auto destroy = oxsdk::SuiteFunction(&OxSDK_XMLMetadataDocSuite::Destroy))
        destroy(m_doc);
}

} // namespace exif
