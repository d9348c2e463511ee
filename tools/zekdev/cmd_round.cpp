// round seed / start / recover / plan / pool: rounds of work mode M1 on a
// data directory, with the demo engine, scripted answers or the vendor CLIs.
//
// Scripted answers (--engine script --script FILE) are rules tried in order:
//   [{"match": "lead:plan:" | "lead:close:" | "lead:arbitrate:" | "worker" | "prompt:TEXT",
//     "answers": [{"text": "...", "error": "...", "usage": {...}, "delay": "20ms", "hang": false,
//                  "propose": {"content": "..."} | {"append": "..."},
//                  "arbitrate": "select:VENDOR" | "abstain"}, ...]}]
// A tag prefix matches lead calls, "worker" every other call, "prompt:TEXT"
// a prompt that holds TEXT. A rule's answers are used in turn, the last
// repeating; a call no rule matches gets the demo engine's answer.
// "propose" answers a writing worker with a file proposal built from the
// snapshot in its prompt (one change per authorized file, with its snapshot
// hash); "arbitrate" answers the lead's arbitration from the input in its
// prompt, every candidate reviewed.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/options.h"
#include "decision/decision.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/plan.h"
#include "orchestrator/pool.h"
#include "orchestrator/scripted.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "store/workflows.h"
#include "store/writes.h"
#include "verify/verify.h"
#include "zekdev.h"

namespace {

using namespace zek;

// ---------------------------------------------------------------- printing

std::mutex& PrintMu() {
  // One lock for the whole process, made on first use, so it is ready whichever thread prints
  // first.
  static std::mutex mu;
  return mu;
}

// Emitter events, engine calls and control answers print from different threads. The lock keeps
// each JSON line whole.
void Print(std::string_view line) {
  std::lock_guard lock(PrintMu());
  zekdev::PrintLine(line);
}

// {"<name>":<json>}
void PrintRaw(std::string_view name, std::string_view json_text) {
  // Only the name is quoted. The text is spliced in as it stands, so callers must pass finished
  // JSON: name run and text {"a":1} give {"run":{"a":1}}.
  std::string out = "{";
  json::AppendQuoted(out, name);
  out += ":";
  out += json_text;
  out += "}";
  Print(out);
}

class PrintingEmitter final : public orchestrator::Emitter {
 public:
  // The payload is already JSON and is embedded unquoted; only the event name is escaped.
  void Emit(std::string_view event, std::string_view payload) override {
    std::string out = "{\"event\":";
    json::AppendQuoted(out, event);
    out += ",\"payload\":";
    out += payload;
    out += "}";
    Print(out);
  }
};

// ---------------------------------------------------------------- scripted engine

// A file proposal built from the snapshot in a writing worker's prompt:
// every authorized file gets `content`, or its snapshot with `append`
// added.
struct ProposeSpec {
  // Optional, so that an empty content, which replaces a file with nothing, differs from a content
  // left out, where Append is used.
  std::optional<std::string> Content;
  std::string Append;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("content", &ProposeSpec::Content), json::F("append", &ProposeSpec::Append)};
  }
};

// The fields are weighed in a fixed order by Script::Answer: delay first, then hang, then error,
// then the text. An answer with an error therefore never delivers its text or usage.
struct ScriptAnswer {
  std::string Text;
  std::string Error;
  engine::Usage Usage;
  // Kept as text and parsed when the answer is used, so a bad duration fails that call and not the
  // loading of the script.
  std::string Delay;
  bool Hang = false;
  // When set, the proposal built from the prompt replaces Text, and Arbitrate is ignored.
  std::optional<ProposeSpec> Propose;
  std::string Arbitrate;  // "select:VENDOR" or "abstain"
  static constexpr auto JsonFields() {
    return std::tuple{json::F("text", &ScriptAnswer::Text),          json::F("error", &ScriptAnswer::Error),
                      json::F("usage", &ScriptAnswer::Usage),        json::F("delay", &ScriptAnswer::Delay),
                      json::F("hang", &ScriptAnswer::Hang),          json::F("propose", &ScriptAnswer::Propose),
                      json::F("arbitrate", &ScriptAnswer::Arbitrate)};
  }
};

// Order matters among rules: the first that matches and has answers takes the call, so narrow
// rules belong before broad ones.
struct ScriptRule {
  std::string Match;
  std::vector<ScriptAnswer> Answers;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("match", &ScriptRule::Match), json::F("answers", &ScriptRule::Answers)};
  }
};

