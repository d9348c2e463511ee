// Locating vendor CLIs: a program name from the driver table becomes the
// program that is really started and the arguments that come before the
// driver's own. CLIs installed as npm packages are started through Node.js
// with the package's entry script; their launchers are never run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zek::engine {

// Finds a program by name: its path, or the search's error.
using LookPathFunc = std::function<Result<std::string>(std::string_view name)>;

// What is started for a CLI: the program and its leading arguments (empty
// for an ordinary program; the entry script for an npm package started
// through Node.js).
struct CLILaunch {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const CLILaunch&) const = default;
};

// The locating function handed to the CLI runner: the program search over
// $PATH (platform::LookPath, which never takes a program from the current
// folder), then, for a bare name, npm's global launcher folder (its
// configured prefix's "bin") and $HOME/.local/bin. Not found anywhere: the
// search's error (identity platform::kErrNotFound).
Result<std::string> LookCLIPath(std::string_view name);

// The launch form of a located program. An npm launcher (a symlink into a
// node_modules folder, or a "#!" script that starts a program from one) of
// a known package is replaced by the package's entry from its manifest; a
// JavaScript entry is started with Node.js (`look` finds "node" when there
// is none beside the launcher). Any other program is started as it is.
Result<CLILaunch> CLILaunchPath(const std::string& path, const LookPathFunc& look);

// Locates `name` with `look` and returns its launch form. The errors of
// `look` and of CLILaunchPath come back unchanged.
Result<CLILaunch> ResolveCLI(const LookPathFunc& look, std::string_view name);

// The folder where npm puts its global launchers: "bin" under the prefix
// configured by NPM_CONFIG_PREFIX (any letter case) or by "prefix=" in
// $HOME/.npmrc; empty when neither says.
std::string NpmGlobalBin();

}  // namespace zek::engine
