#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/spawn.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Captured {
  std::string out, err;
  ExitStatus st;
};

Captured RunSh(const std::string& script, WaitOptions opts = {}, const Ctx& ctx = Ctx()) {
  Captured c;
  opts.OnStdout = [&](std::string_view s) { c.out += s; };
  opts.OnStderr = [&](std::string_view s) { c.err += s; };
  auto st = platform::Run(ctx, Command{.Program = "/bin/sh", .Args = {"-c", script}}, opts);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  if (st) c.st = *st;
  return c;
}

using testing::ProcessAlive;

// Waits for the kernel to finish off killed processes.
bool GoneSoon(const std::vector<int>& pids) {
  return testing::Eventually([&] { return std::none_of(pids.begin(), pids.end(), ProcessAlive); });
}

std::vector<int> AliveMarked(const std::string& mark) {
  std::vector<int> out;
  for (int p : MarkedProcesses(mark)) {
    if (ProcessAlive(p)) out.push_back(p);
  }
  return out;
}

TEST(Process, ExitTextsAsGoWritesThem) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string err;
  } cases[] = {
      {"exit 0", true, 0, 0, ""},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto r = RunSh(c.script);
    EXPECT_EQ(r.st.Exited, c.exited) << c.script;
    EXPECT_EQ(r.st.Code, c.code) << c.script;
    EXPECT_EQ(r.st.Signal, c.signal) << c.script;
    EXPECT_EQ(r.st.Err.Text(), c.err) << c.script;
    EXPECT_FALSE(r.st.CtxEnded);
  }
}

