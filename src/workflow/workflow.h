// The workbench workflow model: the whole state of one scene workflow as one
// record (Snapshot), the page's Command, the model's two replies, and the
// state machine that moves a workflow (Apply, Understand, Finish).
//
// Every operation is a pure function of its arguments. Apply, Understand and
// Finish either change the snapshot they are given and return no error, or
// return an error and leave it exactly as it was.
//
// The stored snapshot and every hash of the model use the canonical JSON of
// base/json; lists that were never filled stay null and empty ones [] through
// a read and a write, so a stored and reloaded snapshot hashes the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::workflow {

// ---------------------------------------------------------------- errors

// The four shared error values, recognised by identity (the store returns the
// same values).
inline const Sentinel ErrConflict{"P2_CONFLICT"};  // another task, a stale revision, a reused request id
inline const Sentinel ErrInvalid{"P2_INVALID"};    // malformed or outside a bound
inline const Sentinel ErrScope{"P2_SCOPE"};        // reaches outside what the user authorised
inline const Sentinel ErrState{"P2_STATE"};        // not allowed in the current state

// Reason codes made where they arise (plain error texts, no identity).
inline constexpr std::string_view kCodeCitation = "P2_CITATION";
inline constexpr std::string_view kCodeMailDraft = "P2_MAIL_DRAFT";
inline constexpr std::string_view kCodeVideoPlan = "P2_VIDEO_PLAN";
// Written into Snapshot::Error when questions come again after three rounds;
// never returned.
inline constexpr std::string_view kCodeClarifyLimit = "P2_CLARIFY_LIMIT";

// ---------------------------------------------------------------- states, scenes, kinds

using State = std::string;
inline constexpr std::string_view kUnderstanding = "understanding";
inline constexpr std::string_view kClarifying = "clarifying";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kAwaitingAuthorization = "awaiting_authorization";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kReview = "review";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kDelivering = "delivering";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr std::string_view kSceneCoding = "coding";
inline constexpr std::string_view kSceneKnowledge = "knowledge";
inline constexpr std::string_view kSceneSupport = "support";
inline constexpr std::string_view kSceneSales = "sales";
inline constexpr std::string_view kSceneVideo = "video";

// Command kinds.
inline constexpr std::string_view kAuthorize = "authorize";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kRevise = "revise";
inline constexpr std::string_view kApply = "apply";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kLookup = "lookup";
inline constexpr std::string_view kCheck = "check";
inline constexpr std::string_view kDeliver = "deliver";
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kCancel = "cancel";

// Bounds.
inline constexpr size_t kMaxGoalBytes = 16000;  // goal, brief goal, command text
inline constexpr size_t kMaxSources = 16;
inline constexpr size_t kMaxInputBytes = 65536;   // goal plus source contents; supplement plus answer
inline constexpr size_t kMaxReplyBytes = 524288;  // a model reply Decode reads
inline constexpr size_t kMaxItemBytes = 4000;     // one item of a bounded list
inline constexpr int64_t kMaxClarifyRounds = 3;
inline constexpr size_t kMaxArtifacts = 20;
inline constexpr size_t kMaxChanges = 16;

// ---------------------------------------------------------------- records

// A check program that delivery may run.
struct Check {
  std::string Program;  // absolute path
  json::List<std::string> Args;
  int64_t TimeoutSec = 0;
  std::string SHA256;  // hash of the program file
  bool operator==(const Check&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("program", &Check::Program), json::F("args", &Check::Args),
                      json::F("timeoutSec", &Check::TimeoutSec), json::F("sha256", &Check::SHA256)};
  }
  ZEK_JSON_CODEC(Check);
};

// A media file a video plan may use.
struct Media {
  std::string Path;  // relative to the project folder
  std::string SHA256;
  int64_t Size = 0;
  std::string Kind;  // "image" or "video"
  bool operator==(const Media&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Media::Path), json::F("sha256", &Media::SHA256), json::F("size", &Media::Size),
                      json::F("kind", &Media::Kind)};
  }
  ZEK_JSON_CODEC(Media);
};

