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
  auto j = parseFirstJSON("  {\"a\":1} trailing {garbage");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(parseFirstJSON("").ok());
  EXPECT_FALSE(parseFirstJSON("<html>").ok());
}

TEST(Json, MemberNamesMatchWithoutCaseExactPreferred) {
  auto j = parseFirstJSON(R"({"APIKEY":"upper","apiKey":"exact","Other":1})").value();
  EXPECT_EQ(findMember(j, "apiKey")->get<std::string>(), "exact");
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
  strict.integer("n", n).text("s", s).boolean("b", b);
  EXPECT_TRUE(strict.failed());
  EXPECT_EQ(strict.error().message(), "json: cannot unmarshal string into Rec.n of type int");
  EXPECT_TRUE(b) << "null leaves the field as it was";

  n = 5;
  JsonReader keep(j, JsonReader::Keep, "Rec");
  keep.integer("n", n).text("later", later);
  EXPECT_FALSE(keep.failed());
  EXPECT_EQ(n, 5);
  EXPECT_EQ(later, "y");
}

}  // namespace
}  // namespace ambrel
