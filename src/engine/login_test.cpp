#include "engine/login.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/auth.h"
#include "engine/signin_fixture_test.h"

namespace zek::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SignInTest;

TEST(LoginSession, LinkSearch) {
  struct Case {
    std::string text, link;
  };
  const std::vector<Case> cases = {
      {"open https://example.com/a?b=c now", "https://example.com/a?b=c"},
      {"(see https://example.com/x) or", "https://example.com/x"},
      {"\"https://example.com/q\"", "https://example.com/q"},
      {"[https://example.com/z]", "https://example.com/z"},
      {"<https://example.com/y>'", "https://example.com/y"},
      {"https:// nothing, then https://b.example", "https://b.example"},
      {"http://plain.example only", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSignInLink(c.text), c.link) << c.text;
}

// The queue holds 3 chunks. The two halves of the text and "four" fill it, so "five" finds no
// room. The empty write must take no slot, or "four" would be lost as well.
TEST(LoginSession, TranscriptQueueAndEnd) {
  int cancels = 0;
  auto s = std::make_shared<LoginSession>("anthropic", "acct", "claude auth login", 3, [&] { ++cancels; });
  s->Write("visit https://a.example/fi");
  s->Write("rst then https://b.example/second\n");
  EXPECT_EQ(s->URL(), "https://a.example/fi");  // the first match stays, never extended
  s->Write("");                                 // nothing to add
  s->Write("four");
  s->Write("five");  // dropped from the queue, kept in the transcript
  EXPECT_EQ(s->Chunks.Size(), 3u);
  EXPECT_EQ(s->Output(), "visit https://a.example/first then https://b.example/second\nfourfive");

  EXPECT_EQ(s->Send("code").error().Text(), "engine: stdin closed");
  EXPECT_FALSE(s->Done().Done());

  // Ends the session from another thread after 20 ms, so that Wait normally has to block first.
  // The result is the same if Finish happens to win.
  std::thread ender([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->Finish(Error("exit status 1"));
  });
  EXPECT_EQ(s->Wait().error().Text(), "exit status 1");
  ender.join();
  s->Finish(Error("later"));  // only the first end counts
  EXPECT_EQ(s->Wait().error().Text(), "exit status 1");
  EXPECT_TRUE(s->Done().Done());
  EXPECT_TRUE(s->Chunks.Closed());
  // Chunks queued before the end can still be received, then the end.
  EXPECT_EQ(*s->Chunks.Receive(), "visit https://a.example/fi");
  EXPECT_TRUE(s->Chunks.Receive().has_value());
  EXPECT_EQ(*s->Chunks.Receive(), "four");
  EXPECT_FALSE(s->Chunks.Receive().has_value());
  s->Cancel();  // after the end: returns at once
  // Finish does not run the cancel function, and Cancel runs it even on an ended session, so the
  // count is exactly 1.
  EXPECT_EQ(cancels, 1);
}

// Send drops every trailing CR and LF, then adds one LF: "x\n\r\n" loses three characters and goes
// out as "x\n". Empty text still sends a line, the same as pressing Enter alone.
TEST(LoginSession, SendWritesOneLine) {
  std::vector<std::string> written;
  LoginSession s("openai", "a", "codex login", 64, nullptr, [&](std::string_view t) -> Status {
    written.emplace_back(t);
    return Ok();
  });
  EXPECT_TRUE(s.Send("ABC-123\r\n"));
  EXPECT_TRUE(s.Send(""));
  EXPECT_TRUE(s.Send("x\n\r\n"));
  EXPECT_EQ(written, (std::vector<std::string>{"ABC-123\n", "\n", "x\n"}));
}

// The cap is checked before a chunk is added, not after. At 65000 bytes the transcript is below
// 65536, so the next 4096 go in whole and make 69096. From then on nothing is added, but chunks
// still reach the queue, which is why it holds 3.
TEST(LoginSession, TranscriptCap) {
  LoginSession s("openai", "a", "codex login", 64, nullptr);
  s.Write(std::string(65000, 'a'));
  s.Write(std::string(4096, 'b'));
  EXPECT_EQ(s.Output().size(), 69096u);
  s.Write("https://late.example/link");  // no longer appended, so never found
  EXPECT_EQ(s.Output().size(), 69096u);
  EXPECT_EQ(s.URL(), "");
  EXPECT_EQ(s.Chunks.Size(), 3u);
}

// Removed text leaves no gap: a carriage return without a line feed joins the two progress texts.
// The address inside an ESC "]" command goes with the command, and only the text shown stays.
// Bytes that are not valid UTF-8 neither stop a match nor get removed outside one.
TEST(CleanChunk, RemovesTerminalControl) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\x1b[1mbold\x1b[22m and \x1b[38;5;208mcolour\x1b[0m", "bold and colour"},
      {"\x1b[?25l\x1b[2K\x1b[1Gtext\x1b[?25h", "text"},
      {"\x1b]0;Claude Code\x07title gone", "title gone"},
      {"\x1b]8;;https://x.example\x07link\x1b]8;;\x07", "link"},
      {"line\r\n", "line\n"},
      {"progress 10%\rprogress 20%\r", "progress 10%progress 20%"},
      {"\x1b[31m\r\x1b[0m\r", ""},     // nothing left: no chunk
      {"half \x1b[3", "half \x1b[3"},  // split across reads: stays
      {"\x1b]0;no bell yet", "\x1b]0;no bell yet"},
      {"esc \x1b(B alone", "esc \x1b(B alone"},  // not a sequence of the pattern
      {"\x1b[<5m", "\x1b[<5m"},
      {"\x1b]0;bad \xff byte\x07ok \xfe", "ok \xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanChunk(c.in), c.want) << c.in;
}

// Receives every chunk until the queue closes, noting each new link the
// way the sign-in page is told of it: once, the first time it is known.
struct Received {
  std::vector<std::string> chunks;
  // Holds one link at most, since Drain adds to it only while it is empty.
  std::vector<std::string> links;
};
// Blocks until Chunks closes, so the command must end by itself or through what on_link sends. The
// callback runs on the receiving thread, between two chunks.
Received Drain(LoginSession& s, const std::function<void(const std::string&)>& on_link = {}) {
  Received r;
  while (auto c = s.Chunks.Receive()) {
    r.chunks.push_back(*c);
    // Write searches the transcript before it queues a chunk, so a link completed by this chunk is
    // already known here.
    std::string url = s.URL();
    if (!url.empty() && r.links.empty()) {
      r.links.push_back(url);
      if (on_link) on_link(url);
    }
  }
  return r;
}

TEST_F(SignInTest, SignInWithCodeThenStatus) {
  // Sets the starting point: the "logged_in" seen later must come from this sign-in.
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "acct").State, "logged_out");

  auto started = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(started) << started.error().Text();
  LoginSession& s = **started;
  EXPECT_EQ(s.Vendor, "anthropic");
  EXPECT_EQ(s.AccountID, "acct");
  EXPECT_EQ(s.Command, "claude auth login");

  const std::string link =
      "https://claude.ai/oauth/"
      "authorize?code=true&client_id=9d1c250a&response_type=code&scope=user%3Aprofile&state=k3Jq";
  Received r = Drain(s, [&](const std::string&) { EXPECT_TRUE(s.Send("good-code\r\n")); });
  EXPECT_TRUE(s.Wait()) << s.Wait().error().Text();
  EXPECT_TRUE(s.Done().Done());

  EXPECT_EQ(r.links, std::vector<std::string>{link});
  EXPECT_EQ(s.URL(), link);  // the later link never replaces it
  std::string all;
  for (const auto& c : r.chunks) {
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c.find('\x1b'), std::string::npos) << c;
    EXPECT_EQ(c.find('\r'), std::string::npos) << c;
    all += c;
  }
  // Equal only if no chunk was dropped from the queue, so this also shows that Drain kept up.
  EXPECT_EQ(all, s.Output());
  EXPECT_TRUE(all.starts_with("Opening browser to sign in…\nBrowser didn't open? Use the url below to sign in:\n\n" +
                              link + "\n\nPaste code here if prompted > "))
      << all;
  EXPECT_TRUE(all.ends_with("\nLogin successful. See https://docs.example.com/after-login for more\n")) << all;

  // The next probe sees the sign-in, and the identity comes from its output.
  AuthProbe p = auth.AuthStatus(Ctx(), "anthropic", "acct");
  EXPECT_EQ(p.State, "logged_in");
  EXPECT_EQ(p.Detail, "claude auth status → exit 0");
  IdentitySpec spec = auth.IdentitySpecFor("anthropic");
  EXPECT_EQ(ParseIdentity(spec.Format, spec.Email, spec.Plan, spec.Org, p.Output),
            (Identity{"ada@example.com", "max", "Analytical Engines"}));
  // Text stands before the brace, so ParseIdentity above had to find the data behind it.
  EXPECT_TRUE(p.Output.starts_with("Checking sign-in...\n{")) << p.Output;  // standard error too

  // A session after the end: sending fails, cancelling returns at once.
  EXPECT_FALSE(s.Send("again"));
  auto start = Clock::now();
  s.Cancel();
  EXPECT_LT(Clock::now() - start, 100ms);
}

// The error message quotes "wrong", which proves that the typed line reached the command without
// its line feed.
TEST_F(SignInTest, SignInThatFails) {
  auto s = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(s) << s.error().Text();
  Received r = Drain(**s, [&](const std::string&) { EXPECT_TRUE((*s)->Send("wrong")); });
  EXPECT_EQ((*s)->Wait().error().Text(), "exit status 1");
  EXPECT_TRUE((*s)->Output().ends_with("\nOAuth error: Invalid code (got \"wrong\")\n"));  // standard error
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "acct").State, "logged_out");
}

