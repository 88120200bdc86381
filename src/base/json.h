// JSON as Ambrel writes and reads it.
//
// Writing: members keep their insertion order (ordered_json); "<", ">" and
// "&" are written as \u003c, \u003e and \u0026. compactJSON is for the wire,
// indentedJSON (two spaces, no final newline) for stored files.
//
// Reading is lenient: member names match without regard to case (an exact
// match wins), unknown members are ignored and null leaves a field as it
// is. A Reader in Strict mode (wire records) fails on the first member of the
// wrong type; in Keep mode (stored files) such members are skipped and
// everything that did decode is kept.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

using Json = nlohmann::ordered_json;

std::string compactJSON(const Json& value);
std::string indentedJSON(const Json& value);

// Arrays and objects may nest this deep in any JSON Ambrel reads; deeper
// input fails with "invalid JSON: nested too deeply" before any value is
// built, so no later copy or walk of a value can recurse without bound.
inline constexpr int kMaxJSONDepth = 64;

// Parses the first JSON value of text; anything after it is ignored. Bytes
// that are not UTF-8 read as U+FFFD (as a Latin-1 name from Orbel would).
Result<Json> parseFirstJSON(std::string_view text);
// The same, but text must hold one JSON value and nothing else but spaces.
Result<Json> parseJSON(std::string_view text);

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view text);

// The member of obj named name: the exact name if present, otherwise the
// first whose name equals it without regard to case; nullptr when absent or
// when obj is not an object.
const Json* findMember(const Json& obj, std::string_view name);

class JsonReader {
 public:
  enum Mode { Strict, Keep };
  // record names the record in error messages ("Plan", "FeedPlan" ...).
  JsonReader(const Json& obj, Mode mode, std::string record);

  // Each reads one member into out; absent or null leaves out unchanged.
  JsonReader& text(std::string_view name, std::string& out);
  JsonReader& integer(std::string_view name, int64_t& out);
  // An integer from lo to hi; any other number fails as a wrong type does.
  JsonReader& integer(std::string_view name, int64_t& out, int64_t lo, int64_t hi);
  JsonReader& boolean(std::string_view name, bool& out);

  // The first type error (Strict mode only); "no error" otherwise.
  const Error& error() const { return err_; }
  bool failed() const { return !err_.ok(); }
  // Returns the member to read a nested value from, or nullptr.
  const Json* member(std::string_view name) const;
  void fail(std::string_view name, const Json& got, std::string_view want);

 private:
  const Json& obj_;
  Mode mode_;
  std::string record_;
  Error err_;
};

// Decoding messages name the JSON type of a value the way users see it.
std::string jsonTypeName(const Json& v);

}  // namespace ambrel
