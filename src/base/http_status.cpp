#include "base/http_status.h"

#include <ostream>  // before Beast's status.hpp, which prints with it

#include <boost/beast/http/status.hpp>

namespace ambrel {

std::string reasonFor(int status) {
  namespace http = boost::beast::http;
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) return "";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

}  // namespace ambrel
