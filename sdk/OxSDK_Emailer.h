// The "emailer" suite: an optional device that sends the engine's e-mailed log reports.
// The engine looks it up by name and calls these slots of the suite record (slot n is
// OXSDK_SUITE_SLOT(suite, n)); the record's version is not tested.
#pragma once

#include "OxSDK_Base.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0: the device is not available.
typedef int32_t (*OxSDK_EmailerStartProc)(void);
// A null *instance means failure.
typedef void (*OxSDK_EmailerCreateProc)(void** instance, const wchar_t* fromAddress, const wchar_t* smtpServer,
                                        const wchar_t* username, const wchar_t* password);
typedef void (*OxSDK_EmailerDestroyProc)(void* instance);
// Subject and body.
typedef void (*OxSDK_EmailerSetTextProc)(void* instance, const wchar_t* text);
// separators is a regular expression: "(;|,|:)".
typedef void (*OxSDK_EmailerSetRecipientsProc)(void* instance, const wchar_t* recipients, const wchar_t* separators);
// false: the report was not sent.
typedef bool (*OxSDK_EmailerSendProc)(void* instance);
typedef const wchar_t* (*OxSDK_EmailerLastErrorProc)(void* instance);

OXSDK_CONSTANT(int32_t, kEmailerSlotStart, 0);
OXSDK_CONSTANT(int32_t, kEmailerSlotCreate, 2);
OXSDK_CONSTANT(int32_t, kEmailerSlotDestroy, 3);
OXSDK_CONSTANT(int32_t, kEmailerSlotSubject, 8);
OXSDK_CONSTANT(int32_t, kEmailerSlotBody, 9);
OXSDK_CONSTANT(int32_t, kEmailerSlotRecipients, 11);
OXSDK_CONSTANT(int32_t, kEmailerSlotSend, 15);
OXSDK_CONSTANT(int32_t, kEmailerSlotLastError, 16);
OXSDK_CONSTANT(int32_t, kEmailerSlotCount, 17);

#ifdef __cplusplus
}
#endif
