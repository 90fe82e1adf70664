// Diagnostic ports: the 8-bit post code port 0xCB0 and the 32-bit port 0xE8.
// Each takes an access of any width whole and records every value written
// to it, with the access width, in order; a read returns the last value
// written (0 after reset).
#pragma once

#include <cstdint>
#include <vector>

#include "Sim/Board/Device.h"

namespace sim {

struct DiagnosticWrite {
  std::uint16_t port = 0;
  unsigned width = 0;
  std::uint32_t value = 0;
  friend bool operator==(const DiagnosticWrite&, const DiagnosticWrite&) = default;
};

class DiagnosticPorts final : public Device {
 public:
  std::string_view Name() const override { return "diagnostic-ports"; }
  void Map(RegionMap& map) override;
  void Reset() override;

  // The two ports' handlers (offset 0 is the port).
  std::uint32_t ReadPostCode(unsigned offset, unsigned width);
  void WritePostCode(unsigned offset, unsigned width, std::uint32_t value);
  std::uint32_t Read32(unsigned offset, unsigned width);
  void Write32(unsigned offset, unsigned width, std::uint32_t value);

  const std::vector<DiagnosticWrite>& Received() const { return received_; }
  // The values the post code port 0xCB0 received, in order.
  std::vector<std::uint8_t> PostCodes() const;

 private:
  std::vector<DiagnosticWrite> received_;
  std::uint32_t lastPostCode_ = 0;
  std::uint32_t last32_ = 0;
};

}  // namespace sim