// What the user authorises besides the brief.
struct Scope {
  json::List<provider::Binding> Models;  // collaboration bindings (work mode M1)
  json::List<workflow::Check> Checks;
  json::List<workflow::Media> Media;
  std::string MailAccount;     // sender address
  std::string MailConfigHash;  // mail account configuration at start
  json::List<std::string> Recipients;
  int64_t MaxCalls = 0;
  bool operator==(const Scope&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("models", &Scope::Models),
                      json::F("checks", &Scope::Checks),
                      json::F("media", &Scope::Media),
                      json::F("mailAccount", &Scope::MailAccount),
                      json::F("mailConfigHash", &Scope::MailConfigHash),
                      json::F("recipients", &Scope::Recipients),
                      json::F("maxCalls", &Scope::MaxCalls)};
  }
  ZEK_JSON_CODEC(Scope);
};

// The user's authorization.
struct Grant {
  std::string ScopeHash;
  bool Write = false;
  bool operator==(const Grant&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("scopeHash", &Grant::ScopeHash), json::F("write", &Grant::Write)};
  }
  ZEK_JSON_CODEC(Grant);
};

// The model's understanding of the goal.
struct Brief {
  std::string Goal;
  json::List<std::string> Deliverables;
  json::List<std::string> Acceptance;
  bool operator==(const Brief&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("goal", &Brief::Goal), json::F("deliverables", &Brief::Deliverables),
                      json::F("acceptance", &Brief::Acceptance)};
  }
  ZEK_JSON_CODEC(Brief);
};

// One clarifying question.
struct Question {
  std::string ID;
  std::string Text;
  std::string Reason;
  bool operator==(const Question&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Question::ID), json::F("text", &Question::Text),
                      json::F("reason", &Question::Reason)};
  }
  ZEK_JSON_CODEC(Question);
};

// The model's reply in state understanding.
struct UnderstandingResult {
  workflow::Brief Brief;
  json::List<Question> Questions;
  bool operator==(const UnderstandingResult&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("brief", &UnderstandingResult::Brief),
                      json::F("questions", &UnderstandingResult::Questions)};
  }
  ZEK_JSON_CODEC(UnderstandingResult);
};

// A quoted range of source lines.
struct Citation {
  std::string Path;
  std::string SHA256;
  int64_t From = 0;  // first line, from 1
  int64_t To = 0;    // last line, inclusive
  std::string Quote;
  bool operator==(const Citation&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Citation::Path), json::F("sha256", &Citation::SHA256),
                      json::F("from", &Citation::From), json::F("to", &Citation::To),
                      json::F("quote", &Citation::Quote)};
  }
  ZEK_JSON_CODEC(Citation);
};

// A reply mail.
struct MailDraft {
  json::List<std::string> To;
  std::string Subject;
  std::string Body;  // plain text
  bool operator==(const MailDraft&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("to", &MailDraft::To), json::F("subject", &MailDraft::Subject),
                      json::F("body", &MailDraft::Body)};
  }
  ZEK_JSON_CODEC(MailDraft);
};

struct Milestone {
  std::string Title;
  std::string Due;
  std::string Evidence;
  bool operator==(const Milestone&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("title", &Milestone::Title), json::F("due", &Milestone::Due),
                      json::F("evidence", &Milestone::Evidence)};
  }
  ZEK_JSON_CODEC(Milestone);
};

// A sales proposal (not the write gate's Proposal).
struct Proposal {
  std::string Customer;
  std::string Company;
  json::List<Milestone> Milestones;
  bool operator==(const Proposal&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("customer", &Proposal::Customer), json::F("company", &Proposal::Company),
                      json::F("milestones", &Proposal::Milestones)};
  }
  ZEK_JSON_CODEC(Proposal);
};

struct Segment {
  std::string Asset;    // a media path of the scope
  double Start = 0;     // seconds into the asset
  double Duration = 0;  // seconds
  std::string Caption;
  bool operator==(const Segment&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("asset", &Segment::Asset), json::F("start", &Segment::Start),
                      json::F("duration", &Segment::Duration), json::F("caption", &Segment::Caption)};
  }
  ZEK_JSON_CODEC(Segment);
};

// A video plan.
struct Video {
  json::List<Segment> Segments;
  bool Silent = false;
  bool operator==(const Video&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("segments", &Video::Segments), json::F("silent", &Video::Silent)};
  }
  ZEK_JSON_CODEC(Video);
};

// The scene-specific parts of an outcome.
struct SceneResult {
  json::List<Citation> Citations;
  std::optional<MailDraft> Mail;
  std::optional<workflow::Proposal> Proposal;
  std::optional<workflow::Video> Video;
  bool operator==(const SceneResult&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("citations", &SceneResult::Citations),
                      json::F("mail", &SceneResult::Mail, json::kOmitEmpty),
                      json::F("proposal", &SceneResult::Proposal, json::kOmitEmpty),
                      json::F("video", &SceneResult::Video, json::kOmitEmpty)};
  }
  ZEK_JSON_CODEC(SceneResult);
};

