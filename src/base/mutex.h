// The mutex, its scoped lock and the condition variable of Ambrel: std::mutex
// and std::condition_variable with the annotations of base/thread_annotations.h,
// so that clang checks which data each mutex guards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace ambrel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go
// of it and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a held MutexLock. Waits may wake
// spuriously: wait in a loop that tests the condition, under the lock.
class CondVar {
 public:
  void wait(MutexLock& lock) {
    auto lk = adopt(lock);
    cv_.wait(lk);
    lk.release();
  }
  // Returns false when the time passed first.
  template <typename Clock, typename Dur>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Dur>& t) {
    auto lk = adopt(lock);
    bool woken = cv_.wait_until(lk, t) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return waitUntil(lock, std::chrono::steady_clock::now() + d);
  }
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  static std::unique_lock<std::mutex> adopt(MutexLock& lock) {
    return std::unique_lock<std::mutex>(lock.mu_.mu_, std::adopt_lock);
  }
  std::condition_variable cv_;
};

}  // namespace ambrel