// Hands out scripted answers and remembers how far each rule has got. One instance serves all
// calls of a run, which may arrive from several threads.
class Script {
 public:
  // used_ is sized from rules_, not from the parameter, which has been moved from by then. This
  // relies on rules_ being declared before used_.
  explicit Script(std::vector<ScriptRule> rules) : rules_(std::move(rules)), used_(rules_.size(), 0) {}

  engine::Outcome Answer(const engine::FakeCall& call) {
    // A copy of the chosen answer, so that the lock can be released before any waiting starts.
    std::optional<ScriptAnswer> a;
    {
      // The lock covers only the choice of the answer and its counter. Delays and hangs happen
      // outside it, so one slow call doesn't hold up the others.
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < rules_.size() && !a; ++i) {
        // A matching rule without answers is passed over, and the search goes on with the next
        // rule.
        if (!Matches(rules_[i].Match, call.Input) || rules_[i].Answers.empty()) continue;
        // The counter keeps growing while the index stops at the last answer. With two answers,
        // calls one, two and three see counts 0, 1 and 2 and get indexes 0, 1 and 1.
        size_t n = std::min(used_[i]++, rules_[i].Answers.size() - 1);
        a = rules_[i].Answers[n];
      }
    }
    if (!a) return engine::DemoScript(call);
    Duration delay{0};
    if (!a->Delay.empty()) {
      auto parsed = ParseDuration(a->Delay);
      if (!parsed) return {{}, Error("script: bad delay " + a->Delay)};
      delay = *parsed;
    }
    // The sleep ends early when the call's context does, and the context's error becomes the
    // outcome.
    if (delay > Duration::zero() && !SleepCtx(call.Ctx, delay)) return {{}, call.Ctx.Err()};
    // A hanging call returns only when its context ends, which lets a script exercise timeouts and
    // cancellation.
    if (a->Hang) {
      call.Ctx.Wait();
      return {{}, call.Ctx.Err()};
    }
    if (!a->Error.empty()) return {{}, Error(a->Error)};
    engine::CallResult r;
    r.Text = a->Text;
    // The answer is computed from the live prompt because a proposal or an arbitration must refer
    // to what the prompt holds, which a fixed script can't know beforehand. If it can't be built,
    // the call fails with that error.
    if (a->Propose || !a->Arbitrate.empty()) {
      auto built = a->Propose
                       ? orchestrator::ScriptedProposal(call.Input.Prompt, a->Propose->Content, a->Propose->Append)
                       : orchestrator::ScriptedArbitration(call.Input.Prompt, a->Arbitrate);
      if (!built) return {{}, built.error()};
      r.Text = std::move(*built);
    }
    r.Usage = a->Usage;
    return {std::move(r), {}};
  }

 private:
  static bool Matches(std::string_view match, const engine::Input& in) {
    // The prefix "prompt:" is 7 characters long, so the text searched for starts at index 7. This
    // form looks at the prompt and ignores the tag.
    if (text::HasPrefix(match, "prompt:")) return text::Contains(in.Prompt, match.substr(7));
    // Tested before the general prefix rule, which would otherwise look for tags that begin with
    // the word worker.
    if (match == "worker") return !text::HasPrefix(in.Tag, "lead:");
    return text::HasPrefix(in.Tag, match);
  }
  // Guards used_. The rules themselves don't change after construction.
  std::mutex mu_;
  std::vector<ScriptRule> rules_;
  // Calls answered so far by each rule, at the same index as in rules_.
  std::vector<size_t> used_;
};

// Prints every call before passing it on.
class PrintingRunner final : public engine::Runner {
 public:
  explicit PrintingRunner(std::shared_ptr<engine::Runner> next) : next_(std::move(next)) {}
  engine::Outcome Run(const Ctx& ctx, const provider::Binding& b, const engine::Input& in,
                      const engine::EventFunc& on) override {
    // The line goes out before the call is passed on, so a call that hangs or fails is still seen.
    // Binding and input reach the next runner unchanged.
    json::Value v = json::Value::MakeObject();
    v.Set("tag", json::Value::String(in.Tag));
    v.Set("binding", json::Value::MakeObject({{"vendor", json::Value::String(b.Vendor)},
                                              {"model", json::Value::String(b.Model)},
                                              {"speed", json::Value::String(b.Speed)},
                                              {"accountId", json::Value::String(b.AccountID)}}));
    v.Set("workDir", json::Value::String(in.WorkDir));
    v.Set("readOnly", json::Value::Bool(in.ReadOnly));
    v.Set("system", json::Value::String(in.System));
    v.Set("prompt", json::Value::String(in.Prompt));
    PrintRaw("call", json::Write(v));
    return next_->Run(ctx, b, in, on);
  }

