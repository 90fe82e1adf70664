// A device on the bus: it maps the regions it decodes, as its registers (or
// those of the device that places it) stand, and resets to its power-on
// state. The bus asks it to map again only after some device said that a
// register write moved decoding; between such writes the bus answers every
// access from its decode map.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

class Bus;
class RegionMap;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view Name() const = 0;
  // Adds the regions the device decodes now (Sim/Board/Bus.h).
  virtual void Map(RegionMap& map) = 0;
  virtual void Reset() = 0;

 protected:
  // A register of this device that moves decoding (its own or another
  // device's) was written: the bus maps every device again before the next
  // access. Does nothing for a device that is not plugged into a bus.
  void DecodingMoved();

 private:
  friend class Bus;
  Bus* bus_ = nullptr;
};

// All ones in the low width bits: what a read nobody answers returns.
constexpr std::uint32_t AllOnes(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

}  // namespace sim