// The model's reply in state working.
struct Outcome {
  std::string Summary;
  std::string Content;  // Markdown
  json::List<std::string> ReviewPoints;
  json::List<writegate::Change> Changes;  // scene coding only
  SceneResult Scene;
  bool operator==(const Outcome&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("summary", &Outcome::Summary), json::F("content", &Outcome::Content),
                      json::F("reviewPoints", &Outcome::ReviewPoints), json::F("changes", &Outcome::Changes),
                      json::F("scene", &Outcome::Scene)};
  }
  ZEK_JSON_CODEC(Outcome);
};

// One published file.
struct File {
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;
  std::string MIME;
  bool operator==(const File&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &File::Name), json::F("sha256", &File::SHA256), json::F("size", &File::Size),
                      json::F("mime", &File::MIME)};
  }
  ZEK_JSON_CODEC(File);
};

// One run of a check program.
struct CheckResult {
  std::string Program;
  json::List<std::string> Args;
  int64_t ExitCode = 0;  // -1 when it did not run to an exit
  std::string Output;
  int64_t Millis = 0;
  std::string InputHash;  // result hash of the current sources when it ran
  bool Success = false;
  bool operator==(const CheckResult&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("program", &CheckResult::Program),   json::F("args", &CheckResult::Args),
                      json::F("exitCode", &CheckResult::ExitCode), json::F("output", &CheckResult::Output),
                      json::F("millis", &CheckResult::Millis),     json::F("inputHash", &CheckResult::InputHash),
                      json::F("success", &CheckResult::Success)};
  }
  ZEK_JSON_CODEC(CheckResult);
};

// What delivery achieved for one artifact.
struct Fulfillment {
  std::string ReceiptEvidence;
  json::List<File> Files;
  json::List<CheckResult> Checks;
  bool Rendered = false;
  bool Sent = false;
  std::string MessageID;
  std::string Error;
  bool operator==(const Fulfillment&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("receiptEvidence", &Fulfillment::ReceiptEvidence),
                      json::F("files", &Fulfillment::Files),
                      json::F("checks", &Fulfillment::Checks),
                      json::F("rendered", &Fulfillment::Rendered),
                      json::F("sent", &Fulfillment::Sent),
                      json::F("messageId", &Fulfillment::MessageID),
                      json::F("error", &Fulfillment::Error)};
  }
  ZEK_JSON_CODEC(Fulfillment);
};

// One result of the model.
struct Artifact {
  int64_t Version = 0;  // 1 for the first
  std::string Instruction;
  workflow::Outcome Outcome;
  std::string Hash;  // SHA-256 of the outcome's canonical JSON
  bool Accepted = false;
  bool Applied = false;
  std::optional<writegate::BatchReceipt> Receipt;
  workflow::Fulfillment Fulfillment;
  bool operator==(const Artifact&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &Artifact::Version),
                      json::F("instruction", &Artifact::Instruction),
                      json::F("outcome", &Artifact::Outcome),
                      json::F("hash", &Artifact::Hash),
                      json::F("accepted", &Artifact::Accepted),
                      json::F("applied", &Artifact::Applied),
                      json::F("receipt", &Artifact::Receipt, json::kOmitEmpty),
                      json::F("fulfillment", &Artifact::Fulfillment)};
  }
  ZEK_JSON_CODEC(Artifact);
};

// The whole persisted state of one workflow.
struct Snapshot {
  int64_t Protocol = 0;  // 0 from New; the workbench sets 2
  workflow::Scope Scope;
  std::string WorkMode;
  std::string Dispatch;  // "send", "lookup", "check" or "deliver"
  std::string TaskID;
  std::string Scene;
  workflow::State State;
  workflow::State ResumeState;
  int64_t Revision = 0;
  int64_t ClarifyRounds = 0;
  std::string Goal;
  std::string Supplement;
  std::string Instruction;
  std::string Draft;
  workflow::Brief Brief;
  json::List<Question> Questions;
  json::List<writegate::Snapshot> Sources;
  provider::Binding Binding;
  std::string Root;
  std::optional<workflow::Grant> Grant;
  json::List<Artifact> Artifacts;
  std::string Error;
  std::string ApplyID;
  std::string PermissionHash;
  std::string Owner;

