// Keeping Windows awake: SetThreadExecutionState on a thread of its own.
#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "platform/awake.h"

namespace ambrel {

namespace {

// The holder thread's first word back: whether the system took the request.
class Answer {
 public:
  // Only the first answer counts.
  void give(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (err_) return;
      err_ = err;
    }
    cv_.notify_all();
  }
  Error wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return err_.has_value(); });
    return *err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> err_;  // guarded by mu_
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
    holder_ = std::thread([ctx = ctx, answer] {
      Error thrown = runTask("stay-awake request", [&] { holdUntilDone(ctx, *answer); });
      answer->give(thrown);  // when it threw before answering
    });
    release_ = cancel;
    Error err = answer->wait();
    if (!err.ok()) release();
    return err;
  }

  void release() override {
    release_();
    holder_.join();
    release_ = nullptr;
  }

 private:
  std::thread holder_;  // runs while the request is held
  CancelFn release_;    // ends the holder's context
};

}  // namespace

std::unique_ptr<StayAwake> StayAwake::make() {
  return std::make_unique<ThreadRequest>();
}

}  // namespace ambrel
