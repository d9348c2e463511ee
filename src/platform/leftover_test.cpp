#include "platform/leftover.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cleanup.h"
#include "base/text.h"
#include "platform/leftover_internal.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "testing/crash.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

using namespace std::chrono_literals;
using testing::ProcessAlive;

std::vector<std::string> Records(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// The one record in the folder, read.
LeftRecord OnlyRecord(const std::string& folder) {
  LeftRecord r;
  auto names = Records(folder);
  EXPECT_EQ(names.size(), 1u);
  if (names.size() == 1) {
    EXPECT_TRUE(ParseRecord(testing::ReadFile(folder + "/" + names[0]), r));
  }
  return r;
}

// A process standing in for zek records its children and is killed while
// one runs a check that started more: the check's shell dies with it, what
// the shell started (one process with the tree's mark, one that dropped it
// but stayed in the group) runs on, and the next start ends it before it
// returns.
TEST(Leftover, WhatAKilledProgramLeftEndsAtTheNextStart) {
  testing::TempDir dir;
  const std::string records = dir / "children";
  const std::string pids = dir / "pids";
  ASSERT_TRUE(testing::KillWhenReady([&](int ready_fd) {
    if (!RecordChildrenIn(records)) ::_exit(2);
    const std::string script = "sleep 311.5 & a=$!; env -u " + std::string(kTreeMarkVar) +
                               " sleep 312.5 & echo $a $! > '" + pids + ".tmp'; mv '" + pids + ".tmp' '" + pids +
                               "'; wait";
    auto check = Process::Start(Command{.Program = "/bin/sh", .Args = {"-c", script}, .Dir = dir.path()});
    if (!check) ::_exit(3);
    while (!std::filesystem::exists(pids)) ::usleep(1000);
    (void)!::write(ready_fd, "1", 1);
    ::pause();
  }));
  ASSERT_EQ(Records(records).size(), 1u);

  std::vector<int> left;
  for (auto f : text::Fields(testing::ReadFile(pids))) left.push_back(std::stoi(std::string(f)));
  ASSERT_EQ(left.size(), 2u);
  Cleanup end_left([&] {
    for (int pid : left) ::kill(pid, SIGKILL);
  });
  for (int pid : left) EXPECT_TRUE(ProcessAlive(pid)) << pid;  // only the shell died with zek

  EXPECT_GE(EndLeftChildren(records), 2);
  for (int pid : left) EXPECT_FALSE(ProcessAlive(pid)) << pid;
  EXPECT_EQ(Records(records), std::vector<std::string>{});
}

// A process of its own group, standing in for what a child left: a sleep
// with the mark in its environment; killed and reaped at the end.
class Left {
 public:
  explicit Left(const std::string& mark) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string env = std::string(kTreeMarkVar) + "=" + mark;
      char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
      ::execle("/bin/sleep", "sleep", "313.5", static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
    // Once it runs sleep, its environment is the one given.
    EXPECT_TRUE(testing::Eventually([&] {
      return ::getpgid(pid_) == pid_ && testing::ReadFile("/proc/" + std::to_string(pid_) + "/comm") == "sleep\n";
    }));
  }
  ~Left() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A record is acted on only when its program is gone and only while it
// names what was started: the records of a program that still runs are
// left alone, even before their text is written, as is everything after a
// reboot and a group whose leader's id now belongs to another process.
TEST(Leftover, OnlyWhatWasStartedIsEnded) {
  testing::TempDir dir;
  const std::string records = dir / "children";
  std::filesystem::create_directories(records);
  const int self = ::getpid();
  const RecordOwner running{self, StartTicks(self)};
  const RecordOwner gone{self, running.Start + 1};
  enum class Text { kWhole, kNone, kMarkOnly, kOtherBoot, kOtherLeaderStart };
  struct Case {
    std::string name;
    RecordOwner owner;
    Text text;
    bool ended, kept;
  } cases[] = {
      {"its program still runs", running, Text::kWhole, false, true},
      {"its program still runs, the text not yet written", running, Text::kNone, false, true},
      {"the group as started", gone, Text::kWhole, true, false},
      {"killed before the group was written: the mark", gone, Text::kMarkOnly, true, false},
      {"killed before the text was written", gone, Text::kNone, false, false},
      {"another boot", gone, Text::kOtherBoot, false, false},
      {"the leader's id is another process's", gone, Text::kOtherLeaderStart, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = NewTreeMark();
    Left left(c.text == Text::kMarkOnly ? mark : "");
    LeftRecord r{mark, BootID(), left.Pid(), StartTicks(left.Pid())};
    if (c.text == Text::kMarkOnly) r.Leader = r.LeaderStart = 0;
    if (c.text == Text::kOtherBoot) r.Boot = "another-boot";
    if (c.text == Text::kOtherLeaderStart) r.LeaderStart -= 1;
    const std::string path = records + "/" + RecordName(c.owner, NewTreeMark());
    testing::WriteFile(path, c.text == Text::kNone ? "" : FormatRecord(r));
    EXPECT_EQ(EndLeftChildren(records), c.ended ? 1 : 0);
    EXPECT_NE(ProcessAlive(left.Pid()), c.ended);
    EXPECT_EQ(std::filesystem::exists(path), c.kept);
    std::filesystem::remove(path);
  }
  // A name that is no record's is left alone.
  testing::WriteFile(records + "/notes.child", "");
  EndLeftChildren(records);
  EXPECT_EQ(Records(records), std::vector<std::string>{"notes.child"});
}

// A record lasts from before its child runs until its owner is done with
// it, whatever the child: a command that ends, one killed with its owner
// before it was waited for, a terminal, the grace of a finished tree. A
// record that cannot be written keeps no child from starting.
TEST(Leftover, ARecordLastsWhileItsChildMayRun) {
  testing::TempDir dir;
  const std::string records = dir / "children";
  ASSERT_TRUE(RecordChildrenIn(records));
  Cleanup stop([&] { StopRecordingChildrenIn(records); });

  // Recorded before it ran, with its group once started.
  auto listing = Process::Start({.Program = "/bin/ls", .Args = {records}});
  ASSERT_TRUE(listing) << listing.error().Text();
  std::string out;
  auto st = (*listing)->Wait(Ctx::Background(), {.OnStdout = [&](std::string_view c) { out.append(c); }});
  EXPECT_FALSE(st.Err) << st.Err.Text();
  EXPECT_EQ(text::Fields(out).size(), 1u) << out;
  const LeftRecord r = OnlyRecord(records);
  EXPECT_EQ(r.Mark, (*listing)->Mark());
  EXPECT_EQ(r.Boot, BootID());
  EXPECT_EQ(r.Leader, (*listing)->Pid());
  EXPECT_GT(r.LeaderStart, 0u);
  listing->reset();
  EXPECT_EQ(Records(records), std::vector<std::string>{});

  auto never_waited = Process::Start({.Program = "/bin/sleep", .Args = {"314.5"}});
  ASSERT_TRUE(never_waited) << never_waited.error().Text();
  EXPECT_EQ(OnlyRecord(records).Leader, (*never_waited)->Pid());
  never_waited->reset();
  EXPECT_EQ(Records(records), std::vector<std::string>{});

  auto term = OpenPTY("/bin/sh", dir.path(), 80, 24);
  ASSERT_TRUE(term) << term.error().Text();
  EXPECT_EQ(OnlyRecord(records).Mark, (*term)->Mark());
  term->reset();
  EXPECT_EQ(Records(records), std::vector<std::string>{});

  const std::string mark = NewTreeMark();
  KillTreeAfter(mark, 50ms);
  EXPECT_EQ(OnlyRecord(records).Mark, mark);
  EXPECT_TRUE(testing::Eventually([&] { return Records(records).empty(); }));

  // The folder gone: the child starts unrecorded.
  std::filesystem::remove(records);
  auto unrecorded = platform::Run(Ctx::Background(), {.Program = "/bin/true"});
  ASSERT_TRUE(unrecorded) << unrecorded.error().Text();
  EXPECT_FALSE(unrecorded->Err) << unrecorded->Err.Text();
  EXPECT_FALSE(std::filesystem::exists(records));
}

}  // namespace
}  // namespace zek::platform
