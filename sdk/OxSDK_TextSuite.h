// The "text" suite, which a text-rendering plug-in offers: the installed faces, font
// names and the font dialog, for the script functions fontExists, getFontList,
// chooseFont and getFontName.
#pragma once

#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called once per face; the plug-in may pass the same full face name twice.
typedef void (*FontNameCallback)(const wchar_t* name, const wchar_t* fullName, void* userData);

// ---- "text", version 2, 5 slots ------------------------------------------------------
typedef struct OxSDK_TextSuite {
    SuiteHeader header;
    void (*ListFonts)(FontNameCallback callback, void* userData);
    wchar_t* (*GetFontName)(const wchar_t* name); // owned by the plug-in, or null
    void (*FreeFontName)(wchar_t* name);          // a text slot 1 returned
    int (*ChooseFont)(void);
    int (*FontExists)(const wchar_t* faceName); // 1 or 0
} OxSDK_TextSuite;

static_assert(sizeof(OxSDK_TextSuite) == 16 + 5 * 8, "text has 5 slots");

#define OXSDK_TEXT_SUITE_NAME L"text"
#define OXSDK_TEXT_SUITE_VERSION 2

#ifdef __cplusplus
}
#endif
