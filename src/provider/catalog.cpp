/*
 * Parses and checks the built-in document once, then answers lookups from it together with a
 * lock-guarded list of user models. DefaultBinding builds on ModelsFor, which chooses between the
 * account's user models and CatalogFor. Models and Vendors return the stored load error, while the
 * other lookups read the parsed lists directly.
 */
#include "provider/catalog.h"

#include <algorithm>
#include <mutex>

namespace zek::provider {

namespace {

struct CatalogFile {
  bool Sample = false;
  json::List<VendorInfo> Vendors;
  json::List<Model> ModelList;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("sample", &CatalogFile::Sample), json::F("vendors", &CatalogFile::Vendors),
                      json::F("models", &CatalogFile::ModelList)};
  }
};

struct Loaded {
  CatalogFile file;
  Error err;
};

const Loaded& Load() {
  // A function-local static is initialised once even when several threads arrive together. The
  // result is const afterwards, so readers need no lock.
  static const Loaded loaded = [] {
    Loaded l;
    auto st = json::Read(kCatalogDocument, l.file);
    if (!st) {
      // Drops anything a failed read has already filled in, so lookups that don't look at err see
      // an empty catalog.
      l.file = CatalogFile{};
      l.err = st.error();
      return l;
    }
    for (const auto& m : l.file.ModelList) {
      if (auto v = ParseVendor(m.Vendor); !v) {
        l.err = Errorf("catalog: model {}: {}", m.ID, v.error());
        break;
      }
      if (m.Speeds.empty()) {
        l.err = Errorf("catalog: model {} has no speeds", m.ID);
        break;
      }
    }
    return l;
  }();
  return loaded;
}

}  // namespace

bool Model::SupportsSpeed(std::string_view speed) const {
  return std::find(Speeds.begin(), Speeds.end(), speed) != Speeds.end();
}

Result<std::vector<Model>> Catalog::Models() const {
  const Loaded& l = Load();
  if (l.err) return Fail(l.err);
  std::vector<Model> out(l.file.ModelList.begin(), l.file.ModelList.end());
  auto user = UserModels();
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

Result<std::vector<VendorInfo>> Vendors() {
  const Loaded& l = Load();
  if (l.err) return Fail(l.err);
  return std::vector<VendorInfo>(l.file.Vendors.begin(), l.file.Vendors.end());
}

bool CatalogIsSample() { return Load().file.Sample; }

std::vector<Model> Catalog::UserModels() const {
  std::shared_lock lk(mu_);
  return user_;
}

void Catalog::SetUserModels(std::vector<Model> models) {
  for (auto& m : models) m.Custom = true;
  // The marking is done before the lock, and the swap leaves the old list in the parameter, which
  // is destroyed after the lock is released. Readers wait just for the swap.
  std::unique_lock lk(mu_);
  user_.swap(models);
}

std::vector<Model> CatalogFor(const Account& account) {
  std::vector<Model> out;
  for (const auto& m : Load().file.ModelList) {
    if (m.Vendor == account.Vendor && !account.ModelDisabled(m.ID)) out.push_back(m);
  }
  return out;
}

std::vector<Model> Catalog::ModelsFor(const Account& account) const {
  if (account.Channel == kChannelSub) return CatalogFor(account);
  std::vector<Model> own;
  for (const auto& m : UserModels()) {
    if (m.AccountID == account.ID) own.push_back(m);
  }
  // Stable, so models with equal Order keep the sequence they were set in: A=2, B=1, C=1 gives B,
  // C, A.
  std::stable_sort(own.begin(), own.end(), [](const Model& a, const Model& b) { return a.Order < b.Order; });
  if (!own.empty()) return own;
  return CatalogFor(account);
}

Binding Catalog::DefaultBinding(const Account& account) const {
  auto list = ModelsFor(account);
  if (list.empty()) return Binding{};
  // Points into the local list, which must not change until the binding is built.
  const Model* model = &list.front();
  if (!account.DefaultModel.empty()) {
    for (const auto& m : list) {
      if (m.ID == account.DefaultModel) {
        model = &m;
        break;
      }
    }
  }
  std::string speed;
  // The account's speed counts only if the model offers it; next come "std", the model's first
  // speed, and "std" again for a model that lists none. An account asking for "fast" on a model
  // with just "deep" gets "deep".
  if (!account.DefaultSpeed.empty() && model->SupportsSpeed(account.DefaultSpeed)) {
    speed = account.DefaultSpeed;
  } else if (model->SupportsSpeed(kSpeedStd)) {
    speed = kSpeedStd;
  } else if (!model->Speeds.empty()) {
    speed = model->Speeds.front();
  } else {
    speed = kSpeedStd;
  }
  return Binding{account.Vendor, model->ID, speed, account.ID};
}

std::optional<Model> Catalog::FindModel(std::string_view id) const {
  {
    // The lock covers the user list alone and ends before the catalog is searched.
    std::shared_lock lk(mu_);
    for (const auto& m : user_) {
      if (m.ID == id) return m;
    }
  }
  for (const auto& m : Load().file.ModelList) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

const Catalog& BuiltInCatalog() {
  static const Catalog* const built_in = new Catalog();  // never destroyed: lookups may run at exit
  return *built_in;
}

ZEK_JSON_CODEC_DEFINE(Model)

}  // namespace zek::provider
