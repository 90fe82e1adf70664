/*
 * Builds one fabric node's function 4: the register layout is defined first, then sealed, then
 * given the caller's access-control value.
 */
#include "Sim/Board/Pci/FabricFunction.h"

namespace sim {

namespace {

constexpr std::uint16_t kVendorAmd = 0x1022;
constexpr std::uint16_t kDeviceFabricFunction4 = 0x1464;
constexpr std::uint32_t kClassHostBridge = 0x060000;

PciFunctionSetup Place(std::uint8_t device) {
  PciFunctionSetup s;
  s.bus = 0;
  s.device = device;
  s.function = FabricFunction::kFunction;
  return s;
}

}  // namespace

FabricFunction::FabricFunction(std::uint8_t device, std::uint32_t accessControl, const VirtualClock& clock)
    : PciFunction(Place(device), false, clock) {
  DefineCommon(kVendorAmd, kDeviceFabricFunction4, kClassHostBridge, 0x00, 0);
  Define(kAccessControl, 4, 0, 0xFFFFFFFF);
  SealAndPreset();
  // The register is defined as 0 with all bits writable; the caller's starting value goes in only
  // here, after sealing.
  Preset(kAccessControl, 4, accessControl);
}

}  // namespace sim
