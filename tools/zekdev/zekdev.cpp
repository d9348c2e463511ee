/*
 * Turns a command line into one call of a registered handler and holds the helpers those handlers
 * share. Static Registrar objects fill a process-wide command list, from which Main picks the
 * entry matching the most leading words. Main then marks that command's flags, parses what remains
 * into Args and returns the handler's result as the exit status. JSON lines for stdout pass
 * through PrintLine, whose lock keeps them whole across threads, while EventNames passes names
 * from one thread to another that waits for them.
 */
#include "zekdev.h"

#include "base/format.h"
#include "base/json.h"
#include "net/tls.h"
#include "platform/files.h"
#include "provider/provider.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace zekdev {
namespace {

struct Command {
  std::vector<std::string> words;
  std::string usage;
  CommandFn fn;
  std::vector<std::string> flags;
};

// Registrars are static objects in several source files, and the order in which those are
// constructed is not fixed. A function-local static exists from its first use, so whichever
// registrar runs first finds a usable list.
std::vector<Command>& Registry() {
  static std::vector<Command> r;
  return r;
}

// Empty pieces are dropped: "a,,b" gives a and b, and "" gives an empty list, which is how a
// command without flags ends up with none.
std::vector<std::string> SplitWords(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int Usage() {
  std::cerr << "usage: zekdev <command> [options]\n\ncommands:\n";
  for (const auto& c : Registry()) {
    std::string w;
    for (const auto& x : c.words) w += (w.empty() ? "" : " ") + x;
    std::cerr << "  " << w << " " << c.usage << "\n";
  }
  return 2;
}

}  // namespace

Registrar::Registrar(std::string words, std::string usage, CommandFn fn, std::string flags) {
  Registry().push_back(Command{SplitWords(words, ' '), std::move(usage), std::move(fn), SplitWords(flags, ',')});
}

// Sorts the arguments in one pass. "--a=1 x --b --c 2 -- --d" gives the options a="1", b="" and
// c="2", the positional x, and "--d" in rest_. An option takes the next argument as its value
// unless that starts with "--", so "-5" can be a value.
Args::Args(std::vector<std::string> argv) {
  bool rest = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (rest) {
      rest_.push_back(a);
    } else if (a == "--") {
      rest = true;
    } else if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        // Only the first "=" splits, so a value may contain more of them, as in
        // --api-base=VENDOR=URL.
        opts_.emplace_back(name.substr(0, eq), name.substr(eq + 1));
      } else if (i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) {
        opts_.emplace_back(name, argv[++i]);
      } else {
        opts_.emplace_back(name, "");
      }
    } else {
      positional_.push_back(a);
    }
  }
}

std::optional<std::string> Args::Get(std::string_view name) const {
  // Searching from the back makes the last occurrence of a repeated option win.
  for (auto it = opts_.rbegin(); it != opts_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> Args::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : opts_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::string Args::Get(std::string_view name, std::string_view def) const {
  auto v = Get(name);
  return v ? *v : std::string(def);
}

zek::Result<std::chrono::nanoseconds> Args::GetDuration(std::string_view name, std::chrono::nanoseconds def) const {
  auto v = Get(name);
  if (!v) return def;
  auto d = zek::ParseDuration(*v);
  if (!d) return zek::Fail(zek::Errorf("bad --{} {}", name, zek::Quote(*v)));
  return *d;
}

zek::Result<std::chrono::nanoseconds> DurationOr(std::string_view text, std::chrono::nanoseconds def) {
  // Only empty text selects def. GetDuration differs: it falls back only when the option is
  // absent, and passes an empty value on to the parser.
  if (text.empty()) return def;
  return zek::ParseDuration(text);
}

namespace {
// Holds views, not copies, so the caller's texts must stay alive until the line is written.
struct EventLine {
  std::string_view Event, Text;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("event", &EventLine::Event), zek::json::F("text", &EventLine::Text)};
  }
};
}  // namespace

void PrintEventLine(std::string_view kind, std::string_view text) {
  PrintLine(zek::json::Write(EventLine{kind, text}));
}

void EventNames::Add(std::string name) {
  std::lock_guard l(mu_);
  names_.insert(std::move(name));
  cv_.notify_all();
}

