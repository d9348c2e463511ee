// The script of the demo engine: answers of the right shape for chat turns,
// round plans and closings, workers and workbench jobs, each saying plainly
// that it is scripted.
#pragma once

#include <string>
#include <string_view>

#include "engine/fake.h"

namespace zek::engine {

// The answer by call tag: "lead:plan…" a three-item plan, "lead:close…" the
// closing text, "chat:…" an acknowledgement quoting the prompt's first
// line, anything else a worker's raw text with its triplet. Never fails.
Outcome DemoScript(const FakeCall& call);

// The goal line of a round prompt: the first non-empty line after the
// "## 任务目标" heading, else the prompt's first line (both by FirstLine).
std::string GoalOf(std::string_view prompt);

// The first line of the trimmed text, cut to 40 characters and "…".
std::string FirstLine(std::string_view s);

}  // namespace zek::engine
