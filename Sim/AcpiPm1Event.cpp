#include "Sim/AcpiPm1Event.h"

#include "Sim/BoardFacts.h"
#include "Sim/Bus.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 4;  // PM1_STS, PM1_EN
}

std::uint16_t AcpiPm1Event::Base() const { return pm_.Word(board::kPmPm1EventBlock); }

void AcpiPm1Event::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiPm1Event::Read, &AcpiPm1Event::Write>());
  }
}

std::uint8_t AcpiPm1Event::Read(unsigned offset) {
  switch (offset) {
    case 0: return static_cast<std::uint8_t>(status_);
    case 1: return static_cast<std::uint8_t>(status_ >> 8);
    case 2: return static_cast<std::uint8_t>(enable_);
    case 3: return static_cast<std::uint8_t>(enable_ >> 8);
    default: return 0xFF;
  }
}

void AcpiPm1Event::Write(unsigned offset, std::uint8_t value) {
  switch (offset) {
    case 0: status_ &= static_cast<std::uint16_t>(~value); break;
    case 1: status_ &= static_cast<std::uint16_t>(~(value << 8)); break;
    case 2: enable_ = static_cast<std::uint16_t>((enable_ & 0xFF00) | value); break;
    case 3: enable_ = static_cast<std::uint16_t>((enable_ & 0x00FF) | (value << 8)); break;
    default: break;
  }
}

}  // namespace sim
