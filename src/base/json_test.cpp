/*
 * Pins down the exact text that the JSON functions write, what they accept, and the error messages
 * they give. The parsing tests run the same input through parseFirstJSON and parseJSON where both
 * must agree, and show where they differ on trailing text. The reader tests check the message as
 * well as the output variable, since a failed read has to leave that variable as it was.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(Json, WritesInOrderWithHTMLCharactersEscaped) {
  Json j = Json::object();
  j["zeta"] = "<b>&</b>";
  j["alpha"] = Json::array({1, 2});
  j["é"] = "ü";
  EXPECT_EQ(compactJSON(j),
            R"({"zeta":"\u003cb\u003e\u0026\u003c/b\u003e","alpha":[1,2],"é":"ü"})");
  EXPECT_EQ(indentedJSON(j),
            "{\n  \"zeta\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n  \"alpha\": [\n    1,\n"
            "    2\n  ],\n  \"é\": \"ü\"\n}");
}

TEST(Json, ParsesOnlyTheFirstValue) {
  // Reading stops at the closing brace, so the broken text after it is never looked at.
  auto j = parseFirstJSON("  {\"a\":1} trailing {garbage");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(parseFirstJSON("").ok());
  EXPECT_FALSE(parseFirstJSON("<html>").ok());
}

// Arrays and objects nested depth deep, with `after` following inside the
// outermost object: {"a":[[...]]<after>}.
std::string nested(int depth, const std::string& after = "") {
  // The outer object is one level, hence depth - 1 brackets: a depth of 3 gives {"a":[[]]}. The
  // depth must be at least 1.
  return R"({"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + after + "}";
}

// Objects nested depth deep: {"a":{"a":{}}}.
std::string objects(int depth) {
  std::string text;
  // The innermost {} is a level of its own, so a depth of 3 opens two objects here and closes two
  // after it.
  for (int i = 1; i < depth; i++) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

TEST(Json, NestingDeeperThan64LevelsIsRefusedBeforeAnyValueIsBuilt) {
  const std::string tooDeep = "invalid JSON: nested too deeply";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" when it reads
  };
  const Case cases[] = {
      {"64 levels", nested(64), ""},
      {"65 levels", nested(65), tooDeep},
      {"objects 65 deep", objects(65), tooDeep},
      {"objects 64 deep", objects(64), ""},
      // Deep enough to overflow the stack if it were ever copied or walked.
      {"70,000 levels, then a second member", nested(70000, R"(,"feeds":[])"), tooDeep},
      {"70,000 levels after a value", "[1," + nested(70000) + "]", tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both must give the same message: the depth check fires while the value is being read, before
    // trailing text could matter.
    for (auto parse : {parseFirstJSON, parseJSON}) {
      auto j = parse(c.text);
      if (c.want.empty()) {
        EXPECT_TRUE(j.ok()) << j.error().message();
      } else {
        ASSERT_FALSE(j.ok());
        EXPECT_EQ(j.error().message(), c.want);
      }
    }
  }
}

TEST(Json, BytesThatAreNotUTF8ReadAsReplacementCharacters) {
  struct Case {
    const char* name;
    // An empty want means that in must come back unchanged.
    std::string in, want;
  };
  // Each bad byte gets its own U+FFFD: in the surrogate case 0xED is refused for its second byte,
  // and 0xA0 and 0x80 can't begin a sequence, which makes three. The overlong literal is split so
  // that the b isn't read as another hex digit of \xaf.
  const Case cases[] = {
      {"Latin-1", "St Br\xe9ndan's", "St Br\uFFFDndan's"},
      {"valid text untouched", "Br\u00e9ndan \u266b \U0001F3B5", ""},
      {"one per byte of an overlong form",
       "a\xc0\xaf"
       "b",
       "a\uFFFD\uFFFDb"},
      {"a UTF-16 surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"cut short at the end", "ok\xe2\x99", "ok\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(validUTF8(c.in), want);
    // The bytes go into the JSON text unescaped, so a case must not contain a double quote or a
    // backslash.
    auto j = parseFirstJSON("{\"church\":\"" + c.in + "\"}");
    ASSERT_TRUE(j.ok()) << j.error().message();
    EXPECT_EQ((*j)["church"].get<std::string>(), want);
  }
}

TEST(Json, AWholeDocumentMustHoldOneValueOnly) {
  EXPECT_TRUE(parseJSON(" {\"a\":1}\n").ok());
  EXPECT_FALSE(parseJSON(R"({"a":1} {"b":2})").ok());
  EXPECT_TRUE(parseFirstJSON(R"({"a":1} {"b":2})").ok());
  EXPECT_EQ(parseJSON("").error().message(), "unexpected end of JSON input");
}

TEST(Json, MemberNamesMatchWithoutCaseExactPreferred) {
  // The auto copies the value out of the temporary Result, so the pointers from findMember stay
  // valid for the whole test.
  auto j = parseFirstJSON(R"({"APIKEY":"upper","apiKey":"exact","Other":1})").value();
  EXPECT_EQ(findMember(j, "apiKey")->get<std::string>(), "exact");
  // No name is exactly "apikey", so the first match in document order wins, which is APIKEY and
  // not apiKey.
  EXPECT_EQ(findMember(j, "apikey")->get<std::string>(), "upper");
  EXPECT_EQ(findMember(j, "other")->get<int>(), 1);
  EXPECT_EQ(findMember(j, "missing"), nullptr);
}

TEST(Json, StrictReaderFailsOnWrongTypeKeepReaderSkipsIt) {
  auto j = parseFirstJSON(R"({"n":"12","s":"x","b":null,"later":"y"})").value();
  int64_t n = 5;
  std::string s, later;
  bool b = true;
  JsonReader strict(j, JsonReader::Strict, "Rec");
  // The chain runs on after n has failed, and the error stays the one about n.
  strict.integer("n", n).text("s", s).boolean("b", b);
  EXPECT_TRUE(strict.failed());
  EXPECT_EQ(strict.error().message(), "json: cannot unmarshal string into Rec.n of type int");
  EXPECT_TRUE(b) << "null leaves the field as it was";

  // 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits; 18446744073709551615 would
  // become -1 as an int64_t.
  auto ranged = parseFirstJSON(R"({"lo":0,"ok":128,"big":4294967297,"huge":18446744073709551615,)"
                               R"("neg":-1,"frac":1.5})")
                    .value();
  struct Case {
    const char* name;
    std::string want;  // "" when it reads
  };
  // Integers out of range are quoted in the message with their value. The fraction is reported as
  // a wrong type, so only "number" appears.
  const Case cases[] = {
      {"ok", ""},
      {"lo", "json: cannot unmarshal number 0 into Rec.lo: not a number from 1 to 128"},
      {"big", "json: cannot unmarshal number 4294967297 into Rec.big: not a number from 1 to 128"},
      {"huge",
       "json: cannot unmarshal number 18446744073709551615 into Rec.huge: not a number "
       "from 1 to 128"},
      {"neg", "json: cannot unmarshal number -1 into Rec.neg: not a number from 1 to 128"},
      {"frac", "json: cannot unmarshal number into Rec.frac of type int"},
  };
  for (const Case& c : cases) {
    int64_t got = 7;
    // A new reader for each case, because a reader holds on to its first error.
    JsonReader r(ranged, JsonReader::Strict, "Rec");
    r.integer(c.name, got, 1, 128);
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The upper bound itself is allowed, so 128 is stored; a refused number leaves the 7 in place.
    EXPECT_EQ(got, c.want.empty() ? 128 : 7) << c.name;
  }

  n = 5;
  JsonReader keep(j, JsonReader::Keep, "Rec");
  // The string "12" is skipped, not converted to a number, and reading goes on to the later
  // member.
  keep.integer("n", n).text("later", later);
  EXPECT_FALSE(keep.failed());
  EXPECT_EQ(n, 5);
  EXPECT_EQ(later, "y");
}

}  // namespace
}  // namespace ambrel
