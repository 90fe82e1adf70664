// Test doubles for kit routines tested on their own: a debug library that
// records assertion reports, and a host connector that records every access
// and answers reads from a table.
#ifndef BRISEL_TESTS_KIT_TEST_SUPPORT_H_
#define BRISEL_TESTS_KIT_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Host/HostConnector.h>

namespace kittest {

struct Access {
  std::string what;  // "in", "out", "brk", "cli", "sti", "cpuid"
  unsigned width = 0;
  uint32_t port = 0;
  uint32_t value = 0;
  bool operator==(const Access &) const = default;
};

struct Recorder {
  std::vector<Access> accesses;
  std::vector<std::string> asserts;   // the descriptions passed to DebugAssert
  std::map<uint32_t, uint32_t> reads; // port -> value a read returns (default all ones)
  bool interrupts = true;
  uint32_t cpuid_ebx = 0;
};

// Attaches a fresh recorder to the kit's host back end and returns it.
Recorder &Attach();

}  // namespace kittest

#endif
