// A PCI-to-PCI bridge: a function with a type-1 header (header type 0x01,
// class 060400h), as the PCI-to-PCI Bridge Architecture 1.2 lays it out.
//
// Its own registers (past the common header of Sim/Board/Pci/PciFunction.h):
//   0x10, 0x14  BARs: none (read 0)
//   0x18 primary, 0x19 secondary, 0x1A subordinate bus number, 0x1B
//        secondary latency timer: read/write
//   0x1C I/O base, 0x1D I/O limit: bits 7:4 address bits 15:12, read/write;
//        bits 3:0 read 1 with 32-bit I/O decoding, else 0
//   0x30 I/O base upper 16 bits, 0x32 I/O limit upper 16 bits: address bits
//        31:16, read/write with 32-bit I/O decoding, else read 0
//   0x1E secondary status: 0
//   0x20 memory base, 0x22 memory limit: bits 15:4 address bits 31:20,
//        read/write; bits 3:0 read 0
//   0x24..0x2F prefetchable memory window: not implemented (read 0)
//   0x38 expansion ROM: none; 0x3E bridge control: not modelled (reads 0,
//        ignores writes), so ISA and VGA forwarding never happen
//
// Forwarding, from the primary bus to the secondary side, only while the
// bridge is in D0:
//   configuration: a type-1 cycle for bus N with secondary <= N <=
//     subordinate; the bridge turns it into a type-0 cycle on its secondary
//     bus when N is the secondary bus, and passes it on as type 1 otherwise.
//     The command register plays no part.
//   I/O: ports from base (bits 15:12 from the I/O base register, 31:16 from
//     its upper half) to limit (likewise, with bits 11:0 all ones), while
//     command bit 0 is set.
//   memory: addresses from base (bits 31:20 from the memory base) to limit
//     (bits 19:0 all ones), while command bit 1 is set.
// A window whose base lies above its limit forwards nothing. A write to a
// window register moves decoding (the bus maps the BARs behind it again).
#pragma once

#include <cstdint>
#include <optional>

#include "Sim/Board/Bus.h"
#include "Sim/Board/Pci/PciFunction.h"

namespace sim {

class PciBridge final : public PciFunction {
 public:
  struct Window {
    std::uint64_t first, last;
  };

  // The setup must have passed CheckPciSetup.
  PciBridge(const PciBridgeSetup& setup, bool multiFunction, const VirtualClock& clock);

  std::uint8_t PrimaryBus() const { return Read8(0x18); }
  std::uint8_t SecondaryBus() const { return Read8(0x19); }
  std::uint8_t SubordinateBus() const { return Read8(0x1A); }
  // The windows as the registers hold them now: first and last address.
  std::uint64_t IoBase() const;
  std::uint64_t IoLimit() const;
  std::uint64_t MemoryBase() const;
  std::uint64_t MemoryLimit() const;

  // Does the bridge pass this on to its secondary side now?
  bool ForwardsConfig(std::uint8_t bus) const;
  // The window of the space it forwards now, or none.
  std::optional<Window> Forwards(Space space) const;
};

}  // namespace sim
