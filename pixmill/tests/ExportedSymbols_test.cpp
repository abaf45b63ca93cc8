// What a program and a plug-in see of libpixmill.so: its internals stay inside.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// RTLD_NOLOAD only finds a library that is already in the process, and null means it is not. A
// handle found this way still counts as a reference, so each test closes it.
void* LoadedEngine() { return dlopen("libpixmill.so", RTLD_NOW | RTLD_NOLOAD); }

TEST(EngineExports, EngineIsLoadedButItsInternalsAreNotFound)
{
    void* engine = LoadedEngine();
    ASSERT_NE(engine, nullptr) << "the test program is linked with libpixmill.so";
    // Engine functions of every kind of linkage and layer.
    const char* internals[] = {
        "_Z15PackbitsMaxSizei", // PackbitsMaxSize(int)
        "_Z8InitPipev",         // InitPipe()
        "OxSDK_PipeAddFileFormat",
        "OxSDK_PiffGetNativePath",
        "OxSDK_FileSysGetMountPath",
    };
    for (const char* name : internals) {
        EXPECT_EQ(dlsym(engine, name), nullptr) << name;
        // The global scope is searched as well, since a plug-in's undefined names are resolved
        // there and not through this handle.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    }
    dlclose(engine);
}

TEST(EngineExports, PluginKeepsItsOwnFunctionNamedLikeAnEngineInternal)
{
    struct Case {
        const char* plugin;
        const char* build;
    };
    const Case cases[] = {
        {NAME_CLASH_PLUGIN_hidden, "hidden like every device"},
        {NAME_CLASH_PLUGIN_default, "helper with default visibility"},
    };
    void* engine = LoadedEngine();
    ASSERT_NE(engine, nullptr);
    for (const Case& c : cases) {
        // RTLD_LOCAL keeps the first build's names out of the global scope, so they cannot serve
        // the second build's lookups.
        void* plugin = dlopen(c.plugin, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << c.build << ": " << dlerror();
        auto probe = reinterpret_cast<int (*)(int)>(dlsym(plugin, "NameClashProbe"));
        ASSERT_NE(probe, nullptr) << c.build;
        // The sign shows whose helper ran: only the plug-in's own turns 10 into -10.
        EXPECT_EQ(probe(10), -10) << c.build;
        dlclose(plugin);
    }
    dlclose(engine);
}

} // namespace
