#include "platform/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/text.h"
#include "platform/files.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PinnedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zek-pinned-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable script and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // The child's environment: the search path only, none of the test's own.
  static std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin"}; }
  std::string Pin(const std::string& path) {
    auto h = ExecutableHash(path);
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    return h ? *h : "";
  }
  fs::path dir_;
};

TEST_F(PinnedRun, HashIsTheSha256OfTheWholeFile) {
  std::string content(3 << 20, 'a');
  content += "tail that differs";
  auto p = dir_ / "big.bin";
  std::ofstream(p, std::ios::binary) << content;
  EXPECT_EQ(Pin(p.string()), Sha256Hex(content));
  auto missing = ExecutableHash((dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "none").string() + ": no such file or directory");
}

TEST_F(PinnedRun, RunsOnlyWhilePinned) {
  auto ran = dir_ / "ran";
  auto prog = Script("check.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\necho ok \"$@\"\n");
  auto pin = Pin(prog);
  // A FIFO where the program was: refused at once, never waited on.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  auto fifo_hash = ExecutableHash(fifo);
  ASSERT_FALSE(fifo_hash);
  EXPECT_TRUE(Is(fifo_hash.error(), kNotRegular)) << fifo_hash.error().Text();

  struct Case {
    std::string name;
    std::string pin;
    std::string program;
    bool runs;
  } cases[] = {
      {"upper-case pin", text::ToUpper(pin), prog, false},
      {"missing file", pin, (dir_ / "gone.sh").string(), false},
      {"FIFO", pin, fifo, false},
      {"pinned", pin, prog, true},
  };
  for (const auto& c : cases) {
    fs::remove(ran);
    auto o = RunCommand(Ctx(), dir_.string(), c.program, {"x"}, Env(), 10, c.pin);
    EXPECT_EQ(fs::exists(ran), c.runs) << c.name;
    if (c.runs) {
      EXPECT_FALSE(o.Err) << c.name << ": " << o.Err.Text();
      EXPECT_EQ(o.ExitCode, 0);
      EXPECT_EQ(o.Output, "ok x\n");
      EXPECT_TRUE(o.Success);
    } else {
      EXPECT_EQ(o.Err.Text(), "P2_CHECK_BINARY_CHANGED") << c.name;
      EXPECT_TRUE(Is(o.Err, kErrCheckBinaryChanged));
      EXPECT_EQ(o.ExitCode, -1);
      EXPECT_EQ(o.Output, "");
      EXPECT_EQ(o.Millis, 0);
      EXPECT_FALSE(o.Success);
    }
  }

  // Replaced after pinning: refused, the new file never runs.
  fs::remove(ran);
  Script("new.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\necho changed\n");
  fs::rename(dir_ / "new.sh", prog);
  auto o = RunCommand(Ctx(), dir_.string(), prog, {}, Env(), 10, pin);
  EXPECT_EQ(o.Err.Text(), "P2_CHECK_BINARY_CHANGED");
  EXPECT_FALSE(fs::exists(ran));

  // The copy that runs keeps the file's permissions: no execute bit, no run.
  ::chmod(prog.c_str(), 0644);
  o = RunCommand(Ctx(), dir_.string(), prog, {}, Env(), 10, Pin(prog));
  EXPECT_EQ(o.Err.Text(), "fork/exec " + prog + ": permission denied");
  EXPECT_FALSE(fs::exists(ran));
}

// The file is rewritten in place while the program runs: what runs is the
// copy that was hashed. (The shell reads a script in 8 KiB blocks as it goes,
// so it would read the new bytes of the file itself.)
TEST_F(PinnedRun, RunsTheBytesThatWereHashed) {
  const std::string fifo = (dir_ / "go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string padding;
  while (padding.size() < (20 << 10)) padding += "# padding beyond the shell's first read\n";
  const std::string head = "#!/bin/sh\n: > \"$1/started\"\nread x < \"$1/go\"\n" + padding;
  auto prog = Script("check.sh", head + "echo original\n");
  const std::string pin = Pin(prog);
  CommandOutcome o;
  std::thread run([&] { o = RunCommand(Ctx(), dir_.string(), prog, {dir_.string()}, Env(), 60, pin); });
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir_ / "started"); }));
  {
    std::fstream f(prog, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(head.size()));
    f << "echo replaced";
  }
  std::ofstream(fifo) << "go\n";
  run.join();
  EXPECT_FALSE(o.Err) << o.Err.Text();
  EXPECT_EQ(o.Output, "original\n");
}

