// The processor fabric's function 4 of one fabric node: bus 0, device 0x18
// + n (n = 0..7), function 4, a type-0 header (vendor 1022h, device 1464h,
// class 060000h, no BARs) with the access-control register at 0x44: 32 bits,
// all read/write, power-on 0. Its bit 0 lets 0xCF8 carry extended register
// numbers: while it is set, bits 27:24 of the address latch are register
// bits 11:8 for the configuration cycles that this node's processors issue
// (Sim/Board/Pci/PciConfigPorts.h says which node that is). The node's other
// functions are not modelled.
#pragma once

#include <cstdint>

#include "Sim/Board/Pci/PciFunction.h"

namespace sim {

class FabricFunction final : public PciFunction {
 public:
  static constexpr std::uint8_t kFirstDevice = 0x18;
  static constexpr std::uint8_t kFunction = 4;
  static constexpr std::uint16_t kAccessControl = 0x44;
  static constexpr std::uint32_t kExtendedCf8 = 0x00000001;

  // The function of node device - 0x18, its access-control register at
  // accessControl.
  FabricFunction(std::uint8_t device, std::uint32_t accessControl, const VirtualClock& clock);

  bool ExtendedRegistersInCf8() const { return (Read32(kAccessControl) & kExtendedCf8) != 0; }
};

}  // namespace sim
