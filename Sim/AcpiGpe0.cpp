#include "Sim/AcpiGpe0.h"

#include "Sim/BoardFacts.h"
#include "Sim/Bus.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 8;  // GPE0_STS, GPE0_EN
}

std::uint16_t AcpiGpe0::Base() const { return pm_.Word(board::kPmGpe0Block); }

void AcpiGpe0::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiGpe0::Read, &AcpiGpe0::Write>());
  }
}

std::uint8_t AcpiGpe0::Read(unsigned offset) {
  return static_cast<std::uint8_t>(offset < 4 ? status_ >> (8 * offset) : enable_ >> (8 * (offset - 4)));
}

void AcpiGpe0::Write(unsigned offset, std::uint8_t v) {
  if (offset < 4) {
    status_ &= ~(std::uint32_t{v} << (8 * offset));
  } else {
    const unsigned shift = 8 * (offset - 4);
    enable_ = (enable_ & ~(0xFFu << shift)) | (std::uint32_t{v} << shift);
  }
}

}  // namespace sim
