/*
 * Turns a service table into the function through which a page calls methods by number, and builds
 * the test-mode folder picker.
 */
#include "window/binding.h"

#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"

namespace zek::window {

// The returned function shares ownership of the table, so it stays valid after the caller lets go.
// An unknown id becomes an error before any method is called.
CallFunc BindServices(std::shared_ptr<const app::ServiceTable> table) {
  return [table = std::move(table)](const Ctx& ctx, uint32_t id, std::string_view args) -> Result<std::string> {
    const app::Method* m = table->FindID(id);
    if (m == nullptr) return Fail(Errorf("unknown method id {}", id));
    return table->Call(ctx, *m, args);
  };
}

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
