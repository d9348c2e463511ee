// The collaboration pool: every usable pairing of a stored vendor account
// with a model that account can run, and the choice of worker engines from
// it by the round's route ("fast", "acc" or "eco").
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ledger/ledger.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "task/task.h"

namespace zek::orchestrator {

// One engine choice of the pool.
struct Candidate {
  provider::Binding Binding;  // the speed is set only once selected
  provider::Channel Channel;
  ledger::Price Price;  // per million tokens; zero without a price
  bool HasPrice = false;
  std::set<std::string> Tags;
  std::string Health;
  bool operator==(const Candidate&) const = default;
};

// The pool in account order (as given), each account's models in the order
// of ModelsForAccount; accounts of health "down" give none.
std::vector<Candidate> Candidates(const std::vector<provider::Account>& accounts,
                                  const std::vector<provider::Model>& models);
// The account's own models by order number when it has any, else every
// shared model of its vendor in list order.
std::vector<provider::Model> ModelsForAccount(const std::vector<provider::Model>& models,
                                              const provider::Account& account);
// The first preferred speed the model offers, else its first speed, else
// "std" (also for an unknown model).
provider::Speed PickSpeed(const provider::Catalog& catalog, std::string_view model_id,
                          const std::vector<std::string_view>& preferred);
// The candidates the route takes, each with its speed set (from the
// catalog's model): on "acc" the
// first of each vendor (tagged "top"/"balance" first, dearer first) until
// `vendors` (at least 2) are taken; on "fast" and "eco" one. The list given
// is not reordered. Errors: an empty pool, fewer than 2 vendors on "acc",
// an unknown route.
Result<std::vector<Candidate>> Select(const provider::Catalog& catalog, std::string_view route,
                                      const std::vector<Candidate>& pool, int64_t vendors);
// On the fast route, successive items run the chosen model on the accounts
// that offer it in turn (by account id).
Candidate SpreadAccounts(const std::vector<Candidate>& pool, size_t position, const Candidate& chosen);
// The number of different vendors among the candidates.
int64_t DistinctVendors(const std::vector<Candidate>& pool);

}  // namespace zek::orchestrator
