// The edge of every thread Ambrel starts: no exception may leave a thread's
// function, since that ends the whole program (std::terminate). Each
// thread's function runs its work through runTask, which catches whatever
// the work throws, logs one line naming the task and returns it as an Error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ambrel {

// Logs "<name> stopped by an exception: <what>" and returns the Error
// "internal error in <name>: <what>". For runTask; never throws.
Error taskFailed(std::string_view name, const char* what) noexcept;

// Runs fn() on this thread. Returns no error when it returns, or the error
// of taskFailed when it throws anything.
template <typename Fn>
Error runTask(std::string_view name, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return Error();
  } catch (const std::exception& e) {
    return taskFailed(name, e.what());
  } catch (...) {
    return taskFailed(name, "an unknown exception");
  }
}

// Runs step through runTask until it returns without throwing: after each
// exception (logged) it runs step again, unless stop, when given, says the
// work is over. For an event loop whose handler threw.
void keepRunning(std::string_view name, const std::function<void()>& step,
                 const std::function<bool()>& stop = nullptr);

}  // namespace ambrel
