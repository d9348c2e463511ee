/*
 * Drives the terminal service through its JSON calls, with /bin/sh running on real pseudo
 * terminals, and checks returned text, recorded events and audit rows against each other. A test
 * opens a session, types into it and polls the joined "term:out" events until a marker shows up,
 * since shell output arrives from background threads. Where processes must start or die, the
 * process list is polled as well. The session table outlives a test, so the fixture closes its
 * project's sessions before it goes down.
 */
#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/fixture_test.h"
#include "app/terminal.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;
using zek::testing::Eventually;
using zek::testing::ReadFile;

// Processes whose command line matches `pattern` (pgrep -f), as pids. Write
// the pattern so that it does not match itself ("[s]leep 1"): the shell
// that runs pgrep carries it too.
std::string Pgrep(const std::string& pattern) {
  std::string out;
  // The pattern goes between single quotes, so it must not contain one itself.
  FILE* p = ::popen(("pgrep -f '" + pattern + "'").c_str(), "r");
  // Not empty, so a check that processes are gone cannot pass because popen failed.
  if (p == nullptr) return "error";
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

class TerminalTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Fixes the shell that the tests name in their expectations, whatever the user's own is.
    env_.Set("SHELL", "/bin/sh");
    project_ = NewProject("P", work_.path());
  }
  void TearDown() override {
    // Sessions belong to the process: end this test's.
    EXPECT_EQ(Call("TerminalService.CloseProject", Q(project_)), "null");
    // The call above still goes through the fixture, so the fixture goes down last.
    ServiceFixture::TearDown();
  }

  // A call with one string argument: ts-1 becomes ["ts-1"].
  static std::string Q(std::string_view s) { return "[" + json::Write(s) + "]"; }

  // The default 0 by 0 is out of range, which makes the service choose 100 by 30. The empty folder
  // id selects the project's first folder.
  TermSession Open(int cols = 0, int rows = 0) {
    return CallAs<TermSession>("TerminalService.Open", "[" + json::Write(project_) + ",\"\"," + std::to_string(cols) +
                                                           "," + std::to_string(rows) + "]");
  }
  // Sends the bytes as they are, so a command needs its own "\n" to run. Gives "null" on success,
  // otherwise the error text.
  std::string Type(const std::string& id, std::string_view data) {
    return Call("TerminalService.Write", "[" + json::Write(id) + "," + json::Write(data) + "]");
  }

  // Everything the terminal printed so far, joined.
  std::string Output(const std::string& id) {
    // The terminal echoes what is typed, so command lines are in this text too. Tests therefore
    // wait for a computed marker: "done-42" is not found in the typed "done-$((40+2))".
    std::string out;
    for (const auto& e : events_->Got()) {
      if (e.Name != "term:out") continue;
      auto o = json::Decode<TermOut>(e.Payload);
      if (o && o->ID == id) out += o->Data;
    }
    return out;
  }
  bool AwaitOutput(const std::string& id, std::string_view piece) {
    bool seen = Eventually([&] { return Output(id).find(piece) != std::string::npos; });
    EXPECT_TRUE(seen) << "waiting for " << piece << " in:\n" << Output(id);
    return seen;
  }
  // The "term:end" events of the session.
  std::vector<TermEnd> Ends(const std::string& id) {
    // Collects all matches instead of stopping at the first, so that a session ending twice is
    // noticed.
    std::vector<TermEnd> out;
    for (const auto& e : events_->Got()) {
      if (e.Name != "term:end") continue;
      auto end = json::Decode<TermEnd>(e.Payload);
      if (end && end->ID == id) out.push_back(*end);
    }
    return out;
  }

  zek::testing::TempDir work_;
  std::string project_;
};

TEST_F(TerminalTest, InfoNamesTheShell) {
  auto info = CallAs<TermInfo>("TerminalService.Info", "[]");
  EXPECT_EQ(info.Shell, "/bin/sh");
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.ModeNote, "不受限执行：终端里能跑任何命令，和你自己开一个 sh 没有区别。ZEK 不做拦截，也没有沙箱。");
  EXPECT_EQ(info.MaxSessions, 8);
  EXPECT_TRUE(json::Write(info).starts_with(R"({"shell":"/bin/sh","os":"linux","pty":true,"interactive":true,)"));
}

