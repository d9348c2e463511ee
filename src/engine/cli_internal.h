// The CLI runner's parts, for the engine's own files and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "provider/env.h"

namespace zek::engine {

// The proxy of the moment: the runner's ProxyFor answer when set, else its
// Proxy.
std::optional<provider::ProxyEndpoint> CurrentProxy(const CLIRunner& r);
// The program to start for a CLI name and its leading arguments, located
// with the runner's LookPath.
Result<CLILaunch> ResolveCLI(const CLIRunner& r, std::string_view name);
// The environment of status and sign-in commands.
std::vector<std::string> EnvWith(const CLIRunner& r, std::string_view vendor, std::string_view account_id,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace zek::engine
