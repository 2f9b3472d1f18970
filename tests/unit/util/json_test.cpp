#include "util/json.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(ParseJsonStrictTest, ReadsAValidDocument) {
  auto value = parse_json_strict(R"( {"a": 1, "b": {"a": [1, {"a": 2}]}, "c": null} )");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ((*value)["b"]["a"][1]["a"], 2);
}

// The refusal names no key: a repeated key may be a password typed into the wrong field.
TEST(ParseJsonStrictTest, RefusesARepeatedKeyAtAnyDepthWithoutNamingIt) {
  for (const char* text :
       {R"({"a": 1, "a": 2})", R"({"x": {"b": 1, "c": 2, "b": 3}})",
        R"([{"k": 1}, {"k": 1, "k": 1}])", R"({"o": {"z": 1}, "p": {"z": 1}, "o": 1})",
        R"({"hunter2-secret": 1, "hunter2-secret": 2})"}) {
    auto value = parse_json_strict(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error().kind, ErrorKind::internal);
    EXPECT_EQ(value.error().message, "duplicate key in an object") << text;
  }
}

TEST(ParseJsonStrictTest, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(parse_json_strict(R"([{"k": 1}, {"k": 2}, {"n": {"k": 3}, "k": 4}])").ok());
}

TEST(ParseJsonStrictTest, RefusesTrailingTextAndBrokenDocuments) {
  for (const char* text :
       {R"({"a": 1} x)", R"({"a": 1}{})", "", "{", "[1,]", "{\"a\": \"\xff\"}"}) {
    auto value = parse_json_strict(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_NE(value.error().message.find("parse error"), std::string::npos)
        << value.error().message;
  }
  EXPECT_TRUE(parse_json_strict(" {\"a\": 1} \n\t").ok());
}

TEST(ParseJsonStrictTest, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t depth, char open, char close, std::string_view inner) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, '[', ']', "")).ok());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  for (const auto& text : {nested(kMaxJsonDepth + 1, '[', ']', ""), nested(200000, '[', ']', ""),
                           objects, "{\"args\":" + nested(70, '[', ']', "") + "}"}) {
    auto value = parse_json_strict(text);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message, "nested deeper than 64 levels");
  }
}

// A line the reader cannot take is described by where and what, never by what it held.
TEST(ParseJsonStrictTest, AnUnreadableDocumentIsDescribedWithoutItsText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"password": hunter2-secret})",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {R"({hunter2-secret: 1})",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; "
       "expected string literal"},
      {"{\"password\": \"hunter2-secret",
       "parse error at line 1, column 29: syntax error "
       "while parsing value - invalid string: missing closing "
       "quote"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_strict(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error().message, c.message);
    EXPECT_EQ(value.error().message.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell
