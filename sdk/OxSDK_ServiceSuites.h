// The service suites: "Properties" (the property store), "Util" (host heap, lists,
// dictionaries, logging), "Log" (capturing the engine's log lines) and "Modules" (event
// listeners and the engine's globals). Each record is the suite's slot table in slot
// order; callers test the version before a slot (the comment names the slots that need
// version 3).
#pragma once

#include "OxSDK_Lists.h"
#include "OxSDK_Suite.h"

#include <stdarg.h>

// Log levels of the Util suite's logging slots (single bits, most severe first).
OXSDK_CONSTANT(int, kOxLogSystem, 1);
OXSDK_CONSTANT(int, kOxLogSevere, 2);
OXSDK_CONSTANT(int, kOxLogError, 4);
OXSDK_CONSTANT(int, kOxLogStatus, 8);
OXSDK_CONSTANT(int, kOxLogWarning, 16);
OXSDK_CONSTANT(int, kOxLogInfo, 32);
OXSDK_CONSTANT(int, kOxLogDebug, 64);

#ifdef __cplusplus
extern "C" {
#endif

// Engine objects that plug-ins hold only by pointer.
typedef struct OxSDK_PropertyTable OxSDK_PropertyTable; // null: the global store's root
typedef struct OxSDK_PropertyIterator OxSDK_PropertyIterator;
typedef struct OxSDK_LogBroadcaster OxSDK_LogBroadcaster;

// ---- "Properties", version 3, 12 slots; slot 10 needs version 3 ----------------------
typedef struct OxSDK_PropertiesSuite {
    SuiteHeader header;
    const wchar_t* (*GetString)(OxSDK_PropertyTable* table, const wchar_t* key); // never null
    const wchar_t* (*GetHelp)(OxSDK_PropertyTable* table, const wchar_t* key);
    const wchar_t* (*GetType)(OxSDK_PropertyTable* table, const wchar_t* key);
    int (*GetInt)(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue);
    double (*GetDouble)(OxSDK_PropertyTable* table, const wchar_t* key, double defaultValue);
    int (*GetBool)(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue); // -1 true, 0 false
    OxSDK_PropertyTable* (*GetTable)(OxSDK_PropertyTable* table, const wchar_t* key);
    int (*IterateBegin)(OxSDK_PropertyIterator** out, OxSDK_PropertyTable* table, const wchar_t* key);
    const wchar_t* (*IterateNext)(OxSDK_PropertyIterator* iterator, bool* isTable);
    void (*IterateEnd)(OxSDK_PropertyIterator* iterator);
    void (*ForceValue)(OxSDK_PropertyTable* table, const wchar_t* key, const wchar_t* value);
    void (*DeleteValue)(OxSDK_PropertyTable* table, const wchar_t* key);
} OxSDK_PropertiesSuite;

static_assert(sizeof(OxSDK_PropertiesSuite) == 16 + 12 * 8, "Properties has 12 slots");

// ---- "Util", version 3, 26 slots; slots 10 to 16 and 21 need version 3 ---------------
typedef struct OxSDK_UtilSuite {
    SuiteHeader header;
    void* (*Malloc)(size_t n);
    void* (*Calloc)(size_t n);
    int (*Realloc)(void** block, size_t n); // 1 when *block is null afterwards
    void (*Free)(void* block);
    void (*FreeAndNull)(void** block);
    void (*LogV)(int level, const wchar_t* format, va_list args);
    const wchar_t* (*DictionaryFind)(StringDict* dict, const wchar_t* key);
    wchar_t* (*StrDup)(const wchar_t* text);
    size_t (*StringListCount)(const StringList* list);
    const wchar_t* (*StringListGet)(const StringList* list, size_t index);
    StringDict* (*NewDictionary)(int caseInsensitive);
    void (*FreeDictionary)(StringDict* dict);
    void (*DictionarySet)(StringDict* dict, const wchar_t* key, const wchar_t* value);
    void (*DictionarySetInt)(StringDict* dict, const wchar_t* key, int value);
    void (*DictionarySetDouble)(StringDict* dict, const wchar_t* key, double value);
    StringDict* (*CloneDictionary)(StringDict* dict);
    S32List* (*NewS32List)(int count);
    S32List* (*CopyS32List)(const S32List* list);
    void (*Free2)(void* block); // the same function as Free
    int (*DictionaryContains)(StringDict* dict, const wchar_t* key);
    const wchar_t* (*DictionaryGet)(StringDict* dict, const wchar_t* key, const wchar_t* defaultValue);
    int (*DictionaryGetBool)(StringDict* dict, const wchar_t* key, int defaultValue);
    void (*DictionarySetBool)(StringDict* dict, const wchar_t* key, int value);
    int (*DictionaryGetInt)(StringDict* dict, const wchar_t* key, int defaultValue);
    double (*DictionaryGetDouble)(StringDict* dict, const wchar_t* key, double defaultValue);
    void (*LogToFileV)(const wchar_t* fileName, int level, const wchar_t* format, va_list args);
} OxSDK_UtilSuite;

static_assert(sizeof(OxSDK_UtilSuite) == 16 + 26 * 8, "Util has 26 slots");

// ---- "Log", version 3, 5 slots --------------------------------------------------------
typedef struct OxSDK_LogSuite {
    SuiteHeader header;
    OxSDK_LogBroadcaster* (*CaptureToBuffer)(int bufferOn, int passOn);
    const wchar_t* (*GetBufferText)(OxSDK_LogBroadcaster* capture);
    void (*ClearBuffer)(OxSDK_LogBroadcaster* capture);
    void (*EnableBuffer)(OxSDK_LogBroadcaster* capture, int on);
    void (*EnablePass)(OxSDK_LogBroadcaster* capture, int on);
} OxSDK_LogSuite;

static_assert(sizeof(OxSDK_LogSuite) == 16 + 5 * 8, "Log has 5 slots");

// ---- "Modules", version 3, 7 slots ----------------------------------------------------

// A listener: called as callback(code, listenerContext, data1, data2). Its address is its
// identity in the registry.
typedef void (*OxSDK_NotificationCallback)(uint64_t code, void* listenerContext, void* data1, void* data2);

// A shared pointer as the engine holds it: the object and its shared reference count.
typedef struct OxSDK_CountedPtr {
    void* object;
    int32_t* count;
} OxSDK_CountedPtr;

// The engine's globals, made once per process and never freed.
typedef struct HostGlobals {
    OxSDK_CountedPtr properties; // the global property dictionary (empty when none)
    OxSDK_CountedPtr logger;     // the global logger (empty when none)
    void* fileSystems;           // the virtual file system's registry, or null
} HostGlobals;

static_assert(sizeof(HostGlobals) == 40, "plug-ins read this record by offset");

typedef struct OxSDK_ModulesSuite {
    SuiteHeader header;
    void (*AddListener)(OxSDK_NotificationCallback callback, uint64_t eventCode, void* listenerContext);
    void (*AddCrossModuleListener)(OxSDK_NotificationCallback callback, void* listenerContext);
    void (*RemoveListener)(OxSDK_NotificationCallback callback);
    void (*RemoveListener2)(OxSDK_NotificationCallback callback); // the same function again
    void (*Broadcast)(uint64_t eventCode, void* data1, void* data2, int crossModule);
    void (*Reserved)(void); // null
    HostGlobals* (*GetHostGlobals)(void);
} OxSDK_ModulesSuite;

static_assert(sizeof(OxSDK_ModulesSuite) == 16 + 7 * 8, "Modules has 7 slots");

#ifdef __cplusplus
}
#endif
