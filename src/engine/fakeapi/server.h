// A vendor chat API on loopback for tests, the benchmarks and the developer
// tool: it speaks the OpenAI-style streaming chat protocol (POST to a path
// ending in "/chat/completions", answered with server-sent chunks, a usage
// chunk and "[DONE]"). Answers come from rules: the first rule whose
// `match` occurs in the request (its body as sent, or the text of its
// messages) answers with its `answer`, after `delayMs`. Every request is
// kept and, when a log file is named, appended to it as one JSON line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "net/server.h"

namespace zek::engine::fakeapi {

struct Rule {
  std::string Match;  // empty: every request
  std::string Answer;
  int64_t DelayMs = 0;  // before the answer starts
  static constexpr auto JsonFields() {
    return std::tuple{json::F("match", &Rule::Match), json::F("answer", &Rule::Answer),
                      json::F("delayMs", &Rule::DelayMs)};
  }
  ZEK_JSON_CODEC(Rule);
};

// A rules file: a JSON array of rules (strictly read).
Result<std::vector<Rule>> ParseRules(std::string_view text);

// One request as it is kept and logged.
struct Request {
  std::string Path;
  int64_t Rule = -1;  // the rule that answered; -1 when none did
  std::string Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Request::Path), json::F("rule", &Request::Rule),
                      json::F("body", &Request::Body)};
  }
  ZEK_JSON_CODEC(Request);
};

class Server {
 public:
  // Listens on 127.0.0.1 at a free port. log_path: appended to, created
  // 0600 when missing; empty for no log.
  static Result<std::unique_ptr<Server>> Start(std::vector<Rule> rules, std::string log_path = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>": the base address of every OpenAI-style vendor.
  std::string URL() const;
  // The requests so far, oldest first.
  std::vector<Request> Requests() const;
  // Waits until n requests have come (not necessarily answered); false
  // when the context ends first.
  bool WaitRequests(const Ctx& ctx, size_t n) const;
  // Stops serving; delayed answers are cut short.
  void Close();

 private:
  Server() = default;
  void Serve(net::ServerRequest& req, net::ResponseWriter& w);

  std::vector<Rule> rules_;
  std::string log_path_;
  Ctx ctx_;
  CancelFunc stop_;
  std::unique_ptr<net::HttpServer> http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace zek::engine::fakeapi
