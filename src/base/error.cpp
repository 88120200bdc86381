#include "base/error.h"

#include <cstdlib>

#include "base/log.h"

namespace ambrel {

const Error errEOF("EOF");

const std::string& Error::message() const {
  static const std::string empty;
  return msg_ ? *msg_ : empty;
}

void noValueIn(const Error& err) {
  // Through the log, so that the log file has it too.
  logLine("a Result's value was asked for, but it holds the error: " + err.message());
  std::abort();
}

}  // namespace ambrel
