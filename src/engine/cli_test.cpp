#include "engine/cli.h"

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
#include "platform/process.h"
#include "provider/catalog.h"
#include "testing/testing.h"

namespace zek::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kTestdata = ZEK_TESTDATA_DIR;

// Finds the stand-in CLIs in testdata, everything else on PATH.
Result<std::string> StandInLook(std::string_view name) {
  std::string p = kTestdata + "/" + std::string(name);
  if (::access(p.c_str(), X_OK) == 0) return p;
  return platform::LookPath(name);
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  }
  return "<unset>";
}

std::string KindOf(const Error& err) {
  const auto* e = err.As<EngineError>();
  return e ? e->Kind : "";
}

class CLIRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("zek-cli-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(data_);
    auto table = LoadCLITable("");
    ASSERT_TRUE(table) << table.error().Text();
    runner_.Table = *table;
    runner_.DataDir = data_.string();
    runner_.LookPath = StandInLook;
  }
  void TearDown() override { fs::remove_all(data_); }

  // Gives the runner a catalog whose user models are one model of
  // "anthropic" with this vendor model id.
  void SetUserModel(const std::string& id, const std::string& model_id) {
    provider::Model um;
    um.ID = id;
    um.Vendor = "anthropic";
    um.Custom = true;
    um.ModelID = model_id;
    auto catalog = std::make_shared<provider::Catalog>();
    catalog->SetUserModels({um});
    runner_.Catalog = std::move(catalog);
  }

  // A driver for "xai" (no built-in entry) that runs a shell script; the
  // prompt arrives on standard input.
  void ShellDriver(const std::string& script, const std::string& parser = "raw") {
    VendorCLI d;
    d.Bin = "sh";
    d.Args = {"-c", script};
    d.Stdin = true;
    d.Parser = parser;
    runner_.Table["xai"] = d;
  }

  struct Call {
    Outcome out;
    std::vector<Event> events;
    std::chrono::steady_clock::duration took;
  };
  Call RunCall(const provider::Binding& b, const Input& in, const Ctx& ctx = Ctx()) {
    Call c;
    auto t0 = std::chrono::steady_clock::now();
    c.out = runner_.Run(ctx, b, in, [&](const Event& e) { c.events.push_back(e); });
    c.took = std::chrono::steady_clock::now() - t0;
    return c;
  }

  fs::path data_;
  CLIRunner runner_;
};

const provider::Binding kXai{"xai", "grok4", "std", "acct"};