// A native program runs from its own file, so that it knows its path (a
// test runner that starts itself again needs it).
TEST_F(PinnedRun, NativeProgramKnowsItsPath) {
  const std::string sh = fs::canonical("/bin/sh").string();
  auto o = RunCommand(Ctx(), dir_.string(), sh, {"-c", "readlink /proc/$$/exe"}, Env(), 10, Pin(sh));
  EXPECT_FALSE(o.Err) << o.Err.Text();
  EXPECT_EQ(o.Output, sh + "\n");
}

TEST_F(PinnedRun, OutputExitCodeAndEnvironment) {
  // 100 KiB of lines alternating between standard output and error.
  auto prog = Script("noisy.py",
                     "#!/usr/bin/python3\n"
                     "import os, sys\n"
                     "for i in range(2000):\n"
                     "    os.write(1 + i % 2, b'%05d-' % i + b'x' * 44 + b'\\n')\n"
                     "print(os.environ.get('OPENAI_API_KEY', 'no-key'), os.getcwd(), flush=True)\n"
                     "sys.exit(3)\n");
  std::string want;
  for (int i = 0; i < 2000; i++) {
    char head[8];
    std::snprintf(head, sizeof head, "%05d-", i);
    want += head + std::string(44, 'x') + "\n";
  }
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  auto o = RunCommand(Ctx(), dir_.string(), prog, {}, Env(), 30, Pin(prog));
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(o.Err.Text(), "exit status 3");
  EXPECT_EQ(o.ExitCode, 3);
  EXPECT_FALSE(o.Success);
  ASSERT_EQ(o.Output.size(), 65536u);
  EXPECT_TRUE(o.Output == want.substr(0, 65536));

  auto env = Script("env.sh", "#!/bin/sh\necho \"${OPENAI_API_KEY:-none}\" \"$(pwd)\"\n");
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  auto e = RunCommand(Ctx(), dir_.string(), env, {}, Env(), 30, Pin(env));
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(e.Output, "none " + fs::canonical(dir_).string() + "\n");
}

TEST_F(PinnedRun, TimeOutKillsTheTree) {
  auto pids = dir_ / "pids";
  // A shell starts in milliseconds, so the grandchild is there well before
  // the time-out even on a loaded machine.
  auto prog = Script("hang.sh", "#!/bin/sh\nsetsid sh -c 'echo $$ >> \"" + pids.string() +
                                    "\"; exec sleep 120' &\necho waiting\nexec sleep 120\n");
  auto t0 = std::chrono::steady_clock::now();
  auto o = RunCommand(Ctx(), dir_.string(), prog, {}, Env(), 1, Pin(prog));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(Is(o.Err, kDeadlineExceeded)) << o.Err.Text();
  EXPECT_EQ(o.Output, "waiting\n");
  EXPECT_EQ(o.ExitCode, -1);
  EXPECT_GE(o.Millis, 1000);
  EXPECT_LT(took, 60s);  // the program and its grandchild sleep for 120 s
  std::ifstream f(pids);
  int pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(zek::testing::Eventually([&] { return !zek::testing::ProcessAlive(pid); }));

  // A time-out of zero never starts the program.
  auto ran = dir_ / "ran0";
  auto quick = Script("quick.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  auto z = RunCommand(Ctx(), dir_.string(), quick, {}, Env(), 0, Pin(quick));
  EXPECT_TRUE(Is(z.Err, kDeadlineExceeded));
  EXPECT_EQ(z.Millis, 0);
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace zek::platform