 private:
  std::shared_ptr<engine::Runner> next_;
};

// Either runner is set and error is empty, or runner is null and error says why. Callers test
// runner.
struct EngineSetup {
  std::shared_ptr<engine::Runner> runner;
  std::string error;
};

// Picks the runner by --engine, with fake as the default. The cli runner keeps a pointer to the
// store, so the store must outlive the runner returned here.
EngineSetup BuildEngine(zekdev::Args& a, store::Store& st, const std::string& data_dir,
                        std::shared_ptr<const provider::Catalog> catalog) {
  std::string kind = a.Get("engine", "fake");
  std::shared_ptr<engine::Runner> r;
  if (kind == "cli") {
    // The vendor CLIs behind the channel router; the data directory's
    // cli.json may point the drivers at stand-ins.
    auto table = engine::LoadCLITable(engine::ReadOverride(data_dir));
    if (!table) return {nullptr, table.error().Text()};
    auto cli = std::make_shared<engine::CLIRunner>();
    cli->Table = *table;
    cli->DataDir = data_dir;
    cli->LookPath = engine::LookCLIPath;
    cli->Catalog = std::move(catalog);
    store::Store* stp = &st;
    // The router asks for the channel by account id, and the lookup reads the store at that
    // moment. An account that can't be read or names no channel counts as the subscription
    // channel.
    r = std::make_shared<engine::Router>(cli, nullptr, [stp](std::string_view account) -> provider::Channel {
      auto acc = store::GetAccount(*stp, Ctx(), account);
      return acc && !acc->Channel.empty() ? acc->Channel : std::string(provider::kChannelSub);
    });
  } else if (kind == "fake") {
    r = std::make_shared<engine::FakeRunner>(engine::DemoScript);
  } else if (kind == "script") {
    auto file = a.Get("script");
    if (!file) return {nullptr, "--engine script needs --script FILE"};
    std::ifstream in(*file, std::ios::binary);
    if (!in) return {nullptr, "cannot read " + *file};
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<ScriptRule> rules;
    if (auto st = json::Read(ss.str(), rules); !st) return {nullptr, "script: " + st.error().Text()};
    // Shared, because std::function needs a callable that can be copied and Script holds a mutex,
    // which can't be. Copies of the callable thus also share the same counters.
    auto script = std::make_shared<Script>(std::move(rules));
    r = std::make_shared<engine::FakeRunner>([script](const engine::FakeCall& c) { return script->Answer(c); });
  } else {
    return {nullptr, "unknown engine " + kind};
  }
  // Wrapped last, so --calls works the same for all three engines.
  if (a.Has("calls")) r = std::make_shared<PrintingRunner>(r);
  return {r, ""};
}

