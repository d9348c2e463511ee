/*
 * Runs one vendor CLI call from a provider binding and an input. BuildCommand looks up the
 * vendor's driver entry, resolves the program and lays out arguments, standard input, environment
 * and notes without starting anything. Run then makes the private home, starts the child, streams
 * its output through LineWriter and turns the capture and exit status into an Outcome. The
 * runner's table, data directory and proxy are only read here, and Run keeps a reference into the
 * table, so the table must not change during a call.
 */
#include "engine/cli.h"
#include "engine/cli_internal.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/cliparse.h"
#include "engine/cliparse_internal.h"
#include "platform/process.h"
#include "provider/catalog.h"

namespace zek::engine {
namespace {

// Matched only as a whole driver argument: "{prompt}" is replaced, while something like
// "--text={prompt}" is passed on unchanged.
constexpr std::string_view kPromptPlaceholder = "{prompt}";
constexpr std::string_view kSystemSeparator = "\n\n---\n\n";
constexpr std::string_view kSystemNote = "no system-prompt flag; system text prepended to prompt";

Error ToolError(std::string msg, Error err = {}) {
  return MakeError(std::string(task::kFailTool), std::move(msg), std::move(err));
}

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE9 would compare as -23 and
  // count as a control character.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A value placed on the command line after a flag that the CLI must not
// read as an option of its own.
Status CheckArgValue(std::string_view what, std::string_view v) {
  // Refused rather than altered, unlike free text in TextArg: a blank put before a model name,
  // session id or path would make it a different value.
  if (v.starts_with("-") || HasControl(v)) {
    return Fail(ToolError(fmt::format("{} {} cannot be passed on the command line", what, Quote(v))));
  }
  return Ok();
}

// Free text passed as an argument: NUL cannot be passed at all, nor more
// than the system takes in one argument; a leading "-" gets a blank before
// it so that the CLI reads a value, not an option.
Result<std::string> TextArg(std::string_view what, std::string s) {
  if (s.find('\0') != std::string::npos) {
    return Fail(ToolError(std::string(what) + " holds a NUL byte and cannot be passed on the command line"));
  }
  // Done before the size check so that the added blank counts towards the limit; "-x" becomes "
  // -x".
  if (s.starts_with("-")) s.insert(s.begin(), ' ');
  if (s.size() > platform::MaxArgBytes()) {
    return Fail(
        ToolError(fmt::format("{} of {} bytes exceeds the system's limit of {} bytes for one command-line argument",
                              what, s.size(), platform::MaxArgBytes())));
  }
  return s;
}

void Append(std::vector<std::string>& out, const json::List<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

// Receives the child's standard output: keeps it for the parser up to the
// cap (passed by at most one chunk) and hands on every line as it ends.
class LineWriter {
 public:
  // Keeps a reference to the callback, not a copy, so the callback must outlive the writer.
  LineWriter(size_t max, const EventFunc& on) : max_(max), on_(on) {}

  void Write(std::string_view chunk) {
    // Only the capture is capped; lines are still handed on after the cap is reached.
    if (buf_.size() < max_) buf_.append(chunk);
    if (!on_) return;
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      AppendBounded(chunk.substr(pos, end - pos));
      if (nl == std::string_view::npos) break;
      Emit(std::move(line_));
      // A moved-from string has no guaranteed content, so it is emptied before the next line
      // begins.
      line_.clear();
      pos = nl + 1;
    }
  }

  // Hands on a last line that ended without a newline. Needed once after the child's output is
  // over, or that line would reach only the capture.
  void Flush() {
    if (on_ && !line_.empty()) Emit(std::move(line_));
    line_.clear();
  }

  const std::string& Captured() const { return buf_; }

 private:
  // Adds to the current line; a line reaching the bound is handed on in
  // pieces (never splitting a character when it can be helped).
  void AppendBounded(std::string_view part) {
    while (!part.empty()) {
      size_t room = kMaxLine - line_.size();
      line_.append(part.substr(0, room));
      part.remove_prefix(std::min(room, part.size()));
      if (line_.size() >= kMaxLine) {
        size_t cut = text::CutBytes(line_, kMaxLine).size();
        // At least one byte must leave the full line: with a cut of 0 there would be no room left,
        // part would never shrink and the loop would not end.
        if (cut == 0) cut = line_.size();
        Emit(line_.substr(0, cut));
        line_.erase(0, cut);
      }
    }
  }
  void Emit(std::string text) { on_(Event{std::string(kEventLine), std::move(text)}); }

  size_t max_;
  const EventFunc& on_;
  std::string buf_;
  std::string line_;
};

}  // namespace

std::string StartedText(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    // Lengths are in bytes: an argument of 80 is shown whole, one of 81 as its first 77 and three
    // dots, so again 80.
    if (a.size() > 80) {
      s.append(a, 0, 77);
      s += "...";
    } else {
      s += a;
    }
  }
  return s;
}

