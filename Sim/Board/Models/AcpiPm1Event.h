// ACPI PM1 event block, at the base held in PM registers 0x60/0x61:
// PM1_STS (16-bit at base, write one to clear; bit 15 WAK_STS, bit 8
// PWRBTN_STS) and PM1_EN (16-bit at base+2). Byte, word and dword accesses
// reach the registers through their byte lanes. A base of 0 decodes nothing.
#pragma once

#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

class PmRegisters;

struct Pm1Sts : Register<Pm1Sts, std::uint16_t> {  // write one to clear
  static constexpr unsigned kAddress = 0;          // offset in the PM1 event block
  SIM_REG_BIT(8, PwrBtnSts);
  SIM_REG_BIT(15, WakSts);
};
struct Pm1En : Register<Pm1En, std::uint16_t> {
  static constexpr unsigned kAddress = 2;  // after PM1_STS
};

class AcpiPm1Event final : public Device {
 public:
  explicit AcpiPm1Event(const PmRegisters& pm) : pm_(pm) {}

  std::string_view Name() const override { return "acpi-pm1-event"; }
  void Map(RegionMap& map) override;
  void Reset() override { status_ = {}, enable_ = {}; }

  // A hardware event sets status bits (e.g. the power button).
  void Raise(std::uint16_t bits) { status_.SetValue(status_.Value() | bits); }
  std::uint16_t Status() const { return status_.Value(); }
  std::uint16_t Enable() const { return enable_.Value(); }
  // As earlier firmware or an OS left it.
  void SetEnable(std::uint16_t value) { enable_.SetValue(value); }
  std::uint16_t Base() const;

  // The block's bytes by offset.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  const PmRegisters& pm_;
  Pm1Sts status_;
  Pm1En enable_;
};

}  // namespace sim
