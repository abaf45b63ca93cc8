// The engine suites "Pixmill", "MetadataLoader" and "XMLMetadataDoc". The server-command
// table, the extension list and the hook table live here; devices fill and empty them
// while they load and unload, on the thread that starts or stops the engine, so they take
// no lock (the server only reads the command table while requests run).
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"

#include <strings.h>

#include <map>
#include <string>
#include <vector>

// One walk over the hook table for a caller's kind. Between calls, position rests on the next
// record to hand out or on the table's end. It is a live map iterator: adding hooks or erasing
// other entries leaves it valid, but the entry it rests on must not be unregistered before the
// walk has passed it.
struct HookIterator {
    std::wstring kind;
    std::map<std::wstring, HookRecord*>::iterator position;
};

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// Maps command text to the device function that serves it. The text is matched exactly, case
// included.
std::map<std::wstring, ServerCommandHandler>& CommandTable()
{
    static auto* table = new std::map<std::wstring, ServerCommandHandler>; // outlives static teardown
    return *table;
}

std::vector<ExtensionRecord*>& ExtensionList()
{
    // Never deleted, like the command table. It holds pointers to the callers' own records, not
    // copies, so a listed record has to stay in memory.
    static auto* list = new std::vector<ExtensionRecord*>;
    return *list;
}

// Keyed by a copy of the hook's name, while the record itself stays the registrant's. Being a
// sorted map, it makes a walk return hooks in name order, not in order of registration.
std::map<std::wstring, HookRecord*>& HookTable()
{
    static auto* table = new std::map<std::wstring, HookRecord*>;
    return *table;
}

// ---- Pixmill ----------------------------------------------------------------------------

int PixmillRegisterServerCommand(const wchar_t* command, ServerCommandHandler handler)
{
    return GuardErrorCode([&] {
        if (!command || !handler) // a null handler would be called by the dispatcher
            throw kErrParameterBad;
        // A second registration of the same command silently replaces the first handler.
        CommandTable()[command] = handler;
        // Success is 1 here, whereas the hook functions below answer 0.
        return 1;
    });
}

void PixmillUnregisterServerCommand(const wchar_t* command, ServerCommandHandler handler)
{
    GuardValue(0, [&] {
        auto& table = CommandTable();
        auto found = command ? table.find(command) : table.end();
        // The handler must match as well as the name. If one device registers a command and
        // another then takes it over, the first device's unregister call finds the other handler
        // and leaves the entry alone.
        if (found != table.end() && found->second == handler)
            table.erase(found);
        return 0;
    });
}

// Same narrow name without regard to case.
bool SameExtensionName(const ExtensionRecord* a, const ExtensionRecord* b)
{
    return a->name && b->name && strcasecmp(a->name, b->name) == 0;
}

// Keeps one record per name, the one with the highest version. With version 2 listed, a newcomer
// of version 2 or 1 is ignored and one of version 3 takes over the slot. A record without a name
// equals no other, so it is appended.
void PixmillRegisterExtension(ExtensionRecord* record)
{
    GuardValue(0, [&] {
        ExtensionRecord& added = Require(record);
        // Cleared before the search, so a record starts without state whatever its owner left
        // there, even when it is then turned down.
        added.state = nullptr;
        for (ExtensionRecord*& listed : ExtensionList()) {
            if (!SameExtensionName(listed, &added))
                continue;
            if (listed->version >= added.version)
                return 0;
            // State marks an extension that has something to clean up; without it the shutdown
            // callback is not called. The callback runs before the state is freed because it
            // receives the record with the state still in it. The state must come from the host
            // heap, as it is released there.
            if (listed->state) {
                if (listed->shutdown)
                    listed->shutdown(listed); // a throw stops here: the old record stays
                HostHeapFreeAndNull(&listed->state);
            }
            // The reference writes into the list itself, so the newer record keeps the index of
            // the one it replaces.
            listed = &added;
            return 0;
        }
        ExtensionList().push_back(&added);
        return 0;
    });
}

int PixmillRegisterHook(HookRecord* record)
{
    return GuardErrorCode([&] {
        HookRecord& added = Require(record);
        if (!added.name)
            throw kErrParameterBad;
        auto& table = HookTable();
        auto found = table.find(added.name);
        // Only a positive version can lose to a listed hook. With version 3 listed, version 2 or 3
        // is dropped, version 4 replaces it, and version 0 replaces it too because it skips the
        // comparison. The caller gets 0 whether its record was kept or dropped.
        if (added.version > 0 && found != table.end() && found->second->version >= added.version)
            return 0;
        table[added.name] = &added;
        return 0;
    });
}

int PixmillUnregisterHook(HookRecord* record)
{
    return GuardErrorCode([&] {
        HookRecord& removed = Require(record);
        auto& table = HookTable();
        auto found = removed.name ? table.find(removed.name) : table.end();
        // Compares addresses, so a record that was dropped at registration or replaced since
        // cannot remove the one now listed under its name; it gets -1.
        if (found == table.end() || found->second != &removed)
            return -1;
        table.erase(found);
        return 0;
    });
}

