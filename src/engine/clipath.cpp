/*
 * Turns a CLI name into the program and leading arguments to start, looking through npm launchers
 * to the entry they stand for. ResolveCLI finds the path with the caller's lookup and hands it to
 * CLILaunchPath, which returns an ordinary program unchanged. For an npm launcher it finds the
 * package folder, reads the manifest's bin entry and starts that entry through Node.js or
 * directly. LookCLIPath is a lookup that tries npm's global folder and ~/.local/bin after the
 * normal search. Environment and files are read afresh on each call.
 */
#include "engine/clipath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/process.h"

// POSIX leaves this declaration to the program. NpmGlobalBin walks the list itself because it
// matches a variable name in any letter case.
extern char** environ;

namespace zek::engine {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxManifest = 1 << 20;  // 1 MiB
// A script that first mentions node_modules/ beyond this point is treated as an ordinary program.
constexpr size_t kScriptHead = 4096;       // bytes of a "#!" launcher examined

// Known npm packages by launcher name.
const std::map<std::string, std::string, std::less<>>& KnownPackages() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"claude", "@anthropic-ai/claude-code"},
      {"codex", "@openai/codex"},
      {"gemini", "@google/gemini-cli"},
  };
  return m;
}

// One execute bit of owner, group or others is enough; whether this process may run the file is
// not tested.
bool IsExecutableFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0; }

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  // Folds ".." by text alone, without the disk: "/usr/bin" and "../lib/x" give "/usr/lib/x".
  return fs::path(out).lexically_normal().string();
}

std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Go's filepath.IsLocal on Unix: not empty, not absolute, not climbing out.
bool IsLocal(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // Normalizing first exposes a climb hidden inside the path: "a/../../b" becomes "../b" and is
  // refused, while "a/../b" becomes "b" and passes.
  std::string clean = fs::path(std::string(p)).lexically_normal().string();
  if (clean == ".." || text::HasPrefix(clean, "../")) return false;
  return true;
}

bool HasJSExtension(std::string_view entry) {
  std::string lower = text::AsciiLower(entry);
  return text::HasSuffix(lower, ".js") || text::HasSuffix(lower, ".mjs") || text::HasSuffix(lower, ".cjs");
}

// The value of `prefix` in an npmrc text; empty when absent.
std::string NpmrcPrefix(std::string_view content) {
  std::string found;
  for (const auto& raw : text::Split(content, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::TrimSpace(line.substr(0, eq)) != "prefix") continue;
    std::string_view v = text::TrimSpace(line.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // ${NAME} expands from the environment, as npm does.
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // With HOME=/home/u, "${HOME}/npm" becomes "/home/u/npm". A "${" without a closing brace is
      // kept as written.
      if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
        auto end = v.find('}', i + 2);
        if (end != std::string_view::npos) {
          out += platform::Getenv(std::string(v.substr(i + 2, end - i - 2)).c_str());
          i = end;
          continue;
        }
      }
      out += v[i];
    }
    found = out;  // the last assignment wins
  }
  return found;
}

// Only the current user's home is expanded; "~name/x" comes back unchanged, as does "~/x" when
// HOME is empty.
std::string ExpandHome(const std::string& p) {
  if (p == "~" || text::HasPrefix(p, "~/")) {
    std::string home = platform::Getenv("HOME");
    if (!home.empty()) return home + p.substr(1);
  }
  return p;
}

