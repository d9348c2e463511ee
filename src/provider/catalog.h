// The model catalog: the built-in document (compiled in, parsed once) plus
// the user models of one core.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"

namespace zek::provider {

// One model, from the built-in catalog or a user model.
struct Model {
  std::string ID;
  std::string Short;
  provider::Vendor Vendor;
  std::string Name;
  int64_t ContextK = 0;
  std::string PriceNote;
  json::List<provider::Speed> Speeds;
  json::List<std::string> Tags;
  bool Custom = false;
  std::string AccountID;  // user models: the owning account
  std::string ModelID;    // the vendor's own model name
  int64_t Order = 0;

  bool SupportsSpeed(std::string_view speed) const;
  bool operator==(const Model&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Model::ID),
                      json::F("short", &Model::Short),
                      json::F("vendor", &Model::Vendor),
                      json::F("name", &Model::Name),
                      json::F("contextK", &Model::ContextK),
                      json::F("priceNote", &Model::PriceNote),
                      json::F("speeds", &Model::Speeds),
                      json::F("tags", &Model::Tags),
                      json::F("custom", &Model::Custom),
                      json::F("accountId", &Model::AccountID, json::kOmitEmpty),
                      json::F("modelId", &Model::ModelID, json::kOmitEmpty),
                      json::F("order", &Model::Order)};
  }
  ZEK_JSON_CODEC(Model);
};

// The catalog's vendor entries, or the load error of the built-in document.
Result<std::vector<VendorInfo>> Vendors();
bool CatalogIsSample();
// Catalog models of the account's vendor minus its disabled ones.
std::vector<Model> CatalogFor(const Account& account);

// The models one core knows: the built-in catalog and the user models the
// core loaded from its store. The core owns one and hands it to what looks
// models up (services, engines, pricing, rounds), so that two cores in one
// process keep their own lists. Safe for concurrent use; a list set is seen
// by every later lookup.
class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The catalog models in catalog order, then the user models; or the load
  // error of the built-in document.
  Result<std::vector<Model>> Models() const;
  // A copy of the user-model list.
  std::vector<Model> UserModels() const;
  // Replaces the user-model list (every copy marked Custom).
  void SetUserModels(std::vector<Model> models);
  // The models an account runs: catalog models for "sub" accounts, otherwise
  // the account's user models by Order, else the catalog's.
  std::vector<Model> ModelsFor(const Account& account) const;
  // The account's default binding; zero when it has no model.
  Binding DefaultBinding(const Account& account) const;
  // A user model first, then the catalog; exact id match.
  std::optional<Model> FindModel(std::string_view id) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Model> user_;
};

// The built-in catalog without user models (never given any): for what
// runs without a core, and where no catalog was handed over.
const Catalog& BuiltInCatalog();

// The built-in catalog document's bytes.
extern const std::string_view kCatalogDocument;

}  // namespace zek::provider