TEST(Process, StartFailuresReadAsGoWritesThem) {
  auto tmp = std::filesystem::temp_directory_path() / ("zek-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  auto plain = tmp / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);

  auto missing = Process::Start(Command{.Program = "/nonexistent/zek-prog"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/zek-prog: no such file or directory");

  auto bare = Process::Start(Command{.Program = "zek-no-such-program-here"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "exec: \"zek-no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(Is(bare.error(), kErrNotFound));

  if (::geteuid() != 0) {  // root may run anything
    auto noexec = Process::Start(Command{.Program = plain.string()});
    ASSERT_FALSE(noexec);
    EXPECT_EQ(noexec.error().Text(), "fork/exec " + plain.string() + ": permission denied");
  }

  // Beyond the system's limits: refused before anything starts, naming the limit.
  const std::string one = std::to_string(MaxArgBytes());
  auto long_arg = Process::Start(Command{.Program = "/bin/echo", .Args = {"a", std::string(MaxArgBytes() + 1, 'x')}});
  ASSERT_FALSE(long_arg);
  EXPECT_EQ(long_arg.error().Text(), "fork/exec /bin/echo: argument 2 of " + std::to_string(MaxArgBytes() + 1) +
                                         " bytes exceeds the system's limit of " + one + " bytes for one argument");
  EXPECT_TRUE(Process::Start(Command{.Program = "/bin/echo", .Args = {std::string(MaxArgBytes(), 'x')}}));
  std::vector<std::string> many(MaxArgsTotalBytes() / MaxArgBytes() + 1, std::string(MaxArgBytes(), 'x'));
  auto too_many = Process::Start(Command{.Program = "/bin/echo", .Args = many});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().Text().ends_with(" exceed the system's limit of " + std::to_string(MaxArgsTotalBytes()) +
                                                " bytes"))
      << too_many.error().Text();

  auto nodir = Process::Start(Command{.Program = "/bin/true", .Dir = "/nonexistent/dir"});
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().Text(), "chdir /nonexistent/dir: no such file or directory");
  std::filesystem::remove_all(tmp);
}

TEST(Process, EnvironmentFolderGroupAndSignals) {
  auto tmp = std::filesystem::temp_directory_path();
  // The child reports its environment, folder and process group, and which
  // descriptors above 2 it holds.
  const char* script = R"(
import os, signal, json
fds = sorted(int(f) for f in os.listdir('/proc/self/fd') if int(f) > 2)
print(json.dumps({
  'env': dict(os.environ),
  'cwd': os.getcwd(),
  'own_group': os.getpgrp() == os.getpid(),
  'fds': fds,
}))
)";
  // Descriptors of this process that a child may inherit (no close-on-exec).
  std::set<int> inheritable;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int fl = ::fcntl(fd, F_GETFD);
    if (fd > 2 && fl >= 0 && !(fl & FD_CLOEXEC)) inheritable.insert(fd);
  }
  // Another child running at the same time: its pipes must not leak.
  auto other = Process::Start(Command{.Program = "/bin/sleep", .Args = {"5"}, .Stdin = StdinMode::kPipe});
  ASSERT_TRUE(other);

  std::string out;
  auto st =
      platform::Run(Ctx(),
                    Command{.Program = "/usr/bin/python3",
                            .Args = {"-c", script},
                            .Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ZEK_A=1", "ZEK_PROC_TREE=forged"},
                            .Dir = tmp.string()},
                    WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(st->Err) << st->Err.Text();
  (void)(*other)->KillTree();
  (*other)->Wait(Ctx());

  // Crude checks on the JSON text keep this test free of the JSON module.
  EXPECT_NE(out.find("\"ZEK_A\": \"1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"PATH\": \"/usr/bin:/bin\""), std::string::npos) << out;
  EXPECT_EQ(out.find("forged"), std::string::npos) << out;  // a given mark is replaced
  EXPECT_NE(out.find("\"ZEK_PROC_TREE\": \""), std::string::npos) << out;
  EXPECT_NE(out.find("\"cwd\": \"" + std::filesystem::canonical(tmp).string() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"own_group\": true"), std::string::npos) << out;
  // SIGPIPE is ignored here but back to its default in a child (python
  // ignores it itself, so grep reports its own mask).
  std::string sig;
  auto grep =
      platform::Run(Ctx(), Command{.Program = "/bin/sh", .Args = {"-c", "exec grep ^SigIgn: /proc/self/status"}},
                    WaitOptions{.OnStdout = [&](std::string_view s) { sig += s; }});
  ASSERT_TRUE(grep);
  unsigned long long ign =
      std::strtoull(std::string(text::TrimSpace(sig.substr(sig.find(':') + 1))).c_str(), nullptr, 16);
  EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << sig;
  struct sigaction here {};
  ::sigaction(SIGPIPE, nullptr, &here);
  EXPECT_EQ(here.sa_handler, SIG_IGN);

  // Only what this process lets children inherit, plus the listing's own descriptor.
  auto fds_at = out.find("\"fds\": [");
  ASSERT_NE(fds_at, std::string::npos);
  auto list = out.substr(fds_at + 8, out.find(']', fds_at) - fds_at - 8);
  std::set<int> got;
  for (auto f : text::Split(text::ReplaceAll(list, " ", ""), ",")) {
    if (!f.empty()) got.insert(std::atoi(f.c_str()));
  }
  std::set<int> extra;
  for (int fd : got) {
    if (!inheritable.count(fd)) extra.insert(fd);
  }
  EXPECT_LE(extra.size(), 1u) << out;  // os.listdir's descriptor
}

TEST(Process, LargeStdinWhileOutputIsRead) {
  // cat writes as it reads: without writing and reading at once this stalls
  // as soon as both pipes are full.
  std::string in;
  in.reserve(5 << 20);
  for (int i = 0; in.size() < (5u << 20); i++) in += "line " + std::to_string(i) + " of a long prompt\n";
  std::string out;
  size_t biggest = 0;
  auto st = platform::Run(Ctx(), Command{.Program = "/bin/cat", .Stdin = StdinMode::kText, .StdinText = in},
                          WaitOptions{.OnStdout =
                                          [&](std::string_view s) {
                                            out += s;
                                            biggest = std::max(biggest, s.size());
                                          },
                                      .ReadSize = 4096});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Err);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(out == in);
  EXPECT_LE(biggest, 4096u);
}

TEST(Process, StdinEndsAtOnceAndUnreadStdinIsNoError) {
  // Null stdin: a reader sees the end at once.
  auto r = RunSh("cat; echo end");
  EXPECT_EQ(r.out, "end\n");
  // A child that exits without reading a large input is not an error.
  std::string big(4 << 20, 'x');
  auto st = platform::Run(Ctx(), Command{.Program = "/bin/true", .Stdin = StdinMode::kText, .StdinText = big});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Err) << st->Err.Text();
}

