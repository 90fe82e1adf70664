#include "Sim/AcpiPm1Event.h"

#include "Sim/BoardFacts.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 4;  // PM1_STS, PM1_EN
}

std::uint16_t AcpiPm1Event::Base() const { return pm_.Word(board::kPmPm1EventBlock); }

bool AcpiPm1Event::Decodes(std::uint16_t port) const {
  const std::uint16_t base = Base();
  return base != 0 && port >= base && port < base + kSize;
}

std::uint8_t AcpiPm1Event::ReadByte(unsigned offset) const {
  switch (offset) {
    case 0: return static_cast<std::uint8_t>(status_);
    case 1: return static_cast<std::uint8_t>(status_ >> 8);
    case 2: return static_cast<std::uint8_t>(enable_);
    case 3: return static_cast<std::uint8_t>(enable_ >> 8);
    default: return 0xFF;
  }
}

void AcpiPm1Event::WriteByte(unsigned offset, std::uint8_t value) {
  switch (offset) {
    case 0: status_ &= static_cast<std::uint16_t>(~value); break;
    case 1: status_ &= static_cast<std::uint16_t>(~(value << 8)); break;
    case 2: enable_ = static_cast<std::uint16_t>((enable_ & 0xFF00) | value); break;
    case 3: enable_ = static_cast<std::uint16_t>((enable_ & 0x00FF) | (value << 8)); break;
    default: break;
  }
}

std::uint32_t AcpiPm1Event::Read(std::uint16_t port, unsigned width) {
  const std::uint16_t base = Base();
  return ReadLanes(port, width, [&](std::uint16_t p) { return ReadByte(static_cast<unsigned>(p - base)); });
}

void AcpiPm1Event::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  const std::uint16_t base = Base();
  WriteLanes(port, width, value,
             [&](std::uint16_t p, std::uint8_t v) { WriteByte(static_cast<unsigned>(p - base), v); });
}

}  // namespace sim
