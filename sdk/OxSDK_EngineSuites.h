// The engine suites beyond the media model: "Pixmill" (server commands, extension
// records, named hook records), "MetadataLoader" (the metadata-loader registry),
// "XMLMetadataDoc" (XML documents for metadata, worked on at their current node) and
// "Ductus" (script classes of plug-ins and the pipe objects of script Media objects).
// All four are version 3; callers test the version before any slot that needs it.
#pragma once

#include "OxSDK_MetadataLoader.h"
#include "OxSDK_Suite.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- "Pixmill", version 3, 9 slots; slots 6 to 8 need version 3 ----------------------

// A command of the request server's message protocol: non-zero when it handled the
// message, 0 to let the server's own commands try.
typedef int (*ServerCommandHandler)(void* connection, void* message, const wchar_t* text);

typedef struct ExtensionRecord ExtensionRecord;
// Called with the replaced record when a newer version of its name registers.
typedef void (*ExtensionShutdown)(ExtensionRecord* record);

// Owned by the registering module; the engine keeps the pointer.
struct ExtensionRecord {
    uint32_t size;
    uint32_t reserved0;
    const char* name; // byte 8, compared without regard to case
    uint32_t version; // byte 16
    uint32_t reserved1;
    void* reserved2[3];
    void* state; // byte 48: the engine's; cleared on registration
    void* reserved3;
    ExtensionShutdown shutdown; // byte 64
};

// A named function table other modules find by name or kind; owned by the registering
// module. Kind-specific function pointers follow from byte 24.
typedef struct HookRecord {
    const wchar_t* name; // case-sensitive
    const wchar_t* kind;
    int32_t version; // 0 or less: always replaces a record of the same name
    int32_t reserved;
} HookRecord;

// The hook kind "FarshareUrlDownloader" the remote file system searches:
// download(url, temporary file path, validator text of the cached copy (empty when
// none), wchar_t** result text) answers 200 when the temporary file holds a new copy
// (the result text, host heap, is then its validator), a negative value to let the next
// record try, any other code when it handled the URL without a new copy (the result text
// is then an error text).
typedef struct UrlDownloaderHook {
    HookRecord hook;
    int (*download)(const wchar_t* url, const wchar_t* tempPath, const wchar_t* validator, wchar_t** resultText);
} UrlDownloaderHook;

// The hook "RunStop" (kind "RunStop") the command-line runner registers before its run:
// stopping() answers nonzero from the moment a stop signal arrived. A device then starts
// no program, waits on none, and tries nothing again; the run is ending.
typedef struct RunStopHook {
    HookRecord hook;
    int (*stopping)(void);
} RunStopHook;

typedef struct HookIterator HookIterator;

typedef struct OxSDK_PixmillSuite {
    SuiteHeader header;
    int (*RegisterServerCommand)(const wchar_t* command, ServerCommandHandler handler); // 1
    void (*UnregisterServerCommand)(const wchar_t* command, ServerCommandHandler handler);
    void (*RegisterExtension)(ExtensionRecord* record);
    int (*RegisterHook)(HookRecord* record);   // 0
    int (*UnregisterHook)(HookRecord* record); // 0 removed, -1 not the registered record
    HookRecord* (*FindHook)(const wchar_t* name);
    HookIterator* (*HookIterateBegin)(const wchar_t* kind);
    HookRecord* (*HookIterateNext)(HookIterator* iterator);
    void (*HookIterateEnd)(HookIterator* iterator);
} OxSDK_PixmillSuite;

// ---- "MetadataLoader", version 3, 6 slots ---------------------------------------------
typedef struct OxSDK_MetadataLoaderSuite {
    SuiteHeader header;
    int (*Register)(MetadataLoaderRecord* record);
    int (*Unregister)(MetadataLoaderRecord* record);
    MetadataLoaderRecord* (*Find)(const wchar_t* kind, const wchar_t* formatName);
    int (*KindCount)(void);
    const wchar_t* (*KindAt)(unsigned index);
    int (*HasKind)(const wchar_t* kind); // 1 or 0
} OxSDK_MetadataLoaderSuite;