// The hooks the core would supply, from the command's options.
orchestrator::Options BuildOptions(zekdev::Args& a) {
  orchestrator::Options o;
  if (auto n = a.Get("retries")) o.AutoRetries = std::stoll(*n);
  if (auto b = a.Get("backoff"); b && !b->empty()) {
    // With --backoff 20ms,40ms the list holds two waits, 20 and 40 milliseconds, in the order
    // given.
    for (const auto& part : text::Split(*b, ",")) {
      if (auto d = ParseDuration(part)) o.RetryBackoff.push_back(*d);
    }
  }
  if (auto scope = a.Get("write-scope"); scope && !scope->empty()) {
    auto paths = text::Split(*scope, ",");
    // Answers with the same paths for whichever project is asked about. Without --write-scope the
    // hook stays unset.
    o.WriteScope = [paths](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> { return paths; };
  }
  // The decision model over the configuration --tessly names, read for every
  // decision; without it, not configured.
  std::string tessly = a.Get("tessly", "");
  // The path is captured by value since the hook outlives this function. Reading the file inside
  // the hook means an edit to it counts from the next decision on.
  o.Decide = [tessly](const Ctx& ctx, std::string_view state,
                      const std::vector<orchestrator::Choice>& choices) -> Result<orchestrator::Trace> {
    if (tessly.empty()) return Fail(orchestrator::ErrDecisionNotConfigured);
    auto config = ZEK_TRY(decision::ReadConfig(tessly));
    return config.Choose(ctx, state, choices);
  };
  // Stands in for masking with one fixed value. With --mask abc, the prompt "key abc" leaves as
  // "key [MASKED_1]", and Unmask turns the placeholder in a text back into abc.
  if (auto mask = a.Get("mask"); mask && !mask->empty()) {
    std::string value = *mask;
    o.Egress = [value](const Ctx&, const task::Project&, const engine::Input& in) -> Result<orchestrator::Egressed> {
      static constexpr std::string_view kPlaceholder = "[MASKED_1]";
      orchestrator::Egressed out{in, {}};
      // When the value occurs in neither text, the input goes out unchanged and Unmask stays
      // empty.
      if (!text::Contains(in.Prompt, value) && !text::Contains(in.System, value)) return out;
      out.Input.Prompt = text::ReplaceAll(in.Prompt, value, kPlaceholder);
      out.Input.System = text::ReplaceAll(in.System, value, kPlaceholder);
      out.Unmask = [value](std::string_view s) { return text::ReplaceAll(s, kPlaceholder, value); };
      return out;
    };
  }
  return o;
}

// ---------------------------------------------------------------- signals

// Calls `on_signal` once at the first SIGINT or SIGTERM, from a thread of
// its own. Construct before any other thread starts, so every thread keeps
// the two signals blocked.
class SignalWatch {
 public:
  // The eventfd is the way to wake the thread from the destructor; poll waits on it and on the
  // signals together.
  explicit SignalWatch(std::function<void()> on_signal) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A signalfd gets only signals that are blocked; left unblocked, they would take their default
    // action and end the process. Threads started later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    // Started last, once both descriptors are set, because the thread reads them at once.
    th_ = std::thread([this, on_signal = std::move(on_signal)] {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Only an interrupted wait is repeated. After any other failure the revents are still zero,
      // so the callback isn't called.
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // Checked even if the stop descriptor is ready too, so a signal that arrives during shutdown
      // still reaches the callback, which must cope with that.
      if (fds[0].revents & POLLIN) on_signal();
    });
  }
  ~SignalWatch() {
    uint64_t one = 1;
    // Makes the eventfd readable and so ends the poll. It has to come before the join, which would
    // otherwise wait for a signal.
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    // The descriptors are closed only after the join, since the thread polls them until it ends.
    th_.join();
    ::close(sfd_);
    ::close(stop_);
  }

 private:
  int stop_;
  int sfd_ = -1;
  std::thread th_;
};

// Reads lines from standard input on a thread of its own until the input
// ends or the reader is destroyed.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view)> on_line) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    // The callback runs on this thread, so whatever it touches must live until the destructor has
    // joined it.
    th_ = std::thread([this, on_line = std::move(on_line)] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        // Waiting on both descriptors keeps the thread out of a blocking read, which the
        // destructor couldn't interrupt.
        pollfd fds[2] = {{0, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Stop goes before input: lines still waiting on standard input are left unread once the
        // reader is being destroyed.
        if (fds[1].revents & POLLIN) return;
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        // One read may hold several lines or part of one. If "pau" arrives and then "se\nsta", the
        // callback gets "pause" and "sta" stays in the buffer for the next read.
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          // The view points into the local line and is valid only during the callback.
          if (!text::IsBlank(line)) on_line(text::TrimSpace(line));
        }
      }
    });
  }
  ~LineReader() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    // Waits for a callback in progress, so none runs after destruction.
    th_.join();
    ::close(stop_);
  }

 private:
  int stop_;
  std::thread th_;
};

// One control line of a running round: pause, resume, cancel SUB, retry
// SUB, status, stop; answered with one JSON line.
void Control(orchestrator::Orchestrator& o, const std::string& task_id, const std::string& run_id,
             std::string_view line) {
  // Only the first two words count. A cancel or retry without its argument fails both tests below
  // and gets the usage error.
  auto words = text::Fields(line);
  std::string verb = words.empty() ? "" : std::string(words[0]);
  std::string arg = words.size() > 1 ? std::string(words[1]) : "";
  // The object is left open here. Exactly one of answer and failure then adds its part and the
  // closing brace, so each branch must call one of them once.
  std::string out = "{\"control\":";
  json::AppendQuoted(out, line);
  auto answer = [&](std::string_view result) { out += ",\"result\":" + std::string(result) + "}"; };
  auto failure = [&](const Error& e) {
    out += ",\"error\":";
    json::AppendQuoted(out, e.Text());
    out += "}";
  };
  // Used for controls that yield no value: success prints the string "ok", while the subtask form
  // prints the subtask itself.
  auto status = [&](const zek::Status& st) { st ? answer("\"ok\"") : failure(st.error()); };
  auto subtask = [&](const Result<task::Subtask>& r) { r ? answer(json::Write(*r)) : failure(r.error()); };
  if (verb == "pause") {
    status(o.Pause(run_id));
  } else if (verb == "resume") {
    status(o.Resume(run_id));
  } else if (verb == "cancel" && !arg.empty()) {
    subtask(o.Cancel(Ctx(), arg));
  } else if (verb == "retry" && !arg.empty()) {
    subtask(o.Retry(Ctx(), arg));
  } else if (verb == "status") {
    auto r = o.Status(Ctx(), task_id);
    r ? answer(json::Write(*r)) : failure(r.error());
  } else if (verb == "stop") {
    status(o.StopRound(run_id));
  } else {
    failure(Error("unknown control; use pause, resume, cancel SUB, retry SUB, status or stop"));
  }
  Print(out);
}

