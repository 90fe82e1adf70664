// How a scenario ended, and the latch a device sets when the board resets or
// powers off (the machine unwinds out of the driver once the bus access that
// caused it has returned).
#pragma once

#include <array>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Sim/Common/Names.h"

namespace sim {

enum class Outcome {
  Loaded,
  Returned,
  FullReset,
  ColdReset,
  WarmReset,
  CpuReset,
  PowerOff,
  ProviderReset,
  Hang,
  Fault,
};

// The names reports, --expect and the summary use, and what each means.
inline constexpr std::array<Name<Outcome>, 10> kOutcomeNames = {{
    {Outcome::Loaded, "loaded", "a load only: the entry point returned and nothing ended the scenario"},
    {Outcome::Returned, "returned", "the ResetSystem call returned"},
    {Outcome::FullReset, "full-reset", "reset control: full reset (power cycle)"},
    {Outcome::ColdReset, "cold-reset", "reset control: system reset with the cold-reset policy set"},
    {Outcome::WarmReset, "warm-reset", "reset control: system reset with the cold-reset policy clear"},
    {Outcome::CpuReset, "cpu-reset", "reset control: processor-only reset"},
    {Outcome::PowerOff, "power-off", "ACPI sleep type 5 entered"},
    {Outcome::ProviderReset, "provider-reset", "the other reset provider's ResetSystem took the request"},
    {Outcome::Hang, "hang", "neither returned nor reset within the bounds"},
    {Outcome::Fault, "fault", "a firmware or hardware rule broken, or a bad access"},
}};

inline std::string_view OutcomeName(Outcome o) { return NameOf(kOutcomeNames, o); }
inline std::optional<Outcome> OutcomeFromName(std::string_view name) { return FromName(kOutcomeNames, name); }

// Set by a device when the board stops running code, or when software broke
// a rule of the hardware (Fault, with the reason the trace shows). The
// first event wins.
class TerminalLatch {
 public:
  void Set(Outcome o) {
    if (!outcome_) outcome_ = o;
  }
  void Fault(std::string reason) {
    if (outcome_) return;
    outcome_ = Outcome::Fault;
    reason_ = std::move(reason);
  }
  const std::optional<Outcome>& Get() const { return outcome_; }
  // Why the latch holds a fault; empty for the other outcomes.
  const std::string& Reason() const { return reason_; }
  void Clear() {
    outcome_.reset();
    reason_.clear();
  }

 private:
  std::optional<Outcome> outcome_;
  std::string reason_;
};

}  // namespace sim
