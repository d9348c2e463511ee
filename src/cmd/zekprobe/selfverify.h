// The machine self-check of zekprobe -verify: can this machine run ZEK
// Desktop? Each check gives PASS, FAIL or UNVERIFIED with a short detail;
// nothing takes the data directory's lock.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "platform/workarea.h"

namespace zek::probe {

struct Check {
  std::string Item;
  std::string Result;  // "PASS", "FAIL" or "UNVERIFIED"
  std::string Detail;

  bool operator==(const Check&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("item", &Check::Item), json::F("result", &Check::Result),
                      json::F("detail", &Check::Detail)};
  }
};

struct VerifyOptions {
  // The screen's work area; platform::WorkArea when absent.
  std::function<platform::ScreenSize()> WorkArea;
};

// The checks, in order: the secret backend and its protect/unprotect round
// trip, the migration chain on a fresh database, the user's database (only
// for a non-empty data_dir), the work area, text-file saving and the vendor
// CLIs. The temporary folder ("zek-verify-*" in the system's temporary
// folder) is removed before it returns.
std::vector<Check> SelfVerify(const Ctx& ctx, const std::string& data_dir, const VerifyOptions& opts = {});

// The summary object, indented by two spaces: arch, checks, fail, os, pass,
// unverified.
std::string SummaryJSON(const std::vector<Check>& checks);

// The number of checks whose result is FAIL.
int Failed(const std::vector<Check>& checks);

}  // namespace zek::probe
