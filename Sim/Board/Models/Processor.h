// The processor as the driver sees it: the interrupt flag (set at start;
// cli clears it, sti sets it), CPUID, and the breakpoint instruction (counted;
// execution continues, as with no debugger attached that stops).
//
// CPUID: leaf 0 reports 1 as the highest basic leaf and the vendor string
// "AuthenticAMD"; leaf 1 reports the initial APIC ID in EBX bits 31:24 (a
// board setting, default 0) and zeros elsewhere; every other leaf returns
// zeros, as leaves past the highest one do.
#pragma once

#include <cstdint>

namespace sim {

struct CpuidResult {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Processor {
 public:
  void Reset() {
    interruptsEnabled_ = true;
    breakpoints_ = 0;
  }

  bool InterruptsEnabled() const { return interruptsEnabled_; }
  void SetInterruptFlag(bool enable) { interruptsEnabled_ = enable; }

  CpuidResult Cpuid(std::uint32_t leaf) const;

  void Breakpoint() { ++breakpoints_; }
  unsigned Breakpoints() const { return breakpoints_; }

  std::uint8_t apicId = 0;  // initial APIC ID (board setting)

 private:
  bool interruptsEnabled_ = true;
  unsigned breakpoints_ = 0;
};

}  // namespace sim
