// ACPI PM1 event block, at the base held in PM registers 0x60/0x61:
// PM1_STS (16-bit at base, write one to clear; bit 15 WAK_STS, bit 8
// PWRBTN_STS) and PM1_EN (16-bit at base+2). Byte, word and dword accesses
// reach the registers through their byte lanes. A base of 0 decodes nothing.
#pragma once

#include <cstdint>

#include "Sim/Device.h"

namespace sim {

class PmRegisters;

class AcpiPm1Event final : public Device {
 public:
  explicit AcpiPm1Event(const PmRegisters& pm) : pm_(pm) {}

  std::string_view Name() const override { return "acpi-pm1-event"; }
  void Map(RegionMap& map) override;
  void Reset() override { status_ = enable_ = 0; }

  // A hardware event sets status bits (e.g. the power button).
  void Raise(std::uint16_t bits) { status_ |= bits; }
  std::uint16_t Status() const { return status_; }
  std::uint16_t Enable() const { return enable_; }
  std::uint16_t Base() const;

  // The block's bytes by offset.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  const PmRegisters& pm_;
  std::uint16_t status_ = 0;
  std::uint16_t enable_ = 0;
};

}  // namespace sim
