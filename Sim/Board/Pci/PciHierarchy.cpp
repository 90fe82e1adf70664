/*
 * Builds the tree of PCI functions and carries configuration accesses and address decoding through
 * it. Segment 0 is bus 0 and segment i + 1 is the far side of bridge i; that shape is fixed by
 * Build, while the bridges are asked at each access which bus numbers and windows they forward.
 * Configuration accesses go through Reach, which finds the function and refuses the access with a
 * fault during a recovery. Map walks the same segments, narrowing the address range at each
 * bridge, and lets the endpoints add their BARs.
 */
#include "Sim/Board/Pci/PciHierarchy.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace sim {

void PciHierarchy::Build(const PciSetup& setup) {
  CheckPciSetup(setup);
  setup_ = setup;
  fabric_.clear();
  bridges_.clear();
  endpoints_.clear();
  // The slots hold plain pointers into the three vectors cleared above, so the segments must be
  // replaced along with them.
  segments_.assign(1 + setup.bridges.size(), Segment{});

  // Where each bus number of power-on lies: bus 0, or the secondary side of
  // the bridge that has it as its secondary bus (CheckPciSetup made sure
  // there is exactly one for every bus a function sits on).
  std::map<std::uint8_t, std::size_t> segmentOfBus{{0, 0}};
  for (std::size_t i = 0; i < setup.bridges.size(); ++i) {
    // A secondary bus of 0 means the bridge has no number yet; its segment exists but receives no
    // functions here. The index i + 1 must match the one stored in the bridge's own slot below.
    if (setup.bridges[i].secondaryBus != 0) segmentOfBus.emplace(setup.bridges[i].secondaryBus, i + 1);
  }
  // A device with more than one function says so in each function's header.
  std::map<std::pair<std::uint8_t, std::uint8_t>, unsigned> functions;
  for (const auto& b : setup.bridges) ++functions[{b.bus, b.device}];
  for (const auto& d : setup.devices) ++functions[{d.bus, d.device}];
  // Two functions at device 3 of bus 0 give a count of 2, so both headers get the multi-function
  // bit.
  const auto multiFunction = [&](const PciFunctionSetup& f) { return functions[{f.bus, f.device}] > 1; };

  for (std::uint8_t n = 0; n < 8; ++n) {
    const auto device = static_cast<std::uint8_t>(FabricFunction::kFirstDevice + n);
    const auto it = setup.fabricAccessControl.find(device);
    fabric_.push_back(
        std::make_unique<FabricFunction>(device, it == setup.fabricAccessControl.end() ? 0 : it->second, clock_));
    // Both null pointers make the walks for BARs and bridges pass this slot by. The segment index
    // 0 carries no meaning without a bridge.
    segments_[0].push_back({fabric_.back().get(), nullptr, nullptr, 0});
  }
  for (const PciEndpointSetup& d : setup.devices) {
    endpoints_.push_back(std::make_unique<PciEndpoint>(d, multiFunction(d), clock_, terminal_));
    segments_[segmentOfBus.at(d.bus)].push_back({endpoints_.back().get(), nullptr, endpoints_.back().get(), 0});
  }
  for (std::size_t i = 0; i < setup.bridges.size(); ++i) {
    const PciBridgeSetup& b = setup.bridges[i];
    bridges_.push_back(std::make_unique<PciBridge>(b, multiFunction(b), clock_));
    segments_[segmentOfBus.at(b.bus)].push_back({bridges_.back().get(), bridges_.back().get(), nullptr, i + 1});
  }
  // This waits until the segments are complete, so that a mapping made from here on finds all the
  // functions.
  DecodingMoved();
}

// ---------------------------------------------------------------------------
// Configuration.

PciFunction* PciHierarchy::Find(std::size_t segment, std::uint8_t device, std::uint8_t function) const {
  for (const Slot& s : segments_[segment]) {
    if (s.function->DeviceNumber() == device && s.function->FunctionNumber() == function) return s.function;
  }
  return nullptr;
}

