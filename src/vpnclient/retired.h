// Service hosts the maker retired, each with its successor of the same
// length. Files that still name a retired host are rewritten on load by
// MigrateRetiredDomains.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace zek::vpnclient {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRetiredHosts{{
    {"vpn.rud.net", "gw.zoraz.ai"},  // the gateway
    {"id.vyrid.io", "id.vyr.team"},  // the identity platform
}};

}  // namespace zek::vpnclient
