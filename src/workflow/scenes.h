// Scope and scene rules of the workbench workflow: what a start request may
// authorise, what an outcome's scene parts must and must not hold, the
// proposal CSV, the result hash and the artifact folder key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "workflow/workflow.h"

namespace zek::workflow {

// Bounds and sanity of a start request's scope: call limit, check programs
// (absolute paths), media files, mail recipients (bare addresses, no
// repeats ignoring case, a mail account when there are any). Errors:
// ErrInvalid, ErrScope.
Status ValidateScope(const workflow::Scope& scope);

// The scene rules of an outcome against the workflow it belongs to. Errors:
// ErrInvalid, ErrScope, and the plain codes "P2_CITATION", "P2_MAIL_DRAFT",
// "P2_VIDEO_PLAN".
Status ValidateScene(const json::List<Citation>& citations, const std::optional<MailDraft>& mail,
                     const std::optional<workflow::Proposal>& proposal, const std::optional<workflow::Video>& video,
                     const Snapshot& s);

// A sales proposal's milestones as CSV: the header "milestone,due,evidence"
// and one record per milestone, each ending in a line feed. Fields that a
// spreadsheet would read as a formula get an apostrophe in front.
std::string ProposalCSV(const workflow::Proposal& p);

// The lower-case hexadecimal SHA-256 of the value's canonical JSON. For an
// Outcome it equals the hash Finish stores in the artifact.
template <typename T>
std::string ResultHash(const T& value) {
  return Sha256Hex(json::Write(value));
}

// The folder key of one artifact version: ContentHash of the key, "/v" and
// the version in decimal.
std::string ArtifactKey(std::string_view key, int64_t version);

}  // namespace zek::workflow
