// Suites: versioned records of C function pointers through which plug-ins reach the engine.
// A plug-in never links against the engine; the host object ("Main") handed to its entry
// point finds every suite by its wide name.
#pragma once

#include "OxSDK_Base.h"

#ifdef __cplusplus
extern "C" {
#endif

// The start of every suite record and of the host object. Slot n, a function pointer,
// follows at byte 16 + 8n.
typedef struct SuiteHeader {
    int16_t version;
    int16_t reserved[3];
    const wchar_t* name;
} SuiteHeader;

static_assert(sizeof(SuiteHeader) == 16, "SuiteHeader is 16 bytes");
static_assert(offsetof(SuiteHeader, name) == 8, "the suite name is at byte 8");

typedef const SuiteHeader* (*OxSDK_MainGetSuiteProc)(const wchar_t* suiteName);

// The host object: version 2, the name "Main", one slot.
typedef struct OxSDK_MainSuite {
    SuiteHeader header;
    OxSDK_MainGetSuiteProc GetSuite;
} OxSDK_MainSuite;

static_assert(sizeof(OxSDK_MainSuite) == 24, "the host object has one slot");

// The address of slot n of a suite record.
#define OXSDK_SUITE_SLOT(suite, n) (((void* const*)((const char*)(suite) + 16))[(n)])

#ifdef __cplusplus
}
#endif
