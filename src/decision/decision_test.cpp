/*
 * Table tests for reading the configuration file and for judging the model's answer, without
 * starting a process. AnswerText builds a valid answer and swaps in the parts a case wants wrong,
 * so each refusal can be traced to a small change. The expected strings are the full error texts,
 * which also pins the order of the checks where an input breaks more than one rule.
 */
#include "decision/decision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "platform/oserror.h"
#include "testing/testing.h"

namespace zek::decision {
namespace {

using zek::testing::TempDir;
using zek::testing::WriteFile;

// Gives the empty string for a success, so a table row with an empty error expects acceptance.
std::string CodeOf(const auto& r) { return r ? "" : r.error().Text(); }

const std::map<std::string, std::string> kTwo = {{"c0", "vendor=openai model=a"}, {"c1", "vendor=xai model=b"}};

// A well-formed answer choosing c1, with members replaced by `over`.
std::string AnswerText(const std::string& over = "", const std::string& model = "") {
  // The model argument replaces the whole choice and probabilities object, not single members of
  // it.
  std::string m = model.empty() ? R"({"choice":"c1","probabilities":{"c0":0.25,"c1":0.75}})" : model;
  std::string digest(ExpectedWeightsDigest());
  json::Value v = *json::Parse(R"({"backend":"tessly","weights_sha256":")" + digest +
                               R"(","wall_seconds":0.5,"calibrated":false,"execution":{"device":"cpu"},)"
                               R"("states":[{"id":"zek","answers":{"model":)" +
                               m + "}}]}");
  if (!over.empty()) {
    json::Value o = *json::Parse(over);
    // Replaces at the top level only: passing states swaps the entire list, including the answers
    // inside it.
    for (auto& [k, x] : o.Members()) v.Set(k, x);
  }
  return json::Write(v);
}

TEST(Decision, ReadConfig) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The "empty source" row leaves the member out, which reads as an empty path. The last row also
  // lacks its paths, yet expects the parser's message, since text after the value is refused
  // before any field is looked at.
  const Case cases[] = {
      {"valid",
       R"({"python":"/usr/bin/python3","script":"/m/t.py","source":"/m/src","checkpoint":"/m/w.bin","device":"cpu"})",
       ""},
      {"names in any case, unknown members", R"( {"Python":"/p","SCRIPT":"/s","source":"/x","checkpoint":"/c",
          "device":"cuda:0","extra":[1]} )",
       ""},
      {"relative checkpoint", R"({"python":"/p","script":"/s","source":"/x","checkpoint":"w.bin","device":"cpu"})",
       "Tessly paths must be absolute"},
      {"empty source", R"({"python":"/p","script":"/s","checkpoint":"/c","device":"cpu"})",
       "Tessly paths must be absolute"},
      {"other device", R"({"python":"/p","script":"/s","source":"/x","checkpoint":"/c","device":"cuda:1"})",
       "Tessly device must be cpu or cuda:0"},
      {"something after the value", R"({"device":"cpu"} {})", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / "tessly.json", c.text);
    EXPECT_EQ(CodeOf(ReadConfig(tmp / "tessly.json")), c.error);
  }
  // The error is recognised by its kind rather than its text, as a caller must do to tell an
  // absent file from a bad one.
  auto missing = ReadConfig(tmp / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

TEST(Decision, ValidateResponse) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  };
  // Well formed, with the right length and lower-case hex digits, so only the comparison with the
  // expected digest can refuse it.
  const std::string other_digest(64, 'a');
  // The numbers are chosen so that one check decides. With -0.2 and 1.2 the sum is still 1, so
  // only the range test catches them. The pair c1 and c9 has the right count, so the membership
  // test has to find the stranger. The row without answers passes the provenance check and fails
  // on its empty choice. In the tie the scores lie 0.000001 apart, which the selection check
  // tolerates.
  const Case cases[] = {
      {"valid", AnswerText(), ""},
      {"white space around", "\n  " + AnswerText() + " \t\n", ""},
      {"outside the shortlist", AnswerText("", R"({"choice":"c2","probabilities":{"c0":0.25,"c1":0.75}})"),
       "Tessly selected an unavailable candidate"},
      {"no answer", AnswerText(R"({"states":[{"id":"zek"}]})"), "Tessly selected an unavailable candidate"},
      {"a probability missing", AnswerText("", R"({"choice":"c1","probabilities":{"c1":1}})"),
       "incomplete candidate probabilities"},
      {"0.6 and 0.3", AnswerText("", R"({"choice":"c0","probabilities":{"c0":0.6,"c1":0.3}})"),
       "probabilities do not sum to one"},
      {"lower-scored choice", AnswerText("", R"({"choice":"c0","probabilities":{"c0":0.25,"c1":0.75}})"),
       "selection does not match model scores"},
      {"a tie within the tolerance",
       AnswerText("", R"({"choice":"c0","probabilities":{"c0":0.4999995,"c1":0.5000005}})"), ""},
      {"above one", AnswerText("", R"({"choice":"c1","probabilities":{"c0":-0.2,"c1":1.2}})"),
       "invalid candidate probability"},
      {"not a number", AnswerText("", R"({"choice":"c1","probabilities":{"c0":"0.25","c1":0.75}})"),
       "invalid candidate probability"},
      {"unknown id", AnswerText("", R"({"choice":"c1","probabilities":{"c1":0.75,"c9":0.25}})"),
       "invalid candidate probability"},
      {"calibrated", AnswerText(R"({"calibrated":true})"), "Tessly response provenance/schema mismatch"},
      {"negative wall time", AnswerText(R"({"wall_seconds":-0.1})"), "Tessly response provenance/schema mismatch"},
      {"two states", AnswerText(R"({"states":[{"id":"zek"},{"id":"zek"}]})"),
       "Tessly response provenance/schema mismatch"},
      {"other state id", AnswerText(R"({"states":[{"id":"other"}]})"), "Tessly response provenance/schema mismatch"},
      {"another backend", AnswerText(R"({"backend":"oracle"})"), "Tessly response provenance/schema mismatch"},
      {"another digest", AnswerText(R"({"weights_sha256":")" + other_digest + R"("})"),
       "Tessly response provenance/schema mismatch"},
      {"other device", AnswerText(R"({"execution":{"device":"tpu"}})"), "Tessly response provenance/schema mismatch"},
      {"two values", AnswerText() + AnswerText(), "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(ValidateResponse(c.answer, kTwo)), c.error);
  }
  // Member names compare without regard to case; the trace keeps the
  // answer's values.
  std::string shouting = AnswerText();
  // The 9 is the length of the member name with its two quotes; the replacement is equally long.
  shouting.replace(shouting.find("\"backend\""), 9, "\"BACKEND\"");
  auto t = ValidateResponse(shouting, kTwo);
  ASSERT_TRUE(t) << t.error().Text();
  // Exact comparison of doubles works here because 0.25, 0.75 and 0.5 have exact binary forms.
  EXPECT_EQ(
      *t,
      (Trace{"tessly", "c1", {{"c0", 0.25}, {"c1", 0.75}}, std::string(ExpectedWeightsDigest()), "cpu", 0.5, false}));
  // The trace is written under its own member names, weightsSha256 and seconds, where the answer
  // has weights_sha256 and wall_seconds.
  EXPECT_EQ(json::Write(*t),
            R"({"backend":"tessly","choice":"c1","probabilities":{"c0":0.25,"c1":0.75},"weightsSha256":")" +
                std::string(ExpectedWeightsDigest()) + R"(","device":"cpu","seconds":0.5,"calibrated":false})");
}

}  // namespace
}  // namespace zek::decision