std::optional<provider::ProxyEndpoint> CurrentProxy(const CLIRunner& r) {
  // A set function decides alone: when it returns no proxy, the fixed one is not used as a
  // fallback.
  if (r.ProxyFor) return r.ProxyFor();
  return r.Proxy;
}

Result<CLILaunch> ResolveCLI(const CLIRunner& r, std::string_view name) { return ResolveCLI(r.LookPath, name); }

std::pair<std::string, bool> CLIRunner::Available(std::string_view vendor) const {
  return engine::Available(Table, LookPath, vendor);
}

std::vector<provider::Vendor> CLIRunner::AvailableVendors() const { return engine::AvailableVendors(Table, LookPath); }

std::vector<std::string> CLIRunner::DescribeTable() const { return engine::DescribeTable(Table, LookPath); }

std::string CLIRunner::HomeDir(std::string_view account_id) const { return engine::HomeDir(DataDir, account_id); }

// Argument order is: what the launch needs, the driver's own with the prompt, model, system text,
// session, read-only or write set, work folder, speed. Any value that cannot be passed on the
// command line fails the whole build.
Result<CLICommand> CLIRunner::BuildCommand(const provider::Binding& b, const Input& in) const {
  auto it = Table.find(b.Vendor);
  if (it == Table.end() || it->second.Bin.empty()) {
    return Fail(ToolError("no CLI driver for vendor " + b.Vendor, ErrNotConnected));
  }
  const VendorCLI& d = it->second;
  auto launch = ResolveCLI(*this, d.Bin);
  if (!launch) {
    return Fail(
        ToolError(fmt::format("{} CLI ({}) unavailable: {}", b.Vendor, d.Bin, launch.error().Text()), ErrNotConnected));
  }
  if (HasControl(b.AccountID))
    return Fail(ToolError("account id " + Quote(b.AccountID) + " holds a control character"));

  CLICommand cmd;
  cmd.Program = launch->Program;
  cmd.Args = launch->Args;
  // A prompt sent through standard input skips TextArg, since the NUL and length limits concern
  // arguments only.
  std::string prompt_arg = ZEK_TRY(d.Stdin ? Result<std::string>(in.Prompt) : TextArg("prompt", in.Prompt));
  std::optional<size_t> prompt_at;  // where the prompt was placed
  for (const auto& a : d.Args) {
    if (a == kPromptPlaceholder) {
      if (d.Stdin) continue;
      // The index counts the launch arguments too: with one of those and driver arguments "-p",
      // "{prompt}" it is 2. It stays valid because later steps only append.
      if (!prompt_at) prompt_at = cmd.Args.size();
      cmd.Args.push_back(prompt_arg);
    } else {
      cmd.Args.push_back(a);
    }
  }

  std::string model_note;
  // The driver's own mapping wins; next comes the id of a custom catalogue model; otherwise the
  // CLI's default model runs and a note says so. A driver without a model flag gets neither
  // argument nor note.
  if (auto m = d.ModelArg.find(b.Model); m != d.ModelArg.end() && !d.ModelFlag.empty()) {
    ZEK_TRY(CheckArgValue("model", m->second));
    cmd.Args.push_back(d.ModelFlag);
    cmd.Args.push_back(m->second);
  } else if (auto found = (Catalog ? *Catalog : provider::BuiltInCatalog()).FindModel(b.Model);
             found && found->Custom && !found->ModelID.empty() && !d.ModelFlag.empty()) {
    ZEK_TRY(CheckArgValue("model", found->ModelID));
    cmd.Args.push_back(d.ModelFlag);
    cmd.Args.push_back(found->ModelID);
  } else if (!d.ModelFlag.empty()) {
    model_note =
        fmt::format("model {} has no CLI mapping in cli.json; running with {} default model", Quote(b.Model), d.Bin);
  }

  std::string stdin_text = d.Stdin ? in.Prompt : std::string();
  bool system_note = false;
  if (!in.System.empty()) {
    if (!d.SystemFlag.empty()) {
      cmd.Args.push_back(d.SystemFlag);
      cmd.Args.push_back(ZEK_TRY(TextArg("system text", in.System)));
    } else {
      system_note = true;
      // Built from the raw prompt, not prompt_arg, which may carry an added blank. System "S" and
      // prompt "P" give "S", a blank line, "---", a blank line, "P".
      std::string combined = in.System + std::string(kSystemSeparator) + in.Prompt;
      if (d.Stdin) {
        stdin_text = std::move(combined);
      } else if (prompt_at) {
        // Checked again because the joined text is longer than the prompt alone and now begins
        // with the system text.
        cmd.Args[*prompt_at] = ZEK_TRY(TextArg("prompt", std::move(combined)));
      }
    }
  }

  if (!in.SessionID.empty() && !d.ResumeFlag.empty()) {
    ZEK_TRY(CheckArgValue("session id", in.SessionID));
    cmd.Args.push_back(d.ResumeFlag);
    cmd.Args.push_back(in.SessionID);
  }
  Append(cmd.Args, in.ReadOnly ? d.ReadOnlyArgs : d.WriteArgs);
  if (!in.WorkDir.empty() && !d.WorkdirFlag.empty()) {
    ZEK_TRY(CheckArgValue("work folder", in.WorkDir));
    cmd.Args.push_back(d.WorkdirFlag);
    cmd.Args.push_back(in.WorkDir);
  }
  if (auto s = d.SpeedArgs.find(b.Speed); s != d.SpeedArgs.end()) Append(cmd.Args, s->second);
  cmd.Stdin = std::move(stdin_text);

  std::map<std::string, std::string> overrides(d.Env.begin(), d.Env.end());
  if (auto s = d.SpeedEnv.find(b.Speed); s != d.SpeedEnv.end()) {
    for (const auto& [k, v] : s->second) overrides[k] = v;
  }
  // Set last, so neither the driver's environment nor the speed's can point the CLI at another
  // home.
  if (!d.HomeEnv.empty()) overrides[d.HomeEnv] = HomeDir(b.AccountID);
  cmd.Env = provider::Sanitize(provider::Environ(), overrides, CurrentProxy(*this));

  if (!model_note.empty()) cmd.Notes.push_back(std::move(model_note));
  if (system_note) cmd.Notes.push_back(std::string(kSystemNote));
  return cmd;
}

