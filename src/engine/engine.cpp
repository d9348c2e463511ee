#include "engine/engine.h"

#include <array>

#include "base/text.h"

namespace zek::engine {

// ------------------------------------------------------------ failures

std::string Error::Text() const {
  std::string s = "engine: " + Kind;
  if (!Msg.empty()) {
    s += ": ";
    s += Msg;
  }
  return s;
}

Error::operator zek::Error() const { return zek::Error::Typed(*this, Text(), Err); }

zek::Error MakeError(task::FailureKind kind, std::string msg, zek::Error err) {
  return Error{std::move(kind), std::move(msg), std::move(err)};
}

task::FailureKind Classify(const zek::Error& err) {
  if (!err) return {};
  if (const auto* e = err.As<Error>()) return e->Kind;
  if (Is(err, kDeadlineExceeded)) return std::string(task::kFailTimeout);
  if (Is(err, ErrNotConnected)) return std::string(task::kFailTool);
  return classifyText(err.Text());
}

task::FailureKind classifyText(std::string_view msg) {
  struct Group {
    std::vector<std::string_view> keywords;
    std::string_view kind;
  };
  static const std::array<Group, 5> kGroups = {{
      {{"rate limit", "rate_limit", "429", "too many requests", "overloaded"}, task::kFailRate},
      {{"unauthorized", "authentication", "not logged in", "invalid api key", "401", "403", "login"}, task::kFailAuth},
      {{"quota", "budget", "insufficient", "usage limit", "credit"}, task::kFailBudget},
      {{"timeout", "timed out", "deadline"}, task::kFailTimeout},
      {{"executable file not found", "no such file", "not found", "exit status"}, task::kFailTool},
  }};
  const std::string lower = text::ToLower(msg);
  for (const auto& g : kGroups) {
    for (auto kw : g.keywords) {
      if (lower.find(kw) != std::string::npos) return std::string(g.kind);
    }
  }
  return std::string(task::kFailOther);
}

Outcome NotConnected::Run(const Ctx&, const provider::Binding& binding, const Input&, const EventFunc&) {
  std::string msg = Reason.empty() ? "no CLI available for " + binding.Vendor : Reason;
  return {{}, MakeError(std::string(task::kFailTool), std::move(msg), ErrNotConnected)};
}

// ------------------------------------------------------------ sign-in sessions

bool ChunkQueue::TryPush(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(text));
  }
  cv_.notify_one();
  return true;
}

void ChunkQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> ChunkQueue::Receive(const Ctx& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);  // pairs with the waiter's check
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

std::optional<std::string> ChunkQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

size_t ChunkQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

bool ChunkQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {
constexpr size_t kTranscriptCap = 65536;
}  // namespace

std::string FindSignInLink(std::string_view s) {
  static constexpr std::string_view kScheme = "https://";
  auto stop = [](char c) {
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case '\'':
      case '"':
      case '<':
      case '>':
      case ')':
      case ']':
        return true;
      default:
        return false;
    }
  };
  for (size_t p = s.find(kScheme); p != std::string_view::npos; p = s.find(kScheme, p + 1)) {
    size_t end = p + kScheme.size();
    while (end < s.size() && !stop(s[end])) ++end;
    if (end > p + kScheme.size()) return std::string(s.substr(p, end - p));
  }
  return {};
}

LoginSession::LoginSession(provider::Vendor vendor, std::string account_id, std::string command, size_t chunks,
                           std::function<void()> cancel, std::function<zek::Status(std::string_view)> stdin_writer)
    : Vendor(std::move(vendor)),
      AccountID(std::move(account_id)),
      Command(std::move(command)),
      Chunks(chunks),
      cancel_(std::move(cancel)),
      stdin_(std::move(stdin_writer)) {
  auto [ctx, close] = WithCancel(Ctx::Background());
  done_ = ctx;
  close_done_ = std::move(close);
}

zek::Status LoginSession::Send(std::string_view text) {
  if (!stdin_) return zek::Fail(zek::Error("engine: stdin closed"));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  return stdin_(line);
}

std::string LoginSession::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string LoginSession::Output() const {
  std::lock_guard lock(mu_);
  return buf_;
}

zek::Error LoginSession::Wait() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return err_;
}

void LoginSession::Cancel() {
  if (cancel_) cancel_();
  done_.Wait();
}

void LoginSession::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (buf_.size() < kTranscriptCap) buf_.append(chunk);
    if (url_.empty()) url_ = FindSignInLink(buf_);
  }
  Chunks.TryPush(std::string(chunk));
}

void LoginSession::Finish(zek::Error err) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
  }
  Chunks.Close();
  close_done_();
}

// ------------------------------------------------------------ router

Outcome Router::Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) {
  provider::Channel channel = ChannelOf ? ChannelOf(binding.AccountID) : std::string(provider::kChannelSub);
  if (channel == provider::kChannelAPI) {
    if (!API) return {{}, MakeError(std::string(task::kFailTool), "API 通道驱动未装配")};
    return API->Run(ctx, binding, in, on);
  }
  if (!CLI) return {{}, MakeError(std::string(task::kFailTool), "执行端未接入")};
  return CLI->Run(ctx, binding, in, on);
}

Authenticator* Router::CLIAuth() const { return dynamic_cast<Authenticator*>(CLI.get()); }

namespace {
constexpr std::string_view kNoCLIRunner = "no CLI runner";
}  // namespace

AuthProbe Router::AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->AuthStatus(ctx, vendor, account_id);
  AuthProbe p;
  p.Vendor = std::string(vendor);
  p.AccountID = std::string(account_id);
  p.State = std::string(kAuthUnknown);
  p.Detail = std::string(kNoCLIRunner);
  return p;
}

engine::CLIInfo Router::CLIInfo(std::string_view vendor) {
  if (auto* a = CLIAuth()) return a->CLIInfo(vendor);
  engine::CLIInfo info;
  info.Vendor = std::string(vendor);
  info.Note = std::string(kNoCLIRunner);
  return info;
}

std::string Router::LoginHint(std::string_view vendor, std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->LoginHint(vendor, account_id);
  return {};
}

zek::Status Router::RemoveHome(std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->RemoveHome(account_id);
  return zek::Ok();
}

zek::Result<std::shared_ptr<LoginSession>> Router::StartLogin(const Ctx& ctx, std::string_view vendor,
                                                              std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->StartLogin(ctx, vendor, account_id);
  return zek::Fail(zek::Error("engine: no CLI runner"));
}

}  // namespace zek::engine
