// Answers a scripted engine gives the round calls that expect a structured
// answer, built from what the call's prompt shows: a writing worker's file
// proposal and the lead's arbitration. The demo tools and the tests script
// rounds with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::orchestrator {

// A file proposal over the authorized-file snapshot in the prompt: every
// authorized file gets `content`, or its snapshot content with `append`
// added, under its snapshot hash.
Result<std::string> ScriptedProposal(std::string_view prompt, const std::optional<std::string>& content,
                                     std::string_view append);

// An arbitration answer over the input in the prompt that reviews every
// candidate and, in every group, selects the candidate of a vendor
// ("select:VENDOR") or abstains ("abstain").
Result<std::string> ScriptedArbitration(std::string_view prompt, std::string_view how);

}  // namespace zek::orchestrator
