/*
 * Builds the driver table from the built-in document and an optional override, names and creates
 * the private CLI homes, and reports which CLIs can be started. The override text from
 * ReadOverride goes into LoadCLITable, whose table the availability functions then only read.
 * Those ask ResolveCLI afresh and keep nothing between calls, so a newly installed CLI shows up
 * without reloading the table.
 */
#include "engine/clitable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"

namespace zek::engine {

namespace {

constexpr size_t kMaxOverride = 16 << 20;  // a driver table is a few KiB

// The document form: `vendors` maps vendor names to entries.
struct CLIDocument {
  std::map<std::string, VendorCLI> vendors;
  static constexpr auto JsonFields() { return std::tuple{json::F("vendors", &CLIDocument::vendors)}; }
};

// The override form: entries stay undecoded until laid over their base.
struct OverrideDocument {
  // Decoding straight into VendorCLI here would start from defaults and lose the built-in values
  // of members the override leaves out.
  std::map<std::string, json::Raw> vendors;
  static constexpr auto JsonFields() { return std::tuple{json::F("vendors", &OverrideDocument::vendors)}; }
};

}  // namespace

Result<CLITable> LoadCLITable(std::string_view override_doc) {
  CLIDocument doc;
  if (auto st = json::Read(kBuiltinCLIDocument, doc); !st) {
    return Fail(Errorf("engine: built-in cli.json: {}", st.error()));
  }
  std::map<std::string, VendorCLI>& entries = doc.vendors;

  if (!override_doc.empty()) {
    OverrideDocument over;
    if (auto st = json::Read(override_doc, over); !st) {
      return Fail(Errorf("engine: cli.json override: {}", st.error()));
    }
    for (const auto& [name, raw] : over.vendors) {
      auto it = entries.find(name);
      // The override is read over a copy of the built-in entry, or over defaults for a vendor
      // without one, so {"bin":"grok"} for xai sets Bin and leaves the rest at its defaults.
      VendorCLI entry = it == entries.end() ? VendorCLI{} : it->second;
      if (auto st = json::Read(raw.bytes, entry); !st) {
        return Fail(Errorf("engine: cli.json override {}: {}", name, st.error()));
      }
      entries[name] = std::move(entry);
    }
  }

  CLITable table;
  for (auto& [name, entry] : entries) {
    // Names are checked after merging, so an unknown vendor in the override fails here, with the
    // parser's own text and no "engine:" prefix.
    provider::Vendor v = ZEK_TRY(provider::ParseVendor(name));
    table.emplace(std::move(v), std::move(entry));
  }
  return table;
}

// Any read failure becomes the empty text, which LoadCLITable takes as no override.
std::string ReadOverride(std::string_view data_dir) {
  std::string path = (std::filesystem::path(std::string(data_dir)) / "cli.json").string();
  auto data = platform::ReadFile(path, kMaxOverride);
  return data ? std::move(*data) : std::string();
}

std::string SanitizeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = text::DecodeRune(s, i);
    // A bad byte decodes to the error rune with size 1; a genuine U+FFFD is three bytes long and
    // is copied below like other text.
    if (r == text::kRuneError && size == 1) {
      text::AppendRune(out, text::kRuneError);
    } else if (r == ' ' || r == '.' || r == '/' || r == ':' || r == '\\' || r == 0) {
      out += '_';
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string HomeDir(std::string_view data_dir, std::string_view account_id) {
  std::string name = SanitizeName(account_id.empty() ? std::string_view("_default") : account_id);
  std::filesystem::path p = std::filesystem::path(std::string(data_dir)) / "cli-home" / name;
  std::string out = p.lexically_normal().string();
  return out.empty() ? "." : out;
}

Status MakeHome(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(NewError("mkdir {}: {}", dir, platform::ErrnoText(ENOTDIR)));
  }
  // Create each missing element from the top.
  std::string partial;
  // For /data/cli-home/a the prefixes are the empty one, /data, /data/cli-home and the whole path.
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    // EEXIST is normal for parents already present, but a file may hold the name too, so stat
    // decides. The error was saved first because stat may change errno.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(NewError("mkdir {}: {}", partial, platform::ErrnoText(err)));
  }
  return Ok();
}

std::pair<std::string, bool> Available(const CLITable& table, const LookPathFunc& look, std::string_view vendor) {
  auto it = table.find(std::string(vendor));
  if (it == table.end()) return {"", false};
  auto launch = ResolveCLI(look, it->second.Bin);
  if (!launch) return {it->second.Bin, false};
  // For an npm package run through Node.js this is the path of node, not of the package's script.
  return {launch->Program, true};
}

std::vector<provider::Vendor> AvailableVendors(const CLITable& table, const LookPathFunc& look) {
  std::vector<provider::Vendor> out;
  for (auto v : provider::AllVendors) {
    if (Available(table, look, v).second) out.emplace_back(v);
  }
  return out;
}

std::vector<std::string> DescribeTable(const CLITable& table, const LookPathFunc& look) {
  std::vector<std::string> lines;
  for (auto v : provider::AllVendors) {
    // Available gives false both for no driver and for a missing program, so the two are told
    // apart here.
    auto it = table.find(std::string(v));
    if (it == table.end()) {
      lines.push_back(fmt::format("{}: (no driver)", v));
      continue;
    }
    auto [program, ok] = Available(table, look, v);
    lines.push_back(fmt::format("{}: {} \u2192 {}", v, it->second.Bin, ok ? program : "missing"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

ZEK_JSON_CODEC_DEFINE(IdentitySpec)
ZEK_JSON_CODEC_DEFINE(VendorCLI)

}  // namespace zek::engine
