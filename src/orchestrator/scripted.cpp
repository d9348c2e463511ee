/*
 * Builds JSON answers out of the JSON found inside a prompt, with no model involved. Both
 * functions work alike: find where the data starts, parse it into a private struct, fill in an
 * answer with one item per file or group, and write that as a string. A prompt without the
 * expected data gives an error. Ids and hashes are copied from the prompt and not computed, so the
 * answer refers to exactly what the prompt showed.
 */
#include "orchestrator/scripted.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "orchestrator/arbitration.h"
#include "writegate/writegate.h"

namespace zek::orchestrator {

namespace {

// The authorized-file snapshot of a prompt: one snapshot, or `files`.
struct PromptSnapshot {
  std::string Path, SHA256, Content;
  std::vector<writegate::Snapshot> Files;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &PromptSnapshot::Path), json::F("before_sha256", &PromptSnapshot::SHA256),
                      json::F("content", &PromptSnapshot::Content), json::F("files", &PromptSnapshot::Files)};
  }
};

// The arbitration input in a lead's prompt.
struct PromptArbitration {
  std::string Goal;
  std::vector<ArbitrationGroup> Groups;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("goal", &PromptArbitration::Goal), json::F("groups", &PromptArbitration::Groups)};
  }
};

// An arbitration answer.
struct ChoiceList {
  json::List<ArbitrationChoice> Groups = json::List<ArbitrationChoice>::Empty();
  static constexpr auto JsonFields() { return std::tuple{json::F("groups", &ChoiceList::Groups)}; }
};

}  // namespace

Result<std::string> ScriptedProposal(std::string_view prompt, const std::optional<std::string>& content,
                                     std::string_view append) {
  static constexpr std::string_view kMarker = "\nAuthorized file snapshot (data):\n";
  // Searches from the end, so an earlier copy of the marker in the prompt text is passed over.
  size_t at = prompt.rfind(kMarker);
  if (at == std::string_view::npos) return Fail(Error("script: no authorized file snapshot in the prompt"));
  PromptSnapshot snap;
  ZEK_TRY(json::Read(prompt.substr(at + kMarker.size()), snap, json::Mode::kFirstValue));
  std::vector<writegate::Snapshot> files = snap.Files;
  // The single-snapshot form becomes a list of one, so the loop below serves both forms.
  if (files.empty()) files.push_back({snap.Path, snap.SHA256, snap.Content});
  writegate::Proposal out;
  out.Conclusion = "scripted proposal";
  out.Evidence = json::List<json::Raw>::Empty();
  out.Changes = json::List<writegate::Change>::Empty();
  for (const auto& f : files) {
    // An empty string in content still replaces the file; just an absent one leads to appending.
    // The hash stays that of the text before the change.
    out.Changes.push_back({f.Path, f.SHA256, content ? *content : f.Content + std::string(append)});
  }
  return json::Write(out);
}

Result<std::string> ScriptedArbitration(std::string_view prompt, std::string_view how) {
  // Takes the first match and needs this exact spelling: "goal" as the first key, with no spaces.
  size_t at = prompt.find("{\"goal\":");
  if (at == std::string_view::npos) return Fail(Error("script: no arbitration input in the prompt"));
  PromptArbitration in;
  ZEK_TRY(json::Read(prompt.substr(at), in, json::Mode::kFirstValue));
  bool abstain = how == "abstain";
  if (!abstain && !text::HasPrefix(how, "select:")) return Fail(Error("script: arbitrate is select:VENDOR or abstain"));
  // 7 is the length of "select:", so "select:openai" leaves "openai".
  std::string vendor = abstain ? "" : std::string(how.substr(7));
  ChoiceList out;
  for (const auto& g : in.Groups) {
    ArbitrationChoice c;
    c.GroupID = g.ID;
    c.Decision = abstain ? "abstain" : "select";
    c.EvidenceIDs = json::List<std::string>::Empty();
    for (const auto& cand : g.Candidates) {
      c.EvidenceIDs.push_back(cand.ID);
      // The first candidate of the vendor wins, since a filled SelectedID blocks later ones. Every
      // candidate is still listed as evidence, whichever is selected.
      if (!abstain && cand.Binding.Vendor == vendor && c.SelectedID.empty()) {
        c.SelectedID = cand.ID;
        c.SelectedHash = cand.Hash;
      }
    }
    c.Reason = abstain ? "the candidates disagree and the evidence does not settle it"
                       : "the " + vendor + " candidate is the better supported one";
    c.Differences = fmt::format("compared {} candidates", g.Candidates.size());
    out.Groups.push_back(std::move(c));
  }
  return json::Write(out);
}

}  // namespace zek::orchestrator