  // What an authorization must match: the goal, brief, owner, engine,
  // project folder and every source, and from protocol 2 the scope and work
  // mode. 64 lower-case hexadecimal digits.
  std::string ScopeHash() const;
  // The sources with the changes of applied artifacts laid over them, in a
  // new list (never null).
  json::List<writegate::Snapshot> CurrentSources() const;

  bool operator==(const Snapshot&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("protocol", &Snapshot::Protocol),
                      json::F("scope", &Snapshot::Scope),
                      json::F("workMode", &Snapshot::WorkMode),
                      json::F("dispatch", &Snapshot::Dispatch),
                      json::F("taskId", &Snapshot::TaskID),
                      json::F("scene", &Snapshot::Scene),
                      json::F("state", &Snapshot::State),
                      json::F("resumeState", &Snapshot::ResumeState),
                      json::F("revision", &Snapshot::Revision),
                      json::F("clarifyRounds", &Snapshot::ClarifyRounds),
                      json::F("goal", &Snapshot::Goal),
                      json::F("supplement", &Snapshot::Supplement),
                      json::F("instruction", &Snapshot::Instruction),
                      json::F("draft", &Snapshot::Draft),
                      json::F("brief", &Snapshot::Brief),
                      json::F("questions", &Snapshot::Questions),
                      json::F("sources", &Snapshot::Sources),
                      json::F("binding", &Snapshot::Binding),
                      json::F("root", &Snapshot::Root),
                      json::F("grant", &Snapshot::Grant, json::kOmitEmpty),
                      json::F("artifacts", &Snapshot::Artifacts),
                      json::F("error", &Snapshot::Error),
                      json::F("applyId", &Snapshot::ApplyID),
                      json::F("permissionHash", &Snapshot::PermissionHash),
                      json::F("owner", &Snapshot::Owner)};
  }
  ZEK_JSON_CODEC(Snapshot);
};

// One request of the user, sent by the page.
struct Command {
  std::string TaskID;
  int64_t Revision = 0;
  std::string RequestID;
  std::string Kind;
  std::string Text;       // the answer or the revision request
  std::string ScopeHash;  // "authorize"
  bool Write = false;     // "authorize": files may be written
  bool operator==(const Command&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Command::TaskID),       json::F("revision", &Command::Revision),
                      json::F("requestId", &Command::RequestID), json::F("kind", &Command::Kind),
                      json::F("text", &Command::Text),           json::F("scopeHash", &Command::ScopeHash),
                      json::F("write", &Command::Write)};
  }
  ZEK_JSON_CODEC(Command);
};

// ---------------------------------------------------------------- operations

// A fresh snapshot in state understanding from a start request. Refuses with
// ErrInvalid: an empty task id, an unknown scene, a blank goal or one over
// 16,000 bytes, more than 16 sources, a source with an invalid path, a path
// repeated ignoring case, a hash that does not match its content ("absent"
// only with empty content), or a goal and contents over 64 KiB together.
// The sources keep their order and their null or empty form.
Result<Snapshot> New(std::string_view task_id, std::string_view scene, std::string_view goal, std::string_view root,
                     const provider::Binding& binding, const json::List<writegate::Snapshot>& sources);

// Strict reading of a model reply (at most 512 KiB; unknown members, a wrong
// type, trailing content and non-finite numbers refused). Every failure is
// ErrInvalid; on failure the target is left as it was.
Status Decode(std::string_view reply, UnderstandingResult& target);
Status Decode(std::string_view reply, Outcome& target);

// True when the list holds least to most items, each not blank and at most
// 4,000 bytes.
bool Bounded(const json::List<std::string>& list, size_t least, size_t most);

// Carries out one command of the user. Errors: ErrConflict, ErrInvalid,
// ErrScope, ErrState.
Status Apply(Snapshot& s, const Command& c);
// Takes the model's brief and questions in state understanding. Errors:
// ErrState, ErrInvalid. Questions after three rounds block the workflow
// without an error.
Status Understand(Snapshot& s, const UnderstandingResult& reply);
// Takes the model's outcome in state working and appends the next artifact.
// Errors: ErrScope, ErrInvalid and those of ValidateScene.
Status Finish(Snapshot& s, const Outcome& outcome);

}  // namespace zek::workflow
