/*
 * Turns an outcome into its report name and back by linear search of one table, so both directions
 * use the same spelling.
 */
#include "Sim/Board/Outcome.h"

#include <array>
#include <utility>

namespace sim {

namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 10> kNames = {{
    {Outcome::Loaded, "loaded"},
    {Outcome::Returned, "returned"},
    {Outcome::FullReset, "full-reset"},
    {Outcome::ColdReset, "cold-reset"},
    {Outcome::WarmReset, "warm-reset"},
    {Outcome::CpuReset, "cpu-reset"},
    {Outcome::PowerOff, "power-off"},
    {Outcome::ProviderReset, "provider-reset"},
    {Outcome::Hang, "hang"},
    {Outcome::Fault, "fault"},
}};

}  // namespace

std::string_view OutcomeName(Outcome o) {
  for (const auto& [outcome, name] : kNames) {
    if (outcome == o) return name;
  }
  // Reached only for a value without a row in the table.
  return "?";
}

std::optional<Outcome> OutcomeFromName(std::string_view n) {
  for (const auto& [outcome, name] : kNames) {
    if (name == n) return outcome;
  }
  // The match is exact and case-sensitive: "Hang" gives nothing.
  return std::nullopt;
}

}  // namespace sim
