/*
 * Logs the writes to both diagnostic ports in one shared list, so their relative order is kept,
 * and holds the last value of each port separately for reads.
 */
#include "Sim/Board/Models/DiagnosticPorts.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"

namespace sim {

void DiagnosticPorts::Map(RegionMap& map) {
  map.Port(*this, board::kPostCodePort, 1,
           AccessOps<&DiagnosticPorts::ReadPostCode, &DiagnosticPorts::WritePostCode>(kAnyWidth));
  map.Port(*this, board::kDiagnostic32Port, 1,
           AccessOps<&DiagnosticPorts::Read32, &DiagnosticPorts::Write32>(kAnyWidth));
}

std::uint32_t DiagnosticPorts::ReadPostCode(unsigned, unsigned) { return lastPostCode_; }

void DiagnosticPorts::WritePostCode(unsigned, unsigned width, std::uint32_t value) {
  received_.push_back({board::kPostCodePort, width, value});
  lastPostCode_ = value;
}

std::uint32_t DiagnosticPorts::Read32(unsigned, unsigned) { return last32_; }

void DiagnosticPorts::Write32(unsigned, unsigned width, std::uint32_t value) {
  received_.push_back({board::kDiagnostic32Port, width, value});
  last32_ = value;
}

void DiagnosticPorts::Reset() {
  // Received() hands out this list by reference, so a caller that needs the entries after a reset
  // must copy them first.
  received_.clear();
  lastPostCode_ = last32_ = 0;
}

std::vector<std::uint8_t> DiagnosticPorts::PostCodes() const {
  std::vector<std::uint8_t> codes;
  for (const DiagnosticWrite& w : received_) {
    // The log keeps the full value, and the cast takes its low byte: a 16-bit write of 0x1234
    // yields the single code 0x34.
    if (w.port == board::kPostCodePort) codes.push_back(static_cast<std::uint8_t>(w.value));
  }
  return codes;
}

}  // namespace sim