// ---------------------------------------------------------------- commands

std::unique_ptr<store::Store> OpenStore(const std::string& dir, std::string& err) {
  auto st = store::Store::Open(dir + "/zek.db");
  if (!st) {
    err = st.error().Text();
    return nullptr;
  }
  return std::move(*st);
}

// The catalog with the store's user models, as a core on the data directory
// sees it.
std::shared_ptr<provider::Catalog> StoredCatalog(store::Store& st) {
  auto catalog = std::make_shared<provider::Catalog>();
  // If the models can't be listed, the catalog is still returned, without user models.
  if (auto models = store::ListModels(st, Ctx()); models) catalog->SetUserModels({models->begin(), models->end()});
  return catalog;
}

// The verification records of the data directory, and of the folder the
// environment names, as the programs read them.
std::shared_ptr<verify::Reader> Records(const std::string& dir) {
  return verify::Reader::New(dir, cmd::CoreOptionsFromEnv().VerifyDir);
}

// The input of round seed. Ids in it needn't be known beforehand, since Seed links the task and
// the ledger lines to the rows it creates.
struct Scenario {
  task::Project Project;
  task::Task Task;
  std::vector<provider::Account> Accounts;
  std::vector<provider::Model> Models;
  std::vector<ledger::Entry> Ledger;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("project", &Scenario::Project), json::F("task", &Scenario::Task),
                      json::F("accounts", &Scenario::Accounts), json::F("models", &Scenario::Models),
                      json::F("ledger", &Scenario::Ledger)};
  }
};

// Stores a project with one task, accounts, user models and ledger lines;
// prints their ids. A project without root gets <data-dir>/project, made
// absolute.
int Seed(zekdev::Args& a) {
  std::string dir = a.Require("data-dir");
  Scenario sc;
  if (auto st = json::Read(zekdev::ReadStdin(), sc); !st) return zekdev::Fail(st.error().Text());
  std::string err;
  auto st = OpenStore(dir, err);
  if (!st) return zekdev::Fail(err);
  Ctx ctx;
  std::vector<std::string> account_ids;
  // The ids are gathered in scenario order, so the caller can tell the printed accounts apart by
  // position.
  for (auto& acc : sc.Accounts) {
    auto stored = store::UpsertAccount(*st, ctx, acc);
    if (!stored) return zekdev::Fail("account: " + stored.error().Text());
    account_ids.push_back(stored->ID);
  }
  for (auto& m : sc.Models) {
    auto stored = store::UpsertModel(*st, ctx, m);
    if (!stored) return zekdev::Fail("model: " + stored.error().Text());
  }
  task::Project& p = sc.Project;
  std::error_code ec;
  // Absolute and normalized, so the stored root doesn't depend on the directory of a later
  // command. From /w, --data-dir ./d gives /w/d/project.
  if (p.RootPath.empty()) p.RootPath = std::filesystem::absolute(dir + "/project", ec).lexically_normal().string();
  // Applies to a root given in the scenario as well as to the default one.
  std::filesystem::create_directories(p.RootPath, ec);
  // Empty or zero fields count as not given, so a scenario can leave them out. A concurrency of 0
  // becomes 2.
  if (p.Name.empty()) p.Name = "Seeded";
  if (p.WorkMode.empty()) p.WorkMode = "M1";
  if (p.RouteDefault.empty()) p.RouteDefault = "eco";
  if (p.Concurrency == 0) p.Concurrency = 2;
  auto proj = store::CreateProjectWithMode(*st, ctx, p.Name, p.RootPath, p.MainEngine, p.WorkMode, p.RouteDefault,
                                           p.Concurrency);
  if (!proj) return zekdev::Fail("project: " + proj.error().Text());
  // Written a second time because the budget cap and the subtask cap aren't among the arguments of
  // the creation.
  if (auto s = store::SetProjectWorkMode(*st, ctx, proj->ID, p.WorkMode, p.RouteDefault, p.Concurrency, p.BudgetCap,
                                         p.SubtaskCap);
      !s) {
    return zekdev::Fail("project: " + s.error().Text());
  }
  if (!p.Egress.empty()) {
    if (auto s = store::SetProjectEgress(*st, ctx, proj->ID, p.Egress); !s)
      return zekdev::Fail("project: " + s.error().Text());
  }
  auto t = store::CreateTask(*st, ctx, proj->ID, sc.Task.Title.empty() ? "Seeded task" : sc.Task.Title);
  if (!t) return zekdev::Fail("task: " + t.error().Text());
  // Only a task with an engine of its own stops inheriting. Otherwise the values the store gave
  // the new task are kept.
  if (!sc.Task.Engine.IsZero()) {
    t->Inherit = false;
    t->Engine = sc.Task.Engine;
  }
  t->RouteOverride = sc.Task.RouteOverride;
  t->BudgetCap = sc.Task.BudgetCap;
  // The overrides above changed only the copy in memory; this stores them.
  if (auto s = store::SaveTask(*st, ctx, *t); !s) return zekdev::Fail("task: " + s.error().Text());
  // Each entry is a copy, so the ids can be filled in here. Entries that name a project or task
  // keep it, which allows costs outside the seeded task.
  for (auto e : sc.Ledger) {
    if (e.ProjectID.empty()) e.ProjectID = proj->ID;
    if (e.TaskID.empty()) e.TaskID = t->ID;
    if (auto s = store::RecordLedger(*st, ctx, e); !s) return zekdev::Fail("ledger: " + s.error().Text());
  }
  json::Value out = json::Value::MakeObject();
  out.Set("project", json::Value::String(proj->ID));
  out.Set("task", json::Value::String(t->ID));
  json::Value ids = json::Value::MakeArray();
  for (auto& id : account_ids) ids.Push(json::Value::String(id));
  out.Set("accounts", std::move(ids));
  Print(json::Write(out));
  return 0;
}

