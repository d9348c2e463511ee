/*
 * Records each request, picks a rule for it and streams that rule's answer in small chunks, or
 * replies with a JSON error. Start sets the rules, the log path and the stop context before it
 * opens the listener, and they stay unchanged afterwards, so Serve reads them without a lock. mu_
 * guards the list of requests, and cv_ wakes WaitRequests when it grows. Close ends the stop
 * context before it closes the HTTP server.
 */
#include "engine/fakeapi/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/text.h"

namespace zek::engine::fakeapi {

namespace {

constexpr size_t kMaxBody = 64 << 20;
constexpr size_t kPiece = 200;  // bytes of answer per chunk, whole characters

// The text of the request's messages, one per line ("" when the body is
// not a chat request).
std::string MessagesText(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return {};
  const json::Value* msgs = v->Get("messages");
  if (msgs == nullptr || !msgs->IsArray()) return {};
  std::string out;
  for (const auto& m : msgs->Items()) {
    if (!m.IsObject()) continue;
    const json::Value* content = m.Get("content");
    // Content that is not a plain string, such as a list of parts, is passed over here; a rule can
    // still match it in the raw body.
    if (content == nullptr || !content->IsString()) continue;
    if (!out.empty()) out += '\n';
    out += content->AsString();
  }
  return out;
}

std::string Chunk(std::string_view piece) {
  // The piece is written as a quoted JSON string, so quotes and newlines in it cannot break the
  // event. The blank line ends the event.
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + json::Write(piece) + "}}]}\n\n";
}

void AppendLine(const std::string& path, const std::string& line) {
  // Logging is best effort: when the file cannot be opened, the request is served all the same.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace

Result<std::vector<Rule>> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  ZEK_TRY(json::Read(text, rules, json::Mode::kStrict));
  return rules;
}

Result<std::unique_ptr<Server>> Server::Start(std::vector<Rule> rules, std::string log_path) {
  std::unique_ptr<Server> s(new Server());
  s->rules_ = std::move(rules);
  s->log_path_ = std::move(log_path);
  std::tie(s->ctx_, s->stop_) = WithCancel(Ctx::Background());
  // The handler keeps this plain pointer. It stays valid when the unique_ptr moves to the caller,
  // because the object itself does not move.
  Server* self = s.get();
  s->http_ = ZEK_TRY(
      net::HttpServer::Start({}, [self](net::ServerRequest& req, net::ResponseWriter& w) { self->Serve(req, w); }));
  return s;
}

Server::~Server() { Close(); }

std::string Server::URL() const { return http_->BaseUrl(); }

std::vector<Request> Server::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

bool Server::WaitRequests(const Ctx& ctx, size_t n) const {
  // Taking mu_ before the notify keeps the wake-up from falling between the waiter's test and its
  // sleep, where it would be lost.
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return requests_.size() >= n || ctx.Done(); });
  return requests_.size() >= n;
}

void Server::Close() {
  stop_();
  // Null when Start failed to listen and the half-built server is being destroyed.
  if (http_) http_->Close();
}

void Server::Serve(net::ServerRequest& req, net::ResponseWriter& w) {
  Request seen;
  seen.Path = req.path;
  auto body = req.ReadAll(kMaxBody);
  // A body that cannot be read stays empty; the request is still recorded, and just a rule with an
  // empty match can answer it.
  if (body) seen.Body = std::move(*body);
  const bool chat = req.method == "POST" && text::HasSuffix(req.path, "/chat/completions");
  if (chat) {
    const std::string messages = MessagesText(seen.Body);
    for (size_t i = 0; i < rules_.size(); ++i) {
      const std::string& m = rules_[i].Match;
      // Both forms are searched because a newline or quote is escaped in the raw body: a match
      // that spans two lines is found in the decoded messages.
      if (m.empty() || seen.Body.find(m) != std::string::npos || messages.find(m) != std::string::npos) {
        seen.Rule = static_cast<int64_t>(i);
        break;
      }
    }
  }
  // Logged before the waiters are woken, so whoever returns from WaitRequests can expect the log
  // to have been written to.
  if (!log_path_.empty()) AppendLine(log_path_, json::Write(seen));
  {
    std::lock_guard l(mu_);
    requests_.push_back(seen);
  }
  cv_.notify_all();
  w.headers().Set("Content-Type", "application/json");
  if (!chat) {
    w.WriteHeader(404);
    (void)w.Write(R"({"error":{"message":"not a chat endpoint"}})");
    return;
  }
  if (seen.Rule < 0) {
    w.WriteHeader(400);
    (void)w.Write(R"({"error":{"message":"no rule matches the request"}})");
    return;
  }
  const Rule& rule = rules_[static_cast<size_t>(seen.Rule)];
  if (rule.DelayMs > 0 && !SleepCtx(ctx_, std::chrono::milliseconds(rule.DelayMs))) return;
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  std::string_view rest = rule.Answer;
  while (!rest.empty()) {
    // Steps back from a continuation byte to the start of its character: when a three-byte
    // character starts at byte 199, the piece ends after 199 bytes.
    size_t n = std::min(kPiece, rest.size());
    while (n < rest.size() && n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
    // Reached when the bytes are all continuation bytes, so not valid UTF-8; a full piece is taken
    // so that the loop still moves on.
    if (n == 0) n = std::min(kPiece, rest.size());
    if (!w.Write(Chunk(rest.substr(0, n)))) return;
    rest.remove_prefix(n);
  }
  // A quarter of the bytes plus one, so never zero: a 10-byte answer counts as 3 tokens.
  const int64_t prompt_tokens = static_cast<int64_t>(seen.Body.size() / 4) + 1;
  const int64_t completion_tokens = static_cast<int64_t>(rule.Answer.size() / 4) + 1;
  (void)w.Write(fmt::format(
      "data: {{\"choices\":[],\"usage\":{{\"prompt_tokens\":{},\"completion_tokens\":{},\"total_tokens\":{}}}}}\n\n",
      prompt_tokens, completion_tokens, prompt_tokens + completion_tokens));
  (void)w.Write("data: [DONE]\n\n");
}

ZEK_JSON_CODEC_DEFINE(Rule)
ZEK_JSON_CODEC_DEFINE(Request)

}  // namespace zek::engine::fakeapi
