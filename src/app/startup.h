// The start-up steps both programs share: their flags' defaults, opening
// the core, seeding sample data and the printed start-up document. A step
// that fails logs its fixed prefix and the error and ends the process at
// once with status 1: nothing is closed (the process exit releases the
// data-directory lock) and no destructor runs under the core's threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/json.h"

namespace zek::app {

class Core;
struct CoreOptions;

// Flushes the standard streams and ends the process with the status,
// running no destructor and no exit handler.
[[noreturn]] void ExitNow(int status);

// OpenCore, or "open local store: <error>" and status 1.
std::shared_ptr<Core> OpenCoreOrExit(const std::string& dir);
std::shared_ptr<Core> OpenCoreOrExit(const std::string& dir, const CoreOptions& opts);

// Seeds the sample data into an empty database and logs "sample data
// seeded into <dir>" when it wrote any; or "seed sample: <error>" and
// status 1.
void SeedSampleOrExit(Core& core, const Ctx& ctx);

// The start-up document as the programs print it, its dictionary shown
// only as {"(omitted)": "<n> keys"}; or "bootstrap: <error>" and status 1.
json::Raw PrintedBootstrapOrExit(Core& core, const Ctx& ctx);

// A JSON value indented by two spaces, followed by a line end, on standard
// output.
void PrintIndented(std::string_view json);

}  // namespace zek::app
