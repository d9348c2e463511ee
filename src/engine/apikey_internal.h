// The key checks' parts, for the engine's own files and tests: the
// model-list endpoints and the reading of their answers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "provider/provider.h"

namespace zek::engine {

// One vendor's model-list endpoint.
struct APIEndpoint {
  std::string URL;
  std::string Header;                        // the header that carries the key
  std::string Prefix;                        // put before the key in that header
  std::map<std::string, std::string> Extra;  // further headers
  std::string List;                          // the answer's member holding the models
};

// The built-in model-list table on the base addresses (APIBasesWith(overrides)).
std::map<provider::Vendor, APIEndpoint> APIEndpoints(const std::map<provider::Vendor, std::string>& overrides = {});

// The model ids of a model-list answer, in the vendor's order: each
// object's "id", else its "name" without a leading "models/". Empty when the
// body or the member does not read as a list of objects.
json::List<std::string> ListModels(std::string_view body, std::string_view member);

}  // namespace zek::engine
