// Test doubles for kit routines tested on their own: a debug library that
// records assertion reports, and a host connector that records every access
// and answers reads from a table.
#ifndef BRISEL_TESTS_KIT_TEST_SUPPORT_H_
#define BRISEL_TESTS_KIT_TEST_SUPPORT_H_

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Host/HostConnector.h>

namespace kittest {

struct Access {
  std::string what;  // "in", "out", "brk", "cli", "sti", "cpuid"
  unsigned width = 0;
  uint32_t port = 0;
  uint32_t value = 0;
  bool operator==(const Access&) const = default;
};

struct Recorder {
  std::vector<Access> accesses;
  std::vector<std::string> asserts;       // the descriptions passed to DebugAssert
  std::vector<std::string> assert_files;  // the file names passed with them
  std::map<uint32_t, uint32_t> reads;     // port -> value a read returns (default all ones)
  // port -> values that successive reads return, in order, before `reads`
  // answers again.
  std::map<uint32_t, std::deque<uint32_t>> script;
  // Ports that hold what was last written to them, as an address latch does:
  // a write there sets the port's entry of `reads`.
  std::set<uint32_t> latches;
  bool interrupts = true;
  uint32_t cpuid_ebx = 0;
};

// Attaches a fresh recorder to the kit's host back end and returns it.
Recorder& Attach();

}  // namespace kittest

#endif
