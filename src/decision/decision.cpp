/*
 * Asks a Python child process to pick one of a few candidates and accepts the answer only if it
 * passes a chain of checks. Config::Choose builds the criteria map from the shortlist, writes it
 * with the state as one JSON document to the child's stdin and captures both output streams up to
 * fixed limits. ValidateResponse then judges stdout against the same criteria map, so the ids sent
 * and the ids accepted cannot drift apart. ReadConfig supplies the paths and the device that a run
 * uses.
 */
#include "decision/decision.h"

#include <cmath>

#include "platform/files.h"
#include "platform/process.h"

#ifndef ZEK_TESSLY_WEIGHTS_SHA256
#error "ZEK_TESSLY_WEIGHTS_SHA256 is set by the build"
#endif

namespace zek::decision {

namespace {

inline const Sentinel kOutputLimit{"Tessly output limit exceeded"};

constexpr std::string_view kInstructions = "Choose the available model that best meets the task and route constraints.";

// ---- the input document

struct Question {
  std::string type;
  std::string instructions;
  // An ordered map, so the candidates are written sorted by id whatever order the shortlist had.
  std::map<std::string, std::string> criteria;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &Question::type), json::F("instructions", &Question::instructions),
                      json::F("criteria", &Question::criteria)};
  }
};
struct Questions {
  Question model;
  static constexpr auto JsonFields() { return std::tuple{json::F("model", &Questions::model)}; }
};
struct InputState {
  std::string id;
  std::string state;
  Questions questions;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &InputState::id), json::F("state", &InputState::state),
                      json::F("questions", &InputState::questions)};
  }
};
struct Input {
  std::vector<InputState> states;
  static constexpr auto JsonFields() { return std::tuple{json::F("states", &Input::states)}; }
};

// ---- the answer document

struct ModelAnswer {
  std::string choice;
  // Kept as generic values so that a string such as "0.25" reaches the check in ValidateResponse
  // and gets its error.
  std::map<std::string, json::Value> probabilities;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("choice", &ModelAnswer::choice), json::F("probabilities", &ModelAnswer::probabilities)};
  }
};
struct Answers {
  ModelAnswer model;
  static constexpr auto JsonFields() { return std::tuple{json::F("model", &Answers::model)}; }
};
struct AnswerState {
  std::string id;
  Answers answers;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &AnswerState::id), json::F("answers", &AnswerState::answers)};
  }
};
struct Execution {
  std::string device;
  static constexpr auto JsonFields() { return std::tuple{json::F("device", &Execution::device)}; }
};
struct Answer {
  std::string backend;
  std::string weights_sha256;
  double wall_seconds = 0;
  bool calibrated = false;
  Execution execution;
  std::vector<AnswerState> states;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("backend", &Answer::backend),           json::F("weights_sha256", &Answer::weights_sha256),
        json::F("wall_seconds", &Answer::wall_seconds), json::F("calibrated", &Answer::calibrated),
        json::F("execution", &Answer::execution),       json::F("states", &Answer::states)};
  }
};

bool KnownDevice(std::string_view d) { return d == "cpu" || d == "cuda:0"; }

// A capture that refuses, whole, a write that would take it past its limit.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t limit) : limit_(limit) {}
  bool Write(std::string_view s) {
    // Filling the buffer exactly is allowed: with a limit of 16384 and 16000 bytes held, 384 more
    // fit and 385 are refused.
    if (data_.size() + s.size() > limit_) return false;
    data_ += s;
    return true;
  }
  const std::string& Text() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

}  // namespace

std::string_view ExpectedWeightsDigest() { return ZEK_TESSLY_WEIGHTS_SHA256; }

Result<Config> ReadConfig(const std::string& path) {
  std::string text = ZEK_TRY(platform::ReadFile(path));
  Config c;
  ZEK_TRY(json::Read(text, c, json::Mode::kLenient));
  if (!KnownDevice(c.Device)) return Fail(Error("Tessly device must be cpu or cuda:0"));
  for (const std::string* p : {&c.Python, &c.Script, &c.Source, &c.Checkpoint}) {
    // A path missing from the file is still empty here and is refused by the same test.
    if (!p->starts_with('/')) return Fail(Error("Tessly paths must be absolute"));
  }
  return c;
}

