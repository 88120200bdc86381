#include "base/task.h"

#include "base/log.h"

namespace ambrel {

Error taskFailed(std::string_view name, const char* what) noexcept {
  try {
    logf("{} stopped by an exception: {}", name, what);
  } catch (...) {
    // Nowhere left to tell it; the error below still says it.
  }
  return Error("internal error in " + std::string(name) + ": " + what);
}

void keepRunning(std::string_view name, const std::function<void()>& step,
                 const std::function<bool()>& stop) {
  while (!runTask(name, step).ok()) {
    if (stop && stop()) break;
  }
}

}  // namespace ambrel