HookRecord* PixmillFindHook(const wchar_t* name)
{
    return GuardValue<HookRecord*>(nullptr, [&]() -> HookRecord* {
        if (!name)
            return nullptr;
        auto found = HookTable().find(name);
        return found == HookTable().end() ? nullptr : found->second;
    });
}

// From position on, the first record whose kind text equals the iterator's exactly.
void SkipToKind(HookIterator& iterator)
{
    auto& table = HookTable();
    // Stays put when the current record already matches, so callers that want the next match must
    // step forward first. Records without a kind are passed over.
    while (iterator.position != table.end() &&
           !(iterator.position->second->kind && iterator.kind == iterator.position->second->kind))
        ++iterator.position;
}

// Copies the kind, so the caller's text may go away during the walk. The iterator is allocated
// here and has to be given back through PixmillHookIterateEnd, even when nothing matched.
HookIterator* PixmillHookIterateBegin(const wchar_t* kind)
{
    return GuardValue<HookIterator*>(nullptr, [&] {
        auto* iterator = new HookIterator{&Require(kind), HookTable().begin()};
        SkipToKind(*iterator);
        return iterator;
    });
}

HookRecord* PixmillHookIterateNext(HookIterator* iterator)
{
    return GuardValue<HookRecord*>(nullptr, [&]() -> HookRecord* {
        if (!iterator || iterator->position == HookTable().end())
            return nullptr;
        // The record is taken before the iterator moves on. With hooks a, b and c of kinds X, Y
        // and X, a walk for X starts on a; the first call returns a and moves to c, the second
        // returns c and reaches the end, the third returns null. The hook just returned may
        // therefore be unregistered during the walk.
        HookRecord* record = iterator->position->second;
        ++iterator->position;
        SkipToKind(*iterator);
        return record;
    });
}

void PixmillHookIterateEnd(HookIterator* iterator)
{
    GuardValue(0, [&] {
        delete iterator;
        return 0;
    });
}

// ---- MetadataLoader -----------------------------------------------------------------------

int LoaderRegister(MetadataLoaderRecord* record)
{
    // The loader table belongs to the metadata loader registry; this suite only forwards to it and
    // turns its result into an int.
    return GuardErrorCode([&] { return static_cast<int>(MetadataLoaderRegister(record)); });
}

int LoaderUnregister(MetadataLoaderRecord* record)
{
    return GuardErrorCode([&] { return static_cast<int>(MetadataLoaderUnregister(record)); });
}

MetadataLoaderRecord* LoaderFind(const wchar_t* kind, const wchar_t* formatName)
{
    return GuardValue<MetadataLoaderRecord*>(nullptr, [&] { return MetadataLoaderFind(kind, formatName); });
}

int LoaderKindCount()
{
    return GuardValue(0, [&] { return static_cast<int>(MetadataLoaderKindCount()); });
}

const wchar_t* LoaderKindAt(unsigned index)
{
    return GuardValue<const wchar_t*>(nullptr, [&] { return MetadataLoaderKindAt(index); });
}

int LoaderHasKind(const wchar_t* kind)
{
    // A null kind answers 0 without asking the registry.
    return GuardValue(0, [&] { return kind && MetadataLoaderExists(kind) ? 1 : 0; });
}

// ---- XMLMetadataDoc -----------------------------------------------------------------------

// The current node, or 55 thrown.
XmlNode& CurrentNode(XmlDocument* doc)
{
    // The document's cursor decides which node is meant: the functions that change a node need an
    // open one, while the reading functions below answer null or 0 without one.
    XmlNode* node = Require(doc).Current();
    if (!node)
        throw kErrXmlNoOpenNode;
    return *node;
}

// The index-th attribute of the current node, or null.
const std::pair<const std::wstring, std::wstring>* AttributeAt(XmlDocument* doc, int index)
{
    XmlNode* node = doc ? doc->Current() : nullptr;
    // The negative test comes before the cast, which would turn -1 into a huge unsigned number.
    if (!node || index < 0 || static_cast<size_t>(index) >= node->Attributes().size())
        return nullptr;
    // Steps from the first attribute on each call, so the cost grows with the index. The pointer
    // leads into the node's own storage and lasts only as long as that attribute.
    return &*std::next(node->Attributes().begin(), index);
}

int XmlCreate(XmlDocument** out)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] { return static_cast<int>(XmlDocument::Create(out)); });
}

void XmlDestroy(XmlDocument* doc)
{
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
    // Any nonzero alwaysNew counts as true.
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
    // A null value stores an empty attribute; it does not remove one.
    return GuardErrorCode(Util::kMemoryEdge,
                          [&] { return static_cast<int>(Require(doc).SetAttribute(name, value ? value : L"")); });
}

