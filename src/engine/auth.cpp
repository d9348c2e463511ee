/*
 * Runs vendors' command-line tools to learn whether an account is signed in, and also describes
 * those tools, builds sign-in hints, deletes an account's tool home and reads an identity from
 * JSON output. AuthStatus settles the driver, the binary and the home folder first, then takes a
 * HomeLock and runs the status command in the environment from EnvWith. The locks share one map of
 * home states under one mutex and condition variable. A probe therefore queues behind another
 * probe of the same home, but is refused at once while a sign-in holds it.
 */
#include "engine/auth.h"
#include "engine/cli_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/cleanup.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/process.h"

namespace zek::engine {

namespace {

std::string NoDriver(std::string_view vendor) { return "no CLI driver for vendor " + std::string(vendor); }

std::string JoinArgs(const std::vector<std::string>& args) { return text::Join(args, " "); }

// A word a POSIX shell reads as itself; otherwise the word in single quotes.
std::string ShellWord(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  // An empty word needs the quotes as well, or it would vanish from the command line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  return "'" + text::ReplaceAll(s, "'", "'\\''") + "'";
}

// Removes the entry `name` of the open folder `dirfd` with everything beneath
// it, never following a symbolic link. `path` names the entry in errors.
Status RemoveAt(int dirfd, const std::string& name, const std::string& path) {
  // A plain unlink comes first because it removes files and the symbolic links themselves. On a
  // folder it fails with EISDIR or EPERM, the two errors that lead on to the recursive part.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  // An entry that is already gone counts as removed, here and below, so a repeated removal
  // succeeds.
  if (err == ENOENT) return Ok();
  if (err != EISDIR && err != EPERM) return Fail(platform::PathError("unlinkat", path, err));
  // O_NOFOLLOW makes the open fail if the entry is a symbolic link, even one put there after the
  // unlink attempt.
  platform::OwnedFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    if (e == ENOENT) return Ok();
    // Not a folder after all: the unlink's own failure stands.
    if (e == ENOTDIR || e == ELOOP) return Fail(platform::PathError("unlinkat", path, err));
    return Fail(platform::PathError("open", path, e));
  }
  DIR* d = ::fdopendir(fd.get());
  // Until fdopendir succeeds, fd still owns the descriptor and closes it on this return.
  if (d == nullptr) return Fail(platform::PathError("fdopendir", path, errno));
  fd.release();  // the stream owns it now
  Cleanup close_dir([d] { ::closedir(d); });
  Status first = Ok();
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && first) first = Fail(platform::PathError("readdirent", path, errno));
      break;
    }
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // The child is removed relative to the open folder's descriptor, so renaming a parent
    // meanwhile cannot redirect the deletion.
    auto st = RemoveAt(::dirfd(d), child, path + "/" + child);
    // The first failure is kept and the loop goes on, so the other entries are still removed; the
    // folder itself then stays.
    if (!st && first) first = st;
  }
  if (!first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(platform::PathError("unlinkat", path, errno));
  }
  return Ok();
}

// ------------------------------------------------------------ home locks

struct HomeState {
  // Set while a HomeLock holds this home.
  bool busy = false;
  // Set when the holder is a sign-in; Release clears it together with busy.
  bool login = false;
  // Callers currently inside Acquire for this key. They keep a pointer to this entry while they
  // wait, so it must not be erased until the count is zero.
  int waiters = 0;
};

std::mutex& HomesMu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& HomesCv() {
  static std::condition_variable cv;
  return cv;
}
std::map<std::string, HomeState>& Homes() {
  static std::map<std::string, HomeState> homes;
  return homes;
}

}  // namespace

