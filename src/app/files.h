// The project folders as the services see them: the path of one folder of
// a project (`root`), for the file service, the chat turn, file references
// and terminals.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::app {

class Core;

// The path of the project's folder dir_id. An empty id fails with
// "ZEK_PROJECT_NO_ROOT: no directory chosen"; a folder that is not the
// project's with "ZEK_PROJECT_NO_ROOT: directory is not part of this
// project"; other store failures converted with wrap.
Result<std::string> root(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id);

}  // namespace zek::app
