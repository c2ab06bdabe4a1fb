// KYLCU_CPURT_ASAN is defined when the runtime is built under AddressSanitizer
// (GCC's and clang's ways of saying so), for the paths the sanitizer must see.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KYLCU_CPURT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYLCU_CPURT_ASAN 1
#endif
#endif
