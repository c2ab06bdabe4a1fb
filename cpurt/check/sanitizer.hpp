// KYLCU_CPURT_ASAN is defined when the runtime is built under AddressSanitizer,
// KYLCU_CPURT_TSAN under ThreadSanitizer (the racecheck build), each in
// GCC's and clang's ways of saying so, for the paths the sanitizer must see.
#pragma once

// The initcheck build's kernel-address instrumentation defines
// __SANITIZE_ADDRESS__ too, without AddressSanitizer's runtime.
#if defined(KYLCU_CPURT_INITCHECK)
#elif defined(__SANITIZE_ADDRESS__)
#define KYLCU_CPURT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYLCU_CPURT_ASAN 1
#endif
#endif

// The build defines it itself for the runtime's sources that it leaves
// uninstrumented (the scheduler, whose accesses are its own).
#if defined(KYLCU_CPURT_TSAN)
#elif defined(__SANITIZE_THREAD__)
#define KYLCU_CPURT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KYLCU_CPURT_TSAN 1
#endif
#endif
