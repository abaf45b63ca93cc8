// The generation lock: one generation at a time across every process and thread of the
// installation. An advisory lock on a fixed file that is never removed (removing a held
// lock file would let a second holder in); the system frees it when its holder dies. A
// mutex in the process comes first, so threads of one process queue there.
#pragma once

#include <string>

namespace dreamloom {

constexpr int kLockTimedOut = 64;
constexpr int kLockPathMissing = 1;

class SdLock {
public:
    SdLock() = default;
    ~SdLock() { Release(); }
    SdLock(const SdLock&) = delete;
    SdLock& operator=(const SdLock&) = delete;

    // Tries tries times, one second apart: 0 when held, kLockTimedOut, or
    // kLockPathMissing when the file cannot be opened.
    int Acquire(const std::string& nativePath, int tries);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    bool m_ownsMutex = false;
};

} // namespace dreamloom
