/*
 * Connects byte accesses on the port pair to the CMOS array; ports_ holds the selected index
 * between accesses.
 */
#include "Sim/Board/Models/Cmos.h"

#include "Sim/Board/Bus.h"

namespace sim {

void Cmos::Map(RegionMap& map) {
  map.Port(*this, CmosIndex::kAddress, IndexDataPair::kPorts, ByteOps<&Cmos::Read, &Cmos::Write>());
}

std::uint8_t Cmos::Read(unsigned offset) {
  // The stored index keeps bit 7, so it is masked off here: 0x8F selects byte 0x0F.
  return ports_.Read(offset, [this](std::uint8_t index) { return bytes_[CmosIndex::Of(index).Offset()]; });
}

void Cmos::Write(unsigned offset, std::uint8_t value) {
  ports_.Write(offset, value,
               [this](std::uint8_t index, std::uint8_t v) { bytes_[CmosIndex::Of(index).Offset()] = v; });
}

void Cmos::Reset() {
  bytes_.fill(0);
  ports_.Reset();
}

}  // namespace sim
