// The records of a binding decision by the local decision model: the
// shortlist entries it is offered and the validated answer it gives.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace zek::orchestrator {

// The decision model is not configured: the rules' bindings stand. Compared
// by identity, also when wrapped.
inline const Sentinel ErrDecisionNotConfigured{"Tessly runtime is not configured"};

// One shortlist entry ("c0", "c1", …).
struct Choice {
  std::string ID;
  std::string Description;
  bool operator==(const Choice&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Choice::ID), json::F("description", &Choice::Description)};
  }
};

// The decision model's validated answer.
struct Trace {
  std::string Backend;
  std::string Choice;
  std::map<std::string, double> Probabilities;
  std::string WeightsSHA256;
  std::string Device;
  double Seconds = 0;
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

}  // namespace zek::orchestrator