TEST_F(CLIRunnerTest, CommandLinesOfTheThreeVendors) {
  std::string wd = data_.string();
  struct Case {
    std::string name;
    provider::Binding b;
    Input in;
    Args args;  // after the program
    std::string stdin_text;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> notes;
  } cases[] = {
      {"anthropic, everything",
       {"anthropic", "sonnet45", "std", "acct.1 x:y"},
       Input{.System = "Be brief.", .Prompt = "Hello", .ReadOnly = true, .SessionID = "sess-9"},
       {"-p", "--output-format", "json", "--model", "claude-sonnet-4-5", "--append-system-prompt", "Be brief.",
        "--resume", "sess-9", "--permission-mode", "plan"},
       "Hello",
       {{"MAX_THINKING_TOKENS", "8192"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"CLAUDE_CONFIG_DIR", wd + "/cli-home/acct_1_x_y"}},
       {}},
      {"google reads the prompt and the system text on standard input",
       {"google", "gem3pro", "fast", "g"},
       Input{.System = "SYS", .Prompt = "Hi", .WorkDir = wd},
       {"-p", "", "--output-format", "json", "-m", "gemini-2.5-pro", "--yolo"},
       "SYS\n\n---\n\nHi",
       {{"CLAUDE_CONFIG_DIR", "<unset>"}},
       {"no system-prompt flag; system text prepended to prompt"}},
      {"openai folds it into standard input",
       {"openai", "gpt56sol", "deep", "o"},
       Input{.System = "SYS", .Prompt = "Hi", .WorkDir = wd},
       {"exec", "--json", "--skip-git-repo-check", "-", "-m", "gpt-5.6-sol", "--sandbox", "workspace-write", "-C", wd,
        "-c", "model_reasoning_effort=\"high\""},
       "SYS\n\n---\n\nHi",
       {{"CODEX_HOME", wd + "/cli-home/o"}},
       {"no system-prompt flag; system text prepended to prompt"}},
      {"catalog model without a CLI name",
       {"anthropic", "dsv32", "fast", ""},
       Input{.Prompt = "Hi"},
       {"-p", "--output-format", "json", "--permission-mode", "acceptEdits"},
       "Hi",
       {{"MAX_THINKING_TOKENS", "1024"}, {"CLAUDE_CONFIG_DIR", wd + "/cli-home/_default"}},
       {"model \"dsv32\" has no CLI mapping in cli.json; running with claude default model"}},
      {"user model with its vendor model id",
       {"anthropic", "um-custom", "deep", "a"},
       Input{.Prompt = "Hi"},
       {"-p", "--output-format", "json", "--model", "claude-custom-7", "--permission-mode", "acceptEdits"},
       "Hi",
       {{"MAX_THINKING_TOKENS", "32000"}},
       {}},
      {"a prompt of 200 KiB on standard input",
       {"google", "gem3flash", "std", "g"},
       Input{.Prompt = std::string(200 << 10, 'p'), .ReadOnly = true},
       {"-p", "", "--output-format", "json", "-m", "gemini-2.5-flash"},
       std::string(200 << 10, 'p'),
       {},
       {}},
  };
  SetUserModel("um-custom", "claude-custom-7");
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
  ::setenv("https_proxy", "http://user-proxy:1", 1);
  for (const auto& c : cases) {
    auto cmd = runner_.BuildCommand(c.b, c.in);
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().Text();
    EXPECT_EQ(cmd->Program, kTestdata + "/" + runner_.Table[c.b.Vendor].Bin) << c.name;
    EXPECT_EQ(cmd->Args, c.args) << c.name;
    EXPECT_EQ(cmd->Stdin, c.stdin_text) << c.name;
    for (const auto& [k, v] : c.env) EXPECT_EQ(EnvValue(cmd->Env, k), v) << c.name << " " << k;
    EXPECT_EQ(EnvValue(cmd->Env, "ANTHROPIC_API_KEY"), "<unset>") << c.name;
    EXPECT_EQ(EnvValue(cmd->Env, "HTTPS_PROXY"), "<unset>") << c.name;
    EXPECT_EQ(std::vector<std::string>(cmd->Notes.begin(), cmd->Notes.end()), c.notes) << c.name;
  }
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("https_proxy");

  // The proxy of the moment reaches the child.
  runner_.ProxyFor = [] { return provider::ProxyEndpoint{.URL = "http://127.0.0.1:18080"}; };
  auto cmd = runner_.BuildCommand({"openai", "gpt56sol", "std", "o"}, Input{.Prompt = "x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(EnvValue(cmd->Env, "HTTPS_PROXY"), "http://127.0.0.1:18080");
  EXPECT_EQ(EnvValue(cmd->Env, "NO_PROXY"), "localhost,127.0.0.1,::1");
}

TEST_F(CLIRunnerTest, PromptPassedAsAnArgument) {
  // The subcommand equals the prompt: the system text still joins the
  // prompt argument, never the subcommand.
  VendorCLI d;
  d.Bin = "claude";
  d.Args = {"exec", "{prompt}", "--json"};
  runner_.Table["xai"] = d;
  auto cmd = runner_.BuildCommand(kXai, Input{.System = "S", .Prompt = "exec"});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(cmd->Args, (Args{"exec", "S\n\n---\n\nexec", "--json"}));
  // A prompt that begins like an option stays a value.
  cmd = runner_.BuildCommand(kXai, Input{.Prompt = "--yolo please"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Args, (Args{"exec", " --yolo please", "--json"}));
  // What cannot be an argument is refused before anything starts: a NUL, or
  // more than the system takes in one argument.
  const std::string limit = std::to_string(platform::MaxArgBytes());
  struct Refused {
    Input in;
    std::string err;
  } refused[] = {
      {Input{.Prompt = std::string("a\0b", 3)},
       "engine: tool: prompt holds a NUL byte and cannot be passed on the command line"},
      {Input{.Prompt = std::string(200 << 10, 'p')},
       "engine: tool: prompt of 204800 bytes exceeds the system's limit of " + limit +
           " bytes for one command-line argument"},
      {Input{.System = std::string(200 << 10, 's'), .Prompt = "p"},
       "engine: tool: prompt of 204808 bytes exceeds the system's limit of " + limit +
           " bytes for one command-line argument"},
  };
  for (const auto& r : refused) {
    auto c = runner_.BuildCommand(kXai, r.in);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), r.err);
  }
  auto sys = runner_.BuildCommand({"anthropic", "opus5", "std", "a"}, Input{.System = std::string(200 << 10, 's')});
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().Text(), "engine: tool: system text of 204800 bytes exceeds the system's limit of " + limit +
                                    " bytes for one command-line argument");
  // Without a placeholder the system text goes nowhere, as the note says.
  runner_.Table["xai"].Args = {"exec"};
  cmd = runner_.BuildCommand(kXai, Input{.System = "S", .Prompt = "p"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Args, (Args{"exec"}));
  EXPECT_EQ(cmd->Notes.size(), 1u);
}

TEST_F(CLIRunnerTest, RefusedCommands) {
  SetUserModel("um-bad", "--dangerously-skip-permissions");
  struct Case {
    std::string name;
    provider::Binding b;
    Input in;
    std::string err;
  } cases[] = {
      {"no driver", {"deepseek", "dsv32", "std", "a"}, {}, "engine: tool: no CLI driver for vendor deepseek"},
      {"model read as an option",
       {"anthropic", "um-bad", "std", "a"},
       {},
       "engine: tool: model \"--dangerously-skip-permissions\" cannot be passed on the command line"},
      {"session id read as an option",
       {"anthropic", "opus5", "std", "a"},
       Input{.SessionID = "--fork-session"},
       "engine: tool: session id \"--fork-session\" cannot be passed on the command line"},
      {"control character in the account",
       {"anthropic", "opus5", "std", "a\nb"},
       {},
       "engine: tool: account id \"a\\nb\" holds a control character"},
      {"work folder read as an option",
       {"openai", "gpt56sol", "std", "a"},
       Input{.WorkDir = "-rf"},
       "engine: tool: work folder \"-rf\" cannot be passed on the command line"},
  };
  for (const auto& c : cases) {
    auto cmd = runner_.BuildCommand(c.b, c.in);
    ASSERT_FALSE(cmd) << c.name;
    EXPECT_EQ(cmd.error().Text(), c.err) << c.name;
    EXPECT_EQ(Classify(cmd.error()), "tool") << c.name;
  }
  EXPECT_TRUE(Is(runner_.BuildCommand({"xai", "grok4", "std", ""}, {}).error(), ErrNotConnected));

  runner_.LookPath = [](std::string_view name) -> Result<std::string> {
    return Fail(Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
  };
  auto missing = runner_.Run(Ctx(), {"anthropic", "opus5", "std", "a"}, Input{.Prompt = "x"}, {});
  EXPECT_EQ(missing.Err.Text(),
            "engine: tool: anthropic CLI (claude) unavailable: exec: \"claude\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.Err, ErrNotConnected));

  auto invalid = runner_.Run(Ctx(), {"anthropic", "", "std", "a"}, Input{.Prompt = "x"}, {});
  EXPECT_EQ(invalid.Err.Text(), "engine: tool: provider: model is empty");
}

TEST_F(CLIRunnerTest, StandInsOfTheThreeVendors) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
  struct Case {
    provider::Binding b;
    std::string text_start, session;
    Usage usage;
    std::string home;
  } cases[] = {
      {{"anthropic", "opus5", "std", "acc"},
       "Stand-in claude answer.",
       "5c0d4f6a-2b8e-4c1d-9a7f-3e6b1d2c4a5f",
       Usage{.Known = true,
             .InputTokens = 812,
             .OutputTokens = 97,
             .CacheRead = 4096,
             .CacheCreate = 1024,
             .Amount = 0.0213,
             .Currency = "USD",
             .Tier = "official"},
       "acc"},
      {{"openai", "gpt6astra", "fast", "acc"},
       "Stand-in codex answer.",
       "0199b3c4-d5e6-7f80-91a2-b3c4d5e6f708",
       Usage{.Known = true, .InputTokens = 15230, .OutputTokens = 204, .CacheRead = 12288, .Tier = "local_est"},
       "acc"},
      {{"google", "gem3pro", "deep", "acc"},
       "Stand-in gemini answer.",
       "",
       Usage{.Known = true, .InputTokens = 2210, .OutputTokens = 118, .CacheRead = 512, .Tier = "local_est"},
       ""},
  };
  for (const auto& c : cases) {
    auto call = RunCall(c.b, Input{.Prompt = "Summarise the project."});
    ASSERT_FALSE(call.out.Err) << c.b.Vendor << ": " << call.out.Err.Text();
    const CallResult& r = call.out.Result;
    EXPECT_TRUE(r.Text.starts_with(c.text_start)) << r.Text;
    EXPECT_NE(r.Text.find("\"apiKeys\": []"), std::string::npos) << r.Text;
    EXPECT_EQ(r.SessionID, c.session);
    EXPECT_EQ(r.Usage, c.usage) << c.b.Vendor;
    EXPECT_EQ(r.Channel, "sub");
    EXPECT_GT(r.Elapsed, Duration::zero());
    ASSERT_GE(call.events.size(), 2u);
    EXPECT_EQ(call.events.front().Kind, "started");
    EXPECT_TRUE(call.events.front().Text.starts_with(kTestdata + "/")) << call.events.front().Text;
    EXPECT_EQ(call.events.back().Kind, "done");
    EXPECT_EQ(call.events.back().Text, r.Text);
    if (!c.home.empty()) {
      auto home = data_ / "cli-home" / c.home;
      EXPECT_NE(r.Text.find("\"home\": \"" + home.string() + "\""), std::string::npos) << r.Text;
      struct stat st {};
      ASSERT_EQ(::stat(home.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  ::unsetenv("ANTHROPIC_API_KEY");

  // A prompt longer than one argument may be reaches the gemini CLI on its
  // standard input (the CLI adds a blank line and the empty -p text).
  auto big = RunCall({"google", "gem3pro", "std", "acc"}, Input{.Prompt = std::string(200 << 10, 'p')});
  ASSERT_FALSE(big.out.Err) << big.out.Err.Text();
  EXPECT_NE(big.out.Result.Text.find("\"promptBytes\": 204802"), std::string::npos) << big.out.Result.Text;
}

TEST_F(CLIRunnerTest, FailuresOfTheStandIns) {
  // The failure a CLI reports in its own output leads the detail, ahead of
  // the warnings on standard error (and of a stack trace that would push it
  // past the detail's cut).
  const provider::Binding claude{"anthropic", "opus5", "std", "a"};
  const provider::Binding codex{"openai", "gpt6astra", "std", "a"};
  const provider::Binding gemini{"google", "gem3pro", "std", "a"};
  struct Case {
    provider::Binding b;
    std::string prompt, kind, msg_has;
  } cases[] = {
      {claude, "@rate", "rate", "exit status 1: API Error: 429 Too Many Requests"},
      {codex, "@rate", "rate",
       "exit status 1: exceeded retry limit, last status: 429 Too Many Requests\nReading prompt from stdin..."},
      {codex, "@badkey", "auth",
       "exit status 1: unexpected status 401 Unauthorized: Incorrect API key provided: sk-proj-****abcd."},
      {gemini, "@rate", "rate",
       "exit status 1: Error: [API Error: Quota exceeded; 429 RESOURCE_EXHAUSTED] (code 1)\n[WARN] Skipping"},
      // The API's refusal (HTTP 400, reason API_KEY_INVALID) quoted in the
      // CLI's error: a refused key, not a tool failure.
      {gemini, "@badkey", "auth",
       R"(exit status 144: Error: [API Error: {"error":{"message":"{\n  \"error\": {\n    \"code\": 400,)"},
      {claude, "@silent", "tool", "exit status 1: no JSON object in output"},
      {codex, "@silent", "tool", "exit status 1: no JSONL events in output: (empty)"},
      {claude, "@garbage", "tool", "parse claude output: no JSON object in output"},
  };
  for (const auto& c : cases) {
    auto call = RunCall(c.b, Input{.Prompt = c.prompt});
    EXPECT_EQ(KindOf(call.out.Err), c.kind) << c.b.Vendor << c.prompt << ": " << call.out.Err.Text();
    EXPECT_NE(call.out.Err.Text().find(c.msg_has), std::string::npos) << call.out.Err.Text();
    EXPECT_NE(call.events.back().Kind, "done");
  }
  // The parsed result goes back with the error.
  auto call = RunCall(codex, Input{.Prompt = "@badkey"});
  EXPECT_EQ(call.out.Result.SessionID, "0199b3c4-d5e6-7f80-91a2-b3c4d5e6f708");
  EXPECT_EQ(call.out.Result.Channel, "sub");
}

TEST_F(CLIRunnerTest, ExitFailureDetails) {
  struct Case {
    std::string script, parser, kind, err_tail;
  } cases[] = {
      {"echo 'Error: too many requests' >&2; exit 1", "raw", "rate", ": exit status 1: Error: too many requests"},
      {"exit 1", "raw", "tool", ": exit status 1: stdout: (empty)"},
      {"exit 1", "claude", "tool", ": exit status 1: no JSON object in output"},
      {"echo partial answer; exit 2", "raw", "tool", ": exit status 2: partial answer"},
      {"echo plain; exit 0", "claude", "tool", "engine: tool: parse claude output: no JSON object in output"},
      {"kill -KILL $$", "raw", "tool", ": signal: killed: stdout: (empty)"},
  };
  for (const auto& c : cases) {
    ShellDriver(c.script, c.parser);
    auto call = RunCall(kXai, Input{.Prompt = "p"});
    EXPECT_EQ(KindOf(call.out.Err), c.kind) << c.script;
    EXPECT_TRUE(call.out.Err.Text().ends_with(c.err_tail)) << c.script << ": " << call.out.Err.Text();
  }
}

TEST_F(CLIRunnerTest, AnswerOfACLIThatLeftAProcessHoldingTheOutput) {
  // The CLI answers and exits 0; what it started in the background keeps
  // standard output open. After the grace the answer stands and the
  // leftover is killed.
  std::string mark = HexEncode(RandomBytes(8));
  ::setenv("ZEK_PROC_TREE", mark.c_str(), 1);
  ShellDriver("sleep 120 & echo answer");
  auto call = RunCall(kXai, Input{.Prompt = "p"});
  ::unsetenv("ZEK_PROC_TREE");
  EXPECT_FALSE(call.out.Err) << call.out.Err.Text();
  EXPECT_EQ(call.out.Result.Text, "answer");
  EXPECT_TRUE(zek::testing::Eventually([&] { return platform::MarkedProcesses(mark).empty(); }));
}

TEST_F(CLIRunnerTest, WhatACLILeftRunningEndsAfterTheCall) {
  // The CLI answers (or fails) and exits; what it started lets go of the
  // output and would run on in the work folder. It is ended a short grace
  // after the call.
  for (std::string end : {"echo answer", "echo failed >&2; exit 3"}) {
    std::string mark = HexEncode(RandomBytes(8));
    ::setenv("ZEK_PROC_TREE", mark.c_str(), 1);
    ShellDriver("sh -c 'sleep 120' >/dev/null 2>&1 & " + end);
    auto call = RunCall(kXai, Input{.Prompt = "p"});
    ::unsetenv("ZEK_PROC_TREE");
    EXPECT_EQ(call.out.Err.Text().find("exit status 3") != std::string::npos, end.ends_with("exit 3"))
        << call.out.Err.Text();
    EXPECT_TRUE(zek::testing::Eventually([&] { return platform::MarkedProcesses(mark).empty(); })) << end;
  }
}

TEST_F(CLIRunnerTest, LineEventsAndCaps) {
  // Two lines and a third without a line feed, written in pieces.
  ShellDriver("printf 'one\\ntw'; sleep 0.1; printf 'o\\r\\n\\nthree'");
  auto call = RunCall(kXai, Input{.Prompt = "p"});
  ASSERT_FALSE(call.out.Err) << call.out.Err.Text();
  std::vector<std::string> kinds, texts;
  for (const auto& e : call.events) {
    kinds.push_back(e.Kind);
    texts.push_back(e.Text);
  }
  EXPECT_EQ(kinds, (Args{"started", "line", "line", "line", "line", "done"}));
  EXPECT_EQ(Args(texts.begin() + 1, texts.end() - 1), (Args{"one", "two\r", "", "three"}));
  EXPECT_EQ(call.out.Result.Text, "one\ntwo\r\n\nthree");

  // More output than the capture: it stops after the crossing chunk; the
  // line events go on to the end.
  runner_.MaxOutput = 1000;
  ShellDriver("i=0; while [ $i -lt 50 ]; do printf '%099d\\n' $i; i=$((i+1)); sleep 0.002; done");
  call = RunCall(kXai, Input{.Prompt = "p"});
  ASSERT_FALSE(call.out.Err) << call.out.Err.Text();
  EXPECT_EQ(call.events.size(), 52u);
  EXPECT_GE(call.out.Result.Text.size(), 999u);
  EXPECT_LT(call.out.Result.Text.size(), 5000u);
  runner_.MaxOutput = 0;

  // Output without line feeds comes in line events of at most 1 MiB.
  ShellDriver("head -c 2621440 /dev/zero | tr '\\0' 'a'");
  call = RunCall(kXai, Input{.Prompt = "p"});
  ASSERT_FALSE(call.out.Err);
  std::vector<size_t> sizes;
  for (const auto& e : call.events) {
    if (e.Kind == "line") sizes.push_back(e.Text.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kMaxLine, kMaxLine, 2621440 - 2 * kMaxLine}));
  EXPECT_EQ(call.out.Result.Text.size(), 2621440u);
}

TEST_F(CLIRunnerTest, LargePromptOnStandardInput) {
  // cat echoes while it reads: both pipes fill unless the prompt is written
  // while the output is read.
  std::string prompt;
  while (prompt.size() < (5u << 20)) prompt += "a line of a very long prompt " + std::to_string(prompt.size()) + "\n";
  ShellDriver("cat");
  size_t lines = 0;
  auto out = runner_.Run(Ctx(), kXai, Input{.Prompt = prompt}, [&](const Event& e) { lines += e.Kind == "line"; });
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.Text.size(), text::TrimSpace(prompt).size());
  EXPECT_EQ(lines, static_cast<size_t>(std::count(prompt.begin(), prompt.end(), '\n')));
}

TEST_F(CLIRunnerTest, TimeOutEndsTheWholeTree) {
  // The stand-in starts a grandchild that calls setsid, then hangs. Every
  // process it starts carries this test's mark.
  std::string mark = HexEncode(RandomBytes(8));
  ::setenv("ZEK_PROC_TREE", mark.c_str(), 1);
  auto call = RunCall({"anthropic", "opus5", "std", "a"}, Input{.Prompt = "@hang", .Timeout = 1s});
  ::unsetenv("ZEK_PROC_TREE");
  EXPECT_EQ(KindOf(call.out.Err), "timeout");
  EXPECT_EQ(call.out.Err.Text(), "engine: timeout: " + kTestdata + "/claude exceeded 1s");
  EXPECT_TRUE(Is(call.out.Err, kDeadlineExceeded));
  EXPECT_EQ(Classify(call.out.Err), "timeout");
  EXPECT_LT(call.took, 60s);  // the stand-in hangs for good
  EXPECT_EQ(call.out.Result.Text, "");
  EXPECT_GE(call.out.Result.Elapsed, 1s);
  EXPECT_TRUE(zek::testing::Eventually([&] { return platform::MarkedProcesses(mark).empty(); }));
}

TEST_F(CLIRunnerTest, CancelGivesTheContextsOwnError) {
  auto [ctx, cancel] = WithCancel(Ctx());
  std::vector<Event> events;
  auto out =
      runner_.Run(ctx, {"openai", "gpt56sol", "std", "a"}, Input{.Prompt = "@hang"}, [&, c = &cancel](const Event& e) {
        events.push_back(e);
        if (e.Kind == "line") (*c)();
      });
  EXPECT_TRUE(Is(out.Err, kCanceled));
  EXPECT_EQ(out.Err.As<EngineError>(), nullptr);
  EXPECT_EQ(out.Err.Text(), "context canceled");
}

TEST_F(CLIRunnerTest, HomeThatCannotBeCreated) {
  std::ofstream(data_ / "file") << "x";
  runner_.DataDir = (data_ / "file").string();
  auto out = runner_.Run(Ctx(), {"anthropic", "opus5", "std", "a"}, Input{.Prompt = "x"}, {});
  EXPECT_EQ(KindOf(out.Err), "tool");
  EXPECT_TRUE(out.Err.Text().starts_with("engine: tool: create cli home: ")) << out.Err.Text();
}

TEST(CLIStarted, LongArgumentsAreShortened) {
  std::string a80(80, 'a'), a100(100, 'b');
  EXPECT_EQ(StartedText("/bin/claude", {"-p", a80, a100}),
            "/bin/claude -p " + a80 + " " + std::string(77, 'b') + "...");
  EXPECT_EQ(StartedText("/bin/x", {}), "/bin/x");
}

}  // namespace
}  // namespace zek::engine
