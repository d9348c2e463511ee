// The bridge to the local decision model Tessly: its configuration file, one
// run of the model as a Python child process over a shortlist of engine
// choices, and the strict check of its answer, down to the digest of the
// weights it ran with.
//
// Error texts are the model bridge's own ("Tessly …"); callers put their own
// prefix in front.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace zek::decision {

// No configuration: the rules' bindings stand. Compared by identity, also
// when wrapped.
inline const Sentinel ErrNotConfigured{"Tessly runtime is not configured"};

// One shortlist entry: "c0", "c1", … and the candidate's description.
struct Choice {
  std::string ID;
  std::string Description;
  bool operator==(const Choice&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Choice::ID), json::F("description", &Choice::Description)};
  }
};

// The model's validated answer.
struct Trace {
  std::string Backend;                          // "tessly"
  std::string Choice;                           // the chosen id
  std::map<std::string, double> Probabilities;  // id -> probability
  std::string WeightsSHA256;                    // as the model reported it
  std::string Device;                           // "cpu" or "cuda:0"
  double Seconds = 0;                           // the model's own wall time
  bool Calibrated = false;
  bool operator==(const Trace&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("backend", &Trace::Backend),
                      json::F("choice", &Trace::Choice),
                      json::F("probabilities", &Trace::Probabilities),
                      json::F("weightsSha256", &Trace::WeightsSHA256),
                      json::F("device", &Trace::Device),
                      json::F("seconds", &Trace::Seconds),
                      json::F("calibrated", &Trace::Calibrated)};
  }
};

// How long one run of the model may take.
inline constexpr Duration kRunLimit = std::chrono::seconds(120);
// Limits of the shortlist, the input document and the captured output.
inline constexpr size_t kMinChoices = 2;
inline constexpr size_t kMaxChoices = 4;
inline constexpr size_t kMaxInput = 65536;
inline constexpr size_t kMaxStdout = 1 << 20;
inline constexpr size_t kMaxStderr = 16 << 10;

// The digest of the one set of weights whose answers are accepted (a build
// setting): 64 lower-case hexadecimal digits.
std::string_view ExpectedWeightsDigest();

// The configuration file (member names compare without regard to case).
struct Config {
  std::string Python;      // absolute path of the interpreter
  std::string Script;      // absolute path of the model's script
  std::string Source;      // absolute path handed to the script as its source
  std::string Checkpoint;  // absolute path of the weights
  std::string Device;      // "cpu" or "cuda:0"
  bool operator==(const Config&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("python", &Config::Python), json::F("script", &Config::Script),
                      json::F("source", &Config::Source), json::F("checkpoint", &Config::Checkpoint),
                      json::F("device", &Config::Device)};
  }

  // Runs the model once over the shortlist: the state text and the
  // choices go in on standard input, the checked answer comes back. The
  // run ends, its whole process tree killed, at `limit` or when ctx ends.
  Result<Trace> Choose(const Ctx& ctx, std::string_view state, const std::vector<Choice>& choices,
                       Duration limit = kRunLimit) const;
};

// Reads and checks a configuration file. A read error comes back unchanged
// (a missing file is platform::kNotExist).
Result<Config> ReadConfig(const std::string& path);

// Checks the model's answer against the shortlist (id -> description).
Result<Trace> ValidateResponse(std::string_view answer, const std::map<std::string, std::string>& criteria);

}  // namespace zek::decision
