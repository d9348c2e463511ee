/*
 * Builds the test-mode folder picker, which reads its file anew on each call, so a test can change
 * the answer between two picks.
 */
#include "window/pickdir.h"

#include "base/text.h"
#include "platform/files.h"

namespace zek::window {

PickDirFunc PickDirFromFile(std::string file, PickDirFunc dialog) {
  return [file = std::move(file), dialog = std::move(dialog)](const std::string& title) -> Result<std::string> {
    if (auto text = platform::ReadFile(file); text) {
      std::string_view path = text::TrimSpace(*text);
      if (!path.empty()) return std::string(path);
    }
    if (dialog) return dialog(title);
    return std::string();
  };
}

}  // namespace zek::window
