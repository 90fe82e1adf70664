// The board's PCI hierarchy: bus 0 behind the host bridge, the bridges and
// the buses behind them, and the functions on each bus, built from the
// board's PciSetup. It routes configuration cycles by bus number, and I/O
// and memory accesses by the BARs and bridge windows as they stand at each
// access.
//
// Configuration: the host bridge issues a cycle for bus 0 as type 0 on bus
// 0; one for bus N > 0 as type 1 on bus 0, which reaches bus N only through
// the bridges whose secondary..subordinate range holds N (Sim/Board/Pci/PciBridge.h).
// A cycle nobody claims, or that reaches no function at its device and
// function number, ends in a master abort: reads give all ones, writes are
// dropped. A cycle to a function that is recovering from D3hot, or one a
// recovering bridge would forward, is not carried out either (all ones,
// dropped) and latches a fault (Sim/Board/Pci/PciFunction.h). If two bridges on one bus claim the same cycle
// (overlapping bus ranges, a board firmware got wrong), the one first in the board's list takes it.
//
// I/O and memory: an access goes to a function on bus 0 whose BAR decodes it
// (Sim/Board/Pci/PciEndpoint.h), or down through a bridge on bus 0 whose window
// forwards it (Sim/Board/Pci/PciBridge.h), and so on, bus by bus; where two claim it,
// functions come before bridges, each in the board's list order. The
// hierarchy maps on the bus what each BAR decodes through the windows above
// it, in that order, and a configuration write to a command register, a BAR,
// a window or a PMCSR makes the bus map it again. On the bus the hierarchy
// comes after the board's own devices, so a BAR placed over a port the
// chipset, CMOS or a Super I/O UART answers is shadowed by that device. A
// memory address nobody decodes reads all ones and drops writes. The BARs
// of a function that is recovering from D3hot, or that sits behind a
// bridge that is, are checked at every access (Sim/Board/Pci/PciEndpoint.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Sim/Board/Device.h"
#include "Sim/Board/Pci/FabricFunction.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Board/Pci/PciBridge.h"
#include "Sim/Board/Pci/PciEndpoint.h"
#include "Sim/Scenario/PciSetup.h"

namespace sim {

class VirtualClock;

class PciHierarchy final : public Device {
 public:
  PciHierarchy(const VirtualClock& clock, TerminalLatch& terminal) : clock_(clock), terminal_(terminal) { Build({}); }

  // Throws SimError (from CheckPciSetup) for a setup the board cannot take.
  void Build(const PciSetup& setup);

  // Configuration cycles as the host bridge issues them: the dword at
  // register (a multiple of 4 below 4 KB) of bus/device/function.
  std::uint32_t ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg);
  void ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg, std::uint32_t value,
                   std::uint8_t byteEnables);
  // The function a configuration cycle reaches now, or null.
  PciFunction* Target(std::uint8_t bus, std::uint8_t device, std::uint8_t function);

  // The bus: ports and memory addresses the BARs decode through the bridges
  // above them.
  std::string_view Name() const override { return "pci"; }
  void Map(RegionMap& map) override;
  // Back to the power-on state of the last Build.
  void Reset() override { Build(setup_); }

  // The functions by their place in the setup's lists, and the fabric
  // functions by device number (0x18..0x1F).
  std::size_t EndpointCount() const { return endpoints_.size(); }
  PciEndpoint& Endpoint(std::size_t i) { return *endpoints_.at(i); }
  std::size_t BridgeCount() const { return bridges_.size(); }
  PciBridge& Bridge(std::size_t i) { return *bridges_.at(i); }
  FabricFunction& Fabric(std::uint8_t device) { return *fabric_.at(device - FabricFunction::kFirstDevice); }

 private:
  // One function on a bus; a bridge leads to the bus segment numbered
  // segment (its secondary side).
  struct Slot {
    PciFunction* function = nullptr;
    PciBridge* bridge = nullptr;
    PciEndpoint* endpoint = nullptr;
    std::size_t segment = 0;
  };
  using Segment = std::vector<Slot>;

  PciFunction* Find(std::size_t segment, std::uint8_t device, std::uint8_t function) const;
  // recovering, when given, gets the first bridge on the way that is
  // recovering from D3hot (or stays null).
  PciFunction* Route(std::size_t segment, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                     const PciBridge** recovering = nullptr) const;
  // The function a processor's configuration cycle reaches; null, with the
  // fault latched, when the function or a bridge on the way recovers.
  PciFunction* Reach(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg, bool write);
  // Maps the BARs of segment's functions, then those behind its bridges,
  // inside [first, last] of the space; bridgeRecovering: the first bridge
  // above that recovers from D3hot, or null.
  void MapSegment(RegionMap& map, Space space, std::size_t segment, std::uint64_t first, std::uint64_t last,
                  const PciFunction* bridgeRecovering) const;

  const VirtualClock& clock_;
  TerminalLatch& terminal_;
  PciSetup setup_;
  std::vector<std::unique_ptr<FabricFunction>> fabric_;
  std::vector<std::unique_ptr<PciBridge>> bridges_;
  std::vector<std::unique_ptr<PciEndpoint>> endpoints_;
  std::vector<Segment> segments_;  // [0]: bus 0; [i + 1]: behind bridges_[i]
};

}  // namespace sim
