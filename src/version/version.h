// The application's version and the compatibility set: the local components
// of this installation with their versions and what pins each of them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace zek::version {

// The application's version.
inline constexpr std::string_view kVersion = "0.6.0";

// One local component.
struct Component {
  std::string Name;
  std::string Kind;
  std::string Vendor;    // a vendor id, or empty
  std::string Version;   // empty when not fixed
  std::string Control;   // control class: "A", "B" or "C"
  std::string PinnedBy;  // what fixes the version
  std::string SHA256;    // the component's hash when known
  std::string Status;    // "bundled" (shipped) or "planned" (not yet shipped)

  bool operator==(const Component&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Component::Name),       json::F("kind", &Component::Kind),
                      json::F("vendor", &Component::Vendor),   json::F("version", &Component::Version),
                      json::F("control", &Component::Control), json::F("pinnedBy", &Component::PinnedBy),
                      json::F("sha256", &Component::SHA256),   json::F("status", &Component::Status)};
  }
  ZEK_JSON_CODEC(Component);
};

// The compatibility set.
struct CompatSet {
  std::string Version;
  std::string Channel;
  json::List<Component> Components;
  std::string Note;

  bool operator==(const CompatSet&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &CompatSet::Version), json::F("channel", &CompatSet::Channel),
                      json::F("components", &CompatSet::Components), json::F("note", &CompatSet::Note)};
  }
  ZEK_JSON_CODEC(CompatSet);
};

// The compiled-in compatibility set, decoded on the first call (unknown
// members ignored); every call returns that first result or its error.
Result<CompatSet> BuiltIn();

// How many times this process has decoded the compiled-in set: 0 before the
// first BuiltIn, 1 after.
int LoadCount();

// The compiled-in document's bytes.
extern const std::string_view kCompatDocument;

}  // namespace zek::version
