/*
 * Remembers the last value written to each of the two diagnostic ports, so that a read returns it,
 * and logs every write in arrival order until Reset; PostCodes picks the POST code port's writes
 * out of that log, keeping the low byte of each.
 */
#include "Sim/DiagnosticPorts.h"

#include "Sim/BoardFacts.h"

namespace sim {

bool DiagnosticPorts::Decodes(std::uint16_t port) const {
  return port == board::kPostCodePort || port == board::kDiagnostic32Port;
}

std::uint32_t DiagnosticPorts::Read(std::uint16_t port, unsigned) {
  return port == board::kPostCodePort ? lastPostCode_ : last32_;
}

void DiagnosticPorts::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  received_.push_back({port, width, value});
  (port == board::kPostCodePort ? lastPostCode_ : last32_) = value;
}

void DiagnosticPorts::Reset() {
  received_.clear();
  lastPostCode_ = last32_ = 0;
}

std::vector<std::uint8_t> DiagnosticPorts::PostCodes() const {
  std::vector<std::uint8_t> codes;
  for (const DiagnosticWrite& w : received_) {
    if (w.port == board::kPostCodePort) codes.push_back(static_cast<std::uint8_t>(w.value));
  }
  return codes;
}

}  // namespace sim
