/*
 * Checks MapStrings and Indent against exact expected texts. The first test records what the
 * callback receives as well as what comes out, since decoding, order and re-escaping can each go
 * wrong alone. The second starts from records, so the canonical writer's output is what gets laid
 * out, and it parses the result again to show that the layout changed no value.
 */
#include "base/json_strings.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zek::json {
namespace {

TEST(JsonMapStrings, ValuesDecodedMemberNamesKept) {
  std::vector<std::string> seen;
  // The input mixes an escaped name, spaces around a colon, a raw UTF-8 character and an escaped
  // one, so a change to any byte outside the string values would show.
  auto out = MapStrings(R"({"a\n":"x\ny", "b":[1,"\u003c\"q\"",{"c":null}], "d" : "é"})", [&](std::string_view s) {
    seen.emplace_back(s);
    return "<" + std::string(s) + ">";
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a\n":"\u003cx\ny\u003e", "b":[1,"\u003c\u003c\"q\"\u003e",{"c":null}], "d" : "\u003cé\u003e"})");
  EXPECT_EQ(seen, (std::vector<std::string>{"x\ny", "<\"q\"", "é"}));
  // White space around a top-level string is kept on both sides.
  EXPECT_EQ(MapStrings(" \"top\" ", [](std::string_view) { return std::string("t"); }).value(), " \"t\" ");
  // A leading value followed by plain text: only the value is mapped.
  size_t rest = 0;
  auto lead = MapStrings(R"( ["a",{"b":"c"}]
tail "d")",
                         [](std::string_view s) { return std::string(s) + "!"; }, &rest);
  ASSERT_TRUE(lead);
  EXPECT_EQ(*lead, R"( ["a!",{"b":"c!"}])");
  // The offset is 16, counted in the input with its leading space; the mapped text is 18 bytes
  // long because two strings grew by one.
  EXPECT_EQ(rest, std::string_view(R"( ["a",{"b":"c"}])").size());  // in the text given
  ASSERT_TRUE(MapStrings(
      "12 tail", [](std::string_view s) { return std::string(s); }, &rest));
  // A bare number ends at the space, after two bytes.
  EXPECT_EQ(rest, 2u);
  // Without `rest`, text after the value is an error.
  EXPECT_FALSE(MapStrings(R"({"a":"b"} tail)", [](std::string_view s) { return std::string(s); }));
  // The missing brace comes after a complete string value, so a count of 0 shows that validation
  // is finished before the first call.
  int calls = 0;
  EXPECT_FALSE(MapStrings(R"({"a":"b")", [&](std::string_view s) {
    ++calls;
    return std::string(s);
  }));
  EXPECT_EQ(calls, 0);
}

// The indented form keeps every byte of the writer's strings (escapes and
// separators inside them included) and only lays the structure out.
TEST(JsonIndent, LayoutAroundTheWritersText) {
  // One string, one list and one map are enough to reach each layout case: a quoted token, items
  // on their own lines, and empty brackets.
  struct Row {
    std::string Quote;
    List<int> Lines;
    std::map<std::string, int> Empty;
    static constexpr auto JsonFields() {
      return std::tuple{F("quote", &Row::Quote), F("lines", &Row::Lines), F("empty", &Row::Empty)};
    }
  };
  // The first string holds brackets, a comma, a colon and escaped quotes, which would break the
  // layout if they were taken for structure. The second row has a non-null empty list, to get "[]"
  // rather than "null".
  std::vector<Row> rows{{"a<b> & \"c\": [x, {y}]\u2028", {1, 2}, {}}, {"", List<int>::Empty(), {}}};
  EXPECT_EQ(WriteIndented(rows),
            "[\n  {\n    \"quote\": \"a\\u003cb\\u003e \\u0026 \\\"c\\\": [x, {y}]\\u2028\",\n"
            "    \"lines\": [\n      1,\n      2\n    ],\n    \"empty\": {}\n  },\n"
            "  {\n    \"quote\": \"\",\n    \"lines\": [],\n    \"empty\": {}\n  }\n]");
  EXPECT_EQ(WriteIndented(std::vector<int>{}), "[]");
  // A default List is null, so there are no brackets to lay out.
  EXPECT_EQ(WriteIndented(List<int>{}), "null");
  EXPECT_EQ(WriteIndented(std::string("x")), "\"x\"");
  // Equal parsed values show that nothing but white space was added.
  EXPECT_EQ(Parse(WriteIndented(rows)).value(), Parse(Write(rows)).value());
}

}  // namespace
}  // namespace zek::json
