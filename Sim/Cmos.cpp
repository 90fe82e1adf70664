/*
 * Answers the CMOS port pair: the first port holds an index, and the second reads or writes the
 * byte it selects.
 */
#include "Sim/Cmos.h"

#include "Sim/Bus.h"

namespace sim {

// Map claims both ports as one run of two, so they must be adjacent.
static_assert(board::kCmosDataPort == board::kCmosIndexPort + 1);

void Cmos::Map(RegionMap& map) { map.Port(*this, board::kCmosIndexPort, 2, ByteOps<&Cmos::Read, &Cmos::Write>()); }

std::uint8_t Cmos::Read(unsigned offset) { return offset == 0 ? index_ : bytes_[Offset()]; }

void Cmos::Write(unsigned offset, std::uint8_t value) {
  if (offset == 0) {
    index_ = value;
  } else {
    bytes_[Offset()] = value;
  }
}

void Cmos::Reset() {
  bytes_.fill(0);
  index_ = 0;
}

}  // namespace sim
