/* Test loader libraries ("*.pdvl"). LOADER_SKIP: skips its device. LOADER_REDIRECT:
   loads the file beside the device whose extension is ".impl" instead of the device.
   Neither defined: a library without the loader export. */
#include "sdk/OxSDK_Device.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#if defined(LOADER_SKIP)
__attribute__((visibility("default"))) void* OxSDKDeviceLoaderEntrypoint(const SuiteHeader* host,
                                                                         const wchar_t* devicePath)
{
    (void)host;
    (void)devicePath;
    return OXSDK_LOADER_SKIP;
}
#elif defined(LOADER_REDIRECT)
__attribute__((visibility("default"))) void* OxSDKDeviceLoaderEntrypoint(const SuiteHeader* host,
                                                                         const wchar_t* devicePath)
{
    char path[1024];
    size_t length;
    (void)host;
    length = wcstombs(path, devicePath, sizeof path - 8);
    if (length == (size_t)-1 || length < 4)
        return NULL;
    strcpy(path + length - 4, ".impl"); /* x.pdv becomes x.impl */
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
#else
__attribute__((visibility("default"))) int NotALoader(void) { return 0; }
#endif
