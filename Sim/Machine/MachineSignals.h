// What a machine keeps while the driver runs: the signal dispositions and
// the alternate stack it replaced (Sim/Machine/MachineSignals.cpp), restored when
// the outermost call into the driver ends.
#pragma once

#include <csignal>
#include <vector>

#include "Sim/Machine/Machine.h"

namespace sim {

// The signals a fault of the driver raises.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

struct Machine::SavedSignals {
  struct sigaction alarm {};
  struct sigaction crash[sizeof kCrashSignals / sizeof kCrashSignals[0]]{};
  stack_t altStack{};
  bool ownAltStack = false;
  std::vector<char> altStackMemory;
  volatile sig_atomic_t watchdogMs = 0;  // the scenario's budget; 0: none
  volatile sig_atomic_t idleLimitMs = 0;
};

}  // namespace sim
