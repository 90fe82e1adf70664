/*
 * Serves the status and enable words byte by byte, at the port base the PM registers hold when Map
 * runs. Status writes clear bits, while enable writes replace bytes.
 */
#include "Sim/Board/Models/AcpiPm1Event.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Board/Models/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 4;
}  // namespace

std::uint16_t AcpiPm1Event::Base() const { return pm_.Word(board::kPmPm1EventBlock); }

void AcpiPm1Event::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiPm1Event::Read, &AcpiPm1Event::Write>());
  }
}

std::uint8_t AcpiPm1Event::Read(unsigned offset) {
  return offset < Pm1En::kAddress ? status_.Byte(offset) : enable_.Byte(offset - Pm1En::kAddress);
}

void AcpiPm1Event::Write(unsigned offset, std::uint8_t value) {
  if (offset < Pm1En::kAddress) {
    // Shifting the byte into its lane leaves zeros in the other, which clear nothing: 0x80 at
    // offset 1 becomes 0x8000.
    status_.Clear(static_cast<std::uint16_t>(value << (8 * offset)));
  } else {
    enable_.SetByte(offset - Pm1En::kAddress, value);
  }
}

}  // namespace sim
