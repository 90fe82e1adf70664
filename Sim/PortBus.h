// The port bus: devices plug in and answer the ports they decode. An access
// goes to the first device that decodes its first port; a port nobody
// decodes reads all ones and drops writes, as on a real bus.
#pragma once

#include <cstdint>
#include <vector>

#include "Sim/Device.h"

namespace sim {

class PortBus {
 public:
  // The bus does not own the devices; the board does.
  void Plug(Device& device) { devices_.push_back(&device); }

  std::uint32_t Read(std::uint16_t port, unsigned width);
  void Write(std::uint16_t port, unsigned width, std::uint32_t value);

  // The device answering port now, or null.
  Device* Decoder(std::uint16_t port) const;

 private:
  std::vector<Device*> devices_;
};

}  // namespace sim