TEST_F(SignInTest, SignInOfTheOtherVendor) {
  auto s = auth.StartLogin(Ctx(), "openai", "acct");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Command, "codex login");
  Received r = Drain(**s, [&](const std::string&) { EXPECT_TRUE((*s)->Send("")); });
  EXPECT_TRUE((*s)->Wait());
  // Stops the test here when no link was found, as the lines below read r.links[0].
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_TRUE(r.links[0].starts_with("https://auth.openai.com/oauth/authorize?response_type=code")) << r.links[0];
  EXPECT_TRUE(r.links[0].ends_with("&state=Q9vM")) << r.links[0];
  AuthProbe p = auth.AuthStatus(Ctx(), "openai", "acct");
  EXPECT_EQ(p.State, "logged_in");
  IdentitySpec spec = auth.IdentitySpecFor("openai");
  // Being signed in does not imply a known identity: this vendor's status output yields an empty
  // one.
  EXPECT_EQ(ParseIdentity(spec.Format, spec.Email, spec.Plan, spec.Org, p.Output), Identity{});
}

// Each refusal comes from a later step than the one before it, up to the start of the program; the
// last case then goes back to the making of the home.
TEST_F(SignInTest, SignInRefusals) {
  auto none = auth.StartLogin(Ctx(), "xai", "acct");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "engine: no CLI driver for vendor xai");

  auto missing = auth.StartLogin(Ctx(), "google", "acct");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "engine: gemini unavailable: exec: \"gemini\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), platform::kErrNotFound));

  testing::StandIn(tmp / "bin/gemini");
  programs["gemini"] = tmp / "bin/gemini";
  auto unsupported = auth.StartLogin(Ctx(), "google", "acct");
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(Is(unsupported.error(), ErrNoLoginCommand));
  EXPECT_EQ(unsupported.error().Text(), "engine: this CLI has no login subcommand: " + auth.Table["google"].LoginNote);

  // Without an execute bit the file is found by the program search but cannot be started.
  testing::WriteFile(tmp / "bin/claude", "#!/bin/sh\n", 0644);
  programs["claude"] = tmp / "bin/claude";
  auto unstartable = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().Text(),
            "engine: start claude auth login: fork/exec " + tmp.path() + "/bin/claude: permission denied");
  // The home was made, and is free again for probes.
  EXPECT_TRUE(std::filesystem::is_directory(Home("acct")));
  // The probe cannot succeed either, with the same unstartable program. What counts is that the
  // failed start no longer holds the home.
  EXPECT_NE(auth.AuthStatus(Ctx(), "anthropic", "acct").Detail, "claude auth status: sign-in in progress");

  testing::WriteFile(tmp / "file", "x");
  auth.DataDir = tmp / "file";
  // The program still cannot be started, yet the error is about the directory: the home is made
  // before the command is run.
  auto homeless = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().Text(), "engine: create cli home: mkdir " + tmp.path() + "/file: not a directory");
}

