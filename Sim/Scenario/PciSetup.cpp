/*
 * Checks a PCI setup without changing it and throws SimError at the first broken rule, with a
 * message that opens with the path of the field or entry at fault. CheckPciSetup takes the fabric
 * registers, then the bridges, then the route from each bridge up to bus 0, then the devices;
 * bridges and devices share one table of taken places and one index of bridges by secondary bus.
 * CheckPciBusNumbers is a separate pass over the bridges' numbering, and neither function calls
 * the other.
 */
#include "Sim/Scenario/PciSetup.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Sim/Common/SimError.h"
#include "Sim/Common/Hex.h"

namespace sim {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what) { throw SimError(path + ": " + what); }

// Clearing the lowest set bit leaves 0 only for a power of two: 0x10 & 0x0F is 0, but 0x18 & 0x17
// is 0x10. Zero would pass that test, so it is excluded first.
bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr std::uint16_t kCommandWritable = 0x0547;
constexpr std::uint16_t kPmcsrModelled = 0x810B;  // power state, No_Soft_Reset, PME_En, PME_Status

void CheckFunction(const std::string& path, const PciFunctionSetup& f) {
  if (f.device > 31) Fail(path + ".device", "expected 0 to 31, not " + std::to_string(f.device));
  if (f.function > 7) Fail(path + ".function", "expected 0 to 7, not " + std::to_string(f.function));
  if (f.bus == 0 && f.device >= 0x18 && f.device <= 0x1F && f.function == 4) {
    Fail(path, "bus 0, device " + Hex(f.device) + ", function 4 is the processor fabric's own function");
  }
  if ((f.command & ~kCommandWritable) != 0) {
    Fail(path + ".command",
         Hex(f.command) + " sets bits the command register does not have (only 0x0547 are writable)");
  }
  if (f.pmcsrOffset != 0) {
    // The lower bound is 0x44 because the header 4 bytes below must itself start no lower than
    // 0x40, where the fixed configuration header ends.
    if (f.pmcsrOffset % 4 != 0 || f.pmcsrOffset < 0x44 || f.pmcsrOffset > 0xFC) {
      Fail(path + ".pmcsrOffset",
           "expected a multiple of 4 from 0x44 to 0xFC (the capability sits 4 bytes below), not " + Hex(f.pmcsrOffset));
    }
    if ((f.pmcsr & ~kPmcsrModelled) != 0) {
      Fail(path + ".pmcsr",
           Hex(f.pmcsr) + " sets bits other than 1:0 (power state), 3 (No_Soft_Reset), 8 (PME_En) and 15 (PME_Status)");
    }
    const unsigned state = f.pmcsr & 3;
    if (state == 1 || state == 2)
      Fail(path + ".pmcsr", "power state D" + std::to_string(state) + " is not supported (only D0 and D3hot)");
  } else if (f.pmcsr != 0) {
    Fail(path + ".pmcsr", "given without a pmcsrOffset");
  }
  for (const auto& [offset, value] : f.registers) {
    const std::string at = path + ".registers." + Hex(offset);
    if (offset % 4 != 0 || offset < 0x40 || offset > 0xFFC) Fail(at, "expected a multiple of 4 from 0x40 to 0xFFC");
    // The capability takes two dwords: with pmcsrOffset 0x44, both 0x40 (its header) and 0x44 are
    // refused as plain registers.
    if (f.pmcsrOffset != 0 && (offset == f.pmcsrOffset || offset + 4 == f.pmcsrOffset)) {
      Fail(at, "is the power management capability's");
    }
    (void)value;
  }
}

void CheckBar(const std::string& path, const PciBarSetup& bar) {
  switch (bar.kind) {
    case PciBarSetup::Kind::None:
      if (bar.size != 0 || bar.initial != 0 || bar.prefetchable)
        Fail(path, "a BAR that is not implemented has no size or address");
      return;
    case PciBarSetup::Kind::Io:
      if (!PowerOfTwo(bar.size) || bar.size < 4 || bar.size > 256) {
        Fail(path + ".size", "expected a power of two from 4 to 256 (an I/O BAR), not " + std::to_string(bar.size));
      }
      if (bar.prefetchable) Fail(path + ".prefetchable", "only a memory BAR can be prefetchable");
      break;
    case PciBarSetup::Kind::Memory:
      if (!PowerOfTwo(bar.size) || bar.size < 16 || bar.size > 0x80000000u) {
        Fail(path + ".size",
             "expected a power of two from 16 to 0x80000000 (a memory BAR), not " + std::to_string(bar.size));
      }
      break;
  }
  // Kind None has returned by now and the other kinds have a nonzero size, so the division is
  // defined. An initial of 0 passes for every size; 0x1800 with size 0x1000 leaves 0x800 and is
  // refused.
  if (bar.initial % bar.size != 0) {
    Fail(path + ".initial", Hex(bar.initial) + " is not a multiple of the BAR's size " + Hex(bar.size));
  }
}

