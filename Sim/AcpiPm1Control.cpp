#include "Sim/AcpiPm1Control.h"

#include "Sim/BoardFacts.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 2;  // PM1_CNT
}

std::uint16_t AcpiPm1Control::Base() const { return pm_.Word(board::kPmPm1ControlBlock); }

bool AcpiPm1Control::Decodes(std::uint16_t port) const {
  const std::uint16_t base = Base();
  return base != 0 && port >= base && port < base + kSize;
}

std::uint8_t AcpiPm1Control::ReadByte(unsigned offset) const {
  switch (offset) {
    case 0: return static_cast<std::uint8_t>(control_);
    case 1: return static_cast<std::uint8_t>(control_ >> 8);
    default: return 0xFF;
  }
}

void AcpiPm1Control::WriteByte(unsigned offset, std::uint8_t value) {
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

std::uint32_t AcpiPm1Control::Read(std::uint16_t port, unsigned width) {
  const std::uint16_t base = Base();
  return ReadLanes(port, width, [&](std::uint16_t p) { return ReadByte(static_cast<unsigned>(p - base)); });
}

void AcpiPm1Control::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  const std::uint16_t base = Base();
  WriteLanes(port, width, value,
             [&](std::uint16_t p, std::uint8_t v) { WriteByte(static_cast<unsigned>(p - base), v); });
}

}  // namespace sim
