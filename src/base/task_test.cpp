#include "base/task.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace ambrel {
namespace {

TEST(RunTask, NoExceptionLeavesAThreadOnlyAnErrorAndOneLogLine) {
  struct Case {
    const char* name;
    std::function<void()> work;
    std::string want;  // the error; "" for none
  };
  const Case cases[] = {
      {"returns", [] {}, ""},
      {"throws a standard exception", [] { throw std::length_error("basic_string::_M_create"); },
       "internal error in feed Choir: basic_string::_M_create"},
      {"throws something else", [] { throw 42; },
       "internal error in feed Choir: an unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Error err;
    // Were the exception to leave the thread, the test program would end.
    std::thread([&] { err = runTask("feed Choir", c.work); }).join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
      EXPECT_NE(log.find(" feed Choir stopped by an exception: "), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace ambrel
