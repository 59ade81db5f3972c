// Whether this build carries the sanitizers' runtime, which needs more of
// the system at exit than the program itself does (its leak checker reads
// /proc, clones a helper and traces the threads).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORELD_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORELD_SANITIZER_RUNTIME 1
#endif
#endif
