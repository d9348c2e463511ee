// Helpers shared by the workflow tests.
#pragma once

#include <string>

#include "base/error.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"

namespace zek::workflow::testing {

// "" for success, else the error's text; a shared code that lost its
// identity reads "no identity: <code>".
inline std::string Code(const Status& st) {
  if (st) return "";
  const Error& e = st.error();
  for (const Sentinel* s : {&ErrConflict, &ErrInvalid, &ErrScope, &ErrState}) {
    if (e.Text() == s->Text() && !Is(e, *s)) return "no identity: " + e.Text();
  }
  return e.Text();
}

inline writegate::Snapshot Src(std::string path, std::string content) {
  std::string hash = writegate::ContentHash(content);
  return writegate::Snapshot{std::move(path), std::move(hash), std::move(content)};
}

inline provider::Binding TestBinding() { return provider::Binding{"anthropic", "claude-test", "std", "acc-1"}; }

// A snapshot made by New, then given protocol 2 and a plain scope.
inline Snapshot Started(std::string scene, json::List<writegate::Snapshot> sources) {
  auto s = New("task-1", scene, "Write the <report> & more", "/home/u/proj", TestBinding(), sources);
  if (!s) return Snapshot{};
  s->Protocol = 2;
  s->WorkMode = "M0";
  s->Scope.MaxCalls = 8;
  s->Owner = "owner-1";
  return *s;
}

}  // namespace zek::workflow::testing
