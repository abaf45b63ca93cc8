// Plain data that the engine and plug-ins exchange across the C boundary: integer lists,
// text lists and string dictionaries. Every block here comes from the host heap (the
// engine's malloc); a plug-in frees it only through the Util suite, never with its own
// run time.
#pragma once

#include "sdk/OxSDK_Base.h"

#ifdef __cplusplus
extern "C" {
#endif

// A list of signed 32-bit integers: the count, then the values from byte 8. New lists
// hold 12 + 4 x count bytes (4 bytes beyond the last value), zero-filled.
typedef struct S32List {
    uint64_t count;
    int32_t values[];
} S32List;

// An engine-owned list of wide texts; plug-ins read it (count, i-th text) through the
// Util suite and never free it.
typedef struct StringList StringList;

// The entry map of a dictionary: the engine's own, never read by plug-ins.
typedef struct StringDictMap StringDictMap;

typedef struct StringDictLink StringDictLink;

// A string-to-string dictionary that may fall back to another one for keys it lacks.
typedef struct StringDict {
    StringDictMap* map;   // owned
    StringDictLink* link; // owned (the record, not what it points at), or null
} StringDict;

typedef void (*StringDictVisitFn)(const wchar_t* key, const wchar_t* value, void* context);

// The fallback of a dictionary: the four operations ask the target for what the owner
// lacks. Size first: fields past a smaller size are absent. A record of size 48 (no
// release field) never owns its target.
struct StringDictLink {
    uint32_t size;      // byte 0: sizeof(StringDictLink) for records the engine makes
    StringDict* target; // byte 8
    int (*contains)(StringDictLink* link, const wchar_t* key);       // byte 16
    const wchar_t* (*get)(StringDictLink* link, const wchar_t* key); // byte 24
    StringDictLink* (*clone)(StringDictLink* link);                  // byte 32: null = no fallback in the clone
    void (*iterate)(StringDictLink* link, StringDictVisitFn fn, void* context); // byte 40
    // byte 48: frees what the link owns (the target a clone made), called by the
    // dictionary's free before the record itself is freed; null when it owns nothing.
    void (*release)(StringDictLink* link);
};

// Size of a link record without the release field.
#define STRING_DICT_LINK_BASE_SIZE 48u

#ifdef __cplusplus
} // extern "C"
#endif
