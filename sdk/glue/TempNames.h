// The names processes make in temp:. Instances may share the folder (containers on one
// TMPDIR, each in a pid namespace of its own, where the same ids come again): every name
// carries its maker's id, the maker's pid namespace (the inode of /proc/self/ns/pid) and
// letters chosen at random, so it never meets another instance's, and the sweep of temp:
// tells a name of this namespace from one it must leave alone.
#pragma once

#include <cstddef>
#include <string>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

// This process's pid namespace; 0 when it cannot be read.
inline unsigned long long OwnPidNamespaceId()
{
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<unsigned long long>(info.st_ino) : 0;
}

// "<pid>-<pid namespace>": whose a name in temp: is. Read at each use: a forked process
// has an id, and may have a namespace, of its own.
inline std::string TempOwnerPart() { return std::to_string(::getpid()) + "-" + std::to_string(OwnPidNamespaceId()); }

// count lower-case letters and digits from the kernel's random source.
inline std::string RandomNamePart(size_t count)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes(count, '\0');
    for (size_t got = 0; got < count;) {
        const ssize_t read = ::getrandom(bytes.data() + got, count - got, 0);
        if (read > 0)
            got += static_cast<size_t>(read);
    }
    for (char& c : bytes)
        c = kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
    return bytes;
}

// How many random letters end a T or L name.
constexpr size_t kTempNameRandomLetters = 8;

} // namespace oxsdk
