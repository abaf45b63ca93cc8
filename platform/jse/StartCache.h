// Internal to the engine layer: the start cache, the engine's built-in code prepared once
// (at build time, by jse_start_cache) and read by every later process in place of
// preparing it again, which is most of what making a thread's engine context costs.
#pragma once

#include <js/Initialization.h>

namespace jse {

// The cache file's name, beside the library or program holding the engine layer.
inline constexpr const char* kStartCacheName = "jse-start.cache";

// Names this build of the engine library to the cache format, so a cache written by
// another build is refused when read. Once per process, after the engine's start.
void InstallEngineBuildId();

// The cache beside the engine layer's file, read once; empty when it is missing, not a
// regular file of sane size, or unreadable. The bytes stay for the life of the process.
JS::SelfHostedCache StartCache();

// The writer InitSelfHostedCode calls when cacheTo is set (before a thread's context is
// made); null otherwise.
JS::SelfHostedWriter StartCacheWriter();
void SetStartCacheTarget(const char* path);

}  // namespace jse