// Mirrors the resume step of BuildCommand, which drops a session id silently when the driver has
// no resume flag. It does not check that the program can be found.
bool CLIRunner::Resumes(const provider::Binding& b) const {
  auto it = Table.find(b.Vendor);
  return it != Table.end() && !it->second.Bin.empty() && !it->second.ResumeFlag.empty();
}

Outcome CLIRunner::Run(const Ctx& ctx, const provider::Binding& b, const Input& in, const EventFunc& on) {
  if (auto v = b.Validate(); !v) return {{}, ToolError(v.error().Text(), v.error())};
  auto built = BuildCommand(b, in);
  if (!built) return {{}, built.error()};
  CLICommand& cmd = *built;
  // The lookup cannot miss, as BuildCommand has already failed for a vendor without an entry.
  const VendorCLI& d = Table.at(b.Vendor);
  if (!d.HomeEnv.empty()) {
    if (auto made = MakeHome(HomeDir(b.AccountID)); !made) {
      return {{}, ToolError("create cli home: " + made.error().Text(), made.error())};
    }
  }

  Ctx run_ctx = ctx;
  CancelFunc release;
  // A zero or negative timeout sets no limit of its own; the caller's context still applies.
  if (in.Timeout > Duration::zero()) std::tie(run_ctx, release) = WithTimeout(ctx, in.Timeout);

  // Designated initialisers are evaluated in order, so the emptiness test on Stdin runs before the
  // text is moved out. Args are copied because the started event needs them later.
  platform::Command pc{
      .Program = cmd.Program,
      .Args = cmd.Args,
      .Env = cmd.Env,
      .Dir = in.WorkDir,
      .Stdin = cmd.Stdin.empty() ? platform::StdinMode::kNull : platform::StdinMode::kText,
      .StdinText = std::move(cmd.Stdin),
  };
  const auto start = MonoNow();
  auto proc = platform::Process::Start(pc);
  if (!proc) return {{}, ToolError("start " + cmd.Program + ": " + proc.error().Text(), proc.error())};
  if (on) on(Event{std::string(kEventStarted), StartedText(cmd.Program, cmd.Args)});

  size_t max = MaxOutput >= 1 ? static_cast<size_t>(MaxOutput) : static_cast<size_t>(kDefaultMaxOutput);
  LineWriter out(max, on);
  std::string errbuf;
  auto st = (*proc)->Wait(run_ctx, platform::WaitOptions{
                                       .OnStdout = [&](std::string_view c) { out.Write(c); },
                                       .OnStderr =
                                           [&](std::string_view c) {
                                             if (errbuf.size() < kMaxStderr) errbuf.append(c);
                                           },
                                       .WaitDelay = kCLIWaitDelay,
                                   });
  out.Flush();
  // What the CLI left running that lets go of its output (a shell it
  // started, and what that started) would outlive the call: it gets a short
  // grace and then goes, as a cancelled tree does at once.
  if (!st.CtxEnded) platform::KillTreeAfter((*proc)->Mark(), kCLILeftoverGrace);
  // A non-zero exit code or an ended context keeps its error; clearing it here sends the run down
  // the success path below.
  if (st.Exited && st.Code == 0 && st.OutputCut && !run_ctx.Done()) {
    // The CLI answered and ended; something it left running held the
    // output past the grace. Its answer stands, and what it left goes. The
    // CLI itself is reaped, so the kill can only fail on its own child,
    // which is no longer there.
    LogDropped((*proc)->KillTree(), "cli: end what the CLI left running");
    st.Err = Error();
  }
  Outcome res;
  res.Result.Elapsed = std::chrono::duration_cast<Duration>(MonoNow() - start);

  // An ended context outranks exit status and output: nothing captured is parsed, and a
  // cancellation is returned as it is, without a tool failure around it.
  if (run_ctx.Done()) {
    Error cerr = run_ctx.Err();
    if (Is(cerr, kDeadlineExceeded)) {
      res.Err = MakeError(std::string(task::kFailTimeout),
                          fmt::format("{} exceeded {}", cmd.Program, FormatDuration(in.Timeout)), cerr);
    } else {
      res.Err = cerr;
    }
    return res;
  }

  // Parsed before the exit status is judged, so a failed run still carries whatever result its
  // output held.
  Outcome parsed = ParseOutput(d.Parser, out.Captured());
  json::List<std::string> notes = cmd.Notes;
  for (auto& n : parsed.Result.Notes) notes.push_back(n);
  // Saved because the parsed result replaces the whole of res.Result on the next line.
  Duration elapsed = res.Result.Elapsed;
  res.Result = std::move(parsed.Result);
  res.Result.Elapsed = elapsed;
  res.Result.Channel = std::string(provider::kChannelSub);
  res.Result.Notes = std::move(notes);

  if (st.Err) {
    // The failure the CLI reports in its own output comes first: standard
    // error often holds only warnings.
    std::string detail = ReportedFailure(d.Parser, out.Captured(), errbuf);
    if (std::string_view err = text::TrimSpace(errbuf); !err.empty()) {
      detail += (detail.empty() ? "" : "\n") + std::string(err);
    }
    // Fallbacks, each used only while detail is still empty: the parser's error, the answer text,
    // then a piece of raw standard output.
    if (detail.empty() && parsed.Err) detail = parsed.Err.Text();
    if (detail.empty()) detail = std::string(text::TrimSpace(res.Result.Text));
    if (detail.empty()) detail = "stdout: " + Tail(out.Captured(), 1500);
    if (detail.size() > 2000) detail.resize(2000);
    std::string kind = ClassifyText(detail + " " + st.Err.Text());
    // A failure the text does not classify counts as a tool failure, since the child itself ended
    // badly.
    if (kind == task::kFailOther) kind = std::string(task::kFailTool);
    res.Err = MakeError(kind, fmt::format("{}: {}: {}", cmd.Program, st.Err.Text(), detail), st.Err);
    return res;
  }
  // The done event is sent only on this path; failed, cancelled and unparsable runs end without
  // one.
  if (!parsed.Err) {
    if (on) on(Event{std::string(kEventDone), res.Result.Text});
    return res;
  }
  res.Err = ToolError("parse " + d.Parser + " output: " + parsed.Err.Text(), parsed.Err);
  return res;
}

}  // namespace zek::engine
