#include "engine/login.h"

#include <re2/re2.h>

#include <memory>
#include <thread>

#include "base/text.h"
#include "engine/auth.h"
#include "platform/process.h"

namespace zek::engine {

namespace {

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

zek::Result<std::shared_ptr<LoginSession>> CLIRunner::StartLogin(const Ctx& ctx, std::string_view vendor,
                                                                 std::string_view account_id) {
  const VendorCLI* d = DriverOf(Table, vendor);
  if (d == nullptr) return Fail(NewError("engine: no CLI driver for vendor {}", vendor));
  auto launch = resolveCLI(d->Bin);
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

  auto [sctx, cancel_fn] = WithTimeout(ctx, kLoginTimeout);
  auto cancel = std::make_shared<CancelFunc>(std::move(cancel_fn));
  const std::string args = text::Join(d->LoginArgs, " ");

  std::vector<std::pair<std::string, std::string>> extra;
  if (d->SuppressBrowser) {
    extra = {{"COMSPEC", R"(C:\ZEK\no-browser\nul.exe)"}, {"BROWSER", "none"}, {"DISPLAY", ""}};
  }
  platform::Command cmd;
  cmd.Program = launch->Program;
  cmd.Args = launch->Args;
  cmd.Args.insert(cmd.Args.end(), d->LoginArgs.begin(), d->LoginArgs.end());
  cmd.Env = envWith(vendor, account_id, extra);
  cmd.Stdin = platform::StdinMode::kPipe;
  auto started = platform::Process::Start(cmd);
  if (!started) {
    (*cancel)();
    const zek::Error& err = started.error();
    if (text::HasPrefix(err.Text(), "pipe: ")) return Fail(err);
    return Fail(Errorf("engine: start {} {}: {}", d->Bin, args, err));
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);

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
      if (!clean.empty()) session->Write(clean);
    };
    platform::WaitOptions opts;
    opts.OnStdout = pump;
    opts.OnStderr = pump;
    opts.ReadSize = kLoginReadSize;
    opts.WaitDelay = kCLIWaitDelay;
    opts.OutputOutlivesExit = true;
    platform::ExitStatus st = proc->Wait(sctx, opts);
    proc.reset();
    lock.Release();
    session->Finish(st.Err);
    (*cancel)();
  }).detach();
  return session;
}

}  // namespace zek::engine
