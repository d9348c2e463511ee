// Running JSON texts through Go's encoding/json (testdata/gojson/main.go),
// for the tests that compare the canonical writer and the readers with it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/gorun_test.h"

namespace zek::json::gotest {

struct GoAnswer {
  bool ok = false;
  std::string out;  // the marshalled text, or the error
};

// Runs every (kind, text) pair through Go; one answer per pair.
inline std::vector<GoAnswer> RunGo(const std::vector<std::pair<std::string, std::string>>& inputs) {
  std::vector<std::string> lines;
  for (const auto& [kind, text] : inputs) lines.push_back(kind + " " + Base64Encode(text));
  auto out = gorun::RunGo("gojson/main.go", lines);
  std::vector<GoAnswer> answers;
  if (!out) return answers;
  for (const auto& line : *out) {
    GoAnswer a;
    if (line.rfind("ok ", 0) == 0) {
      a.ok = true;
      a.out = Base64Decode(line.substr(3)).value();
    } else {
      a.out = line.size() > 4 ? line.substr(4) : line;
    }
    answers.push_back(std::move(a));
  }
  EXPECT_EQ(answers.size(), inputs.size());
  return answers;
}

// Go 1.19 writes U+0008 and U+000C as \u0008 and \u000c; the canonical form
// has \b and \f.
inline std::string MendGo(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s.compare(i, 6, "\\u0008") == 0) {
        out += "\\b";
        i += 5;
      } else if (s.compare(i, 6, "\\u000c") == 0) {
        out += "\\f";
        i += 5;
      } else {
        out += s[i];
        out += s[++i];
      }
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace zek::json::gotest
