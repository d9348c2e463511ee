/*
 * Runs a vendor CLI's login command as a child process and presents it as a LoginSession.
 * StartLogin finds the command, prepares and locks the home and starts the process, then a
 * detached thread pumps the output until the end. The session itself knows no process: it is given
 * a cancel function and, if input is possible, a stdin writer. Its producer calls Write for each
 * piece of output and then Finish, which closes the chunk queue and releases those blocked in Wait
 * or Cancel.
 */
#include "engine/login.h"

#include <re2/re2.h>

#include <memory>
#include <thread>

#include "base/text.h"
#include "engine/auth.h"
#include "engine/cli_internal.h"
#include "platform/process.h"

namespace zek::engine {

namespace {

// Matches three things to remove: control sequences such as colours, operating-system commands up
// to their bell, and carriage returns. A coloured "red" followed by "\r\n" comes out as "red\n".
const RE2& EscapePattern() {
  // Latin-1, so that the pattern walks bytes and no invalid UTF-8 in the
  // output can stop an operating-system command from matching.
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\r)", RE2::Latin1);
  return re;
}

}  // namespace

std::string CleanChunk(std::string_view chunk) {
  std::string out(chunk);
  RE2::GlobalReplace(&out, EscapePattern(), "");
  return out;
}

Result<std::shared_ptr<LoginSession>> CLIRunner::StartLogin(const Ctx& ctx, std::string_view vendor,
                                                            std::string_view account_id) {
  // The refusals come before the home lock and the process, so a vendor without a driver, program
  // or login command leaves nothing running.
  const VendorCLI* d = DriverOf(Table, vendor);
  if (d == nullptr) return Fail(NewError("engine: no CLI driver for vendor {}", vendor));
  auto launch = ResolveCLI(*this, d->Bin);
  if (!launch) return Fail(Errorf("engine: {} unavailable: {}", d->Bin, launch.error()));
  if (d->LoginArgs.empty()) return Fail(Errorf("{}: {}", ErrNoLoginCommand, d->LoginNote));
  if (!d->HomeEnv.empty()) {
    if (auto made = MakeHome(HomeDir(account_id)); !made) {
      return Fail(Errorf("engine: create cli home: {}", made.error()));
    }
  }
  // The session holds the home until it has ended: no status command runs
  // beside it, and it waits for one that is running.
  auto lock = ZEK_TRY(HomeLock::Acquire(ctx, HomeLockKey(*this, vendor, account_id), HomeLock::Use::kLogin));

  // The time limit starts once the home is held, so waiting for the lock does not use it up. The
  // caller's context still ends the sign-in.
  auto [sctx, cancel_fn] = WithTimeout(ctx, kLoginTimeout);
  // Shared because both the session's Cancel and the waiter thread call it.
  auto cancel = std::make_shared<CancelFunc>(std::move(cancel_fn));
  const std::string args = text::Join(d->LoginArgs, " ");

  std::vector<std::pair<std::string, std::string>> extra;
  if (d->SuppressBrowser) {
    // No browser for the CLI to open: no BROWSER program and no display.
    extra = {{"BROWSER", "none"}, {"DISPLAY", ""}};
  }
  platform::Command cmd;
  cmd.Program = launch->Program;
  cmd.Args = launch->Args;
  cmd.Args.insert(cmd.Args.end(), d->LoginArgs.begin(), d->LoginArgs.end());
  cmd.Env = EnvWith(*this, vendor, account_id, extra);
  cmd.Stdin = platform::StdinMode::kPipe;
  auto started = platform::Process::Start(cmd);
  if (!started) {
    (*cancel)();
    const Error& err = started.error();
    // Pipe errors are passed on as they are; other start errors gain the command line.
    if (text::HasPrefix(err.Text(), "pipe: ")) return Fail(err);
    return Fail(Errorf("engine: start {} {}: {}", d->Bin, args, err));
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);

  // The writer keeps its own share of the pipe, so the pipe object outlives the process object
  // that the thread drops.
  std::shared_ptr<platform::StdinPipe> in = proc->Stdin();
  auto session = std::make_shared<LoginSession>(
      std::string(vendor), std::string(account_id), d->Bin + " " + args, kLoginChunks, [cancel] { (*cancel)(); },
      [in](std::string_view line) { return in->Write(line); });

  // The waiter: one poll loop pumps both output streams until they end (also
  // past the command's exit while something it left holds them), reaps the
  // command, frees the home, then ends the session.
  std::thread([session, proc = std::move(proc), sctx, cancel, lock = std::move(lock)]() mutable {
    auto pump = [&session](std::string_view chunk) {
      std::string clean = CleanChunk(chunk);
      // A chunk made up of escape sequences alone is empty after cleaning and is not passed on.
      if (!clean.empty()) session->Write(clean);
    };
    platform::WaitOptions opts;
    opts.OnStdout = pump;
    opts.OnStderr = pump;
    opts.ReadSize = kLoginReadSize;
    opts.WaitDelay = kCLIWaitDelay;
    opts.OutputOutlivesExit = true;
    platform::ExitStatus st = proc->Wait(sctx, opts);
    // The process and the home are given up before Finish, so a caller that returns from Wait does
    // not find the home still held by this sign-in.
    proc.reset();
    lock.Release();
    session->Finish(st.Err);
    (*cancel)();
  }).detach();
  return session;
}

