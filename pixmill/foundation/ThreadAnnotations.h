// Says which lock guards which state, so clang's thread-safety analysis (-Wthread-safety)
// checks every access at compile time. The macros expand to nothing on other compilers.
//
// A lock type is a CAPABILITY; its lock and unlock functions ACQUIRE and RELEASE it, and a
// scoped holder is a SCOPED_CAPABILITY. State names its lock with GUARDED_BY (the member
// itself) or PT_GUARDED_BY (what a pointer member points to); a function that expects the
// caller to hold a lock says REQUIRES, one that takes the lock itself says EXCLUDES.
//
// The analysis knows no recursive lock: a function reached while its caller already holds
// a Util::Mutex says REQUIRES and does not lock again, never EXCLUDES (see docs/design.md,
// "Errors and locks").
#pragma once

#if defined(__clang__)
#define VELUMI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELUMI_THREAD_ANNOTATION(x)
#endif

// Types
#define CAPABILITY(name) VELUMI_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VELUMI_THREAD_ANNOTATION(scoped_lockable)

// State
#define GUARDED_BY(lock) VELUMI_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) VELUMI_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) VELUMI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELUMI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions
#define REQUIRES(...) VELUMI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELUMI_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELUMI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELUMI_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELUMI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELUMI_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELUMI_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELUMI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELUMI_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VELUMI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(lock) VELUMI_THREAD_ANNOTATION(assert_capability(lock))
#define RETURN_CAPABILITY(lock) VELUMI_THREAD_ANNOTATION(lock_returned(lock))

// For a function whose holds the analysis cannot follow (a lock taken in one call and
// released in another); say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS VELUMI_THREAD_ANNOTATION(no_thread_safety_analysis)
