// Thread-safety annotations: say which mutex guards a member and which locks a function needs
// held or not held, where the member or function is declared. clang checks them
// (-Wthread-safety, on in the clang presets); under other compilers they expand to nothing.
// Use them with the annotated q7::Mutex and q7::MutexLock of lib/base/mutex.h: clang only
// follows locks taken through annotated types.
#pragma once

#if defined(__clang__)
#define Q7_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define Q7_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"); a type whose object holds a lock for its lifetime.
#define Q7_CAPABILITY(name) Q7_THREAD_ANNOTATION(capability(name))
#define Q7_SCOPED_CAPABILITY Q7_THREAD_ANNOTATION(scoped_lockable)

// A member or global read and written only with the lock held; a pointer whose pointee is.
#define Q7_GUARDED_BY(mu) Q7_THREAD_ANNOTATION(guarded_by(mu))
#define Q7_PT_GUARDED_BY(mu) Q7_THREAD_ANNOTATION(pt_guarded_by(mu))

// A function called with the lock held (exclusively or shared), or not held.
#define Q7_REQUIRES(...) Q7_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define Q7_REQUIRES_SHARED(...) Q7_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define Q7_EXCLUDES(...) Q7_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or lets go of the lock; without arguments, the object's own.
#define Q7_ACQUIRE(...) Q7_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define Q7_ACQUIRE_SHARED(...) Q7_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define Q7_RELEASE(...) Q7_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define Q7_RELEASE_SHARED(...) Q7_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define Q7_RELEASE_GENERIC(...) Q7_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define Q7_TRY_ACQUIRE(...) Q7_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define Q7_ASSERT_CAPABILITY(x) Q7_THREAD_ANNOTATION(assert_capability(x))
#define Q7_RETURN_CAPABILITY(x) Q7_THREAD_ANNOTATION(lock_returned(x))

// Turns the check off for one function the analysis cannot follow; give the reason beside it.
#define Q7_NO_THREAD_SAFETY_ANALYSIS Q7_THREAD_ANNOTATION(no_thread_safety_analysis)
