// ACPI PM1 control block, at the base held in PM registers 0x62/0x63:
// PM1_CNT (16-bit). A write with SLP_EN (bit 13) set enters the sleep type in
// SLP_TYP (bits 12:10) of the same write: type 5 (soft off) powers the board
// off, which ends the scenario; this board models no other sleep state, so
// the other types only latch. SLP_EN always reads back 0. Byte accesses
// reach the register through its byte lanes (SLP_EN and SLP_TYP share the
// high byte). A base of 0 decodes nothing.
#pragma once

#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Board/Register.h"

namespace sim {

class PmRegisters;

struct Pm1Cnt : Register<Pm1Cnt, std::uint16_t> {
  SIM_REG_BIT(0, SciEn);
  SIM_REG_FIELD(12, 10, SlpTyp);
  SIM_REG_BIT(13, SlpEn);  // write-only: starts the sleep, reads 0
};

class AcpiPm1Control final : public Device {
 public:
  AcpiPm1Control(const PmRegisters& pm, TerminalLatch& terminal) : pm_(pm), terminal_(terminal) {}

  std::string_view Name() const override { return "acpi-pm1-control"; }
  void Map(RegionMap& map) override;
  void Reset() override { control_ = {}; }

  std::uint16_t Control() const { return control_.Value(); }
  // As earlier firmware or an OS left it (SLP_EN is dropped: it never reads back).
  void SetControl(std::uint16_t value) { control_.SetValue(value).SetSlpEn(0); }
  std::uint16_t Base() const;

  // The block's bytes by offset.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  const PmRegisters& pm_;
  TerminalLatch& terminal_;
  Pm1Cnt control_;  // SLP_EN never stored
};

}  // namespace sim
