/*
 * Decodes a write to the reset register into an outcome for the terminal latch, consulting the PM
 * registers for the kind of system reset.
 */
#include "Sim/Board/Models/ResetControl.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Board/Models/PmRegisters.h"

namespace sim {

void ResetControl::Map(RegionMap& map) {
  // One byte: the lanes of a wider access above it are not decoded.
  map.Port(*this, ResetControlRegister::kAddress, 1, ByteOps<&ResetControl::Read, &ResetControl::Write>());
}

std::uint8_t ResetControl::Read(unsigned) { return latched_.Value(); }

void ResetControl::Write(unsigned, std::uint8_t value) {
  const auto written = ResetControlRegister::Of(value);
  // Latched before the early return, so a write that starts no reset still changes what reads
  // return.
  latched_ = ResetControlRegister{}.SetSysRst(written.SysRst()).SetFullRst(written.FullRst());
  if (!written.RstCpu()) return;
  // Full reset is tested first and wins over system reset: 0x0E is a full reset, 0x06 a cold or
  // warm one, 0x04 a processor reset.
  if (written.FullRst()) {
    terminal_.Set(Outcome::FullReset);
  } else if (written.SysRst()) {
    const bool cold = PmResetPolicy::Of(pm_.Get(PmResetPolicy::kAddress)).ColdReset() != 0;
    terminal_.Set(cold ? Outcome::ColdReset : Outcome::WarmReset);
  } else {
    terminal_.Set(Outcome::CpuReset);
  }
}

}  // namespace sim
