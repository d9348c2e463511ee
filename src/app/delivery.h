// A task's delivery document: one Markdown text that gathers the task's
// note, trail, conversation and costs, and the name of the file it is saved
// under in a project folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "context/context.h"
#include "ledger/ledger.h"
#include "trail/trail.h"

namespace zek::app {

// What the document is built from; reads that failed leave their part
// empty.
struct DeliveryInput {
  std::string Title;    // the task's title
  std::string Project;  // the project's name
  std::string Note;
  std::vector<context::Message> Messages;  // in sequence order
  std::vector<trail::Entry> Trail;         // in sequence order
  std::vector<ledger::Entry> Ledger;       // oldest first
};

// The document as exported at `now` (UTC).
std::string DeliveryDocument(const DeliveryInput& in, Time now);

// The title as a file-name part: trimmed ("任务" when blank), every
// character that a file name cannot hold or that would cut or confuse it
// (\ / : * ? " < > |, and the control characters U+0000 to U+001F and
// U+007F) made "-", invalid UTF-8 made U+FFFD, at most 40 characters.
std::string SafeTitle(std::string_view title);

// "交付-<safe title>-<yyyymmdd>-<hhmm>.md" for the time (UTC).
std::string DeliveryFileName(std::string_view title, Time now);

}  // namespace zek::app