// Reads at most `limit` bytes of a file.
bool ReadHead(const std::string& path, size_t limit, std::string& out) {
  auto opened = platform::OpenRegular(path);
  if (!opened) return false;
  platform::OwnedFd fd = std::move(*opened);
  out.assign(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    // An interrupted read is retried. End of file and other read errors both end the loop, so true
    // means the file was opened, and out holds what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Whether a located program is an npm launcher; for a symlink, `target`
// receives its fully resolved target.
bool IsNpmLauncher(const std::string& path, std::string& target) {
  struct stat lst;
  // lstat looks at the link itself; stat would follow it and hide that the launcher is a symlink.
  if (::lstat(path.c_str(), &lst) != 0) return false;
  if (S_ISLNK(lst.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return false;
    target = buf;
    return text::Contains(target + "/", "/node_modules/");
  }
  if (!S_ISREG(lst.st_mode)) return false;
  std::string head;
  if (!ReadHead(path, kScriptHead, head)) return false;
  // Both signs are needed: a binary that merely contains the folder name is no launcher, nor is a
  // script without it.
  return text::HasPrefix(head, "#!") && text::Contains(head, "node_modules/");
}

// The package folders where the manifest of `pkg` may lie for a launcher at
// `path`, most likely first.
std::vector<std::string> PackageDirs(const std::string& path, const std::string& target, const std::string& pkg) {
  std::vector<std::string> dirs;
  if (!target.empty()) {
    // The last match picks the innermost folder when node_modules are nested. For
    // "/opt/node_modules/@openai/codex/bin/codex.js" the result is
    // "/opt/node_modules/@openai/codex", the needle's closing slash being dropped.
    std::string needle = "/node_modules/" + pkg + "/";
    auto pos = (target + "/").rfind(needle);
    if (pos != std::string::npos) dirs.push_back(target.substr(0, pos + needle.size() - 1));
  }
  std::string dir = DirOf(path);
  dirs.push_back(JoinPath(dir, "../lib/node_modules/" + pkg));  // npm's global layout
  dirs.push_back(JoinPath(dir, "node_modules/" + pkg));         // launcher beside its packages
  return dirs;
}

struct Manifest {
  std::string name;
  // Kept undecoded because npm allows either a single path or an object of names and paths here;
  // CLILaunchPath tries both.
  json::Raw bin;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Manifest::name), json::F("bin", &Manifest::bin)};
  }
};

}  // namespace

// The environment takes precedence over ~/.npmrc. Empty means that no usable prefix was found.
std::string NpmGlobalBin() {
  std::string prefix;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // An empty value is passed over, so it neither clears an earlier match nor blocks the .npmrc.
    if (text::AsciiLower(kv.substr(0, eq)) == "npm_config_prefix" && eq + 1 < kv.size()) {
      prefix = std::string(kv.substr(eq + 1));
    }
  }
  if (prefix.empty()) {
    std::string home = platform::Getenv("HOME");
    std::string content;
    if (!home.empty() && ReadHead(home + "/.npmrc", 1 << 20, content)) prefix = NpmrcPrefix(content);
  }
  if (prefix.empty()) return "";
  prefix = ExpandHome(prefix);
  // A relative prefix would depend on the working directory, so it is refused; so is a "~" that
  // could not be expanded.
  if (prefix.front() != '/') return "";
  return JoinPath(prefix, "bin");
}