// Runs rounds to their end (or to SIGINT/SIGTERM, which shuts them down),
// printing every event, then the rounds as stored.
// With `controls`, lines on standard input steer the first round.
int RunRounds(zekdev::Args& a,
              const std::function<Result<std::vector<std::string>>(orchestrator::Orchestrator&, store::Store&)>& begin,
              bool controls = false) {
  // The order of these locals matters. The orchestrator pointer and its mutex are declared before
  // the signal watch, so they are still there when its destructor joins the thread that uses them.
  std::string dir = a.Require("data-dir");
  std::unique_ptr<orchestrator::Orchestrator> orch;
  std::mutex orch_mu;
  std::atomic<bool> stopping{false};
  // Set up before the store and the engine, so that threads started from here on inherit the
  // blocked signals.
  SignalWatch signals([&] {
    stopping = true;
    std::lock_guard lock(orch_mu);
    // The pointer is null before the orchestrator is built and after it is dropped at the end.
    if (orch) orch->Shutdown();
  });
  std::string err;
  auto st = OpenStore(dir, err);
  if (!st) return zekdev::Fail(err);
  // One catalog is shared by the engine and the orchestrator, so both see the same user models.
  auto catalog = StoredCatalog(*st);
  auto eng = BuildEngine(a, *st, dir, catalog);
  if (!eng.runner) return zekdev::Fail(eng.error);
  {
    // Held during construction: a signal that arrives meanwhile waits, then shuts down the
    // finished orchestrator.
    std::lock_guard lock(orch_mu);
    orchestrator::Options opts = BuildOptions(a);
    opts.Catalog = std::move(catalog);
    orch = orchestrator::Orchestrator::New(*st, eng.runner, std::make_shared<PrintingEmitter>(), Records(dir), dir,
                                           std::move(opts));
  }
  // Starts or recovers the rounds and returns the ids whose stored state is printed at the end.
  auto ids = begin(*orch, *st);
  if (!ids) {
    PrintRaw("error", json::Write(ids.error().Text()));
    return 1;
  }
  {
    // The inner block ends the reader, and with it any control in progress, before the stored
    // rounds are read and the orchestrator is dropped.
    std::unique_ptr<LineReader> reader;
    if (controls && !ids->empty()) {
      // Status is asked by task and the other round controls by run, so the task id is looked up
      // once here.
      auto r = store::GetRun(*st, Ctx(), ids->front());
      std::string task_id = r ? r->TaskID : "", run_id = ids->front();
      orchestrator::Orchestrator* o = orch.get();
      reader = std::make_unique<LineReader>(
          [o, task_id, run_id](std::string_view line) { Control(*o, task_id, run_id, line); });
    }
    // Blocks until the rounds have ended, whether by themselves, by a stop line or by a signal.
    orch->Wait();
  }
  // Read afresh from the store, so the output shows what was saved and not what the events
  // reported.
  for (const auto& id : *ids) {
    auto r = store::GetRun(*st, Ctx(), id);
    if (r) PrintRaw("run", json::Write(*r));
  }
  // Taken so that the signal thread can't be using the orchestrator as it goes. As the last local,
  // the lock is released before the signal watch is joined, which avoids a deadlock with a late
  // signal.
  std::lock_guard lock(orch_mu);
  // Dropped here because the store was declared later and would otherwise be closed first.
  orch.reset();
  return 0;
}