std::string EventNames::Wait(const std::set<std::string>& want, std::chrono::nanoseconds timeout) {
  std::unique_lock l(mu_);
  std::string hit;
  // The predicate is tested before the first sleep, so a name added before the call counts at
  // once. If several wanted names were seen, the first in the set's sorted order is returned.
  cv_.wait_for(l, timeout, [&] {
    for (const auto& n : want) {
      if (names_.contains(n)) {
        hit = n;
        return true;
      }
    }
    return false;
  });
  // The lock is held again here, so no name can slip in between the test and the clearing. Names
  // nobody asked for are dropped too, so a later wait cannot find them.
  names_.clear();
  return hit;
}

void EventNames::WaitAndPrint(const std::vector<std::string>& want, std::chrono::nanoseconds timeout) {
  std::string hit = Wait(std::set<std::string>(want.begin(), want.end()), timeout);
  if (hit.empty()) {
    PrintError("timed out");
  } else {
    PrintLine("{\"waited\":" + zek::json::Write(hit) + "}");
  }
}

// Ends the process with status 2 when the option is absent. An option given without a value passes
// and yields "".
std::string Args::Require(std::string_view name) const {
  auto v = Get(name);
  if (!v) {
    std::cerr << "zekdev: missing --" << name << "\n";
    std::exit(2);
  }
  return *v;
}

zek::Result<std::shared_ptr<const zek::net::TlsClientConfig>> CAFileTLS(const Args& a) {
  auto ca = a.Get("ca-file");
  // A null pointer here is a successful result, not an error.
  if (!ca) return nullptr;
  auto pem = ZEK_TRY(zek::platform::ReadFile(*ca));
  return zek::net::TlsClientConfig::Make({.extra_roots = {pem}});
}

zek::Result<std::map<std::string, std::string>> APIBases(const Args& a) {
  std::map<std::string, std::string> bases;
  for (const auto& item : a.GetAll("api-base")) {
    auto eq = item.find('=');
    // "=URL" is refused for its empty vendor, while "VENDOR=" passes with an empty address. A
    // vendor given twice keeps the later address.
    if (eq == std::string::npos || eq == 0) {
      return zek::Fail(zek::NewError("--api-base wants VENDOR=URL, got {}", zek::Quote(item)));
    }
    auto vendor = ZEK_TRY(zek::provider::ParseVendor(std::string_view(item).substr(0, eq)));
    bases[vendor] = item.substr(eq + 1);
  }
  return bases;
}

std::string ReadStdin() {
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void PrintLine(std::string_view line) {
  // One lock covers the text, the newline and the flush. Flushing each line lets a program reading
  // through a pipe see it at once instead of when the buffer fills.
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(std::string_view msg) {
  std::cerr << "zekdev: " << msg << "\n";
  return 1;
}

int PrintError(std::string_view text) {
  struct ErrorLine {
    std::string Error;
    static constexpr auto JsonFields() { return std::tuple{zek::json::F("error", &ErrorLine::Error)}; }
  };
  PrintLine(zek::json::Write(ErrorLine{std::string(text)}));
  return 1;
}

int Main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> all(argv + 1, argv + argc);
  // Longest match of command words.
  const Command* best = nullptr;
  for (const auto& c : Registry()) {
    // Without this check the comparison below would read past the end of a short command line.
    if (c.words.size() > all.size()) continue;
    bool match = true;
    for (size_t i = 0; i < c.words.size(); ++i) match = match && all[i] == c.words[i];
    if (match && (best == nullptr || c.words.size() > best->words.size())) best = &c;
  }
  if (best == nullptr) return Usage();
  std::vector<std::string> rest(all.begin() + static_cast<long>(best->words.size()), all.end());
  // Flags take no value: turn "--flag x" into "--flag= x".
  for (size_t i = 0; i < rest.size(); ++i) {
    // Arguments after "--" belong to the handler as they are, so the rewriting stops there.
    if (rest[i] == "--") break;
    for (const auto& f : best->flags) {
      // The added "=" gives the flag an explicit empty value, so Args leaves the following
      // argument as a positional.
      if (rest[i] == "--" + f) rest[i] += "=";
    }
  }
  Args args(rest);
  return best->fn(args);
}

}  // namespace zekdev

int main(int argc, char** argv) { return zekdev::Main(argc, argv); }
