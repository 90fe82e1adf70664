// How a scenario ended, and the latch a device sets when the board resets or
// powers off (the machine unwinds out of the driver once the bus access that
// caused it has returned).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sim {

enum class Outcome {
  Loaded,         // a load only: the entry point returned and nothing ended the scenario
  Returned,       // the ResetSystem call returned
  FullReset,      // reset control: full reset (power cycle)
  ColdReset,      // reset control: system reset with the cold-reset policy set
  WarmReset,      // reset control: system reset with the cold-reset policy clear
  CpuReset,       // reset control: processor-only reset
  PowerOff,       // ACPI sleep type 5 entered
  ProviderReset,  // the other reset provider's ResetSystem (--reset-protocol-present) took the request
  Hang,           // neither returned nor reset within the bounds
  Fault,          // a firmware rule broken (e.g. a boot service after exit) or a bad access
};

std::string_view OutcomeName(Outcome o);  // "full-reset", "warm-reset", "returned", ...
std::optional<Outcome> OutcomeFromName(std::string_view name);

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
