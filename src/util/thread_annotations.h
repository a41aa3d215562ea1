// Lock rules the compiler checks: Clang's thread-safety analysis (-Wthread-safety, an error in
// the clang builds) reads these attributes; other compilers see nothing. Put GUARDED_BY(mu_) on
// a member that only a holder of mu_ may touch, REQUIRES(mu_) on a function its caller must call
// with mu_ held, EXCLUDES(mu_) on one that takes mu_ itself. util/mutex.h has the annotated
// mutex and scoped lock these rules are written against.
#pragma once

#if defined(__clang__)
#define TREVOLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TREVOLO_THREAD_ANNOTATION(x)
#endif

// On a type: values of it are a lock ("mutex" in the compiler's messages).
#define CAPABILITY(x) TREVOLO_THREAD_ANNOTATION(capability(x))
// On a type: an object of it holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY TREVOLO_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define GUARDED_BY(x) TREVOLO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TREVOLO_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the lock(s).
#define REQUIRES(...) TREVOLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold the lock(s) (the function takes them).
#define EXCLUDES(...) TREVOLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the lock(s) and returns with them held.
#define ACQUIRE(...) TREVOLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it releases the lock(s) it was called with.
#define RELEASE(...) TREVOLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) TREVOLO_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TREVOLO_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips it; say in a comment why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS TREVOLO_THREAD_ANNOTATION(no_thread_safety_analysis)
