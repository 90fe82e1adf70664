// ACPI GPE0 block, at the base held in PM registers 0x68/0x69: GPE0_STS
// (32-bit at base, write one to clear) and GPE0_EN (32-bit at base+4), each
// reachable through its byte lanes. A base of 0 decodes nothing.
#pragma once

#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

class PmRegisters;

struct Gpe0Sts : Register<Gpe0Sts, std::uint32_t> {  // write one to clear
  static constexpr unsigned kAddress = 0;            // offset in the GPE0 block
};
struct Gpe0En : Register<Gpe0En, std::uint32_t> {
  static constexpr unsigned kAddress = 4;  // after GPE0_STS
};

class AcpiGpe0 final : public Device {
 public:
  explicit AcpiGpe0(const PmRegisters& pm) : pm_(pm) {}

  std::string_view Name() const override { return "acpi-gpe0"; }
  void Map(RegionMap& map) override;
  void Reset() override { status_ = {}, enable_ = {}; }

  // A general-purpose event sets status bits.
  void Raise(std::uint32_t bits) { status_.SetValue(status_.Value() | bits); }
  std::uint32_t Status() const { return status_.Value(); }
  std::uint32_t Enable() const { return enable_.Value(); }
  std::uint16_t Base() const;

  // The block's bytes by offset.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  const PmRegisters& pm_;
  Gpe0Sts status_;
  Gpe0En enable_;
};

}  // namespace sim
