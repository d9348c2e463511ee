// The engine of the "sub" channel: one call runs the vendor's CLI once as a
// child process under the account's private CLI home, streams its output
// line by line, caps what it keeps, enforces the time-out, kills the whole
// process tree when the call ends early, and reads the output with the
// driver's parser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/engine.h"
#include "provider/catalog.h"
#include "provider/env.h"
#include "provider/provider.h"

namespace zek::engine {

// Gives the proxy CLI children must use from now on, or none.
using ProxyFunc = std::function<std::optional<provider::ProxyEndpoint>()>;

// Default capture of a call's standard output, and of its standard error.
inline constexpr int64_t kDefaultMaxOutput = 8 << 20;
inline constexpr size_t kMaxStderr = 256 << 10;
// The longest output line handed on whole; longer text comes as several
// line events of at most this size.
inline constexpr size_t kMaxLine = 1 << 20;
// How long a call waits for its tree after a cancel or time-out, and for
// the output streams after the child has exited.
inline constexpr auto kCLIWaitDelay = std::chrono::seconds(3);
// How long what a CLI left running may go on after the call has ended
// (shells it started, their start-up scripts); then it is killed.
inline constexpr auto kCLILeftoverGrace = std::chrono::seconds(2);

// The command of one engine call.
struct CLICommand {
  std::string Program;            // what is started
  std::vector<std::string> Args;  // after the program
  std::vector<std::string> Env;   // the whole environment, "NAME=value"
  std::string Stdin;              // written to standard input; empty: a stream that ends at once
  json::List<std::string> Notes;  // the model note first, then the system-text note
};

class CLIRunner : public Runner, public Authenticator {
 public:
  ProxyFunc ProxyFor;                            // asked once per child; may be absent
  CLITable Table;                                // every vendor's driver
  std::string DataDir;                           // private homes lie in its "cli-home"
  std::optional<provider::ProxyEndpoint> Proxy;  // every child's proxy when ProxyFor is absent
  LookPathFunc LookPath;                         // finds a program by name; must be set
  int64_t MaxOutput = 0;                         // standard output kept for parsing; below 1: 8 MiB
  // Where a user model's vendor model name is found; absent: the built-in
  // catalog alone.
  std::shared_ptr<const provider::Catalog> Catalog;

  // Runs the call. Events: "started" (the command line), "line" per line of
  // standard output, "done" with the answer on success.
  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;
  // True when the vendor's driver names a flag that resumes a session (a
  // CLI without one starts afresh whatever session it reported).
  bool Resumes(const provider::Binding& binding) const override;

  // The command line, environment, standard-input text and notes of a call.
  // Failures are EngineErrors of kind "tool" (no driver and no located CLI
  // also wrap ErrNotConnected). A model name, session id or work folder that
  // would begin with "-" or holds a control character, and an account id
  // with a control character, are refused; a prompt or system text passed
  // as an argument that begins with "-" gets one leading blank, so the CLI
  // reads it as a value.
  Result<CLICommand> BuildCommand(const provider::Binding& binding, const Input& in) const;

  // The table operations, over this runner's table, locator and data folder.
  std::pair<std::string, bool> Available(std::string_view vendor) const;
  std::vector<provider::Vendor> AvailableVendors() const;
  std::vector<std::string> DescribeTable() const;
  std::string HomeDir(std::string_view account_id) const;

  // The sign-in side (auth.cpp, login.cpp; see auth.h and login.h).
  AuthProbe AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) override;
  engine::CLIInfo CLIInfo(std::string_view vendor) override;
  std::string LoginHint(std::string_view vendor, std::string_view account_id) override;
  Status RemoveHome(std::string_view account_id) override;
  Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx& ctx, std::string_view vendor,
                                                   std::string_view account_id) override;
  // The driver's identity member names; empty without a driver.
  IdentitySpec IdentitySpecFor(std::string_view vendor) const;
};

// The "started" text: the program and the arguments joined by blanks, an
// argument above 80 bytes shown as its first 77 bytes and "...".
std::string StartedText(const std::string& program, const std::vector<std::string>& args);

}  // namespace zek::engine
