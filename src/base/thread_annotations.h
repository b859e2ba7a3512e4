// Clang's thread-safety annotations, checked by -Wthread-safety in a clang build (scripts/tidy)
// and empty for other compilers. A member marked GUARDED_BY(m) may be touched only while `m` is
// held; a function marked REQUIRES(m) only be called with `m` held.
#pragma once

#if defined(__clang__)
#define TUNELARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TUNELARK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TUNELARK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TUNELARK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TUNELARK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TUNELARK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TUNELARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TUNELARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TUNELARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TUNELARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TUNELARK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