// With --twice the same round is started a second time at once, and the
// refusal printed.
int Start(zekdev::Args& a) {
  std::string task_id = a.Require("task");
  std::string prompt = a.Require("prompt");
  bool twice = a.Has("twice");
  return RunRounds(
      a,
      [&](orchestrator::Orchestrator& o, store::Store&) -> Result<std::vector<std::string>> {
        auto r = ZEK_TRY(o.StartRound(Ctx(), task_id, prompt));
        if (twice) {
          auto again = o.StartRound(Ctx(), task_id, prompt);
          PrintRaw("second", again ? json::Write(*again) : json::Write(again.error().Text()));
        }
        // Only the first round's id is returned, so controls and the final printout concern that
        // round even with --twice.
        return std::vector<std::string>{r.ID};
      },
      /*controls=*/true);
}

int Recover(zekdev::Args& a) {
  return RunRounds(a, [&](orchestrator::Orchestrator& o, store::Store& st) -> Result<std::vector<std::string>> {
    // Listed before recovery, so the rounds printed at the end are those that were active
    // beforehand, whatever state recovery leaves them in.
    auto active = ZEK_TRY(store::ActiveRuns(st, Ctx()));
    int64_t n = ZEK_TRY(o.Recover(Ctx()));
    // Doubled braces are literal ones in the format string: for n = 2 this prints {"recovered":2}.
    Print(fmt::format("{{\"recovered\":{}}}", n));
    std::vector<std::string> ids;
    for (const auto& r : active) ids.push_back(r.ID);
    return ids;
  });
}

// Parses a lead answer on stdin and validates the plan against the limits
// given as options; prints the plan (or the parse error), then the findings.
int PlanCmd(zekdev::Args& a) {
  // An answer that can't be parsed exits with 1. Findings are a normal result and leave the exit
  // code at 0.
  auto plan = orchestrator::ParsePlan(zekdev::ReadStdin());
  if (!plan) {
    PrintRaw("error", json::Write(plan.error().Text()));
    return 1;
  }
  PrintRaw("plan", json::Write(*plan));
  orchestrator::PlanLimits l;
  l.Route = a.Get("route", "eco");
  if (auto s = a.Get("write-scope"); s && !s->empty()) l.WriteScope = text::Split(*s, ",");
  l.MaxSubtasks = std::stoll(a.Get("max", "20"));
  l.Vendors = std::stoll(a.Get("vendors", "2"));
  l.SubtaskCap = std::stod(a.Get("subtask-cap", "0"));
  if (auto v = a.Get("project-left")) {
    l.ProjectLeft = std::stod(*v);
    // The flag tells a remainder of 0, with nothing left to spend, from a limit that wasn't given.
    l.HasProjectLeft = true;
  }
  if (auto v = a.Get("task-left")) {
    l.TaskLeft = std::stod(*v);
    l.HasTaskLeft = true;
  }
  PrintRaw("findings", json::Write(orchestrator::Validate(*plan, l)));
  return 0;
}

