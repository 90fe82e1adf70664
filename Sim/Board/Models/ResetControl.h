// The reset control register at 0xCF9 (8-bit). A write with bit 2 (reset
// CPU) set starts a reset, chosen by the same write: bit 3 (full reset) set
// is a full reset (power cycle); else bit 1 (system reset) set is a system
// reset, cold when PM register 0x10 bit 1 is set and warm when it is clear;
// else a processor-only reset. Every write latches bits 1 and 3, which reads
// return; bit 2 never reads back.
#pragma once

#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Board/Register.h"

namespace sim {

class PmRegisters;

struct ResetControlRegister : Register<ResetControlRegister, std::uint8_t> {
  static constexpr std::uint16_t kAddress = 0xCF9;  // port
  SIM_REG_BIT(1, SysRst);                           // system reset
  SIM_REG_BIT(2, RstCpu);                           // reset CPU: starts the reset
  SIM_REG_BIT(3, FullRst);                          // full reset (power cycle)
};

class ResetControl final : public Device {
 public:
  ResetControl(const PmRegisters& pm, TerminalLatch& terminal) : pm_(pm), terminal_(terminal) {}

  std::string_view Name() const override { return "reset-control"; }
  void Map(RegionMap& map) override;
  void Reset() override { latched_ = {}; }

  // The register's byte (offset 0).
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

  std::uint8_t Latched() const { return latched_.Value(); }

 private:
  const PmRegisters& pm_;
  TerminalLatch& terminal_;
  ResetControlRegister latched_;  // bits 1 and 3
};

}  // namespace sim