// The arguments are 64-bit so that limit + 1 does not wrap for a limit of 0xFFFFFFFF. A base above
// its limit is let through, since that is how a closed window is written: the default I/O window,
// 0xF000 to 0x0FFF, meets both unit checks.
void CheckWindow(const std::string& path, std::uint64_t base, std::uint64_t limit, std::uint64_t unit,
                 std::uint64_t top, const char* unitName) {
  if (base % unit != 0) Fail(path + "Base", Hex(base) + " is not a multiple of " + unitName);
  if ((limit + 1) % unit != 0) Fail(path + "Limit", Hex(limit) + " does not end a " + std::string(unitName) + " block");
  if (base > top) Fail(path + "Base", Hex(base) + " is above " + Hex(top));
  if (limit > top) Fail(path + "Limit", Hex(limit) + " is above " + Hex(top));
}

std::string BridgePath(std::size_t i) { return "bridges[" + std::to_string(i) + "]"; }

std::string BusRange(const PciBridgeSetup& b) { return Hex(b.secondaryBus) + " to " + Hex(b.subordinateBus); }

}  // namespace

void CheckPciSetup(const PciSetup& setup) {
  for (const auto& [device, value] : setup.fabricAccessControl) {
    if (device < 0x18 || device > 0x1F) {
      Fail("fabricAccessControl." + Hex(device), "expected a fabric device from 0x18 to 0x1F");
    }
    (void)value;
  }

  // Every place once; the bridge each bus lies behind.
  std::map<std::uint8_t, std::vector<std::size_t>> bridgesBySecondary;
  // Indexed before anything is placed, so a function may sit behind a bridge that comes later in
  // the list. Bridges sharing a secondary bus are all kept; that is an error only once some
  // function is placed on that bus.
  for (std::size_t i = 0; i < setup.bridges.size(); ++i) {
    bridgesBySecondary[setup.bridges[i].secondaryBus].push_back(i);
  }
  std::map<std::tuple<unsigned, unsigned, unsigned>, std::string> places;
  // Runs for bridges and devices alike, so a device cannot take a bridge's place. When it returns
  // for a function on a nonzero bus, exactly one bridge has that bus as its secondary bus.
  const auto place = [&](const std::string& path, const PciFunctionSetup& f) {
    CheckFunction(path, f);
    const auto key = std::make_tuple(unsigned{f.bus}, unsigned{f.device}, unsigned{f.function});
    if (const auto it = places.find(key); it != places.end()) {
      Fail(path, "bus " + Hex(f.bus) + ", device " + Hex(f.device) + ", function " + std::to_string(f.function) +
                     " is taken by " + it->second);
    }
    places.emplace(key, path);
    if (f.bus == 0) return;
    const auto behind = bridgesBySecondary.find(f.bus);
    if (behind == bridgesBySecondary.end()) Fail(path + ".bus", "no bridge has secondary bus " + Hex(f.bus));
    if (behind->second.size() > 1) {
      Fail(path + ".bus", "bridges[" + std::to_string(behind->second[0]) + "] and bridges[" +
                              std::to_string(behind->second[1]) + "] both have secondary bus " + Hex(f.bus));
    }
  };

  for (std::size_t i = 0; i < setup.bridges.size(); ++i) {
    const std::string path = "bridges[" + std::to_string(i) + "]";
    const PciBridgeSetup& b = setup.bridges[i];
    place(path, b);
    // Without 32-bit decoding the window must end within the 64 KB of 16-bit ports.
    CheckWindow(path + ".io", b.ioBase, b.ioLimit, 0x1000, b.io32 ? 0xFFFFFFFFull : 0xFFFFull, "4 KB");
    CheckWindow(path + ".memory", b.memoryBase, b.memoryLimit, 0x100000, 0xFFFFFFFFull, "1 MB");
  }
  // The bridges must hang from bus 0: following each one's bus up through
  // the bridge whose secondary bus it is ends at bus 0.
  for (std::size_t i = 0; i < setup.bridges.size(); ++i) {
    // Each step up adds a new bridge or fails, so the walk ends. With bridges[0] on bus 2 leading
    // to bus 1, and bridges[1] on bus 1 leading to bus 2, the walk from 0 visits 1, comes back to
    // 0 and throws.
    std::set<std::size_t> seen{i};
    std::uint8_t bus = setup.bridges[i].bus;
    while (bus != 0) {
      // The lookup cannot miss and front() is the only candidate, because place() has already
      // accepted every bridge; this loop must therefore stay after the placing loop.
      const std::size_t up = bridgesBySecondary.at(bus).front();
      if (!seen.insert(up).second) {
        Fail("bridges[" + std::to_string(i) + "].bus",
             "bus " + Hex(setup.bridges[i].bus) + " is reachable only through itself");
      }
      bus = setup.bridges[up].bus;
    }
  }

  for (std::size_t i = 0; i < setup.devices.size(); ++i) {
    const std::string path = "devices[" + std::to_string(i) + "]";
    const PciEndpointSetup& d = setup.devices[i];
    place(path, d);
    if (d.classCode && *d.classCode > 0xFFFFFF) Fail(path + ".classCode", "expected 24 bits");
    for (std::size_t n = 0; n < d.bars.size(); ++n) CheckBar(path + ".bars[" + std::to_string(n) + "]", d.bars[n]);
    if (d.uart) {
      // Must come before the lookup below, which indexes an array of six.
      if (d.uart->bar > 5) Fail(path + ".uart.bar", "expected 0 to 5");
      const PciBarSetup& bar = d.bars[d.uart->bar];
      if (bar.kind == PciBarSetup::Kind::None) {
        Fail(path + ".uart.bar", "BAR " + std::to_string(d.uart->bar) + " is not implemented");
      }
      // In practice this catches a 4-byte I/O BAR, as CheckBar has already held memory BARs to at
      // least 16 bytes.
      if (bar.size < 8)
        Fail(path + ".uart.bar", "BAR " + std::to_string(d.uart->bar) + " is smaller than the UART's 8 registers");
      if (d.uart->uart.state == UartState::Absent) Fail(path + ".uart.state", "a UART on PCI cannot be absent");
    }
  }
}

