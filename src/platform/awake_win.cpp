// Keeping Windows awake: SetThreadExecutionState on a thread of its own.
#include <windows.h>

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/task_group.h"
#include "platform/awake.h"

namespace ambrel {

namespace {

// The holder thread's first word back: whether the system took the request.
class Answer {
 public:
  // Only the first answer counts.
  void give(const Error& err) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
    }
    cv_.notifyAll();
  }
  Error wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!err_.has_value()) cv_.wait(lock);
    return *err_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

// Sets the thread's state, answers, and keeps the state until ctx ends.
void holdUntilDone(const ContextPtr& ctx, Answer& answer) {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    answer.give(Error("Windows refused to keep the computer awake (SetThreadExecutionState)"));
    return;
  }
  answer.give(Error());
  ctx->wait();
  SetThreadExecutionState(ES_CONTINUOUS);
}

class ThreadRequest : public StayAwake {
 public:
  ~ThreadRequest() override { close(); }

 protected:
  Error hold() override {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto answer = std::make_shared<Answer>();
    if (Error err = holder_.spawn("stay-awake request",
                                  [ctx = ctx, answer] {
                                    Error thrown = runTask("stay-awake request",
                                                           [&] { holdUntilDone(ctx, *answer); });
                                    answer->give(thrown);  // when it threw before answering
                                  });
        !err.ok()) {
      cancel();
      return err;
    }
    release_ = cancel;
    Error err = answer->wait();
    if (!err.ok()) release();
    return err;
  }

  void release() override {
    release_();
    holder_.wait();
    release_ = nullptr;
  }

 private:
  CancelFn release_;  // ends the holder's context
  TaskGroup holder_;  // its one task runs while the request is held
};

}  // namespace

std::unique_ptr<StayAwake> StayAwake::NewStayAwake() {
  return std::make_unique<ThreadRequest>();
}

}  // namespace ambrel