TEST_F(TerminalTest, ShellInTheFolderWithSizeAndModes) {
  // Both sizes lie just outside their ranges, 1 to 500 columns and 1 to 200 rows, and each falls
  // back to its default by itself.
  TermSession s = Open(0, 201);
  // Fourteen digits for the date and time to the second, then six for the microseconds.
  EXPECT_TRUE(std::regex_match(s.ID, std::regex("ts-\\d{20}"))) << s.ID;
  EXPECT_EQ(s.Cwd, work_.path());
  EXPECT_EQ(s.DirID, store::ListProjectDirs(st(), ctx_, project_)->front().ID);
  EXPECT_EQ(s.Shell, "/bin/sh");
  EXPECT_EQ(s.Cols, 100);
  EXPECT_EQ(s.Rows, 30);
  EXPECT_EQ(Audit("term.open"), (std::vector<std::string>{s.ID + "|" + work_.path()}));

  ASSERT_EQ(Type(s.ID, "echo $PWD\n"), "null");
  AwaitOutput(s.ID, work_.path() + "\r\n");

  // Sizes outside the limits are refused and change nothing.
  for (auto [cols, rows] : {std::pair{0, 40}, {501, 40}, {120, 0}, {120, 201}}) {
    // Each pair breaks one limit and keeps the other side valid, so both bounds of both sides are
    // tried. Unlike Open, Resize does not fall back to a default.
    EXPECT_EQ(Call("TerminalService.Resize",
                   "[" + json::Write(s.ID) + "," + std::to_string(cols) + "," + std::to_string(rows) + "]"),
              "error: ZEK_INVALID_ARGUMENT: bad terminal size");
  }
  ASSERT_EQ(Call("TerminalService.Resize", "[" + json::Write(s.ID) + ",120,40]"), "null");
  auto listed = CallAs<std::vector<TermSession>>("TerminalService.Sessions", "[]");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Cols, 120);
  EXPECT_EQ(listed[0].Rows, 40);
  ASSERT_EQ(Type(s.ID, "stty size; stty -a\n"), "null");
  // stty prints rows before columns.
  AwaitOutput(s.ID, "40 120\r\n");
  AwaitOutput(s.ID, "-ixon");

  // Ctrl+S reaches the program as a byte.
  ASSERT_EQ(Type(s.ID, "cat -v > typed.txt\n\x13\n\x04"), "null");
  // Ctrl+D at the start of a line has ended cat, so this marker appears only after typed.txt is
  // complete. cat -v writes the byte 0x13 as "^S".
  ASSERT_EQ(Type(s.ID, "echo done-$((40+2))\n"), "null");
  AwaitOutput(s.ID, "done-42");
  EXPECT_EQ(ReadFile(work_ / "typed.txt"), "^S\n");

  // Ctrl+C ends the program in the foreground.
  ASSERT_EQ(Type(s.ID, "sleep 1000377\n"), "null");
  // The interrupt must find sleep already in the foreground; sent earlier, it could reach the
  // shell instead and leave sleep running.
  ASSERT_TRUE(Eventually([] { return !Pgrep("[s]leep 1000377").empty(); }));
  ASSERT_EQ(Call("TerminalService.Interrupt", Q(s.ID)), "null");
  ASSERT_EQ(Type(s.ID, "echo back-$((1+1))\n"), "null");
  AwaitOutput(s.ID, "back-2");
  EXPECT_TRUE(Eventually([] { return Pgrep("[s]leep 1000377").empty(); }));
}

TEST_F(TerminalTest, OutputKeepsWholeCharacters) {
  TermSession s = Open();
  // Each character takes three bytes, 60000 in all, so a read can end inside one. The script joins
  // "|" and "end" itself, which keeps the echoed command from matching the awaited "|end".
  ASSERT_EQ(Type(s.ID, "python3 -c 'import sys; sys.stdout.write(\"中\" * 20000 + \"|\" + \"end\")'\n"), "null");
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "中";
  ASSERT_TRUE(AwaitOutput(s.ID, "|end"));
  std::string out = Output(s.ID);
  EXPECT_NE(out.find(want + "|end"), std::string::npos);
  EXPECT_EQ(out.find("\uFFFD"), std::string::npos);
}

