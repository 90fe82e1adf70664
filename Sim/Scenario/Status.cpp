/*
 * Translates between status values and text through the kStatuses table, where the first matching
 * entry wins; an unlisted value becomes a hexadecimal string, an unknown symbol nullopt.
 */
#include "Sim/Scenario/Status.h"

#include <cctype>
#include <cstdio>

namespace sim {

std::string StatusName(EFI_STATUS status) {
  for (const StatusInfo& s : kStatuses) {
    if (s.value == status) return std::string(s.text);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "Status 0x%llX", static_cast<unsigned long long>(status));
  return buf;
}

std::optional<EFI_STATUS> StatusFromSymbol(std::string_view name) {
  for (const StatusInfo& s : kStatuses) {
    if (s.symbol.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      // Only name is upper-cased; the cast keeps negative chars out of toupper.
      same = std::toupper(static_cast<unsigned char>(name[i])) == s.symbol[i];
    }
    if (same) return s.value;
  }
  return std::nullopt;
}

}  // namespace sim