// The collaboration pool of the stored accounts and models, then the
// route's selection.
int PoolCmd(zekdev::Args& a) {
  std::string err;
  auto st = OpenStore(a.Require("data-dir"), err);
  if (!st) return zekdev::Fail(err);
  auto accounts = store::ListAccounts(*st, Ctx());
  if (!accounts) return zekdev::Fail(accounts.error().Text());
  auto catalog = StoredCatalog(*st);
  auto models = catalog->Models();
  if (!models) return zekdev::Fail(models.error().Text());
  auto pool = orchestrator::Candidates({accounts->begin(), accounts->end()}, *models);
  // Shared by both listings, so a selected candidate prints with the same fields as in the pool.
  auto describe = [](const orchestrator::Candidate& c) {
    json::Value v = json::Value::MakeObject();
    // Written and parsed again to turn the binding into a JSON value, so it nests as an object and
    // not as a quoted string.
    v.Set("binding", *json::Parse(json::Write(c.Binding)));
    v.Set("channel", json::Value::String(c.Channel));
    v.Set("hasPrice", json::Value::Bool(c.HasPrice));
    v.Set("priceIn", json::Value::Number(c.Price.In));
    v.Set("priceOut", json::Value::Number(c.Price.Out));
    v.Set("currency", json::Value::String(c.Price.Currency));
    json::Value tags = json::Value::MakeArray();
    for (const auto& t : c.Tags) tags.Push(json::Value::String(t));
    v.Set("tags", std::move(tags));
    v.Set("health", json::Value::String(c.Health));
    return json::Write(v);
  };
  // Printed before the selection, so the pool can be inspected even when the route can't be served
  // from it.
  for (const auto& c : pool) PrintRaw("candidate", describe(c));
  auto chosen = orchestrator::Select(*catalog, a.Require("route"), pool, std::stoll(a.Get("vendors", "2")));
  if (!chosen) {
    PrintRaw("error", json::Write(chosen.error().Text()));
    return 1;
  }
  for (const auto& c : *chosen) PrintRaw("selected", describe(c));
  return 0;
}

ZEKDEV_COMMAND("round seed", "--data-dir D < scenario.json", Seed);
// The last argument names the options that the usage shows without a value; the code reads them
// with Has.
ZEKDEV_COMMAND(
    "round start",
    "--data-dir D --task T --prompt P [--engine fake|script|cli] [--script FILE] [--write-scope P,...] "
    "[--mask VALUE] [--tessly CONFIG] [--retries N] [--backoff 20ms,40ms] [--calls] [--twice]; control lines "
    "on stdin: pause, resume, cancel SUB, retry SUB, status, stop",
    Start, "calls,twice");
ZEKDEV_COMMAND("round recover",
               "--data-dir D [--engine fake|script|cli] [--script FILE] [--write-scope P,...] [--mask VALUE] "
               "[--retries N] [--backoff 20ms,40ms] [--calls]",
               Recover, "calls");
ZEKDEV_COMMAND("round plan",
               "[--route R] [--write-scope P,...] [--max N] [--vendors N] [--subtask-cap X] [--project-left X] "
               "[--task-left X] < answer",
               PlanCmd);
ZEKDEV_COMMAND("round pool", "--data-dir D --route R [--vendors N]", PoolCmd);

// Prints what `view` reads through an orchestrator on the data directory's
// store; the orchestrator starts no round.
template <typename View>
int PrintView(zekdev::Args& a, View&& view) {
  // A template because the views return results of different types; each needs an error to print
  // and a value that can be written as JSON.
  std::string dir = a.Require("data-dir");
  std::string err;
  auto st = OpenStore(dir, err);
  if (!st) return zekdev::Fail(err);
  // No runner and no emitter are given, so a view may only read. The store is declared first and
  // so outlives the orchestrator.
  auto o = orchestrator::Orchestrator::New(*st, nullptr, nullptr, Records(dir), dir, {.Catalog = StoredCatalog(*st)});
  auto r = view(*o);
  if (!r) return zekdev::Fail(r.error().Text());
  Print(json::Write(*r));
  return 0;
}

// The status of a task's latest round as stored (no round is in memory).
int StatusCmd(zekdev::Args& a) {
  return PrintView(a, [&](orchestrator::Orchestrator& o) { return o.Status(Ctx(), a.Require("task")); });
}

// The arbitration report of a round as stored.
int ReportCmd(zekdev::Args& a) {
  return PrintView(a, [&](orchestrator::Orchestrator& o) { return o.ArbitrationReport(Ctx(), a.Require("run")); });
}

// Needs only the data directory and opens no store.
int VerifyRecords(zekdev::Args& a) {
  PrintRaw("records", json::Write(Records(a.Require("data-dir"))->Records()));
  return 0;
}

int VerifyWarnings(zekdev::Args& a) {
  // The vendors are the positional arguments, passed on as given.
  PrintRaw("warnings", json::Write(Records(a.Require("data-dir"))->IsolationWarnings(a.Positional())));
  return 0;
}

ZEKDEV_COMMAND("round status", "--data-dir D --task T", StatusCmd);
ZEKDEV_COMMAND("round report", "--data-dir D --run R", ReportCmd);
ZEKDEV_COMMAND("verify records", "--data-dir D", VerifyRecords);
ZEKDEV_COMMAND("verify warnings", "--data-dir D VENDOR...", VerifyWarnings);

}  // namespace
