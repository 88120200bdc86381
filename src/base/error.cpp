#include "base/error.h"

namespace ambrel {

const Error errEOF("EOF");

const std::string& Error::message() const {
  static const std::string empty;
  return msg_ ? *msg_ : empty;
}

}  // namespace ambrel