void CheckPciBusNumbers(const PciSetup& setup) {
  const std::vector<PciBridgeSetup>& bridges = setup.bridges;
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    const PciBridgeSetup& b = bridges[i];
    // On bus 0 this is a bridge left at its register's reset value, which
    // code may set up to see the driver cope; a file describes a board as
    // earlier firmware numbered it.
    if (b.secondaryBus == b.bus) {
      Fail(BridgePath(i) + ".secondaryBus",
           "bus " + Hex(b.bus) + " is the bus the bridge is on: the bus behind a bridge is another one");
    }
    if (b.subordinateBus < b.secondaryBus) {
      Fail(BridgePath(i) + ".subordinateBus", Hex(b.subordinateBus) + " is below the secondary bus " +
                                                  Hex(b.secondaryBus) +
                                                  " (a bridge's buses run from its secondary to its subordinate bus)");
    }
  }
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    // Starting below i compares each pair once and never a bridge with itself.
    for (std::size_t j = 0; j < i; ++j) {
      const PciBridgeSetup& a = bridges[j];
      const PciBridgeSetup& b = bridges[i];
      // Two ranges overlap when each starts no later than the other ends: 1 to 3 and 3 to 5 share
      // bus 3, while 1 to 2 and 3 to 5 fail since 3 > 2. This relies on the loop above having
      // refused ranges that run backwards.
      if (a.bus == b.bus && a.secondaryBus <= b.subordinateBus && b.secondaryBus <= a.subordinateBus) {
        Fail(BridgePath(i), "buses " + BusRange(b) + " overlap buses " + BusRange(a) + " of " + BridgePath(j) +
                                ", on the same bus " + Hex(b.bus));
      }
    }
  }
}

}  // namespace sim
