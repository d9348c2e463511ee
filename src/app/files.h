// The project folders as the services see them: the path of one folder of
// a project (`root`), for the file service, the chat turn, file references
// and terminals; the folders' trees and the documents read from them, for
// the file service and file references.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "localfs/localfs.h"
#include "task/task.h"

namespace zek::app {

class Core;

// The path of the project's folder dir_id. An empty id fails with
// "ZEK_PROJECT_NO_ROOT: no directory chosen"; a folder that is not the
// project's with "ZEK_PROJECT_NO_ROOT: directory is not part of this
// project"; other store failures converted with wrap.
Result<std::string> root(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id);
// That folder held open (root, then localfs::Root::Open).
Result<localfs::Root> heldRoot(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id);

// One project folder with its tree.
struct DirTree {
  task::ProjectDir Dir;
  json::List<localfs::Entry> Entries = json::List<localfs::Entry>::Empty();
  std::string Error;  // the code of a failed listing

  static constexpr auto JsonFields() {
    return std::tuple{json::F("dir", &DirTree::Dir), json::F("entries", &DirTree::Entries),
                      json::F("error", &DirTree::Error)};
  }
};

// The trees of the project's folders (to a depth of 6, at most 2,000
// entries each, a "more" entry where one stops), in folder order; a folder
// that cannot be listed has no entries and the code of its failure.
Result<json::List<DirTree>> Trees(Core& c, const Ctx& ctx, std::string project_id);

// The text document rel of the project's folder, its path as given.
Result<localfs::Doc> Read(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel);

}  // namespace zek::app