int XmlAppendText(XmlDocument* doc, const wchar_t* text)
{
    return GuardErrorCode(Util::kMemoryEdge, [&] {
        CurrentNode(doc).AppendText(text ? text : L"");
        return 0;
    });
}

int XmlSetCData(XmlDocument* doc, int cdata)
{
    return GuardErrorCode([&] {
        // Only the low byte counts: 0x100 switches CDATA off, 0x101 switches it on.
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
    return GuardErrorCode(Util::kMemoryEdge, [&] { return static_cast<int>(Require(doc).Parse(&Require(xml))); });
}

size_t XmlAttributeCount(XmlDocument* doc)
{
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
        if (XmlNode* node = doc->Current())
            return node->Children().size();
        // With no node open, the cursor is above the root, so a document with a tree reports one
        // child and an empty one reports none.
        return doc->HasTree() ? 1 : 0;
    });
}

int XmlSelectChild(XmlDocument* doc, int index)
{
    return GuardErrorCode([&] {
        XmlDocument& document = Require(doc);
        // Rejected before the cast to size_t, and with the error returned as a value, not thrown.
        if (index < 0)
            return static_cast<int>(kErrXmlNoSuchNode);
        return static_cast<int>(document.SelectChild(static_cast<size_t>(index)));
    });
}

const wchar_t* XmlAttributeNameAt(XmlDocument* doc, int index)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        auto* attribute = AttributeAt(doc, index);
        return attribute ? attribute->first.c_str() : nullptr;
    });
}

// Like the name, the value is the document's own text, not a copy: the caller must not free it and
// should copy it before changing the document.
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
        return node && name ? node->GetAttribute(name) : nullptr;
    });
}

const wchar_t* XmlNodeName(XmlDocument* doc)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        XmlNode* node = doc ? doc->Current() : nullptr;
        return node ? node->Name().c_str() : nullptr;
    });
}

const wchar_t* XmlNodeText(XmlDocument* doc)
{
    return GuardValue<const wchar_t*>(nullptr, [&]() -> const wchar_t* {
        XmlNode* node = doc ? doc->Current() : nullptr;
        // Null means that no node is open; an open node without text gives an empty string.
        return node ? node->Text().c_str() : nullptr;
    });
}

// clang-format off
const OxSDK_PixmillSuite kPixmillSuite = {
    {3, {0, 0, 0}, L"Pixmill"},
    PixmillRegisterServerCommand, PixmillUnregisterServerCommand, PixmillRegisterExtension,
    PixmillRegisterHook, PixmillUnregisterHook, PixmillFindHook,
    PixmillHookIterateBegin, PixmillHookIterateNext, PixmillHookIterateEnd,
};

// The entries are matched to the SDK structure by position. Neighbours such as LoaderRegister and
// LoaderUnregister have the same type, so swapping them would still compile.
const OxSDK_MetadataLoaderSuite kMetadataLoaderSuite = {
    {3, {0, 0, 0}, L"MetadataLoader"},
    LoaderRegister, LoaderUnregister, LoaderFind, LoaderKindCount, LoaderKindAt, LoaderHasKind,
};

// Here too the order is the contract: XmlNodeName and XmlNodeText, or the two attribute readers,
// could trade places without a compiler error.
const OxSDK_XMLMetadataDocSuite kXMLMetadataDocSuite = {
    {3, {0, 0, 0}, L"XMLMetadataDoc"},
    XmlCreate, XmlDestroy, XmlSetText, XmlOpenNode, XmlCloseNode, XmlSetAttribute,
    XmlAppendText, XmlSetCData, XmlToText, XmlParse, XmlAttributeCount, XmlChildCount,
    XmlSelectChild, XmlAttributeNameAt, XmlAttributeValueAt, XmlGetAttribute, XmlNodeName, XmlNodeText,
};
// clang-format on

} // namespace

// The suites are constants with static lifetime, so the references handed out stay valid while the
// program runs.
const OxSDK_PixmillSuite& PixmillSuite() { return kPixmillSuite; }
const OxSDK_MetadataLoaderSuite& MetadataLoaderSuite() { return kMetadataLoaderSuite; }
const OxSDK_XMLMetadataDocSuite& XMLMetadataDocSuite() { return kXMLMetadataDocSuite; }

// Gives null for an unknown command, which the caller must test before calling the result.
ServerCommandHandler FindServerCommand(const wchar_t* command)
{
    if (!command)
        return nullptr;
    auto found = CommandTable().find(command);
    return found == CommandTable().end() ? nullptr : found->second;
}

size_t ExtensionRecordCount() { return ExtensionList().size(); }
// Indexes stay stable, since the list only grows and a newer version takes over its predecessor's
// slot. An index past the end gives null.
ExtensionRecord* ExtensionRecordAt(size_t index)
{
    return index < ExtensionList().size() ? ExtensionList()[index] : nullptr;
}