Result<std::string> LookCLIPath(std::string_view name) {
  auto found = platform::LookPath(name);
  if (found) return found;
  // A name with a separator or colon is not a bare command name, so the extra folders are not
  // tried.
  if (name.find_first_of("/\\:") != std::string_view::npos) return found;
  std::vector<std::string> dirs;
  if (std::string npm = NpmGlobalBin(); !npm.empty()) dirs.push_back(npm);
  if (std::string home = platform::Getenv("HOME"); !home.empty()) dirs.push_back(JoinPath(home, ".local/bin"));
  for (const auto& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = JoinPath(dir, name);
    struct stat st;
    // stat follows links, so a symlink in npm's bin folder counts as the file it leads to.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  // Still the first lookup's error, so the caller sees the usual not-found result.
  return found;
}

Result<CLILaunch> CLILaunchPath(const std::string& path, const LookPathFunc& look) {
  std::string target;
  if (!IsNpmLauncher(path, target)) return CLILaunch{path, {}};

  std::string launcher = text::ToLower(BaseOf(path));
  // The package is chosen by the launcher's file name, so a renamed launcher is refused even if
  // its target is a known package.
  auto known = KnownPackages().find(launcher);
  if (known == KnownPackages().end()) {
    return Fail(NewError("unsupported shell launcher {}; configure an executable in cli.json", path));
  }
  const std::string& pkg = known->second;

  auto dirs = PackageDirs(path, target, pkg);
  // Stays the choice when no folder has a manifest, so the error below names the likeliest place.
  std::string pkgDir = dirs.front();
  for (const auto& d : dirs) {
    struct stat st;
    if (::stat((d + "/package.json").c_str(), &st) == 0) {
      pkgDir = d;
      break;
    }
  }
  std::string manifestPath = pkgDir + "/package.json";
  struct stat mst;
  if (::stat(manifestPath.c_str(), &mst) != 0 || !S_ISREG(mst.st_mode) || mst.st_size > kMaxManifest) {
    return Fail(NewError("npm package manifest unavailable: {}", manifestPath));
  }
  // Read one byte past the limit, so a file that grew since the check is
  // still refused.
  std::string data;
  if (!ReadHead(manifestPath, kMaxManifest + 1, data)) return Fail(platform::PathError("open", manifestPath, errno));
  if (static_cast<int64_t>(data.size()) > kMaxManifest) {
    return Fail(NewError("npm package manifest unavailable: {}", manifestPath));
  }
  Manifest m;
  // The name must match, so another package's manifest in that folder is not used.
  if (!json::Read(data, m) || m.name != pkg) {
    return Fail(NewError("invalid npm package manifest: {}", manifestPath));
  }

  std::string entry;
  // A string is the entry itself. Otherwise bin must be an object, and the launcher's own name
  // selects the entry; a missing name leaves it empty and fails the next check.
  if (!json::Read(m.bin.bytes, entry)) {
    std::map<std::string, std::string> bins;
    ZEK_TRY(json::Read(m.bin.bytes, bins));
    auto it = bins.find(launcher);
    entry = it == bins.end() ? "" : it->second;
  }
  // The entry has to stay inside the package folder. A NUL is refused because c_str() paths end
  // there, so stat would test a different path from the one returned.
  if (entry.empty() || !IsLocal(entry) || text::Contains(entry, ":") || entry.find('\0') != std::string::npos) {
    return Fail(NewError("invalid npm CLI entry for {}", launcher));
  }
  std::string entryPath = JoinPath(pkgDir, entry);
  struct stat est;
  if (::stat(entryPath.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) {
    return Fail(NewError("npm CLI entry missing: {}", entryPath));
  }

  if (HasJSExtension(entry)) {
    // The node beside the launcher is preferred, as it likely belongs to the same installation;
    // the lookup is the fallback, and an empty one counts as not found.
    std::string node = JoinPath(DirOf(path), "node");
    struct stat nst;
    if (::stat(node.c_str(), &nst) != 0 || !IsExecutableFile(nst)) {
      auto found = look ? look("node") : Result<std::string>(Fail(Error(platform::kErrNotFound)));
      if (!found) return Fail(NewError("Node.js executable unavailable for {}", launcher));
      node = *found;
    }
    // Node.js is the program and the script its first argument, so the caller's own arguments must
    // follow it.
    return CLILaunch{node, {entryPath}};
  }
  // An entry without a JavaScript extension, such as a native binary, runs directly if it has an
  // execute bit.
  if (IsExecutableFile(est)) return CLILaunch{entryPath, {}};
  return Fail(NewError("unsupported npm CLI entry: {}", entryPath));
}

Result<CLILaunch> ResolveCLI(const LookPathFunc& look, std::string_view name) {
  if (!look) return Fail(Errorf("exec: {}: {}", Quote(name), platform::kErrNotFound));
  std::string path = ZEK_TRY(look(name));
  // The same lookup is passed on, so a fallback search for node follows the same rules as the one
  // for the CLI.
  return CLILaunchPath(path, look);
}

}  // namespace zek::engine