// ---- "XMLMetadataDoc", version 3, 18 slots --------------------------------------------
// Returned texts stay owned by the document; ToText's text is freed with the Util suite.
typedef struct OxSDK_XMLMetadataDocSuite {
    SuiteHeader header;
    int (*Create)(XmlDocument** out);
    void (*Destroy)(XmlDocument* doc);
    int (*SetText)(XmlDocument* doc, const wchar_t* text);
    int (*OpenNode)(XmlDocument* doc, const wchar_t* name, int alwaysNew);
    int (*CloseNode)(XmlDocument* doc);
    int (*SetAttribute)(XmlDocument* doc, const wchar_t* name, const wchar_t* value);
    int (*AppendText)(XmlDocument* doc, const wchar_t* text);
    int (*SetCData)(XmlDocument* doc, int cdata);
    int (*ToText)(XmlDocument* doc, wchar_t** out);
    int (*Parse)(XmlDocument* doc, const wchar_t* xml);
    size_t (*AttributeCount)(XmlDocument* doc);
    size_t (*ChildCount)(XmlDocument* doc);
    int (*SelectChild)(XmlDocument* doc, int index);
    const wchar_t* (*AttributeNameAt)(XmlDocument* doc, int index);
    const wchar_t* (*AttributeValueAt)(XmlDocument* doc, int index);
    const wchar_t* (*GetAttribute)(XmlDocument* doc, const wchar_t* name);
    const wchar_t* (*NodeName)(XmlDocument* doc);
    const wchar_t* (*NodeText)(XmlDocument* doc);
} OxSDK_XMLMetadataDocSuite;

// ---- "Ductus", version 3, 5 slots -----------------------------------------------------
// The script engine's context and variables, as the plug-in's script function got them.
typedef struct jseContext_* DuctusContext;
typedef struct _seAPIVar* DuctusVariable;
// A script library: the engine calls `add` for every script run it sets up, with the run's
// engine link and its own run record as host data; `add` hands the library's function
// table to jseAddLibrary on that link and answers 0 or an error code. The registry keeps
// the pointer, so a descriptor lives as long as the process (static data).
struct ScriptContext;
typedef struct ScriptLibraryDescriptor {
    uint32_t size; // 24; not read
    uint16_t version;
    uint16_t reserved;
    const wchar_t* name;
    int (*add)(DuctusContext link, struct ScriptContext* hostData);
} ScriptLibraryDescriptor;
OXSDK_OPAQUE(PipeObj);

typedef struct OxSDK_DuctusSuite {
    SuiteHeader header;
    int (*SetMediaObject)(DuctusContext cx, DuctusVariable var, PipeObj* object);               // 0
    int (*GetMediaObject)(DuctusContext cx, DuctusVariable var, int32_t* flags, PipeObj** out); // 0
    int (*IsMediaObject)(DuctusContext cx, DuctusVariable var);
    int (*AddLibrary)(const ScriptLibraryDescriptor* descriptor);
    int (*NewMediaObject)(DuctusContext cx, DuctusVariable* out, PipeObj* object);
} OxSDK_DuctusSuite;

static_assert(offsetof(ExtensionRecord, name) == 8 && offsetof(ExtensionRecord, version) == 16 &&
                  offsetof(ExtensionRecord, state) == 48 && offsetof(ExtensionRecord, shutdown) == 64,
              "modules fill extension records by offset");
static_assert(offsetof(UrlDownloaderHook, download) == 24, "kind-specific slots start at byte 24");
static_assert(sizeof(OxSDK_PixmillSuite) == 16 + 9 * 8, "Pixmill has 9 slots");
static_assert(sizeof(OxSDK_MetadataLoaderSuite) == 16 + 6 * 8, "MetadataLoader has 6 slots");
static_assert(sizeof(OxSDK_XMLMetadataDocSuite) == 16 + 18 * 8, "XMLMetadataDoc has 18 slots");
static_assert(sizeof(OxSDK_DuctusSuite) == 16 + 5 * 8, "Ductus has 5 slots");
static_assert(sizeof(ScriptLibraryDescriptor) == 24 && offsetof(ScriptLibraryDescriptor, add) == 16,
              "devices build descriptors by this layout");

#ifdef __cplusplus
}
#endif
