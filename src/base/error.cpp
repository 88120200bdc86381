#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace ambrel {

const Error errEOF("EOF");

const std::string& Error::message() const {
  static const std::string empty;
  return msg_ ? *msg_ : empty;
}

void noValueIn(const Error& err) {
  std::fprintf(stderr, "a Result's value was asked for, but it holds the error: %s\n",
               err.message().c_str());
  std::abort();
}

}  // namespace ambrel
