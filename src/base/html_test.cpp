#include "base/html.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/gorun_test.h"

namespace zek::html {
namespace {

TEST(Html, References) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a &amp; b &lt;c&gt;", "a & b <c>"},
      {"&amp", "&"},                        // a legacy name without ";"
      {"&notit;", "\u00acit;"},             // the legacy prefix of an unknown name
      {"&notin;", "\u2209"},                // the longer name wins
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&bogus; &", "&bogus; &"},           // unknown names stay
      {"&#65;&#x42;&#X43;&#68", "ABCD"},    // ";" is optional
      {"&#128;&#x9f;", "\u20ac\u0178"},     // Windows-1252
      {"&#0;&#xD800;&#x110000;", "\ufffd\ufffd\ufffd"},
      {"&#;&#x;x", "&#;\ufffdx"},
      {"&#9", "&#9"},  // too short to be one
      {"&#", "&#"},
      {"& ;", "& ;"},
      {"&nbsp;\xff", "\u00a0\xff"},  // other bytes pass as they are
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeString(c.in), c.out) << c.in;
}

// Every name of the table, and generated texts full of near-references,
// against Go's own html.UnescapeString.
TEST(Html, AgreesWithGo) {
  std::vector<std::string> inputs;
  const char* kNames[] = {"amp",  "lt",   "gt",   "not",   "notin", "AElig", "copy", "frac12", "NotEqualTilde",
                          "nbsp", "yuml", "zwnj", "bogus", "Amp",   "AMP",   "ampx", "sup2",   "supe"};
  std::mt19937_64 rng(7);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* kBits[] = {"&", "#", "x", "X", ";", "0", "9", "1", "a", "F", "z", " ", "=", "\xe4\xb8\xad", "\xff"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t parts = 1 + pick(8);
    for (size_t p = 0; p < parts; ++p) {
      if (pick(3) == 0) {
        s += "&";
        s += kNames[pick(std::size(kNames))];
        if (pick(2) == 0) s += ";";
      } else {
        s += kBits[pick(std::size(kBits))];
      }
    }
    inputs.push_back(s);
  }
  // Every name of the checked-in table, as Go's own table reads it.
  std::ifstream table(std::string(ZEK_SOURCE_DIR) + "/src/base/html_entities.inc");
  std::string row;
  while (std::getline(table, row)) {
    if (row.starts_with("{\"")) inputs.push_back("&" + row.substr(2, row.find('"', 2) - 2) + "x");
  }
  ASSERT_GT(inputs.size(), 3000u + 2229u - 1);
  for (const char* n : {"&#1114111;", "&#99999999999;", "&#x7fffffff;", "&#x80000041;", "&#4294967361;"}) {
    inputs.push_back(n);
  }
  std::vector<std::string> lines;
  for (const auto& s : inputs) lines.push_back(Base64Encode(s));
  auto out = gorun::RunGo("gohtml/main.go", lines);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Base64Encode(UnescapeString(inputs[i])), (*out)[i]) << inputs[i];
  }
}

}  // namespace
}  // namespace zek::html