TEST(Process, MergedStreamsKeepTheOrderWritten) {
  Captured c;
  auto st = platform::Run(Ctx(),
                          Command{.Program = "/bin/sh",
                                  .Args = {"-c", "echo one; echo two >&2; echo three; echo four >&2"},
                                  .MergeStderr = true},
                          WaitOptions{.OnStdout = [&](std::string_view s) { c.out += s; },
                                      .OnStderr = [&](std::string_view s) { c.err += s; }});
  ASSERT_TRUE(st);
  EXPECT_EQ(c.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(c.err, "");
  auto apart = RunSh("echo one; echo two >&2");
  EXPECT_EQ(apart.out, "one\n");
  EXPECT_EQ(apart.err, "two\n");
}

TEST(Process, StdinPipeForInteractiveUse) {
  auto p = Process::Start(Command{.Program = "/bin/cat", .Stdin = StdinMode::kPipe});
  ASSERT_TRUE(p);
  auto in = (*p)->Stdin();
  ASSERT_TRUE(in);
  std::string out;
  std::thread writer([&] {
    EXPECT_TRUE(in->Write("code-123\n"));
    EXPECT_TRUE(in->Write("second\n"));
    in->Close();
  });
  auto st = (*p)->Wait(Ctx(), WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  writer.join();
  EXPECT_FALSE(st.Err);
  EXPECT_EQ(out, "code-123\nsecond\n");
  auto again = in->Write("late\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "write |1: file already closed");
}

// A child that starts a grandchild which leaves the group with setsid, then
// hangs; both print their pids.
constexpr const char* kSetsidTree = R"(
import os, sys, time
r, w = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        print("grandchild", os.getpid(), flush=True)
        time.sleep(120)
        os._exit(0)
    time.sleep(120)
    os._exit(0)
print("child", os.getpid(), flush=True)
time.sleep(120)
)";

std::vector<int> PidsIn(const std::string& out) {
  std::vector<int> pids;
  for (auto f : text::Fields(out)) {
    int v = std::atoi(std::string(f).c_str());
    if (v > 0) pids.push_back(v);
  }
  return pids;
}

TEST(Process, TimeOutKillsTheWholeTreeWithSetsidDescendants) {
  auto p = Process::Start(Command{.Program = "/usr/bin/python3", .Args = {"-c", kSetsidTree}});
  ASSERT_TRUE(p);
  std::string mark = (*p)->Mark();
  std::string out;
  auto [ctx, cancel] = WithTimeout(Ctx(), 1s);
  auto t0 = Clock::now();
  auto st = (*p)->Wait(ctx, WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  auto took = Clock::now() - t0;
  EXPECT_TRUE(st.CtxEnded);
  EXPECT_EQ(st.Err.Text(), "signal: killed");
  EXPECT_LT(took, 4s);
  auto pids = PidsIn(out);
  ASSERT_EQ(pids.size(), 2u) << out;
  EXPECT_TRUE(GoneSoon(pids)) << out;
  EXPECT_TRUE(AliveMarked(mark).empty());
}

TEST(Process, CancelKillsAnOrphanThatLeftTheGroupAndHoldsTheOutput) {
  // The child exits at once; a grandchild that called setsid (its parent is
  // gone, so no parent link leads to it) keeps standard output open.
  const char* script = R"(
import os, time
if os.fork() == 0:
    os.setsid()
    print("holder", os.getpid(), flush=True)
    time.sleep(120)
    os._exit(0)
time.sleep(0.2)
)";
  auto p = Process::Start(Command{.Program = "/usr/bin/python3", .Args = {"-c", script}});
  ASSERT_TRUE(p);
  std::string mark = (*p)->Mark();
  const int child = (*p)->Pid();
  std::string out;
  auto [ctx, cancel] = WithCancel(Ctx());
  std::atomic<bool> waiting{true};
  std::thread canceller([&, c = &cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return !ProcessAlive(child); }));
    EXPECT_TRUE(waiting) << "the exit alone ended the run";
    (*c)();
  });
  auto t0 = Clock::now();
  auto st = (*p)->Wait(ctx, WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }, .OutputOutlivesExit = true});
  waiting = false;
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_LT(took, 60s);  // the holder sleeps for 120 s
  EXPECT_TRUE(st.CtxEnded);
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 0);
  EXPECT_TRUE(Is(st.Err, kCanceled));
  auto pids = PidsIn(out);
  ASSERT_EQ(pids.size(), 1u) << out;
  EXPECT_TRUE(GoneSoon(pids));
  EXPECT_TRUE(AliveMarked(mark).empty());
}

