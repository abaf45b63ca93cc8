#include "platform/jse/StartCache.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <js/BuildId.h>
#include <jsapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace jse {
namespace {

// A start cache is a few hundred KB; anything far larger is not one.
constexpr off_t kLargestCache = 64 * 1024 * 1024;

// The GNU build id of the loaded object that holds address, as hex; empty without one.
std::string BuildIdAt(const void* address) {
  struct Search {
    uintptr_t address;
    std::string id;
  } search{reinterpret_cast<uintptr_t>(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && s->address >= start && s->address < start + segment.p_memsz) holds = true;
        }
        if (!holds) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_NOTE) continue;
          const auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr);
          const uint8_t* end = at + segment.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const uint8_t* name = at + sizeof(ElfW(Nhdr));
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              char hex[3];
              for (uint32_t k = 0; k < note->n_descsz; ++k) {
                std::snprintf(hex, sizeof hex, "%02x", desc[k]);
                s->id += hex;
              }
              return 1;
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        return 1;
      },
      &search);
  return search.id;
}

// The engine's version and its library's build id; without a build id the library
// file's identity (size, time, inode) stands in.
std::string EngineBuildId() {
  const void* engine = reinterpret_cast<const void*>(&JS_GetImplementationVersion);
  std::string id = std::string(JS_GetImplementationVersion()) + "/";
  std::string build = BuildIdAt(engine);
  Dl_info info{};
  struct stat file {};
  if (build.empty() && dladdr(engine, &info) && info.dli_fname && stat(info.dli_fname, &file) == 0)
    build = std::to_string(file.st_size) + "-" + std::to_string(file.st_mtime) + "-" + std::to_string(file.st_ino);
  return id + build;
}

bool GiveBuildId(JS::BuildIdCharVector* out) {
  static const std::string id = EngineBuildId();
  return out->append(id.data(), id.size());
}

// The folder of the file (library or program) that holds this code, with its slash.
std::string OwnFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&StartCache), &info) || !info.dli_fname) return {};
  std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// The file: a mark, the hash of the engine's bytes, then the bytes. The engine trusts
// what it decodes as it trusts its own code, so a damaged cache must never reach it: the
// hash catches damage, and the file is read only where the library itself could be (a
// file and folder that no other user may write). It is mapped, not read: the engine
// borrows the bytes for the life of the process, and mapped file pages cost no fresh
// memory. Like the library beside it, the file is only ever replaced by a rename, so a
// mapping never sees it change.
constexpr char kMark[8] = {'V', 'J', 'S', 'E', 'S', 'C', '0', '2'};
constexpr size_t kHeaderBytes = sizeof kMark + sizeof(uint64_t);

// FNV-1a over 64-bit words (then the tail's bytes): a start-up cost, so eight bytes a step.
uint64_t HashBytes(const uint8_t* bytes, size_t length) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t hash = 14695981039346656037ull;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    hash = (hash ^ word) * kPrime;
  }
  for (; i < length; ++i) hash = (hash ^ bytes[i]) * kPrime;
  return hash;
}

bool OthersMayWrite(const struct stat& file) {
  return (file.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (file.st_uid != geteuid() && file.st_uid != 0);
}

}  // namespace

MappedStartCache::~MappedStartCache() {
  if (mapping_) munmap(mapping_, mappedBytes_);
}

MappedStartCache MappedStartCache::Open(const std::string& folder) {
  MappedStartCache cache;
  struct stat place {};
  if (folder.empty() || stat(folder.c_str(), &place) != 0 || OthersMayWrite(place)) return cache;
  const int fd = open((folder + kStartCacheName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return cache;
  struct stat file {};
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && !OthersMayWrite(file) &&
      file.st_size > static_cast<off_t>(kHeaderBytes) && file.st_size <= kLargestCache) {
    const size_t size = static_cast<size_t>(file.st_size);
    void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at != MAP_FAILED) {
      cache.mapping_ = at;
      cache.mappedBytes_ = size;
    }
  }
  close(fd);
  if (!cache.mapping_) return cache;
  const auto* bytes = static_cast<const uint8_t*>(cache.mapping_);
  uint64_t hash = 0;
  std::memcpy(&hash, bytes + sizeof kMark, sizeof hash);
  const size_t length = cache.mappedBytes_ - kHeaderBytes;
  // A damaged file is unmapped at once (by cache's destructor).
  if (std::memcmp(bytes, kMark, sizeof kMark) != 0 || HashBytes(bytes + kHeaderBytes, length) != hash)
    return MappedStartCache();
  cache.bytes_ = JS::SelfHostedCache(bytes + kHeaderBytes, length);
  return cache;
}

namespace {

bool WriteWhole(int fd, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, bytes + done, length - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string& Target() {
  static std::string target;
  return target;
}

// Written whole to a temporary name, then renamed over the target.
bool WriteCache(JSContext*, JS::SelfHostedCache bytes) {
  const std::string& target = Target();
  const std::string temporary = target + ".part";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t header[kHeaderBytes];
  std::memcpy(header, kMark, sizeof kMark);
  const uint64_t hash = HashBytes(bytes.data(), bytes.size());
  std::memcpy(header + sizeof kMark, &hash, sizeof hash);
  bool whole = WriteWhole(fd, header, sizeof header) && WriteWhole(fd, bytes.data(), bytes.size());
  whole = close(fd) == 0 && whole;
  if (!whole || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

void InstallEngineBuildId() { JS::SetProcessBuildIdOp(GiveBuildId); }

JS::SelfHostedCache StartCache() {
  static const MappedStartCache cache = MappedStartCache::Open(OwnFolder());
  return cache.Bytes();
}

JS::SelfHostedWriter StartCacheWriter() { return Target().empty() ? nullptr : WriteCache; }

void SetStartCacheTarget(const char* path) { Target() = path ? path : ""; }

}  // namespace jse