namespace {
// Tested before a chunk is added, so the last one may go past it: at 65,000 bytes a chunk of 4,000
// is still taken whole, and later ones are left out.
constexpr size_t kTranscriptCap = 65536;
}  // namespace

std::string FindSignInLink(std::string_view s) {
  static constexpr std::string_view kScheme = "https://";
  // Characters that end a link in running text: blanks, quotes and closing brackets, so a link in
  // parentheses comes out without the last one.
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
    // A scheme with nothing behind it is no link; the search goes on after it.
    if (end > p + kScheme.size()) return std::string(s.substr(p, end - p));
  }
  return {};
}

LoginSession::LoginSession(provider::Vendor vendor, std::string account_id, std::string command, size_t chunks,
                           std::function<void()> cancel, std::function<Status(std::string_view)> stdin_writer)
    : Vendor(std::move(vendor)),
      AccountID(std::move(account_id)),
      Command(std::move(command)),
      Chunks(chunks),
      cancel_(std::move(cancel)),
      stdin_(std::move(stdin_writer)) {
  // Built on the background context, not the caller's: Wait returns after Finish and not merely
  // because the caller's context has ended.
  auto [ctx, close] = WithCancel(Ctx::Background());
  done_ = ctx;
  close_done_ = std::move(close);
}

// Sends exactly one line: trailing line ends are cut and one newline is added, so "code\r\n" goes
// out as "code\n" and an empty text as a bare newline.
Status LoginSession::Send(std::string_view text) {
  if (!stdin_) return Fail(Error("engine: stdin closed"));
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

Status LoginSession::Wait() {
  done_.Wait();
  // err_ is final by now, since Finish stores it before it releases done_.
  std::lock_guard lock(mu_);
  if (err_) return Fail(err_);
  return Ok();
}

// Returns after the producer has called Finish, so the producer's own thread must not call it: it
// would wait for itself.
void LoginSession::Cancel() {
  if (cancel_) cancel_();
  done_.Wait();
}

void LoginSession::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (buf_.size() < kTranscriptCap) buf_.append(chunk);
    // Searches the transcript rather than the chunk, so a scheme split between two chunks is still
    // recognised. The first link found is kept.
    if (url_.empty()) url_ = FindSignInLink(buf_);
  }
  // Pushed after mu_ is released, so URL and Output are not held up by the queue.
  Chunks.TryPush(std::string(chunk));
}

void LoginSession::Finish(Error err) {
  {
    std::lock_guard lock(mu_);
    // The first call decides the result; later ones change nothing and do not close the queue
    // again.
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
  }
  Chunks.Close();
  close_done_();
}

}  // namespace zek::engine
