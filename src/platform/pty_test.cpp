#include "platform/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Upper bound for anything a test waits on; reaching it is a failure.
constexpr auto kGuard = 30s;

// A terminal with a thread that reads its output into one text, so a test
// can wait for a piece of output to appear.
class Term {
 public:
  Term(const std::string& shell, const std::string& dir, int cols = 100, int rows = 30) {
    auto s = OpenPTY(shell, dir, cols, rows);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    session_ = std::move(*s);
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        auto n = session_->Read(buf);
        std::lock_guard lk(mu_);
        if (!n) {
          end_ = n.error();
          cv_.notify_all();
          return;
        }
        out_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }
  ~Term() {
    if (!session_) return;
    session_->Close();
    reader_.join();
  }
  PtySession& operator*() { return *session_; }
  PtySession* operator->() { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }

  // Waits until the output since the last match holds the pattern; returns
  // the first submatch (or the whole match) and moves past it.
  std::string Await(const std::string& pattern) {
    std::regex re(pattern);
    std::unique_lock lk(mu_);
    std::optional<std::string> got;
    cv_.wait_for(lk, kGuard, [&] {
      std::string rest = out_.substr(seen_);
      std::smatch m;
      if (!std::regex_search(rest, m, re)) return static_cast<bool>(end_);
      seen_ += static_cast<size_t>(m.position(0) + m.length(0));
      got = m.size() > 1 ? m[1].str() : m[0].str();
      return true;
    });
    if (!got) {
      ADD_FAILURE() << "no " << pattern << " in output:\n" << out_.substr(seen_);
      return "";
    }
    return *got;
  }
  // Waits for the end of output; returns its error.
  Error AwaitEnd() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kGuard, [&] { return static_cast<bool>(end_); })) ADD_FAILURE() << "output did not end";
    return end_;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  void Type(std::string_view line) { ASSERT_TRUE(session_->Write(line)); }

 private:
  std::unique_ptr<PtySession> session_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  size_t seen_ = 0;
  Error end_;
};

TEST(Pty, ShellFolderEnvironmentSizeAndModes) {
  TempDir tmp;
  Term t("/bin/sh", tmp.path());
  ASSERT_TRUE(t);
  // $((...)) keeps the echo of the typed line from matching.
  t.Type("echo \"P$((1+1))=$PWD T=$TERM M=$ZEK_PROC_TREE\"\n");
  std::string line = t.Await("P2=([^\r\n]*)");
  EXPECT_EQ(line, tmp.path() + " T=xterm-256color M=" + t->Mark());

  t.Type("echo S$((2+2)) $(stty size)\n");
  EXPECT_EQ(t.Await("S4 ([0-9]+ [0-9]+)"), "30 100");
  ASSERT_TRUE(t->Resize(120, 40));
  t.Type("echo S$((2+3)) $(stty size)\n");
  EXPECT_EQ(t.Await("S5 ([0-9]+ [0-9]+)"), "40 120");
  EXPECT_FALSE(t->Resize(0, 40));

  t.Type("stty -a; echo A$((3+3))\n");
  t.Await("A6");
  std::string modes = t.Output();
  EXPECT_NE(modes.find(" -ixon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" -ixoff"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" iutf8"), std::string::npos) << modes;
}

TEST(Pty, ControlSAndInterruptReachThePrograms) {
  TempDir tmp;
  testing::EnvGuard env;
  env.Set("PS1", "ready> ");
  Term t("/bin/sh", tmp.path());
  ASSERT_TRUE(t);
  // Without echo only the program's own output can show "^S".
  t.Type("stty -echo; echo R$((2+3)); cat -v\n");
  t.Await("R5");
  t.Type("\x13x\n");
  t.Await("\\^Sx");
  // The terminal drops input typed before an interrupt is handled, as it
  // does for a user: type on only once the prompt is back.
  ASSERT_TRUE(t->Interrupt());
  t.Await("ready> ");
  // The marker comes from the foreground job itself, so the interrupt
  // cannot reach the shell before the job took the terminal.
  t.Type("sh -c 'echo C$((1+2)); exec sleep 100'\n");
  t.Await("C3");
  ASSERT_TRUE(t->Interrupt());
  t.Await("ready> ");
  t.Type("echo D$((3+4))\n");
  t.Await("D7");
}

// A handle on a running process, taken before it is killed so that a reused
// pid can never be mistaken for it.
class Watch {
 public:
  explicit Watch(int pid) : fd_(PidfdOpen(pid)) {}
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  // Waits until the process has ended (a zombie has).
  bool Ended() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1;
  }

 private:
  int fd_;
};

TEST(Pty, CloseEndsTheWholeTree) {
  for (std::string shell : {"/bin/sh", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    TempDir tmp;
    testing::EnvGuard env;
    env.Set("HOME", tmp.path());  // no start-up files, no history of the user's
    const std::string tag = std::to_string(::getpid()) + std::to_string(shell.size());
    Term t(shell, tmp.path());
    ASSERT_TRUE(t);
    t.Type("sleep 300." + tag + " & echo \"A$((1)):$!\"\n");
    Watch bg(std::stoi(t.Await("A1:([0-9]+)")));
    // setsid leaves the group and the shell's descendants behind.
    t.Type("setsid sh -c 'echo \"B$((2)):$$\"; exec sleep 301." + tag + "' &\n");
    Watch detached(std::stoi(t.Await("B2:([0-9]+)")));
    Watch shell_proc(t->Pid());
    ASSERT_TRUE(bg.Valid() && detached.Valid() && shell_proc.Valid());

    t->Close();
    EXPECT_TRUE(t.AwaitEnd());
    EXPECT_TRUE(bg.Ended());
    EXPECT_TRUE(detached.Ended());
    EXPECT_TRUE(shell_proc.Ended());
    EXPECT_TRUE(MarkedProcesses(t->Mark()).empty());
    auto pgrep = platform::Run(Ctx(), Command{"pgrep", {"-f", "sleep 30[01]\\." + tag}});
    ASSERT_TRUE(pgrep);
    EXPECT_EQ(pgrep->Code, 1) << "a sleep of the terminal survived";

    EXPECT_EQ(t->Wait().Code, -1);
    auto late = t->Write("echo\n");
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), kErrPtyClosed));
  }
}

