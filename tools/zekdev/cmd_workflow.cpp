#include <fstream>
#include <sstream>

#include "base/json.h"
#include "workflow/sources.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"
#include "zekdev.h"

namespace {

namespace wf = zek::workflow;

struct ApplyInput {
  wf::Snapshot snapshot;
  wf::Command command;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("snapshot", &ApplyInput::snapshot), zek::json::F("command", &ApplyInput::command)};
  }
};

struct ScopeHashOutput {
  std::string scopeHash;
  static constexpr auto JsonFields() { return std::tuple{zek::json::F("scopeHash", &ScopeHashOutput::scopeHash)}; }
};

// A stored snapshot on stdin (read as the store reads it); prints its scope hash.
int ScopeHash(zekdev::Args&) {
  wf::Snapshot s;
  if (auto st = zek::json::Read(zekdev::ReadStdin(), s); !st) return zekdev::Fail(st.error().Text());
  zekdev::PrintLine(zek::json::Write(ScopeHashOutput{s.ScopeHash()}));
  return 0;
}

// {"snapshot": ..., "command": ...} on stdin; prints the changed snapshot, or
// {"error": code} and exits with 1 when the command is refused.
int Apply(zekdev::Args&) {
  ApplyInput in;
  if (auto st = zek::json::Read(zekdev::ReadStdin(), in); !st) return zekdev::Fail(st.error().Text());
  if (auto st = wf::Apply(in.snapshot, in.command); !st) return zekdev::PrintError(st.error().Text());
  zekdev::PrintLine(zek::json::Write(in.snapshot));
  return 0;
}

// Reads the files as sources (paths as given) and prints the excerpts that
// best match the query, one per line.
int Retrieve(zekdev::Args& a) {
  std::string query = a.Get("query", "");
  std::vector<zek::writegate::Snapshot> sources;
  for (const auto& path : a.Positional()) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return zekdev::Fail("cannot read " + path);
    std::ostringstream content;
    content << f.rdbuf();
    sources.push_back({path, zek::writegate::ContentHash(content.str()), content.str()});
  }
  for (const auto& e : wf::Retrieve(sources, query)) zekdev::PrintLine(zek::json::Write(e));
  return 0;
}

ZEKDEV_COMMAND("workflow scopehash", "< snapshot.json", ScopeHash);
ZEKDEV_COMMAND("workflow apply", "< {\"snapshot\":{...},\"command\":{...}}", Apply);
ZEKDEV_COMMAND("workflow retrieve", "--query Q FILE...", Retrieve);

}  // namespace