PciFunction* PciHierarchy::Route(std::size_t segment, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                 const PciBridge** recovering) const {
  for (const Slot& s : segments_[segment]) {
    // The first bridge that forwards the bus settles the result, even if nothing answers behind
    // it. For bus 2, a bridge with secondary bus 1 that forwards it leads to a second Route, and a
    // bridge there with secondary bus 2 leads to Find.
    if (s.bridge == nullptr || !s.bridge->ForwardsConfig(bus)) continue;
    // The first recovering bridge on the way down is kept, so the one nearest bus 0 is named. The
    // caller must start the pointer at null.
    if (recovering != nullptr && *recovering == nullptr && s.bridge->Recovering()) *recovering = s.bridge;
    // Type 1 to type 0 at the bridge whose secondary bus this is; onwards
    // as type 1 otherwise.
    return bus == s.bridge->SecondaryBus() ? Find(s.segment, device, function)
                                           : Route(s.segment, bus, device, function, recovering);
  }
  return nullptr;  // master abort
}

PciFunction* PciHierarchy::Reach(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg,
                                 bool write) {
  const PciBridge* bridge = nullptr;
  PciFunction* f = bus == 0 ? Find(0, device, function) : Route(0, bus, device, function, &bridge);
  // A recovering bridge counts even when f is null: the access would have to cross it before
  // anyone could tell that no function is there.
  const PciFunction* recovering = bridge != nullptr ? bridge : f != nullptr && f->Recovering() ? f : nullptr;
  if (recovering == nullptr) return f;
  char b[96];
  std::snprintf(b, sizeof b, "configuration %s of %02X:%02X.%X at 0x%03X", write ? "write" : "read", bus, device,
                function, reg);
  std::string access = b;
  if (bridge != nullptr) access += " through the bridge " + bridge->Name();
  terminal_.Fault(recovering->EarlyAccess(access));
  return nullptr;
}

// Looks a function up without the recovery check, so it latches no fault and can return a function
// that is still recovering.
PciFunction* PciHierarchy::Target(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
  return bus == 0 ? Find(0, device, function) : Route(0, bus, device, function);
}

std::uint32_t PciHierarchy::ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                       std::uint16_t reg) {
  PciFunction* f = Reach(bus, device, function, reg, false);
  // Null covers both an absent function and one in recovery; either way the read gives all ones.
  return f != nullptr ? f->ConfigRead(reg) : 0xFFFFFFFF;
}

void PciHierarchy::ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg,
                               std::uint32_t value, std::uint8_t byteEnables) {
  PciFunction* f = Reach(bus, device, function, reg, true);
  if (f == nullptr) return;
  f->ConfigWrite(reg, value, byteEnables);
  // This follows the write so that a new mapping sees the new registers, including BARs emptied by
  // leaving D3hot.
  if (f->MovesDecoding(reg, byteEnables)) DecodingMoved();
}

// ---------------------------------------------------------------------------
// I/O and memory.

void PciHierarchy::MapSegment(RegionMap& map, Space space, std::size_t segment, std::uint64_t first, std::uint64_t last,
                              const PciFunction* bridgeRecovering) const {
  for (const Slot& s : segments_[segment]) {
    if (s.endpoint != nullptr) s.endpoint->MapBars(map, space, first, last, bridgeRecovering);
  }
  for (const Slot& s : segments_[segment]) {
    if (s.bridge == nullptr) continue;
    const std::optional<PciBridge::Window> w = s.bridge->Forwards(space);
    if (!w) continue;
    // Windows are inclusive and nest by intersection: 0xC000 to 0xDFFF outside and 0xD000 to
    // 0xEFFF inside leave 0xD000 to 0xDFFF. An empty result ends the descent.
    const std::uint64_t base = std::max(first, w->first);
    const std::uint64_t limit = std::min(last, w->last);
    if (base <= limit) {
      // Once a recovering bridge is found it is passed down unchanged, the same choice Route makes
      // for configuration accesses.
      MapSegment(map, space, s.segment, base, limit,
                 bridgeRecovering != nullptr || !s.bridge->Recovering() ? bridgeRecovering : s.bridge);
    }
  }
}

void PciHierarchy::Map(RegionMap& map) {
  MapSegment(map, Space::Port, 0, 0, 0xFFFF, nullptr);
  // The limit is inclusive because the size of the full 64-bit space would not fit in 64 bits.
  MapSegment(map, Space::Memory, 0, 0, 0xFFFFFFFFFFFFFFFFull, nullptr);
}

}  // namespace sim
