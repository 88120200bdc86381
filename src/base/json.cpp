/*
 * Turns Json values into text and text into Json values, and reads typed fields out of objects.
 * Both parse functions go through parse(), which skips leading space, repairs the bytes with
 * validUTF8 and feeds the result to DepthLimitedReader, so a parsed value has valid UTF-8 and
 * bounded nesting. JsonReader then looks members up with findMember and keeps its first error
 * until the caller asks for it. When writing, HTML characters are escaped in the finished text,
 * after the library's dump.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace ambrel {

namespace {

// "<", ">" and "&" only ever appear inside strings of serialized JSON.
std::string escapeHTMLChars(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// An indent of -1 puts everything on one line. With the replace handler, a string that is not
// valid UTF-8 is written with U+FFFD; the library's default would throw.
std::string compactJSON(const Json& value) {
  return escapeHTMLChars(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string indentedJSON(const Json& value) {
  return escapeHTMLChars(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

namespace {

// Builds the value like the library's own reader, but stops at the first
// array or object that would nest deeper than kMaxJSONDepth.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off the base's throwing on parse errors. The library calls its handler through
  // a template, so the methods below take the place of the base's without being virtual.
  explicit DepthLimitedReader(Json& out) : json_sax_dom_parser(out, false) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings don't add up: [[],[]] reaches depth 2
    // twice and never 3.
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  // A template because the library passes different exception types: a number too large for a
  // double arrives as out_of_range, and its tag is cut off in the same way.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] ");
        msg.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      msg = msg.substr(close + 2);
    message_ = "invalid JSON: " + msg;
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    // The 64th level passes, the 65th returns false. That ends the parse before the base adds the
    // container, and without a call to parse_error, so the message set here stays.
    if (++depth_ <= kMaxJSONDepth) return true;
    message_ = "invalid JSON: nested too deeply";
    return false;
  }

  int depth_ = 0;
  std::string message_;
};

Result<Json> parse(std::string_view text, bool whole) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  if (i == text.size()) return Error("unexpected end of JSON input");
  // Repaired before parsing because the library rejects strings with invalid UTF-8.
  const std::string input = validUTF8(text.substr(i));
  Json j;
  DepthLimitedReader reader(j);
  bool ok = false;
  try {
    // With whole set, anything but space after the first value is a parse error; otherwise reading
    // stops at the value's end.
    ok = Json::sax_parse(input.begin(), input.end(), &reader, Json::input_format_t::json, whole);
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return Error(reader.message().empty() ? "invalid JSON" : reader.message());
  }
  return j;
}

// The length of the valid UTF-8 sequence at the start of s, or 0 when its
// first byte does not begin one (the rules of Unicode's table 3-7).
size_t utf8Length(std::string_view s) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = at(k);
    return k < s.size() && b >= lo && b <= hi;
  };
  // An empty s would read as 0 here and count as length 1, so callers must pass at least one byte.
  unsigned b = at(0);
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. The narrower
  // second-byte ranges below do the same for 0xE0 and 0xF0, keep out UTF-16 surrogates after 0xED,
  // and end at U+10FFFF after 0xF4.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string validUTF8(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in out already
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8Length(text.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    // Flush the valid run before the bad byte, then skip that one byte only, so that a valid
    // character right after it survives. For a, 0xC0, 0xAF, b this writes a and U+FFFD, then a
    // second U+FFFD, and the b follows as the tail.
    out.append(text.substr(copied, i - copied));
    out += "\xEF\xBF\xBD";  // U+FFFD
    copied = ++i;
  }
  // A replacement sets copied to at least 1, so 0 means that nothing was replaced.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

Result<Json> parseFirstJSON(std::string_view text) {
  return parse(text, false);
}

Result<Json> parseJSON(std::string_view text) {
  return parse(text, true);
}

// The result points into obj and is valid only while obj lives unchanged.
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
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      // The library keeps signed, unsigned and floating numbers as separate types; they share one
      // name here.
      return "number";
  }
}

// Only a reference to obj is kept, so obj must outlive the reader.
JsonReader::JsonReader(const Json& obj, Mode mode, std::string record)
    : obj_(obj), mode_(mode), record_(std::move(record)) {}

const Json* JsonReader::member(std::string_view name) const {
  // An exact match that is null counts as absent, even if another member matches without regard to
  // case.
  const Json* m = findMember(obj_, name);
  if (m && m->is_null()) return nullptr;
  return m;
}

void JsonReader::fail(std::string_view name, const Json& got, std::string_view want) {
  // Later errors are dropped, but the reads go on: members after a failed one are still stored, so
  // check failed() before using the fields.
  if (mode_ != Strict || !err_.ok()) return;
  err_ = Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", jsonTypeName(got),
                           record_, name, want));
}

JsonReader& JsonReader::text(std::string_view name, std::string& out) {
  if (const Json* m = member(name)) {
    if (m->is_string())
      out = m->get<std::string>();
    else
      fail(name, *m, "string");
  }
  return *this;
}

JsonReader& JsonReader::integer(std::string_view name, int64_t& out) {
  if (const Json* m = member(name)) {
    // A number written with a fraction, even 12.0, is held as floating point and fails.
    if (m->is_number_integer() || m->is_number_unsigned())
      out = m->get<int64_t>();
    else
      fail(name, *m, "int");
  }
  return *this;
}

JsonReader& JsonReader::integer(std::string_view name, int64_t& out, int64_t lo, int64_t hi) {
  const Json* m = member(name);
  // Absent, null and non-integer members are left to the plain overload, which stores nothing for
  // them and reports a wrong type.
  if (!m || !(m->is_number_integer() || m->is_number_unsigned())) return integer(name, out);
  // Non-negative numbers are held unsigned and may lie beyond int64_t.
  const bool inRange = m->is_number_unsigned()
                           ? m->get<uint64_t>() <= static_cast<uint64_t>(std::max<int64_t>(hi, 0))
                           : m->get<int64_t>() <= hi;
  // The upper bound is tested first, on the unsigned value, so 18446744073709551615 against a hi
  // of 128 is refused before it could turn into -1 as an int64_t.
  if (inRange && m->get<int64_t>() >= lo) {
    out = m->get<int64_t>();
  } else if (mode_ == Strict && err_.ok()) {
    err_ =
        Error(fmt::format("json: cannot unmarshal number {} into {}.{}: not a number from {} to {}",
                          m->dump(), record_, name, lo, hi));
  }
  return *this;
}

JsonReader& JsonReader::boolean(std::string_view name, bool& out) {
  if (const Json* m = member(name)) {
    if (m->is_boolean())
      out = m->get<bool>();
    else
      fail(name, *m, "bool");
  }
  return *this;
}

}  // namespace ambrel
