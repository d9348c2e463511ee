// zekdev: drives the libraries from the command line. Each area registers
// its subcommands from its own cmd_<area>.cpp:
//
//   ZEKDEV_COMMAND("json canon", "[--strict] < value.json", [](zekdev::Args& a) { ...; return 0; });
//
// Output is one JSON object per line on stdout; errors go to stderr.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

}  // namespace zekdev

#define ZEKDEV_CONCAT2(a, b) a##b
#define ZEKDEV_CONCAT(a, b) ZEKDEV_CONCAT2(a, b)
#define ZEKDEV_COMMAND(words, usage, ...) \
  static ::zekdev::Registrar ZEKDEV_CONCAT(zekdev_reg_, __LINE__)(words, usage, __VA_ARGS__)
