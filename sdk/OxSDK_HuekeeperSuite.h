// The "huekeeper" suite: the colour management device's record. The engine looks it up
// by name when it needs a colour conversion and calls slot 14 (OXSDK_SUITE_SLOT), only
// from version 3 on; without the suite CMYK colour matching answers 54.
#pragma once

#include "OxSDK_Base.h"
#include "OxSDK_MediaSuites.h"
#include "OxSDK_PipeContext.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// An open colour profile, counted: every copy the suite hands out is released once through
// the suite. Only the colour management device reads its fields.
typedef struct ProfileHandle ProfileHandle;

// A list of profile files: the count, then that many virtual paths. The list and every
// path come from the Util suite's heap; the suite frees them.
typedef struct ProfileList {
    uint64_t count;
    wchar_t* paths[1]; // count entries
} ProfileList;

static_assert(offsetof(ProfileList, paths) == 8, "callers read the paths after the count");

// Colour space codes, from a profile header's data or connection space (the engine's raster
// colour models where they meet: 1 RGB, 2 CMYK, 3 gray).
OXSDK_CONSTANT(int, kColorSpaceUnknown, 0);
OXSDK_CONSTANT(int, kColorSpaceRGB, 1);
OXSDK_CONSTANT(int, kColorSpaceCMYK, 2);
OXSDK_CONSTANT(int, kColorSpaceGray, 3);
OXSDK_CONSTANT(int, kColorSpaceLab, 6);
OXSDK_CONSTANT(int, kColorSpaceXYZ, 7);
OXSDK_CONSTANT(int, kColorSpaceHLS, 8);
OXSDK_CONSTANT(int, kColorSpaceHSV, 9);

// Profile class codes, from a profile header's class.
OXSDK_CONSTANT(int, kProfileClassUnknown, 0);
OXSDK_CONSTANT(int, kProfileClassDisplay, 1);
OXSDK_CONSTANT(int, kProfileClassInput, 3);
OXSDK_CONSTANT(int, kProfileClassOutput, 4);
OXSDK_CONSTANT(int, kProfileClassLink, 5);
OXSDK_CONSTANT(int, kProfileClassAbstract, 6);
OXSDK_CONSTANT(int, kProfileClassColorSpace, 7);
OXSDK_CONSTANT(int, kProfileClassNamedColor, 8);

// Converts the source raster's colours through the colour management engine (CMYK to RGB
// for the engine's callers) into a new raster in *out, which the caller owns and deletes.
// params may be null; the engine passes flag 1. 0 or an error code.
typedef int (*OxSDK_HuekeeperConvertRasterProc)(ParamSet* params, Raster* source, Raster** out, int flag);

OXSDK_CONSTANT(int32_t, kHuekeeperSuiteVersion, 3);
OXSDK_CONSTANT(int32_t, kHuekeeperSlotConvertRaster, 14);

// The record the device registers: slot n at byte 16 + 8n. Callers release what the slots
// hand out: handles through ReleaseProfile, lists through FreeProfileList, texts through
// the Util suite's free.
typedef struct OxSDK_HuekeeperSuite {
    SuiteHeader header;
    int (*SelectCMM)(void);                                                               // 0
    uint32_t (*GetProfileSize)(ProfileHandle* profile);                                   // 1
    int (*GetProfileData)(ProfileHandle* profile, uint8_t* buffer, uint32_t size);        // 2
    ProfileHandle* (*OpenProfileFromMemory)(const void* data, uint32_t size);             // 3
    void (*ReleaseProfile)(ProfileHandle* profile);                                       // 4
    int (*SetEmbeddedProfile)(PipeObj* object, ProfileHandle* profile);                   // 5
    ProfileHandle* (*GetEmbeddedProfile)(PipeObj* object);                                // 6
    ProfileHandle* (*OpenProfile)(const wchar_t* name, wchar_t** outError);               // 7
    int (*CorrectMedia)(PipeContext* context);                                            // 8
    int (*GetColorSpace)(ProfileHandle* profile);                                         // 9
    int (*DeclareParams)(PipeContext* context);                                           // 10
    ProfileHandle* (*PeekEmbeddedProfile)(PipeObj* object);                               // 11
    ProfileHandle* (*RetainProfile)(ProfileHandle* profile);                              // 12
    int (*CorrectMediaTo)(PipeContext* context, int colourSpace);                         // 13
    OxSDK_HuekeeperConvertRasterProc ConvertRaster;                                       // 14
    int (*GetClass)(ProfileHandle* profile);                                              // 15
    int (*GetConnectionSpace)(ProfileHandle* profile);                                    // 16
    ProfileList* (*ListProfiles)(uint32_t colourSpaceMask, uint32_t classMask);           // 17
    void (*FreeProfileList)(ProfileList* list);                                           // 18
    int (*GetProfileName)(ProfileHandle* profile, wchar_t** outName, wchar_t** outError); // 19
    int (*ShouldEmbedProfile)(int colourModel);                                           // 20
} OxSDK_HuekeeperSuite;

static_assert(sizeof(OxSDK_HuekeeperSuite) == 16 + 21 * 8, "21 slots after the header");
static_assert(offsetof(OxSDK_HuekeeperSuite, GetProfileSize) == 16 + 1 * 8, "slot 1");
static_assert(offsetof(OxSDK_HuekeeperSuite, CorrectMedia) == 16 + 8 * 8, "slot 8");
static_assert(offsetof(OxSDK_HuekeeperSuite, ConvertRaster) == 16 + 14 * 8, "slot 14");
static_assert(offsetof(OxSDK_HuekeeperSuite, GetProfileName) == 16 + 19 * 8, "slot 19");
static_assert(offsetof(OxSDK_HuekeeperSuite, ShouldEmbedProfile) == 16 + 20 * 8, "slot 20");

#define OXSDK_HUEKEEPER_SUITE_NAME L"huekeeper"

#ifdef __cplusplus
}
#endif
