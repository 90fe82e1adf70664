// The name of a signal a fault of the driver raises, for the fault's reason
// ("SIGSEGV"), whichever process the driver ran in.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "a signal";
  }
}

// Why the driver crashed, as the trace says it, whichever process it ran
// in: the signal and the address the processor faulted on. A general
// protection fault (si_code SI_KERNEL) carries no address: the processor
// raises it for an access or a jump through a non-canonical address, whose
// bits 63:47 are not all equal, and the reason says so.
inline std::string CrashReason(int sig, int code, std::uintptr_t address) {
  constexpr int kSiKernel = 0x80;
  if (sig == SIGSEGV && code == kSiKernel) {
    return "SIGSEGV inside the driver (a general protection fault: an access or a jump through a non-canonical "
           "address)";
  }
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(address));
  return std::string(SignalName(sig)) + " inside the driver (address " + hex + ")";
}

// Whether the processor can reach address: bits 63:47 all equal.
inline bool Canonical(std::uint64_t address) {
  const std::uint64_t top = address >> 47;
  return top == 0 || top == (~std::uint64_t{0} >> 47);
}

}  // namespace sim
