// The name of a signal a fault of the driver raises, for the fault's reason
// ("SIGSEGV"), whichever process the driver ran in.
#pragma once

#include <csignal>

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

}  // namespace sim