HomeLock& HomeLock::operator=(HomeLock&& o) noexcept {
  if (this != &o) {
    // The home held so far is given up first; otherwise its entry would stay busy after key_ is
    // overwritten.
    Release();
    key_ = std::move(o.key_);
    // Clearing the source's flag leaves one owner, so the source's own Release does nothing.
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

Result<HomeLock> HomeLock::Acquire(const Ctx& ctx, const std::string& key, Use use) {
  // A context that ends wakes the waiters.
  auto wake = ctx.OnDone([] {
    // Notifying under the mutex keeps the signal from falling between a waiter's ctx.Done() check
    // and its wait, where it would be lost.
    std::lock_guard lk(HomesMu());
    HomesCv().notify_all();
  });
  std::unique_lock lk(HomesMu());
  HomeState* h = &Homes()[key];
  h->waiters++;
  Error err;
  for (;;) {
    // The order matters: a free home is granted even if ctx has ended, a sign-in refuses the
    // caller at once, and only a home busy with a probe is waited for. Each wakeup runs all three
    // checks again.
    if (!h->busy) break;
    if (h->login) {
      err = Error(ErrLoginRunning);
      break;
    }
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    HomesCv().wait(lk);  // map nodes stay put while waiters count
  }
  h->waiters--;
  if (err) {
    if (!h->busy && h->waiters == 0) Homes().erase(key);
    return Fail(err);
  }
  h->busy = true;
  h->login = use == Use::kLogin;
  HomeLock out;
  out.key_ = key;
  out.held_ = true;
  return out;
}

void HomeLock::Release() {
  // Makes a second call, or one on a moved-from lock, harmless.
  if (!held_) return;
  held_ = false;
  std::lock_guard lk(HomesMu());
  auto it = Homes().find(key_);
  if (it != Homes().end()) {
    it->second.busy = false;
    it->second.login = false;
    if (it->second.waiters == 0) Homes().erase(it);
  }
  // One condition variable serves all homes, so notify_one could wake a waiter for a different
  // home and leave the right one asleep.
  HomesCv().notify_all();
}

// ------------------------------------------------------------ CLIRunner

const VendorCLI* DriverOf(const CLITable& table, std::string_view vendor) {
  auto it = table.find(std::string(vendor));
  // A table row with an empty Bin is treated like a missing row.
  if (it == table.end() || it->second.Bin.empty()) return nullptr;
  return &it->second;
}

// A vendor with a HomeEnv is locked per account, by its home folder. Any other vendor gets one key
// for all accounts, such as "shared:xai", so their commands run one after another.
std::string HomeLockKey(const CLIRunner& runner, std::string_view vendor, std::string_view account_id) {
  auto it = runner.Table.find(std::string(vendor));
  if (it != runner.Table.end() && !it->second.HomeEnv.empty()) return runner.HomeDir(account_id);
  return "shared:" + std::string(vendor);
}

std::vector<std::string> EnvWith(const CLIRunner& r, std::string_view vendor, std::string_view account_id,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
  // Later writes win: the driver's Env first, then its home variable, then the caller's extra
  // pairs.
  std::map<std::string, std::string> overrides;
  auto it = r.Table.find(std::string(vendor));
  if (it != r.Table.end()) {
    const VendorCLI& d = it->second;
    for (const auto& [k, v] : d.Env) overrides[k] = v;
    if (!d.HomeEnv.empty()) overrides[d.HomeEnv] = r.HomeDir(account_id);
  }
  for (const auto& [k, v] : extra) overrides[k] = v;
  return provider::Sanitize(provider::Environ(), overrides, CurrentProxy(r));
}

AuthProbe CLIRunner::AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) {
  AuthProbe p;
  p.Vendor = std::string(vendor);
  p.AccountID = std::string(account_id);
  p.State = std::string(kAuthUnknown);

  const VendorCLI* d = DriverOf(Table, vendor);
  if (d == nullptr) {
    p.State = std::string(kAuthNoCLI);
    p.Detail = NoDriver(vendor);
    return p;
  }
  if (!d->HomeEnv.empty()) p.HomeDir = HomeDir(account_id);
  auto launch = ResolveCLI(*this, d->Bin);
  if (!launch) {
    p.State = std::string(kAuthNoCLI);
    p.Detail = fmt::format("{} unavailable: {}", d->Bin, launch.error().Text());
    return p;
  }
  if (d->StatusArgs.empty()) {
    p.Detail = d->Bin + " has no status command; " + d->LoginNote;
    return p;
  }
  // HomeDir is set only for a driver with a HomeEnv, so no folder is created for the others.
  if (!p.HomeDir.empty()) {
    if (auto made = MakeHome(p.HomeDir); !made) {
      p.Detail = "create cli home: " + made.error().Text();
      return p;
    }
  }
  const std::string args = JoinArgs(d->StatusArgs);
  const std::string timed_out = fmt::format("{} {} timed out after {}", d->Bin, args, FormatDuration(kStatusTimeout));

  // One command at a time in a home; none beside a sign-in.
  auto lock = HomeLock::Acquire(ctx, HomeLockKey(*this, vendor, account_id), HomeLock::Use::kProbe);
  if (!lock) {
    // Acquire fails for two reasons: a sign-in holds the home, or ctx ended during the wait. The
    // second gets the time-out text.
    p.Detail = Is(lock.error(), ErrLoginRunning) ? fmt::format("{} {}: sign-in in progress", d->Bin, args) : timed_out;
    return p;
  }

  // The time limit starts once the lock is held, so queueing does not use up the command's time.
  // The lock lives until the method returns, after the command has finished.
  auto [dctx, cancel] = WithTimeout(ctx, kStatusTimeout);
  platform::Command cmd;
  cmd.Program = launch->Program;
  cmd.Args = launch->Args;
  cmd.Args.insert(cmd.Args.end(), d->StatusArgs.begin(), d->StatusArgs.end());
  cmd.Env = EnvWith(*this, vendor, account_id);
  cmd.Stdin = platform::StdinMode::kNull;
  cmd.MergeStderr = true;
  platform::WaitOptions opts;
  opts.WaitDelay = kCLIWaitDelay;
  // Capped while it is read: the rest is read and dropped.
  opts.OnStdout = [&p](std::string_view chunk) {
    // With 10 bytes left under the cap, a 25-byte chunk adds its first 10 and later chunks add
    // nothing.
    if (p.Output.size() < kStatusOutputCap) p.Output.append(chunk.substr(0, kStatusOutputCap - p.Output.size()));
  };
  auto st = platform::Run(dctx, cmd, opts);

  // Exit 0 is tested before the deadline and exit 1 after it: a success that finishes just in time
  // still counts, while an exit 1 past the deadline is not read as signed out.
  if (st && st->Exited && st->Code == 0) {
    p.State = std::string(kAuthLoggedIn);
    p.Detail = d->Bin + " " + args + " → exit 0";
  } else if (dctx.Done()) {
    p.Detail = timed_out;
  } else if (st && st->Exited && st->Code == 1) {
    p.State = std::string(kAuthLoggedOut);
    p.Detail = d->Bin + " " + args + " → exit 1（未登录）";
  } else {
    // Reached for exit codes other than 0 and 1, abnormal ends and failed starts; the state stays
    // unknown.
    Error err = st ? st->Err : st.error();
    p.Detail = fmt::format("{} {}: {}", d->Bin, args, err.Text());
  }
  return p;
}

engine::CLIInfo CLIRunner::CLIInfo(std::string_view vendor) {
  engine::CLIInfo info;
  info.Vendor = std::string(vendor);
  const VendorCLI* d = DriverOf(Table, vendor);
  if (d == nullptr) {
    info.Note = NoDriver(vendor);
    return info;
  }
  info.Bin = d->Bin;
  info.Note = d->LoginNote;
  info.CanLogin = !d->LoginArgs.empty();
  info.CanStatus = !d->StatusArgs.empty();
  info.Isolated = !d->HomeEnv.empty();
  if (auto launch = ResolveCLI(*this, d->Bin)) {
    info.Available = true;
    // When the launch has arguments, the first is reported in place of the program: "node" with
    // "/x/cli.js" gives "/x/cli.js".
    info.Path = launch->Args.empty() ? launch->Program : launch->Args.front();
  }
  return info;
}

std::string CLIRunner::LoginHint(std::string_view vendor, std::string_view account_id) {
  const VendorCLI* d = DriverOf(Table, vendor);
  if (d == nullptr) return {};
  std::string hint;
  // The home path is quoted when a shell would read it otherwise, so the
  // line can be pasted as it stands.
  if (!d->HomeEnv.empty()) hint = d->HomeEnv + "=" + ShellWord(HomeDir(account_id)) + " ";
  if (!d->LoginArgs.empty()) {
    hint += d->Bin + " " + JoinArgs(d->LoginArgs);
  } else {
    // A shell reads the text after "#" as a comment, so the note does not become arguments.
    hint += d->Bin + "   # " + d->LoginNote;
  }
  return hint;
}

Status CLIRunner::RemoveHome(std::string_view account_id) {
  if (account_id.empty()) return Ok();
  // The data directory is taken as it is given; beneath it no link is
  // followed, neither at "cli-home" nor at the account's folder.
  const std::string home = HomeDir(account_id);
  const std::string homes = platform::DirOf(home);
  platform::OwnedFd data(::open(platform::DirOf(homes).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("open", platform::DirOf(homes), errno));
  }
  platform::OwnedFd dir(::openat(data.get(), "cli-home", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("open", homes, errno));
  }
  // Keeps only the last path component: "/d/cli-home/acc" with homes "/d/cli-home" gives "acc",
  // which is resolved against the opened folder.
  return RemoveAt(dir.get(), home.substr(homes.size() + 1), home);
}

IdentitySpec CLIRunner::IdentitySpecFor(std::string_view vendor) const {
  const VendorCLI* d = DriverOf(Table, vendor);
  // An unknown vendor gets a default spec, so callers need no null check.
  return d == nullptr ? IdentitySpec{} : d->Identity;
}

// ------------------------------------------------------------ identity

Identity ParseIdentity(std::string_view format, std::string_view email_member, std::string_view plan_member,
                       std::string_view org_member, std::string_view output) {
  if (format != "json") return {};
  // Taking the first "{" to the last "}" tolerates text around one object. Two objects with text
  // between them do not parse and give an empty Identity.
  size_t open = output.find('{');
  size_t close = output.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  auto v = json::Parse(output.substr(open, close - open + 1));
  if (!v || !v->IsObject()) return {};
  auto member = [&](std::string_view name) -> std::string {
    if (name.empty()) return {};
    const json::Value* m = v->Get(name);
    // An absent member and one of another type both read as empty, so a numeric plan such as 5
    // gives "".
    if (m == nullptr || !m->IsString()) return {};
    return std::string(text::TrimSpace(m->AsString()));
  };
  return Identity{member(email_member), member(plan_member), member(org_member)};
}

}  // namespace zek::engine