TEST_F(TerminalTest, OutputInFewEventsPacedByThePage) {
  TermSession s = Open();
  auto ack = [&](int64_t n) {
    return Call("TerminalService.Ack", "[" + json::Write(s.ID) + "," + std::to_string(n) + "]");
  };
  auto events = [&] {
    size_t n = 0;
    for (const auto& e : events_->Got()) n += e.Name == "term:out";
    return n;
  };
  // 3145728 bytes, which makes the bound on events further down 3145728 / 16384 = 192.
  constexpr size_t kFlood = 3u << 20;
  ASSERT_EQ(Type(s.ID, "echo ready-$((6*7))\n"), "null");
  ASSERT_TRUE(AwaitOutput(s.ID, "ready-42"));
  // The page acknowledges what it has: from now on it paces the shell.
  size_t acked = Output(s.ID).size();
  // Acknowledgements count UTF-16 units; byte sizes serve here because the output is ASCII.
  // Nothing sent before this first call was counted, and the service stops its subtraction at
  // zero.
  ASSERT_EQ(ack(static_cast<int64_t>(acked)), "null");
  size_t before = events();
  ASSERT_EQ(Type(s.ID, "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' x; echo end-$((6*8))\n"), "null");
  ASSERT_TRUE(Eventually([&] { return Output(s.ID).size() >= acked + kTermWindow; }));
  // Held back at the window (and one batch past it) until the page catches up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pump compares before it reads, so with exactly a full window outstanding it still sends
  // one more batch. The pause above must stay well below kAckWait, after which the pump stops
  // waiting for the page.
  EXPECT_LE(Output(s.ID).size(), acked + kTermWindow + kTermBatch);
  ASSERT_TRUE(Eventually([&] {
    size_t got = Output(s.ID).size();
    if (got > acked) {
      EXPECT_EQ(ack(static_cast<int64_t>(got - acked)), "null");
    }
    // Takes the size that was acknowledged, not a fresh one: output arriving in between is left
    // for the next round.
    acked = got;
    return Output(s.ID).find("end-48") != std::string::npos;
  }));
  // Few large events, not one per 4 KiB read of the terminal.
  EXPECT_LT(events() - before, kFlood / 16384) << events() - before;

  // A page that stops acknowledging (reloaded, closed) holds nothing back
  // for long.
  ASSERT_EQ(Type(s.ID, "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' y; echo end-$((6*9))\n"), "null");
  // Nothing is acknowledged here. Once kAckWait passes, AwaitWindow drops the pacing and its
  // count, and the rest flows freely.
  EXPECT_TRUE(AwaitOutput(s.ID, "end-54"));

  EXPECT_EQ(ack(0), "null");
  EXPECT_EQ(ack(-1), "error: ZEK_INVALID_ARGUMENT: bad acknowledgement");
  // The session is looked up before the count is checked.
  EXPECT_EQ(Call("TerminalService.Ack", "[\"ts-none\",1]"), "error: ZEK_NOT_FOUND: no such terminal session");
}

TEST_F(TerminalTest, CloseKillsTheTreeAndEndsOnce) {
  TermSession s = Open();
  ASSERT_EQ(Type(s.ID, "sleep 3000377 &\nsetsid sleep 3010377 &\necho started\n"), "null");
  // setsid moves the second sleep into a session of its own, so ending the shell's process group
  // alone would miss it. Both must be running before the close.
  ASSERT_TRUE(Eventually([] { return !Pgrep("[s]leep 3000377").empty() && !Pgrep("[s]leep 3010377").empty(); }));
  ASSERT_EQ(Call("TerminalService.Close", Q(s.ID)), "null");
  // One pattern covers 3000377 and 3010377, and its brackets keep it from matching its own text.
  EXPECT_TRUE(Eventually([] { return Pgrep("sleep 30[01]0377").empty(); }));
  EXPECT_TRUE(events_->WaitFor("term:end"));
  Sync();
  auto ends = Ends(s.ID);
  // Close and the exit reaper both arrive at Finish; its once flag lets one of them announce the
  // end.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].ExitCode, -1);
  EXPECT_EQ(ends[0].Error, "");
  EXPECT_EQ(Audit("term.close"), (std::vector<std::string>{s.ID + "|exit=-1"}));
  EXPECT_EQ(Call("TerminalService.Close", Q(s.ID)), "error: ZEK_NOT_FOUND: no such terminal session");

  // A shell that exits by itself ends with its code, after its output.
  TermSession t = Open();
  ASSERT_EQ(Type(t.ID, "echo bye-$((2+3)); exit 3\n"), "null");
  ASSERT_TRUE(Eventually([&] { return !Ends(t.ID).empty(); }));
  EXPECT_NE(Output(t.ID).find("bye-5"), std::string::npos);
  EXPECT_EQ(Ends(t.ID)[0].ExitCode, 3);
  EXPECT_EQ(Audit("term.close").back(), t.ID + "|exit=3");
  // Finish takes the session out of the table before it emits "term:end", so these calls fail as
  // soon as that event is seen.
  for (const auto& call : {std::string("Write"), std::string("Resize"), std::string("Interrupt")}) {
    std::string args = call == "Write"    ? "[" + json::Write(t.ID) + ",\"x\"]"
                       : call == "Resize" ? "[" + json::Write(t.ID) + ",80,24]"
                                          : Q(t.ID);
    EXPECT_EQ(Call("TerminalService." + call, args), "error: ZEK_NOT_FOUND: no such terminal session") << call;
  }
  Sync();
  EXPECT_EQ(Ends(t.ID).size(), 1u);
}

