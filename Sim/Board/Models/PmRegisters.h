// Power-management registers: 256 bytes reached through an index port and a
// data port (8-bit each). A write to the index port selects a register; the
// data port reads and writes the selected one. A write to one of the ACPI
// block bases (0x60..0x69) moves where those blocks decode.
#pragma once

#include <array>
#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

// PM register 0x10: how a system reset through 0xCF9 resets.
struct PmResetPolicy : Register<PmResetPolicy, std::uint8_t> {
  static constexpr std::uint8_t kAddress = 0x10;  // PM register index
  SIM_REG_BIT(1, ColdReset);
};

class PmRegisters final : public Device {
 public:
  PmRegisters() { Reset(); }

  std::string_view Name() const override { return "pm-registers"; }
  void Map(RegionMap& map) override;
  void Reset() override;  // the board's defaults (ACPI block bases), all else 0, index 0

  // Direct access for the board and for other devices that decode at a base
  // these registers hold.
  std::uint8_t Get(std::uint8_t index) const { return regs_[index]; }
  void Set(std::uint8_t index, std::uint8_t value);
  // A 16-bit little-endian pair at index, index+1.
  std::uint16_t Word(std::uint8_t index) const;
  std::uint8_t SelectedIndex() const { return ports_.Index(); }

  // The ports' bytes: offset 0 the index port, 1 the data port.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  std::array<std::uint8_t, 256> regs_{};
  IndexDataPair ports_;
};

}  // namespace sim
