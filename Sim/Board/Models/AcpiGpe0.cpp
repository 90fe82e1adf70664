/*
 * Serves the status and enable registers byte by byte, at a port base read from the PM registers
 * each time the bus maps the device.
 */
#include "Sim/Board/Models/AcpiGpe0.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Board/Models/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 8;
}  // namespace

std::uint16_t AcpiGpe0::Base() const { return pm_.Word(board::kPmGpe0Block); }

void AcpiGpe0::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiGpe0::Read, &AcpiGpe0::Write>());
  }
}

std::uint8_t AcpiGpe0::Read(unsigned offset) {
  return offset < Gpe0En::kAddress ? status_.Byte(offset) : enable_.Byte(offset - Gpe0En::kAddress);
}

void AcpiGpe0::Write(unsigned offset, std::uint8_t value) {
  if (offset < Gpe0En::kAddress) {
    // Widened before the shift so that lane 3 fits; 0x80 written at offset 1 clears status bit 15.
    status_.Clear(std::uint32_t{value} << (8 * offset));
  } else {
    enable_.SetByte(offset - Gpe0En::kAddress, value);
  }
}

}  // namespace sim