TEST(Process, CancelKillsADescendantThatDroppedGroupSessionAndMark) {
  // The middle process starts a grandchild in a session of its own with an
  // empty environment, then ends: no group, session, mark or parent link of
  // the grandchild leads back to the tree, yet it is handed to the child.
  const char* script = R"(
import os, time
if os.fork() == 0:
    pid = os.fork()
    if pid == 0:
        os.setsid()
        os.execve('/bin/sleep', ['sleep', '120'], {})
    print("escaped", pid, flush=True)
    os._exit(0)
os.wait()
print("ready", flush=True)
time.sleep(120)
)";
  auto p = Process::Start(Command{.Program = "/usr/bin/python3", .Args = {"-c", script}});
  ASSERT_TRUE(p);
  std::string out;
  auto [ctx, cancel] = WithCancel(Ctx());
  auto st = (*p)->Wait(ctx, WaitOptions{.OnStdout = [&, c = &cancel](std::string_view s) {
                         out += s;
                         if (out.find("ready") != std::string::npos) (*c)();
                       }});
  EXPECT_TRUE(st.CtxEnded);
  auto pids = PidsIn(out);
  ASSERT_EQ(pids.size(), 1u) << out;
  EXPECT_TRUE(GoneSoon(pids)) << out;
}

// Set in the environment of this program started as a stand-in for zek:
// the descriptor to report the pid of the child it started on.
constexpr std::string_view kStandInReportVar = "ZEK_TEST_STAND_IN_REPORT";

// The stand-in's whole run, before any test: it starts a child, reports
// the child's pid and waits to be killed.
class ZekStandIn : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* report = std::getenv(std::string(kStandInReportVar).c_str());
    if (report == nullptr) return;
    auto child = Process::Start(Command{.Program = "/bin/sleep", .Args = {"120"}});
    int pid = child ? (*child)->Pid() : -1;
    (void)!::write(std::atoi(report), &pid, sizeof pid);
    for (;;) ::pause();
  }
};
[[maybe_unused]] const auto* const kStandIn = ::testing::AddGlobalTestEnvironment(new ZekStandIn);

TEST(Process, AChildOutlivesTheThreadThatStartedItButNotZek) {
  // Started on a thread that has ended by the time the child is used.
  std::unique_ptr<Process> p;
  std::thread([&] {
    auto started =
        Process::Start(Command{.Program = "/bin/sh", .Args = {"-c", "read x; echo \"$x\""}, .Stdin = StdinMode::kPipe});
    ASSERT_TRUE(started);
    p = std::move(*started);
  }).join();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Stdin()->Write("alive\n"));
  std::string out;
  auto st = p->Wait(Ctx(), WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  EXPECT_FALSE(st.Err) << st.Err.Text();
  EXPECT_EQ(out, "alive\n");

  // A process standing in for zek starts a child and is killed: the child
  // goes with it. The stand-in is this program started afresh: a fork of
  // the test, which has threads by now, may not start threads of its own.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=Process.AChildOutlivesTheThreadThatStartedItButNotZek";
  std::vector<std::string> env_text{std::string(kStandInReportVar) + "=" + std::to_string(report[1])};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t zek = ::fork();
  if (zek == 0) {
    ::close(report[0]);
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(report[1]);
  int child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessAlive(child));
  ::kill(zek, SIGKILL);
  ::waitpid(zek, nullptr, 0);
  EXPECT_TRUE(GoneSoon({child}));
}

TEST(Process, ALeftoverHandedToZekIsReapedOnceItEnds) {
  // The child ends and leaves a process behind, which is handed to zek.
  auto r = RunSh("sleep 120 >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(r.st.Err) << r.st.Err.Text();
  const int pid = std::atoi(r.out.c_str());
  ASSERT_GT(pid, 0) << r.out;
  ProcStat st;
  ASSERT_TRUE(ReadStat(pid, st));
  EXPECT_EQ(st.ppid, ::getpid());
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing::Eventually([&] { return ReadStat(pid, st) && st.state == 'Z'; }));
  ReapAdopted();
  EXPECT_FALSE(ReadStat(pid, st)) << "state " << st.state;
}

TEST(Process, OutputHeldAfterExitIsCutAfterTheWaitDelay) {
  auto p = Process::Start(Command{.Program = "/bin/sh", .Args = {"-c", "sleep 60 & echo started"}});
  ASSERT_TRUE(p);
  std::string out;
  auto t0 = Clock::now();
  auto st = (*p)->Wait(Ctx(), WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }, .WaitDelay = 500ms});
  auto took = Clock::now() - t0;
  EXPECT_EQ(out, "started\n");
  EXPECT_TRUE(st.OutputCut);
  EXPECT_TRUE(Is(st.Err, kErrWaitDelay));
  EXPECT_EQ(st.Err.Text(), "exec: WaitDelay expired before I/O complete");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 30s);  // the sleeper holds the output for 60 s
  // Not a cancel: the sleeper is left alone until the tree is killed.
  EXPECT_EQ(AliveMarked((*p)->Mark()).size(), 1u);
  EXPECT_TRUE((*p)->KillTree());
  EXPECT_TRUE(GoneSoon(MarkedProcesses((*p)->Mark())));
}

