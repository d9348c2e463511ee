// The vendor CLI driver table: one entry per vendor saying how its CLI is
// started, signed in and read. Built into the program as cli.json; a file of
// the same form in the data directory overrides it member by member.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/clipath.h"
#include "provider/provider.h"

namespace zek::engine {

// A map member of a driver entry. Read over an existing map, an object adds
// its entries, each replacing the entry of the same key whole; null removes
// the whole map.
template <typename V>
struct DriverMap : std::map<std::string, V, std::less<>> {
  using std::map<std::string, V, std::less<>>::map;
  bool operator==(const DriverMap&) const = default;
};

template <typename V>
void JsonWrite(json::Writer& w, const DriverMap<V>& m) {
  json::WriteValue(w, static_cast<const std::map<std::string, V, std::less<>>&>(m));
}

template <typename V>
Status JsonRead(json::Reader& r, DriverMap<V>& m) {
  if (r.ConsumeNull()) {
    m.clear();
    return Ok();
  }
  ZEK_TRY(r.EnterObject());
  std::string key;
  for (;;) {
    bool more = ZEK_TRY(r.NextKey(key));
    if (!more) break;
    V item{};
    ZEK_TRY(json::ReadInto(r, item));
    m[key] = std::move(item);
  }
  return Ok();
}

// Names of the status output's members that carry the account's identity.
// Format "json" is the only one understood.
struct IdentitySpec {
  std::string Format;
  std::string Email;
  std::string Plan;
  std::string Org;
  bool operator==(const IdentitySpec&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("format", &IdentitySpec::Format), json::F("email", &IdentitySpec::Email),
                      json::F("plan", &IdentitySpec::Plan), json::F("org", &IdentitySpec::Org)};
  }
  ZEK_JSON_CODEC(IdentitySpec);
};

// One vendor's driver entry.
struct VendorCLI {
  std::string Bin;               // program name; empty counts as no driver
  json::List<std::string> Args;  // leading arguments; "{prompt}" stands for the prompt
  bool Stdin = false;            // the prompt goes to standard input
  std::string ModelFlag;         // before the CLI's model name; empty: never passed
  std::string SystemFlag;        // before the system text; empty: folded into the prompt
  std::string ResumeFlag;        // before a session id; empty: never resumed
  json::List<std::string> ReadOnlyArgs;
  json::List<std::string> WriteArgs;
  std::string WorkdirFlag;             // before the work folder; empty: only the current folder
  std::string HomeEnv;                 // variable naming the private CLI home; empty: none
  json::List<std::string> StatusArgs;  // sign-in status command; empty: none
  json::List<std::string> LoginArgs;   // sign-in command; empty: none
  std::string LoginNote;
  bool SuppressBrowser = false;
  std::string Parser;                            // "claude", "codex", "gemini", "raw" or empty
  DriverMap<std::string> Env;                    // variables of every child of the vendor
  DriverMap<DriverMap<std::string>> SpeedEnv;    // further variables by speed
  DriverMap<json::List<std::string>> SpeedArgs;  // further arguments by speed
  DriverMap<std::string> ModelArg;               // the CLI's model name by catalog model id
  IdentitySpec Identity;
  bool operator==(const VendorCLI&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("bin", &VendorCLI::Bin),
                      json::F("args", &VendorCLI::Args),
                      json::F("stdin", &VendorCLI::Stdin),
                      json::F("modelFlag", &VendorCLI::ModelFlag),
                      json::F("systemFlag", &VendorCLI::SystemFlag),
                      json::F("resumeFlag", &VendorCLI::ResumeFlag),
                      json::F("readOnlyArgs", &VendorCLI::ReadOnlyArgs),
                      json::F("writeArgs", &VendorCLI::WriteArgs),
                      json::F("workdirFlag", &VendorCLI::WorkdirFlag),
                      json::F("homeEnv", &VendorCLI::HomeEnv),
                      json::F("statusArgs", &VendorCLI::StatusArgs),
                      json::F("loginArgs", &VendorCLI::LoginArgs),
                      json::F("loginNote", &VendorCLI::LoginNote),
                      json::F("suppressBrowser", &VendorCLI::SuppressBrowser),
                      json::F("parser", &VendorCLI::Parser),
                      json::F("env", &VendorCLI::Env),
                      json::F("speedEnv", &VendorCLI::SpeedEnv),
                      json::F("speedArgs", &VendorCLI::SpeedArgs),
                      json::F("modelArg", &VendorCLI::ModelArg),
                      json::F("identity", &VendorCLI::Identity)};
  }
  ZEK_JSON_CODEC(VendorCLI);
};

// The driver table: every key a known vendor; a vendor without key has no
// driver. Never changed once loaded.
using CLITable = std::map<provider::Vendor, VendorCLI>;

// The built-in document, byte for byte.
extern const std::string_view kBuiltinCLIDocument;

// The built-in table with the override document laid over it (empty: no
// override). Fails with "engine: built-in cli.json: ...", "engine: cli.json
// override: ...", "engine: cli.json override <name>: ..." or the vendor
// parse error for a name that is not a known vendor; there is no partial
// table.
Result<CLITable> LoadCLITable(std::string_view override_doc);

// The bytes of cli.json in the data directory; none when it is missing,
// unreadable or implausibly large.
std::string ReadOverride(std::string_view data_dir);

// A text made safe as one folder name: blanks, ".", "/", ":", "\" and NUL
// become "_", invalid UTF-8 bytes U+FFFD.
std::string SanitizeName(std::string_view s);

// The private CLI home of an account: <data dir>/cli-home/<sanitized id>
// ("_default" for the empty id), cleaned lexically.
std::string HomeDir(std::string_view data_dir, std::string_view account_id);

// Creates a private CLI home with its missing parents, mode 0700. The text
// of a failure reads like "mkdir <path>: permission denied".
Status MakeHome(const std::string& dir);

// The program that would be started for the vendor's CLI and true; the
// driver's bin and false when it cannot be located (the error is dropped);
// empty and false without a driver. Searches afresh at every call.
std::pair<std::string, bool> Available(const CLITable& table, const LookPathFunc& look, std::string_view vendor);

// The vendors, in the fixed vendor order, whose CLI is available.
std::vector<provider::Vendor> AvailableVendors(const CLITable& table, const LookPathFunc& look);

// One line per vendor for the start-up log, sorted by byte order:
// "<vendor>: <bin> → <program>|missing" or "<vendor>: (no driver)".
std::vector<std::string> DescribeTable(const CLITable& table, const LookPathFunc& look);

}  // namespace zek::engine
