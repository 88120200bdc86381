#include "base/context.h"

#include "base/task.h"
#include "base/task_group.h"

namespace ambrel {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

namespace {

// One task for all deadlines. The timer is never destroyed, so that contexts
// may still be cancelled while the process exits.
class DeadlineTimerImpl {
 public:
  static DeadlineTimerImpl& get() {
    static DeadlineTimerImpl* timer = new DeadlineTimerImpl();
    return *timer;
  }

  // False when the timer's task can't be started (tried again at each
  // call): nothing would ever fire the deadline.
  bool add(Clock::time_point at, std::weak_ptr<Context> ctx,
           std::function<void(const ContextPtr&)> fire) EXCLUDES(mu_, startMu_) {
    if (!started()) return false;
    MutexLock lock(mu_);
    due_.emplace(at, Entry{std::move(ctx), std::move(fire)});
    cv_.notifyOne();
    return true;
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };

  DeadlineTimerImpl() : tasks_(nullptr) {}

  bool started() EXCLUDES(startMu_) {
    MutexLock lock(startMu_);
    if (!started_) started_ = tasks_.spawn("deadline timer", [this] { loop(); }).ok();
    return started_;
  }

  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.waitUntil(lock, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      // A callback that throws must neither end the program nor stop the
      // deadlines of every other context.
      if (ContextPtr ctx = e.ctx.lock()) runTask("deadline timer", [&] { e.fire(ctx); });
      lock.lock();
    }
  }

  Mutex startMu_;
  bool started_ GUARDED_BY(startMu_) = false;
  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, Entry> due_ GUARDED_BY(mu_);
  TaskGroup tasks_;  // the timer's loop, for the life of the process
};

}  // namespace

class DeadlineTimer {
 public:
  static void fire(const ContextPtr& ctx) { ctx->cancel(errDeadlineExceeded); }
};

ContextPtr Context::background() {
  static ContextPtr bg = std::make_shared<Context>(Private{});
  return bg;
}

std::pair<ContextPtr, CancelFn> Context::withCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Private{});
  std::weak_ptr<Context> weak = child;
  if (parent) {
    std::weak_ptr<Context> weakParent = parent;
    child->parentLink_ = parent->onDone([weak, weakParent] {
      ContextPtr c = weak.lock();
      ContextPtr p = weakParent.lock();
      if (c && p) c->cancel(p->err());
    });
  }
  CancelFn cancel = [weak] {
    if (ContextPtr c = weak.lock()) c->cancel(errCanceled);
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFn> Context::withTimeout(const ContextPtr& parent,
                                                     Clock::duration timeout) {
  auto [child, cancel] = withCancel(parent);
  child->armDeadline(Clock::now() + timeout);
  return {child, cancel};
}

void Context::armDeadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    cancel(errDeadlineExceeded);
    return;
  }
  // With no timer to watch it, the deadline counts as passed: a limit that
  // can't be kept fails at once rather than never.
  if (!DeadlineTimerImpl::get().add(deadline, weak_from_this(), &DeadlineTimer::fire)) {
    cancel(errDeadlineExceeded);
  }
}

Context::~Context() = default;

bool Context::done() const {
  MutexLock lock(mu_);
  return !err_.ok();
}

Error Context::err() const {
  MutexLock lock(mu_);
  return err_;
}

void Context::wait() const {
  MutexLock lock(mu_);
  while (err_.ok()) cv_.wait(lock);
}

bool Context::waitFor(Clock::duration d) const {
  return waitUntil(Clock::now() + d);
}

bool Context::waitUntil(Clock::time_point t) const {
  MutexLock lock(mu_);
  while (err_.ok()) {
    if (!cv_.waitUntil(lock, t)) break;
  }
  return !err_.ok();
}

void Context::cancel(const Error& why) {
  MutexLock lock(mu_);
  if (!err_.ok()) return;
  err_ = why;
  cv_.notifyAll();
  // Run the callbacks one at a time; one unregistered meanwhile is skipped.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    runningID_ = id;
    runningOn_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    runningID_ = 0;
    cv_.notifyAll();
  }
}

Context::Callback Context::onDone(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (!err_.ok()) {
    lock.unlock();
    fn();
    return {};
  }
  Callback cb;
  cb.ctx_ = weak_from_this();
  cb.id_ = nextID_++;
  callbacks_.emplace(cb.id_, std::move(fn));
  return cb;
}

void Context::unregister(uint64_t id) {
  MutexLock lock(mu_);
  if (callbacks_.erase(id)) return;
  // It may be running right now: wait for it, unless we are inside it.
  while (runningID_ == id && runningOn_ != std::this_thread::get_id()) cv_.wait(lock);
}

Context::Callback::Callback(Callback&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    if (auto c = ctx_.lock(); c && id_) c->unregister(id_);
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() {
  if (!id_) return;
  if (auto c = ctx_.lock()) c->unregister(id_);
}

bool sleepFor(const ContextPtr& ctx, Clock::duration d) {
  return !ctx->waitFor(d);
}

}  // namespace ambrel