TEST(Process, ATreeThatKeepsForkingIsEndedWhole) {
  auto p = Process::Start(
      Command{.Program = "/bin/sh",
              .Args = {"-c", "echo go; i=0; while [ $i -lt 3000 ]; do (sleep 60 &); i=$((i+1)); done; sleep 60"}});
  ASSERT_TRUE(p);
  std::string mark = (*p)->Mark();
  auto [ctx, cancel] = WithCancel(Ctx());
  bool cancelled = false;
  auto st = (*p)->Wait(ctx, WaitOptions{.OnStdout = [&, c = &cancel](std::string_view) {
                         if (cancelled) return;
                         cancelled = true;
                         std::this_thread::sleep_for(300ms);  // let it spread
                         (*c)();
                       }});
  EXPECT_TRUE(st.CtxEnded);
  EXPECT_TRUE(GoneSoon(MarkedProcesses(mark)));
  EXPECT_TRUE(AliveMarked(mark).empty());
}

TEST(Process, KillTreeFromAnotherThreadEndsTheWait) {
  auto p = Process::Start(Command{.Program = "/bin/sleep", .Args = {"60"}});
  ASSERT_TRUE(p);
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE((*p)->KillTree());
  });
  auto st = (*p)->Wait(Ctx());
  killer.join();
  EXPECT_EQ(st.Err.Text(), "signal: killed");
  EXPECT_FALSE(st.CtxEnded);
}

TEST(Process, DroppedProcessIsKilledAndReaped) {
  int pid = -1;
  std::string mark;
  {
    auto p = Process::Start(Command{.Program = "/bin/sh", .Args = {"-c", "sleep 60 & sleep 60"}});
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
    mark = (*p)->Mark();
  }
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_TRUE(GoneSoon(MarkedProcesses(mark)));
}

TEST(Process, NestedTreesKeepTheOuterMark) {
  // A child of a marked process carries both marks, so killing the outer
  // tree also finds it.
  const char* script = "import os; print(os.environ['ZEK_PROC_TREE'])";
  ::setenv("ZEK_PROC_TREE", "outer-mark", 1);
  std::string out;
  auto st = platform::Run(
      Ctx(), Command{.Program = "/usr/bin/python3", .Args = {"-c", script}, .Env = std::vector<std::string>{}},
      WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  ::unsetenv("ZEK_PROC_TREE");
  ASSERT_TRUE(st);
  auto marks = text::Fields(out);
  ASSERT_EQ(marks.size(), 2u) << out;
  EXPECT_EQ(marks[0], "outer-mark");
}

TEST(Process, StartsTheOpenFileEvenWhenThePathWasReplaced) {
  auto dir = std::filesystem::temp_directory_path() / ("zek-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto prog = dir / "check.sh";
  auto write_script = [](const std::filesystem::path& p, const std::string& word) {
    std::ofstream(p) << "#!/bin/sh\necho " << word << " \"$@\"\n";
    ::chmod(p.c_str(), 0755);
  };
  write_script(prog, "original");
  int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  write_script(dir / "swap.sh", "swapped");
  std::filesystem::rename(dir / "swap.sh", prog);
  std::string out;
  auto st = platform::Run(Ctx(), Command{.Program = prog.string(), .Args = {"a"}, .ExecFd = fd},
                          WaitOptions{.OnStdout = [&](std::string_view s) { out += s; }});
  ::close(fd);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Err);
  EXPECT_EQ(out, "original a\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, LookPathSearchesAbsoluteFoldersOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/"));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ".:bin", 1);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/bin");
  auto rel = LookPath("sh");
  std::filesystem::current_path(cwd);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(rel);
}

TEST(Process, StartTimeIsStableAndPast) {
  const Time a = ProcessStartTime();
  const Time b = ProcessStartTime();
  EXPECT_EQ(a.UnixNano(), b.UnixNano());
  EXPECT_LE(a.UnixNano(), Time::Now().UnixNano());
  EXPECT_GT(a.UnixNano(), 0);
}

}  // namespace
}  // namespace zek::platform
