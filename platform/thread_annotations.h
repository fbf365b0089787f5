// Lock rules that Clang's -Wthread-safety checks at every call site: a
// member GUARDED_BY a mutex is touched only while it is held, a function
// that REQUIRES it is called only by a holder, one that EXCLUDES it only by
// someone who does not hold it (the function takes it itself). Other
// compilers see nothing; the rules then stand as documentation the next
// Clang build checks.
#pragma once

#if defined(__clang__)
#define VM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VM_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VM_THREAD_ANNOTATION(lock_returned(x))
