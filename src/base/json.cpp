#include "base/json.h"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

namespace ambrel {

namespace {

// "<", ">" and "&" only ever appear inside strings of serialized JSON.
std::string escapeHTMLChars(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string compactJSON(const Json& value) {
  return escapeHTMLChars(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string indentedJSON(const Json& value) {
  return escapeHTMLChars(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> parseFirstJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  if (i == text.size()) return Error("unexpected end of JSON input");
  try {
    std::istringstream in{std::string(text.substr(i))};
    Json j;
    in >> j;  // reads one value and leaves the rest
    return j;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] "); msg.rfind("[json.exception", 0) == 0 &&
                                      close != std::string::npos)
      msg = msg.substr(close + 2);
    return Error("invalid JSON: " + msg);
  }
}

const Json* findMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

JsonReader::JsonReader(const Json& obj, Mode mode, std::string record)
    : obj_(obj), mode_(mode), record_(std::move(record)) {}

const Json* JsonReader::member(std::string_view name) const {
  const Json* m = findMember(obj_, name);
  if (m && m->is_null()) return nullptr;
  return m;
}

void JsonReader::fail(std::string_view name, const Json& got, std::string_view want) {
  if (mode_ != Strict || !err_.ok()) return;
  err_ = Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}",
                           jsonTypeName(got), record_, name, want));
}

JsonReader& JsonReader::text(std::string_view name, std::string& out) {
  if (const Json* m = member(name)) {
    if (m->is_string()) out = m->get<std::string>();
    else fail(name, *m, "string");
  }
  return *this;
}

JsonReader& JsonReader::integer(std::string_view name, int64_t& out) {
  if (const Json* m = member(name)) {
    if (m->is_number_integer() || m->is_number_unsigned()) out = m->get<int64_t>();
    else fail(name, *m, "int");
  }
  return *this;
}

JsonReader& JsonReader::boolean(std::string_view name, bool& out) {
  if (const Json* m = member(name)) {
    if (m->is_boolean()) out = m->get<bool>();
    else fail(name, *m, "bool");
  }
  return *this;
}

}  // namespace ambrel
