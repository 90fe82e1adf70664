#include "Sim/ResetControl.h"

#include "Sim/BoardFacts.h"
#include "Sim/Bus.h"
#include "Sim/PmRegisters.h"

namespace sim {

void ResetControl::Map(RegionMap& map) {
  // One byte: the lanes of a wider access above it are not decoded.
  map.Port(*this, board::kResetControlPort, 1, ByteOps<&ResetControl::Read, &ResetControl::Write>());
}

std::uint8_t ResetControl::Read(unsigned) { return latched_; }

void ResetControl::Write(unsigned, std::uint8_t v) {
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