Result<Trace> ValidateResponse(std::string_view answer, const std::map<std::string, std::string>& criteria) {
  Answer a;
  ZEK_TRY(json::Read(answer, a, json::Mode::kLenient));
  // The count of states is tested before states[0] is read; keep that order.
  if (a.backend != "tessly" || a.weights_sha256 != ExpectedWeightsDigest() || a.states.size() != 1 ||
      a.states[0].id != "zek" || a.calibrated || a.wall_seconds < 0 || !KnownDevice(a.execution.device)) {
    return Fail(Error("Tessly response provenance/schema mismatch"));
  }
  const ModelAnswer& m = a.states[0].answers.model;
  if (!criteria.contains(m.choice)) return Fail(Error("Tessly selected an unavailable candidate"));
  // Equal counts, together with the membership test in the loop, mean that the answer scores
  // exactly the ids of the shortlist.
  if (m.probabilities.size() != criteria.size()) return Fail(Error("incomplete candidate probabilities"));

  // Stays 0 when the choice has no numeric score; the loop below then refuses the answer one way
  // or another.
  double chosen = 0;
  if (auto it = m.probabilities.find(m.choice); it != m.probabilities.end() && it->second.IsNumber()) {
    chosen = it->second.AsNumber();
  }
  Trace t;
  double sum = 0;
  for (const auto& [id, v] : m.probabilities) {
    // The range test is negated as a whole so that NaN, which fails both comparisons, is refused
    // too.
    if (!criteria.contains(id) || !v.IsNumber() || !(v.AsNumber() >= 0 && v.AsNumber() <= 1)) {
      return Fail(Error("invalid candidate probability"));
    }
    // The slack lets a near tie stand, while a choice scored 0.25 beside another at 0.75 is
    // refused.
    if (v.AsNumber() > chosen + 0.000001) return Fail(Error("selection does not match model scores"));
    sum += v.AsNumber();
    t.Probabilities[id] = v.AsNumber();
  }
  if (std::fabs(sum - 1) > 0.00001) return Fail(Error("probabilities do not sum to one"));

  t.Backend = a.backend;
  t.Choice = m.choice;
  t.WeightsSHA256 = a.weights_sha256;
  t.Device = a.execution.device;
  t.Seconds = a.wall_seconds;
  t.Calibrated = a.calibrated;
  return t;
}

Result<Trace> Config::Choose(const Ctx& ctx, std::string_view state, const std::vector<Choice>& choices,
                             Duration limit) const {
  std::map<std::string, std::string> criteria;
  for (const auto& c : choices) {
    if (c.ID.empty() || c.Description.empty()) return Fail(Error("empty candidate"));
    if (!criteria.emplace(c.ID, c.Description).second) return Fail(Error("duplicate candidate"));
  }
  if (criteria.size() < kMinChoices || criteria.size() > kMaxChoices) {
    return Fail(Error("Tessly shortlist must contain 2 to 4 candidates"));
  }
  Input doc;
  // The id "zek" is the one ValidateResponse expects back. The criteria are copied, because the
  // map is needed again for the answer.
  doc.states.push_back({"zek", std::string(state), {{"choice", std::string(kInstructions), criteria}}});
  std::string input = json::Write(doc);
  if (input.size() > kMaxInput) return Fail(Error("Tessly input limit exceeded"));

  auto failed = [](const Error& cause, std::string_view stderr_text) {
    return Fail(Errorf("Tessly inference failed ({}): {}", cause, stderr_text));
  };
  auto [run, cancel] = WithTimeout(ctx, limit);
  auto p =
      platform::Process::Start({.Program = Python,
                                .Args = {Script, "--source", Source, "--checkpoint", Checkpoint, "--device", Device},
                                .Stdin = platform::StdinMode::kText,
                                .StdinText = std::move(input)});
  if (!p) return failed(p.error(), "");
  BoundedBuffer out(kMaxStdout), err(kMaxStderr);
  Error over;  // a capture refused a write: the run ends at once
  auto capture = [&](BoundedBuffer& into) {
    return [&](std::string_view s) {
      // After the first refusal both captures stop growing, so the error text shows the stderr
      // collected up to then.
      if (!over && !into.Write(s)) {
        over = kOutputLimit;
        cancel();
      }
    };
  };
  platform::ExitStatus st = (*p)->Wait(run, {.OnStdout = capture(out), .OnStderr = capture(err)});
  // The capture limit comes first: cancelling kills the child, and its exit status would only tell
  // of the kill, not of the cause.
  if (Error e = over ? over : st.Err) return failed(e, err.Text());

  Trace t = ZEK_TRY(ValidateResponse(out.Text(), criteria));
  // ValidateResponse accepts either known device; here it has to be the one this run asked for.
  if (t.Device != Device) return Fail(Error("Tessly returned an unexpected device"));
  return t;
}

}  // namespace zek::decision