TEST(Pty, ExitCodeAfterAllOutput) {
  TempDir tmp;
  Term t("/bin/sh", tmp.path());
  ASSERT_TRUE(t);
  // The output written just before the shell ends is read before the end.
  t.Type("head -c 200000 /dev/zero | tr '\\0' x; exit 3\n");
  Error end = t.AwaitEnd();
  EXPECT_TRUE(Is(end, kErrPtyEOF)) << end.Text();
  EXPECT_NE(t.Output().find(std::string(200000, 'x')), std::string::npos);
  PtyExit ex = t->Wait();
  EXPECT_EQ(ex.Code, 3);
  EXPECT_FALSE(ex.Err);
  EXPECT_EQ(t->Wait().Code, 3);
}

TEST(Pty, ReadNowTakesOnlyWhatIsThere) {
  TempDir tmp;
  auto s = OpenPTY("/bin/sh", tmp.path(), 80, 24);
  ASSERT_TRUE(s) << s.error().Text();
  PtySession& t = **s;
  ASSERT_TRUE(t.Write("echo R$((1+1)); exec sleep 1000\n"));
  std::string out;
  char buf[4096];
  while (out.find("R2\r\n") == std::string::npos) {
    auto n = t.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    out.append(buf, *n);
  }
  // The shell became a sleep that prints nothing: there is nothing to read.
  auto none = t.ReadNow(buf);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0u);
  t.Close();
  auto closed = t.ReadNow(buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), kErrPtyClosed)) << closed.error().Text();
}

TEST(Pty, StartFailures) {
  TempDir tmp;
  auto no_prog = OpenPTY(tmp / "missing-shell", tmp.path(), 80, 24);
  ASSERT_FALSE(no_prog);
  EXPECT_EQ(no_prog.error().Text(), "fork/exec " + (tmp / "missing-shell") + ": no such file or directory");
  auto no_dir = OpenPTY("/bin/sh", tmp / "missing", 80, 24);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(), "chdir " + (tmp / "missing") + ": no such file or directory");
  EXPECT_FALSE(OpenPTY("/bin/sh", tmp.path(), 0, 24));
}

TEST(Pty, ShellChoice) {
  testing::EnvGuard env;
  struct Case {
    std::optional<std::string> shell;
    std::string want;
  } cases[] = {
      {"/bin/bash", "/bin/bash"},
      {"bash", "/bin/sh"},
      {"", "/bin/sh"},
      {std::nullopt, "/bin/sh"},
  };
  for (const auto& c : cases) {
    env.Set("SHELL", c.shell);
    EXPECT_EQ(TerminalShell(), c.want) << c.shell.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zek::platform
