#include "bridge/page.h"

#include "base/json.h"
#include "base/log.h"

namespace zek::bridge {

extern const std::string_view kPageIndexHTML;
extern const std::string_view kPageIndexJS;
extern const std::string_view kPageStyleCSS;
extern const std::string_view kPageAssetsJSON;

std::map<std::string, PageFile, std::less<>> PageFiles() {
  // assets.json maps each URL path to the file it is served from; the
  // bundle is built with the program, so a path naming another file is a
  // build fault and is left out.
  std::map<std::string, std::string> assets;
  LogDropped(json::Read(kPageAssetsJSON, assets), "page: read assets.json");
  std::map<std::string, PageFile, std::less<>> files;
  for (const auto& [path, file] : assets) {
    if (file == "index.html") {
      files[path] = {"text/html; charset=utf-8", kPageIndexHTML};
    } else if (file == "index.js") {
      files[path] = {"text/javascript; charset=utf-8", kPageIndexJS};
    } else if (file == "style.css") {
      files[path] = {"text/css; charset=utf-8", kPageStyleCSS};
    }
  }
  return files;
}

}  // namespace zek::bridge
