/*
 * Pairs stored accounts with models into a flat list of candidates and ranks that list for a
 * route. Candidates asks ModelsForAccount what each usable account can run and leaves the speed
 * empty. Select sorts a copy of the list and fills in the speed through PickSpeed just for what it
 * returns. SpreadAccounts takes one chosen candidate and swaps its account by item position. The
 * functions share no state, and their sorts are stable, so ties keep the order of the list passed
 * in.
 */
#include "orchestrator/pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"

namespace zek::orchestrator {
namespace {

// Stands in for a missing price. It puts unpriced candidates last where cheaper wins, and first
// within their tag group on the acc route, where dearer wins.
constexpr double kUnpricedKey = 1e9;

// Input and output price weigh the same: 1 in and 5 out give 6.
double PriceKey(const Candidate& c) { return c.HasPrice ? c.Price.In + c.Price.Out : kUnpricedKey; }

bool Tagged(const Candidate& c, std::string_view a, std::string_view b) {
  return c.Tags.contains(std::string(a)) || c.Tags.contains(std::string(b));
}

Candidate WithSpeed(const provider::Catalog& catalog, Candidate c, const std::vector<std::string_view>& preferred) {
  c.Binding.Speed = PickSpeed(catalog, c.Binding.Model, preferred);
  return c;
}

}  // namespace

std::vector<provider::Model> ModelsForAccount(const std::vector<provider::Model>& models,
                                              const provider::Account& account) {
  std::vector<provider::Model> own;
  for (const auto& m : models) {
    if (m.AccountID == account.ID) own.push_back(m);
  }
  // Own models replace the vendor's shared ones and are not merged with them: a single own model
  // hides the whole shared list.
  if (!own.empty()) {
    std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
    return own;
  }
  std::vector<provider::Model> shared;
  for (const auto& m : models) {
    if (m.AccountID.empty() && m.Vendor == account.Vendor) shared.push_back(m);
  }
  return shared;
}

std::vector<Candidate> Candidates(const std::vector<provider::Account>& accounts,
                                  const std::vector<provider::Model>& models) {
  std::vector<Candidate> pool;
  for (const auto& a : accounts) {
    if (a.Health == "down") continue;
    for (const auto& m : ModelsForAccount(models, a)) {
      Candidate c;
      c.Binding = provider::Binding{m.Vendor, m.ID, "", a.ID};
      c.Channel = a.Channel;
      // A note that does not parse leaves HasPrice false and the price zero, so readers must test
      // HasPrice to tell "no price" from "free".
      if (auto p = ledger::ParsePriceNote(m.PriceNote)) {
        c.Price = *p;
        c.HasPrice = true;
      }
      c.Tags.insert(m.Tags.begin(), m.Tags.end());
      c.Health = a.Health;
      pool.push_back(std::move(c));
    }
  }
  return pool;
}

provider::Speed PickSpeed(const provider::Catalog& catalog, std::string_view model_id,
                          const std::vector<std::string_view>& preferred) {
  auto m = catalog.FindModel(model_id);
  if (m) {
    for (auto p : preferred) {
      // The caller's order decides, not the model's: with {std, deep} on offer, the preference
      // {fast, std} gives std.
      if (std::find(m->Speeds.begin(), m->Speeds.end(), p) != m->Speeds.end()) return std::string(p);
    }
    if (!m->Speeds.empty()) return m->Speeds.front();
  }
  return std::string(provider::kSpeedStd);
}

Result<std::vector<Candidate>> Select(const provider::Catalog& catalog, std::string_view route,
                                      const std::vector<Candidate>& pool, int64_t vendors) {
  // Also guards the sorted.front() calls below, which need at least one element.
  if (pool.empty()) return Fail(Error("协作池为空：没有可用账号或目录里没有对应模型"));
  std::vector<Candidate> sorted = pool;
  if (route == task::kRouteAcc) {
    std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& b) {
      bool ta = Tagged(a, "balance", "top"), tb = Tagged(b, "balance", "top");
      if (ta != tb) return ta;
      return PriceKey(a) > PriceKey(b);
    });
    // The clamp comes before the cast, so a negative count becomes 2 and not a huge unsigned
    // number.
    size_t want = static_cast<size_t>(std::max<int64_t>(vendors, 2));
    std::vector<Candidate> taken;
    std::set<std::string> seen;
    for (const auto& c : sorted) {
      if (taken.size() >= want) break;
      // insert reports false for a vendor already taken, so each vendor is represented by its
      // best-ranked candidate.
      if (!seen.insert(c.Binding.Vendor).second) continue;
      taken.push_back(WithSpeed(catalog, c, {provider::kSpeedStd, provider::kSpeedDeep, provider::kSpeedFast}));
    }
    // Falling short of the wanted number is accepted from two upwards: 3 wanted with 2 vendors in
    // the pool returns 2.
    if (taken.size() < 2) return Fail(NewError("准路线需要 ≥2 个不同供应商，协作池只有 {} 个", taken.size()));
    return taken;
  }
  if (route == task::kRouteFast) {
    std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& b) {
      bool ta = Tagged(a, "fast", "balance"), tb = Tagged(b, "fast", "balance");
      if (ta != tb) return ta;
      return PriceKey(a) < PriceKey(b);
    });
    return std::vector<Candidate>{WithSpeed(catalog, sorted.front(), {provider::kSpeedFast, provider::kSpeedStd})};
  }
  if (route == task::kRouteEco) {
    std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& b) {
      // Having a price outranks the "cheap" tag, so a priced untagged candidate beats an unpriced
      // cheap one.
      if (a.HasPrice != b.HasPrice) return a.HasPrice;
      bool ca = a.Tags.contains("cheap"), cb = b.Tags.contains("cheap");
      if (ca != cb) return ca;
      return PriceKey(a) < PriceKey(b);
    });
    return std::vector<Candidate>{WithSpeed(catalog, sorted.front(), {provider::kSpeedFast, provider::kSpeedStd})};
  }
  return Fail(NewError("unknown route {}", Quote(route)));
}

Candidate SpreadAccounts(const std::vector<Candidate>& pool, size_t position, const Candidate& chosen) {
  std::vector<Candidate> same;
  for (const auto& c : pool) {
    if (c.Binding.Vendor == chosen.Binding.Vendor && c.Binding.Model == chosen.Binding.Model) same.push_back(c);
  }
  // Also covers a chosen candidate that is not in the pool, where the modulo below would divide by
  // zero.
  if (same.size() < 2) return chosen;
  std::stable_sort(same.begin(), same.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Binding.AccountID < b.Binding.AccountID; });
  Candidate out = same[position % same.size()];
  // Entries built by Candidates carry no speed, so the chosen one is copied over.
  out.Binding.Speed = chosen.Binding.Speed;
  return out;
}

int64_t DistinctVendors(const std::vector<Candidate>& pool) {
  std::set<std::string> v;
  for (const auto& c : pool) v.insert(c.Binding.Vendor);
  return static_cast<int64_t>(v.size());
}

}  // namespace zek::orchestrator
