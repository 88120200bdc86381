// Cancellation contexts: the one way to stop anything in Ambrel.
//
// Every task, child process, HTTP transfer and wait runs under a Context.
// Cancelling a context cancels all contexts derived from it; a context made
// with a deadline cancels itself when the deadline passes. Contexts are
// shared by pointer (ContextPtr) and safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace ambrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// The error of a context that was cancelled ("context canceled") and of one
// whose deadline passed ("context deadline exceeded"). Compare with is().
extern const Error errCanceled;
extern const Error errDeadlineExceeded;

// Cancels its context. Safe to call any number of times, from any thread.
using CancelFn = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static ContextPtr background();
  // A child of parent, cancelled by the returned function or with the parent.
  static std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr& parent);
  // A child that also cancels itself after timeout (or at the parent's deadline).
  static std::pair<ContextPtr, CancelFn> withTimeout(const ContextPtr& parent,
                                                     Clock::duration timeout);

  bool done() const;
  // errCanceled or errDeadlineExceeded once done; no error before.
  Error err() const;

  // Blocks until the context is done.
  void wait() const;
  // Blocks for d or until the context is done. Returns true if it is done.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // Runs fn once when the context is done (at once, on this thread, if it
  // already is). fn runs on the thread that cancels and must not block for
  // long. Dropping the handle unregisters fn; after the handle is gone fn is
  // not running and will not run.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();

   private:
    friend class Context;
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback onDone(std::function<void()> fn);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void cancel(const Error& why) EXCLUDES(mu_);
  void unregister(uint64_t id) EXCLUDES(mu_);
  void armDeadline(Clock::time_point deadline);

  mutable Mutex mu_;
  mutable CondVar cv_;
  Error err_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  uint64_t runningID_ GUARDED_BY(mu_) = 0;      // the callback being run
  std::thread::id runningOn_ GUARDED_BY(mu_);  // the thread running it
  Callback parentLink_;                                  // cancels this context with its parent
  friend class DeadlineTimer;
};

// Sleeps for d unless ctx ends first. Returns true if it slept the whole time.
bool sleepFor(const ContextPtr& ctx, Clock::duration d);

}  // namespace ambrel
