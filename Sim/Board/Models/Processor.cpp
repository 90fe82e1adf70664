/*
 * Builds each CPUID answer from a zeroed result.
 */
#include "Sim/Board/Models/Processor.h"

namespace sim {

CpuidResult Processor::Cpuid(std::uint32_t leaf) const {
  CpuidResult r;
  if (leaf == 0) {
    r.eax = 1;
    r.ebx = 0x68747541;  // "Auth"
    r.edx = 0x69746E65;  // "enti"
    r.ecx = 0x444D4163;  // "cAMD"
  } else if (leaf == 1) {
    // An APIC ID of 2 gives 0x02000000; widening first keeps the shift unsigned.
    r.ebx = std::uint32_t{apicId} << 24;
  }
  return r;
}

}  // namespace sim