TEST_F(SignInTest, BrowserIsSuppressed) {
  // The stand-in refuses to run unless the browser is switched off.
  auth.Table["anthropic"].SuppressBrowser = false;
  auto s = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Wait().error().Text(), "exit status 3");
  EXPECT_EQ((*s)->Output(), "would open a browser\n");
}

TEST_F(SignInTest, CancelKillsTheCommand) {
  SetMode("anthropic", "hang");
  auto s = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(s);
  // Shows that the command does not end by itself, so the end below is the work of Cancel.
  EXPECT_FALSE((*s)->Done().WaitFor(200ms));
  auto start = Clock::now();
  (*s)->Cancel();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ((*s)->Wait().error().Text(), "signal: killed");
  EXPECT_TRUE((*s)->Chunks.Closed());
  EXPECT_FALSE((*s)->Send("late"));
  (*s)->Cancel();  // again: returns at once
}

// The command leaves a process of its own session holding standard output
// and exits: the session runs on until cancelled, then ends at once and
// leaves nothing behind. The caller's context ending does the same as the
// ten-minute limit.
TEST_F(SignInTest, CancelWhileALeftoverHoldsTheOutput) {
  SetMode("anthropic", "holdout");
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    // Each round has its own account and so its own home; otherwise the second could read the
    // process id left by the first.
    const std::string account = by_deadline ? "b" : "a";
    auto [ctx, cancel] = WithTimeout(Ctx(), by_deadline ? 3s : 1h);
    auto s = auth.StartLogin(ctx, "anthropic", account);
    ASSERT_TRUE(s) << s.error().Text();
    auto first = (*s)->Chunks.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ((*s)->URL(), "https://claude.ai/oauth/authorize?state=holdout");

    const std::string pidfile = Home(account) + "/holdout.pid";
    // The file may appear only after the first chunk, so its content is awaited before it is read.
    ASSERT_TRUE(zek::testing::Eventually([&] { return !testing::ReadAll(pidfile).empty(); }));
    int pid = std::atoi(testing::ReadAll(pidfile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::ProcessAlive(pid));
    auto start = Clock::now();
    if (by_deadline) {
      (*s)->Done().Wait();
    } else {
      // The command has exited; the session keeps going while the output is held.
      EXPECT_FALSE((*s)->Done().WaitFor(1s));
      (*s)->Cancel();
      // The time includes the 1 s wait above. Staying under 30 s shows that Cancel did not wait
      // for the holder.
      EXPECT_LT(Clock::now() - start, 30s);  // the holder sleeps for 300 s
    }
    EXPECT_FALSE((*s)->Wait());
    EXPECT_TRUE(testing::GoneSoon(pid));
    // The link was in the only chunk, so the closed queue has nothing left to give.
    EXPECT_FALSE((*s)->Chunks.Receive().has_value());
  }
}

// The command prints 70 lines and the queue holds 64 chunks. If a full queue blocked the writer,
// Wait would never return.
TEST_F(SignInTest, NobodyReceives) {
  SetMode("anthropic", "noisy");
  auto s = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(s);
  // The command is never held up by a receiver that is behind.
  EXPECT_TRUE((*s)->Wait());
  // How many lines one read picks up varies, so the number of chunks has only an upper limit,
  // while the transcript must be complete.
  EXPECT_LE((*s)->Chunks.Size(), kLoginChunks);
  std::string want;
  for (int i = 1; i <= 70; i++) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ((*s)->Output(), want);
}

}  // namespace
}  // namespace zek::engine
