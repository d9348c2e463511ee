// Task notes and saved snippets in the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace zek::store {

inline const Sentinel kSnippetIncomplete{"store: snippet needs a title and a body"};

// The note of one task.
struct Note {
  std::string TaskID;
  std::string Text;
  std::string UpdatedAt;  // the stored time text; empty when the task has no note
  bool operator==(const Note&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Note::TaskID), json::F("text", &Note::Text),
                      json::F("updatedAt", &Note::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Note);
};

// A saved command or prompt, global (empty ProjectID) or for one project.
struct Snippet {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string ProjectID;
  int64_t Order = 0;
  int64_t Uses = 0;
  std::string CreatedAt;  // stored time texts, passed on unparsed
  std::string UpdatedAt;
  bool operator==(const Snippet&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Snippet::ID),
                      json::F("title", &Snippet::Title),
                      json::F("body", &Snippet::Body),
                      json::F("projectId", &Snippet::ProjectID),
                      json::F("order", &Snippet::Order),
                      json::F("uses", &Snippet::Uses),
                      json::F("createdAt", &Snippet::CreatedAt),
                      json::F("updatedAt", &Snippet::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Snippet);
};

Result<Note> GetNote(Store& st, const Ctx& ctx, std::string_view task_id);
// A blank text deletes the note.
Result<Note> SetNote(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view text);
// Global snippets and those of the project.
Result<json::List<Snippet>> ListSnippets(Store& st, const Ctx& ctx, std::string_view project_id);
Result<Snippet> SaveSnippet(Store& st, const Ctx& ctx, Snippet s);
Status DeleteSnippet(Store& st, const Ctx& ctx, std::string_view id);
// Counts one use; an unknown id is no error.
Status UseSnippet(Store& st, const Ctx& ctx, std::string_view id);

}  // namespace zek::store
