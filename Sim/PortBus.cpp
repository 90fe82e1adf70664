/*
 * Looks up the decoder afresh on each access, so plug order settles overlaps, and masks values to
 * the access width both ways.
 */
#include "Sim/PortBus.h"

namespace sim {

Device* PortBus::Decoder(std::uint16_t port) const {
  for (Device* d : devices_) {
    if (d->Decodes(port)) return d;
  }
  return nullptr;
}

std::uint32_t PortBus::Read(std::uint16_t port, unsigned width) {
  Device* d = Decoder(port);
  return d != nullptr ? d->Read(port, width) & AllOnes(width) : AllOnes(width);
}

void PortBus::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  if (Device* d = Decoder(port)) d->Write(port, width, value & AllOnes(width));
}

}  // namespace sim
