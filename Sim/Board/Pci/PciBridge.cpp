/*
 * Lays out the registers of a PCI-to-PCI bridge and works out from them what it forwards. The
 * constructor defines the layout, seals it and presets the setup's bus numbers and windows. No
 * window is cached: the accessors decode the registers on each call, so ForwardsConfig and
 * Forwards follow whatever software last wrote.
 */
#include "Sim/Board/Pci/PciBridge.h"

namespace sim {

namespace {

constexpr std::uint16_t kBar0 = 0x10;
constexpr std::uint16_t kPrimaryBus = 0x18;  // then secondary, subordinate, secondary latency
constexpr std::uint16_t kIoBase = 0x1C;
constexpr std::uint16_t kIoLimit = 0x1D;
constexpr std::uint16_t kSecondaryStatus = 0x1E;
constexpr std::uint16_t kMemoryBase = 0x20;
constexpr std::uint16_t kMemoryLimit = 0x22;
constexpr std::uint16_t kPrefetchableWindow = 0x24;  // base, limit, upper base, upper limit: 12 bytes
constexpr std::uint16_t kIoBaseUpper = 0x30;
constexpr std::uint16_t kIoLimitUpper = 0x32;
constexpr std::uint16_t kExpansionRom = 0x38;
constexpr std::uint16_t kBridgeControl = 0x3E;

constexpr std::uint8_t kHeaderType1 = 0x01;
constexpr std::uint32_t kClassPciBridge = 0x060400;
constexpr std::uint16_t kDefaultVendor = 0x1B36;
constexpr std::uint16_t kDefaultDevice = 0x0001;

constexpr std::uint8_t kIoAddressBits = 0xF0;         // address bits 15:12
constexpr std::uint8_t kIo32 = 0x01;                  // 32-bit I/O decoding
constexpr std::uint16_t kMemoryAddressBits = 0xFFF0;  // address bits 31:20

}  // namespace

PciBridge::PciBridge(const PciBridgeSetup& setup, bool multiFunction, const VirtualClock& clock)
    : PciFunction(setup, multiFunction, clock) {
  DefineCommon(setup.vendorId.value_or(kDefaultVendor), setup.deviceId.value_or(kDefaultDevice), kClassPciBridge,
               kHeaderType1, 0);
  // Bit 0 lies outside the writable mask of both I/O registers, so software can read the decoding
  // width but not change it.
  const std::uint8_t ioKind = setup.io32 ? kIo32 : 0;
  Define(kBar0, 8, 0);
  Define(kPrimaryBus, 4, 0, 0xFFFFFFFF);
  Define(kIoBase, 1, ioKind, kIoAddressBits);
  Define(kIoLimit, 1, ioKind, kIoAddressBits);
  Define(kSecondaryStatus, 2, 0);
  Define(kMemoryBase, 2, 0, kMemoryAddressBits);
  Define(kMemoryLimit, 2, 0, kMemoryAddressBits);
  Define(kPrefetchableWindow, 12, 0);
  Define(kIoBaseUpper, 2, 0, setup.io32 ? 0xFFFF : 0);
  Define(kIoLimitUpper, 2, 0, setup.io32 ? 0xFFFF : 0);
  Define(kExpansionRom, 4, 0);
  Define(kBridgeControl, 2, 0);
  // The bus numbers are not marked as decoding; ForwardsConfig reads them at each call.
  for (const std::uint16_t window : {kIoBase, kIoLimit}) MarkDecoding(window, 1);
  for (const std::uint16_t window : {kMemoryBase, kMemoryLimit, kIoBaseUpper, kIoLimitUpper}) MarkDecoding(window, 2);
  SealAndPreset();

  Preset(kPrimaryBus, 1, setup.primaryBus.value_or(setup.bus));
  Preset(kPrimaryBus + 1, 1, setup.secondaryBus);
  Preset(kPrimaryBus + 2, 1, setup.subordinateBus);
  // The low byte keeps address bits 15:12 and carries the width bit again, which IoBase() tests.
  // With 32-bit decoding, a base of 0x1E000 is stored as 0xE1 here and 0x0001 in the upper half.
  Preset(kIoBase, 1, ((setup.ioBase >> 8) & kIoAddressBits) | ioKind);
  Preset(kIoLimit, 1, ((setup.ioLimit >> 8) & kIoAddressBits) | ioKind);
  Preset(kIoBaseUpper, 2, setup.ioBase >> 16);
  Preset(kIoLimitUpper, 2, setup.ioLimit >> 16);
  Preset(kMemoryBase, 2, (setup.memoryBase >> 16) & kMemoryAddressBits);
  Preset(kMemoryLimit, 2, (setup.memoryLimit >> 16) & kMemoryAddressBits);
}

std::uint64_t PciBridge::IoBase() const {
  // The upper half counts only with the width bit set: 0xE1 and 0x0001 give 0x1E000.
  const std::uint64_t upper = (Read8(kIoBase) & kIo32) != 0 ? Read16(kIoBaseUpper) : 0;
  return upper << 16 | static_cast<std::uint64_t>(Read8(kIoBase) & kIoAddressBits) << 8;
}

std::uint64_t PciBridge::IoLimit() const {
  const std::uint64_t upper = (Read8(kIoLimit) & kIo32) != 0 ? Read16(kIoLimitUpper) : 0;
  // The low 12 bits are filled with ones, so a limit register equal to the base register still
  // opens a 4 KiB window.
  return upper << 16 | static_cast<std::uint64_t>(Read8(kIoLimit) & kIoAddressBits) << 8 | 0xFFF;
}

std::uint64_t PciBridge::MemoryBase() const {
  return static_cast<std::uint64_t>(Read16(kMemoryBase) & kMemoryAddressBits) << 16;
}

std::uint64_t PciBridge::MemoryLimit() const {
  // Granularity is 1 MiB: base and limit registers both at 0xFE10 span 0xFE100000 to 0xFE1FFFFF.
  return static_cast<std::uint64_t>(Read16(kMemoryLimit) & kMemoryAddressBits) << 16 | 0xFFFFF;
}

bool PciBridge::ForwardsConfig(std::uint8_t bus) const {
  // Both ends are included: secondary 2 and subordinate 4 take buses 2 to 4, and a subordinate
  // below the secondary takes none.
  return InD0() && SecondaryBus() <= bus && bus <= SubordinateBus();
}

std::optional<PciBridge::Window> PciBridge::Forwards(Space space) const {
  const bool io = space == Space::Port;
  if (!InD0() || !(io ? IoSpaceEnabled() : MemorySpaceEnabled())) return std::nullopt;
  const Window w = io ? Window{IoBase(), IoLimit()} : Window{MemoryBase(), MemoryLimit()};
  // Registers that are all zero do not close a window, since the limit's low bits read as ones;
  // only a base above the limit does.
  if (w.first > w.last) return std::nullopt;
  return w;
}

}  // namespace sim
