#include "Sim/ResetControl.h"

#include "Sim/BoardFacts.h"
#include "Sim/PmRegisters.h"

namespace sim {

bool ResetControl::Decodes(std::uint16_t port) const { return port == board::kResetControlPort; }

std::uint32_t ResetControl::Read(std::uint16_t, unsigned width) {
  // Only the register's own lane answers; the lanes above it are not decoded.
  return (AllOnes(width) & ~0xFFu) | latched_;
}

void ResetControl::Write(std::uint16_t, unsigned, std::uint32_t value) {
  const auto v = static_cast<std::uint8_t>(value);
  latched_ = v & (kSysRst | kFullRst);
  if ((v & kRstCpu) == 0) return;
  if ((v & kFullRst) != 0) {
    terminal_.Set(Outcome::FullReset);
  } else if ((v & kSysRst) != 0) {
    const bool cold = (pm_.Get(board::kPmResetPolicy) & board::kPmResetPolicyColdBit) != 0;
    terminal_.Set(cold ? Outcome::ColdReset : Outcome::WarmReset);
  } else {
    terminal_.Set(Outcome::CpuReset);
  }
}

}  // namespace sim
