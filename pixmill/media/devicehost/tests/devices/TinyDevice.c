/* Test device in plain C: it reaches the engine through the host object and the suite
   records alone. At load it logs through the Util suite and offers a suite "tinyc"; at
   unload it removes the suite and logs its own file name, so the unload order shows. */
#define _GNU_SOURCE
#include "sdk/OxSDK_Device.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"

#include <dlfcn.h>
#include <stdlib.h>

#ifndef TINY_RESULT
#define TINY_RESULT 0
#endif

static const SuiteHeader* g_host;

static int TinyAnswer(void) { return 42; }

static const struct {
    SuiteHeader header;
    int (*answer)(void);
} g_tinySuite = {{2, {0, 0, 0}, L"tinyc"}, TinyAnswer};

static const SuiteHeader* FindSuite(const wchar_t* name, int version)
{
    if (!g_host)
        return NULL;
    OxSDK_MainGetSuiteProc getSuite = (OxSDK_MainGetSuiteProc)OXSDK_SUITE_SLOT(g_host, 0);
    const SuiteHeader* suite = getSuite(name);
    return suite && suite->version >= version ? suite : NULL;
}

static void Log(const wchar_t* format, ...)
{
    const OxSDK_UtilSuite* util = (const OxSDK_UtilSuite*)FindSuite(L"Util", 2);
    if (!util)
        return;
    va_list args;
    va_start(args, format);
    util->LogV(kOxLogInfo, format, args);
    va_end(args);
}

/* This library's own file, as loaded. */
static void OwnFile(wchar_t* out, size_t capacity)
{
    Dl_info info;
    out[0] = 0;
    if (dladdr((void*)TinyAnswer, &info) && info.dli_fname)
        mbstowcs(out, info.dli_fname, capacity - 1);
    out[capacity - 1] = 0;
}

__attribute__((visibility("default"))) int OxSDKDeviceEntrypoint(int reason, void* hostOrInfo,
                                                                 const ApplicationInfo* app)
{
    wchar_t file[512];
    const OxSDK_PipeSuite* pipe;
    (void)app;
    switch (reason) {
    case kDeviceLoad:
        g_host = (const SuiteHeader*)hostOrInfo;
        if (TINY_RESULT != 0)
            return TINY_RESULT;
        pipe = (const OxSDK_PipeSuite*)FindSuite(L"Pipe", 2);
        if (pipe)
            pipe->AddSuite(&g_tinySuite.header);
        OwnFile(file, 512);
        Log(L"tinyc: loaded %ls", file);
        return kDeviceKeep;
    case kDeviceUnload:
        pipe = (const OxSDK_PipeSuite*)FindSuite(L"Pipe", 2);
        if (pipe)
            pipe->RemoveSuite(&g_tinySuite.header);
        OwnFile(file, 512);
        Log(L"tinyc: unloaded %ls", file);
        return 0;
    case kDeviceInfo:
    case 3:
    case kDeviceInfoLast: {
        DeviceInfo* info = (DeviceInfo*)hostOrInfo;
        info->version = L"0.1";
        info->description = L"Tiny C test device";
        info->copyright = L"Test data";
        return 0;
    }
    default:
        return 0;
    }
}
