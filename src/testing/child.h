// Child processes for the tests: a program run to its end, and a Child (a
// loopback fake server, a stand-in program) whose standard output is read
// line by line on a thread of its own, its standard error kept; killed
// with its tree at the end of the scope. Header-only; the test links
// zek_platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "platform/process.h"

namespace zek::testing {

// What a program run to its end wrote, and its exit code: -1 when it ended
// by a signal or did not start (err then says why).
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the program to its end, two minutes at the most.
inline Ran RunToEnd(std::string program, std::vector<std::string> args, std::vector<std::string> env) {
  Ran r;
  platform::WaitOptions wo;
  wo.OnStdout = [&](std::string_view s) { r.out += s; };
  wo.OnStderr = [&](std::string_view s) { r.err += s; };
  auto [ctx, cancel] = WithTimeout(Ctx(), std::chrono::minutes(2));
  auto st = platform::Run(ctx, {.Program = std::move(program), .Args = std::move(args), .Env = std::move(env)}, wo);
  if (st) {
    r.code = st->Code;
  } else {
    r.err += st.error().Text();
  }
  return r;
}

class Child {
 public:
  Child(std::string program, std::vector<std::string> args) {
    auto [ctx, cancel] = WithCancel(Ctx());
    cancel_ = std::move(cancel);
    auto p = platform::Process::Start({.Program = std::move(program), .Args = std::move(args)});
    if (!p) {
      ended_ = true;
      error_ = p.error().Text();
      return;
    }
    proc_ = std::move(*p);
    thread_ = std::thread([this, ctx] {
      std::string pending;
      auto st = proc_->Wait(ctx, {.OnStdout =
                                      [&](std::string_view chunk) {
                                        pending += chunk;
                                        size_t nl;
                                        while ((nl = pending.find('\n')) != std::string::npos) {
                                          std::lock_guard lk(mu_);
                                          lines_.push_back(pending.substr(0, nl));
                                          pending.erase(0, nl + 1);
                                          cv_.notify_all();
                                        }
                                      },
                                  .OnStderr =
                                      [&](std::string_view chunk) {
                                        std::lock_guard lk(mu_);
                                        error_ += chunk;
                                      }});
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line that begins with the prefix, once it came; nullopt when
  // the child ended without one.
  std::optional<std::string> WaitLine(std::string_view prefix) {
    std::unique_lock lk(mu_);
    for (;;) {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return l;
      }
      if (ended_) return std::nullopt;
      cv_.wait(lk);
    }
  }
  std::string Stderr() {
    std::lock_guard lk(mu_);
    return error_;
  }

 private:
  CancelFunc cancel_;
  std::unique_ptr<platform::Process> proc_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string error_;
  bool ended_ = false;
};

}  // namespace zek::testing