TEST_F(TerminalTest, AtMostEightAtOnce) {
  // Sized up front: each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<std::string> got(12);
  std::vector<std::thread> openers;
  for (int i = 0; i < 12; ++i) {
    openers.emplace_back(
        [&, i] { got[i] = Call("TerminalService.Open", "[" + json::Write(project_) + ",\"\",80,24]"); });
  }
  for (auto& t : openers) t.join();
  std::vector<std::string> ids;
  // Slots are reserved before a shell starts, so of 12 racing opens exactly 8 succeed.
  int refused = 0;
  for (const auto& g : got) {
    if (g == "error: ZEK_INVALID_ARGUMENT: too many terminal sessions") {
      ++refused;
    } else if (auto s = json::Decode<TermSession>(g)) {
      ids.push_back(s->ID);
    } else {
      ADD_FAILURE() << g;
    }
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(refused, 4);
  // std::unique compares neighbours only, hence the sort. Opens within the same microsecond get
  // distinct ids because Enter steps past those in use.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "ids are unique";
  EXPECT_EQ(CallAs<TermInfo>("TerminalService.Info", "[]").Sessions, 8);

  ASSERT_EQ(Type(ids[0], "exit\n"), "null");
  ASSERT_TRUE(Eventually([&] { return !Ends(ids[0]).empty(); }));
  EXPECT_EQ(Ends(ids[0])[0].ExitCode, 0);
  EXPECT_EQ(Open().Cwd, work_.path());

  EXPECT_EQ(Call("TerminalService.CloseProject", Q(project_)), "null");
  // No polling needed: each Close runs Finish, which removes the session, before CloseProject
  // returns.
  EXPECT_EQ(CallAs<TermInfo>("TerminalService.Info", "[]").Sessions, 0);

  // A failed open leaves its slot free.
  std::string bare = NewProject("bare");
  // One round more than there are slots. If a failed open kept its slot, the last round would
  // report too many sessions instead.
  for (int i = 0; i < kMaxTerminals + 1; ++i) {
    EXPECT_EQ(Call("TerminalService.Open", "[" + json::Write(bare) + ",\"\",80,24]"),
              "error: ZEK_PROJECT_NO_ROOT: this project has no directory to run in");
  }
  EXPECT_EQ(Call("TerminalService.Open", "[" + json::Write(project_) + ",\"d-nope\",80,24]"),
            "error: ZEK_PROJECT_NO_ROOT: directory is not part of this project");
  TermSession again = Open(501, 0);
  EXPECT_EQ(again.Cols, 100);
  EXPECT_EQ(again.Rows, 30);
}

TEST_F(TerminalTest, CommandsAreAuditedMasked) {
  TermSession s = Open();
  auto command = [&](const std::string& id, std::string_view line) {
    return Call("TerminalService.Command", "[" + json::Write(id) + "," + json::Write(line) + "]");
  };
  // A blank line is accepted before the session is looked up, so even an unknown id gives "null".
  EXPECT_EQ(command("ts-unknown", "  \r\n\r\n"), "null");
  EXPECT_EQ(command("ts-unknown", "ls"), "error: ZEK_NOT_FOUND: no such terminal session");
  EXPECT_EQ(command(s.ID, "  export API_KEY=sk-abcdefghijklmnopqrstuvwx\r\n"), "null");
  EXPECT_EQ(command(s.ID, std::string(5000, 'a')), "null");
  auto rows = Audit("term.cmd");
  // The blank line and the unknown session left no row.
  ASSERT_EQ(rows.size(), 2u);
  // Only trailing line ends are stripped; the leading spaces stay.
  EXPECT_EQ(rows[0], s.ID + "|  export API_KEY=〔密钥1〕");
  EXPECT_EQ(rows[1], s.ID + "|" + std::string(4000, 'a'));
}

}  // namespace
}  // namespace zek::app
