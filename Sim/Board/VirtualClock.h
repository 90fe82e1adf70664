// The board's virtual clock, in nanoseconds from power-on. The machine
// advances it (a set time for every port or memory access); devices whose
// state changes with time (a UART shifting its bytes out) read it when they
// are accessed and catch up.
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
 public:
  std::uint64_t NowNs() const { return nowNs_; }
  // Saturates at the clock's end, never wraps: time does not run backwards.
  void Advance(std::uint64_t ns) { nowNs_ = ns > kEndNs - nowNs_ ? kEndNs : nowNs_ + ns; }
  static constexpr std::uint64_t kEndNs = ~std::uint64_t{0};
  void Reset() { nowNs_ = 0; }

 private:
  std::uint64_t nowNs_ = 0;
};

}  // namespace sim
