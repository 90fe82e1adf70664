#include "Sim/AcpiPm1Control.h"

#include "Sim/BoardFacts.h"
#include "Sim/Bus.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 2;  // PM1_CNT
}

std::uint16_t AcpiPm1Control::Base() const { return pm_.Word(board::kPmPm1ControlBlock); }

void AcpiPm1Control::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiPm1Control::Read, &AcpiPm1Control::Write>());
  }
}

std::uint8_t AcpiPm1Control::Read(unsigned offset) {
  switch (offset) {
    case 0: return static_cast<std::uint8_t>(control_);
    case 1: return static_cast<std::uint8_t>(control_ >> 8);
    default: return 0xFF;
  }
}

void AcpiPm1Control::Write(unsigned offset, std::uint8_t value) {
  if (offset == 0) {
    control_ = static_cast<std::uint16_t>((control_ & 0xFF00) | value);
    return;
  }
  if (offset != 1) return;
  const auto written = static_cast<std::uint16_t>((control_ & 0x00FF) | (value << 8));
  control_ = static_cast<std::uint16_t>(written & ~board::kPm1CntSlpEn);
  if ((written & board::kPm1CntSlpEn) != 0) {
    const unsigned type = (written & board::kPm1CntSlpTypMask) >> board::kPm1CntSlpTypShift;
    if (type == board::kSleepTypeSoftOff) terminal_.Set(Outcome::PowerOff);
  }
}

}  // namespace sim
