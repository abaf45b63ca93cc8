// Internal to the engine layer: the start cache, the engine's built-in code prepared once
// (at build time, by jse_start_cache) and read by every later process in place of
// preparing it again, which is most of what making a thread's engine context costs.
#pragma once

#include <js/Initialization.h>

#include <cstddef>
#include <string>
#include <utility>

namespace jse {

// The cache file's name, beside the library or program holding the engine layer.
inline constexpr const char* kStartCacheName = "jse-start.cache";

// Names this build of the engine library to the cache format, so a cache written by
// another build is refused when read. Once per process, after the engine's start.
void InstallEngineBuildId();

// A cache file mapped read-only; its bytes are empty when the file is missing, not a
// regular file of sane size, writable by others, or damaged (wrong mark or hash).
class MappedStartCache {
 public:
  static MappedStartCache Open(const std::string& folder);  // folder ends with '/'
  MappedStartCache(MappedStartCache&& other) noexcept
      : mapping_(std::exchange(other.mapping_, nullptr)),
        mappedBytes_(other.mappedBytes_),
        bytes_(std::exchange(other.bytes_, JS::SelfHostedCache())) {}
  MappedStartCache& operator=(MappedStartCache&&) = delete;
  ~MappedStartCache();
  JS::SelfHostedCache Bytes() const { return bytes_; }

 private:
  MappedStartCache() = default;
  void* mapping_ = nullptr;
  size_t mappedBytes_ = 0;
  JS::SelfHostedCache bytes_;
};

// The cache beside the engine layer's file, mapped once; the engine borrows its bytes,
// which stay for the life of the process.
JS::SelfHostedCache StartCache();

// The writer InitSelfHostedCode calls when cacheTo is set (before a thread's context is
// made); null otherwise.
JS::SelfHostedWriter StartCacheWriter();
void SetStartCacheTarget(const char* path);

}  // namespace jse
