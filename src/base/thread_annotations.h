// Lock annotations that clang checks with -Wthread-safety (the clang build of
// scripts/test makes them errors); other compilers ignore them.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);          // read or written only with mu_ held
//   void addLocked() REQUIRES(mu_);      // callers hold mu_
//   void add() EXCLUDES(mu_);            // takes mu_ itself
#pragma once

#if defined(__clang__)
#define AMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AMBREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AMBREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AMBREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AMBREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AMBREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) AMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) AMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) AMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AMBREL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) AMBREL_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis can't follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS AMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)
