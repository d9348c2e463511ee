// zekdev: drives the libraries from the command line. Each area registers
// its subcommands from its own cmd_<area>.cpp:
//
//   ZEKDEV_COMMAND("json canon", "[--strict] < value.json", [](zekdev::Args& a) { ...; return 0; });
//
// Output is one JSON object per line on stdout; errors go to stderr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zek::net {
class TlsClientConfig;
}  // namespace zek::net

namespace zekdev {

// Arguments after the command words: "--name value", "--flag" and positionals.
class Args {
 public:
  explicit Args(std::vector<std::string> argv);
  // The value of --name (nullopt when absent). A flag given without value
  // has the value "".
  std::optional<std::string> Get(std::string_view name) const;
  std::string Get(std::string_view name, std::string_view def) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of a repeatable --name, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  // The Go duration text of --name ("30s", "1m30s"); def when absent; an
  // error naming the option when malformed.
  zek::Result<std::chrono::nanoseconds> GetDuration(std::string_view name, std::chrono::nanoseconds def) const;
  // Value of --name or exits with a usage error.
  std::string Require(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  // Everything after "--".
  const std::vector<std::string>& Rest() const { return rest_; }
  // Names of options that take no value (so "--flag positional" keeps the positional).
  static void DeclareFlag(std::string_view command, std::string_view name);

 private:
  std::vector<std::pair<std::string, std::string>> opts_;
  std::vector<std::string> positional_;
  std::vector<std::string> rest_;
  friend int Main(int, char**);
  std::vector<std::string> flags_;
};

using CommandFn = std::function<int(Args&)>;

struct Registrar {
  // flags: names of options that take no value, comma separated ("strict,read-only").
  Registrar(std::string words, std::string usage, CommandFn fn, std::string flags = "");
};

// The TLS settings that trust the roots of the PEM file --ca-file besides
// the system's; nullptr without --ca-file.
zek::Result<std::shared_ptr<const zek::net::TlsClientConfig>> CAFileTLS(const Args& a);

// The values of the repeatable --api-base VENDOR=URL: each vendor's HTTP
// API at another address, for the engine's calls and the key checks alike.
// An error names a value without "=" or of an unknown vendor.
zek::Result<std::map<std::string, std::string>> APIBases(const Args& a);

// A Go duration text ("30s", "1m30s"); def when the text is empty.
zek::Result<std::chrono::nanoseconds> DurationOr(std::string_view text, std::chrono::nanoseconds def);

// Reads all of stdin.
std::string ReadStdin();
// Prints one line to stdout; lines of several threads never mix.
void PrintLine(std::string_view line);
// Prints "zekdev: <msg>" to stderr and returns 1.
int Fail(std::string_view msg);
// Prints {"error": text} to stdout and returns 1 (a refusal the command reports).
int PrintError(std::string_view text);
// Prints {"event": kind, "text": text}, one event of an engine call. An
// answer can be megabytes long: the line is written straight from the
// texts, with no copy of them on the way.
void PrintEventLine(std::string_view kind, std::string_view text);

// Reads commands from stdin, one JSON object a line, until its end. Blank
// lines pass; a line that does not decode prints the error "bad command:
// …", one whose Timeout is not a duration "bad timeout"; `run` gets every
// other command with its time-out (30 s unless it names one).
template <typename Command, typename Run>
void ForEachTimedCommand(Run&& run) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto cmd = zek::json::Decode<Command>(line);
    if (!cmd) {
      PrintError("bad command: " + cmd.error().Text());
      continue;
    }
    auto timeout = DurationOr(cmd->Timeout, std::chrono::seconds(30));
    if (!timeout) {
      PrintError("bad timeout");
      continue;
    }
    run(*cmd, *timeout);
  }
}

// The names of the events seen since the last wait, for the "wait"
// commands of a session.
class EventNames {
 public:
  void Add(std::string name);
  // Waits until one of `want` was seen since the last wait; that name, or
  // "" after the time-out. Forgets what was seen either way.
  std::string Wait(const std::set<std::string>& want, std::chrono::nanoseconds timeout);
  // Prints {"waited": name} for the name Wait found, or the error "timed
  // out".
  void WaitAndPrint(const std::vector<std::string>& want, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> names_;
};

}  // namespace zekdev

#define ZEKDEV_CONCAT2(a, b) a##b
#define ZEKDEV_CONCAT(a, b) ZEKDEV_CONCAT2(a, b)
#define ZEKDEV_COMMAND(words, usage, ...) \
  static ::zekdev::Registrar ZEKDEV_CONCAT(zekdev_reg_, __LINE__)(words, usage, __VA_ARGS__)
