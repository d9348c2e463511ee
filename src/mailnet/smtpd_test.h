// The tests' SMTP server: Debian's aiosmtpd on 127.0.0.1, run by the
// controller script in the mail network's testdata, keeping every message
// it accepts in a spool folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "testing/child.h"
#include "testing/paths.h"
#include "testing/testing.h"

namespace zek::mailnet::testutil {

// One message the server accepted.
struct Stored {
  std::string Data;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Options;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("from", &Stored::From), json::F("to", &Stored::To), json::F("options", &Stored::Options)};
  }
};

class AioSMTPD {
 public:
  // mode: "plain", "tls" or "starttls"; extra: more of the script's
  // options (certificate, user, faults to play).
  AioSMTPD(const std::string& mode, std::vector<std::string> extra) {
    std::vector<std::string> args = {std::string(ZEK_TESTDATA_DIR) + "/smtpd.py", "--spool", spool_.path(), "--mode",
                                     mode};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<zek::testing::Child>("/usr/bin/python3", std::move(args));
    auto ready = child_->WaitLine("ready ");
    if (ready) port_ = std::stoi(ready->substr(6));
  }
  // The port it listens on; 0 when it did not start (see Stderr).
  int Port() const { return port_; }
  std::string Stderr() { return child_->Stderr(); }

  // The messages in the spool, in the order they came.
  std::vector<Stored> Messages() const {
    std::vector<Stored> out;
    for (int i = 1;; i++) {
      std::string base = spool_ / std::to_string(i);
      if (!std::filesystem::exists(base + ".json")) break;
      auto m = json::Decode<Stored>(zek::testing::ReadFile(base + ".json"));
      EXPECT_TRUE(m) << m.error().Text();
      if (!m) break;
      m->Data = zek::testing::ReadFile(base + ".eml");
      out.push_back(std::move(*m));
    }
    return out;
  }

 private:
  zek::testing::TempDir spool_;
  std::unique_ptr<zek::testing::Child> child_;
  int port_ = 0;
};

}  // namespace zek::mailnet::testutil
