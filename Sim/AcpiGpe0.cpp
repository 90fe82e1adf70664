#include "Sim/AcpiGpe0.h"

#include "Sim/BoardFacts.h"
#include "Sim/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 8;  // GPE0_STS, GPE0_EN
}

std::uint16_t AcpiGpe0::Base() const { return pm_.Word(board::kPmGpe0Block); }

bool AcpiGpe0::Decodes(std::uint16_t port) const {
  const std::uint16_t base = Base();
  return base != 0 && port >= base && port < base + kSize;
}

std::uint32_t AcpiGpe0::Read(std::uint16_t port, unsigned width) {
  const std::uint16_t base = Base();
  return ReadLanes(port, width, [&](std::uint16_t p) -> std::uint8_t {
    const unsigned offset = static_cast<unsigned>(p - base);
    if (offset < 4) return static_cast<std::uint8_t>(status_ >> (8 * offset));
    if (offset < 8) return static_cast<std::uint8_t>(enable_ >> (8 * (offset - 4)));
    return 0xFF;
  });
}

void AcpiGpe0::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  const std::uint16_t base = Base();
  WriteLanes(port, width, value, [&](std::uint16_t p, std::uint8_t v) {
    const unsigned offset = static_cast<unsigned>(p - base);
    if (offset < 4) {
      status_ &= ~(std::uint32_t{v} << (8 * offset));
    } else if (offset < 8) {
      const unsigned shift = 8 * (offset - 4);
      enable_ = (enable_ & ~(0xFFu << shift)) | (std::uint32_t{v} << shift);
    }
  });
}

}  // namespace sim
