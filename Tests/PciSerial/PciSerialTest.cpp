// The PCI UART discovery on the simulated board, run by the driver's PCI
// build variants on the boards of boards/ and on variations of them: the
// bridge checks, the BAR search, empty and assigned BARs, the window checks,
// the enable order with the PMCSR and FCR writes, the failures and what the
// console makes of them, the FIFO test on the discovered UART, and the
// interrupt-masked window around every configuration data access.
//
// A discovery run is read from the trace as its "walk": every configuration
// access (decoded from the 0xCF8 latch the trace shows written before it, as
// PCI configuration mechanism #1 defines it) and every write to the UART's
// registers, in order. A run starts with the first entry's first read (a
// bridge's secondary bus, then its subordinate bus; or the UART's BAR 0,
// then another BAR read) and ends at the next run's start or at a console,
// CMOS or Super I/O access. Expected walks are the PCI registers written out: bridge
// secondary/subordinate bus at 0x19/0x1A, I/O base/limit at 0x1C/0x1D and
// their upper halves at 0x30/0x32, memory base/limit at 0x20/0x22, BARs from
// 0x10, the command register at 0x04, the PMCSR where the variant says (0x44),
// the 16550's FCR at offset 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ScenarioSupport.h"
#include "Sim/Scenario/BoardFile.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::Service;
using sim::TraceEntry;
using sim::TraceKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// --- Boards and machines ---

sim::ScenarioSetup Board(const std::string& name) {
  sim::ScenarioSetup setup;
  sim::ReadBoardFile(std::string(BRISEL_BOARDS_DIR) + "/" + name + ".json", setup);
  return setup;
}

sim::ScenarioSetup WithInfoLevel(sim::ScenarioSetup setup) {
  setup.cmos[kCmosDebugLevel] = 0x40;  // print level DEBUG_INFO: the reset message goes out
  return setup;
}

std::unique_ptr<sim::Machine> Load(const std::string& variant, sim::ScenarioSetup setup) {
  auto m = std::make_unique<sim::Machine>(sim::DriverImageForVariant(variant), std::move(setup));
  m->Load();
  return m;
}

// --- The walk ---

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char b[96];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(b, sizeof b, fmt, args);
  va_end(args);
  return b;
}

std::string Cfg(const char* op, unsigned width, unsigned bus, unsigned dev, unsigned fn, unsigned reg,
                std::uint32_t value) {
  return Format("cfg %02X:%02X.%X %s%u 0x%02X %s 0x%0*X", bus, dev, fn, op, width, reg, op[0] == 'r' ? "->" : "<-",
                static_cast<int>(width / 4), value);
}
std::string R8(unsigned b, unsigned d, unsigned f, unsigned reg, std::uint32_t v) {
  return Cfg("read", 8, b, d, f, reg, v);
}
std::string R16(unsigned b, unsigned d, unsigned f, unsigned reg, std::uint32_t v) {
  return Cfg("read", 16, b, d, f, reg, v);
}
std::string R32(unsigned b, unsigned d, unsigned f, unsigned reg, std::uint32_t v) {
  return Cfg("read", 32, b, d, f, reg, v);
}
std::string W16(unsigned b, unsigned d, unsigned f, unsigned reg, std::uint32_t v) {
  return Cfg("write", 16, b, d, f, reg, v);
}
std::string W32(unsigned b, unsigned d, unsigned f, unsigned reg, std::uint32_t v) {
  return Cfg("write", 32, b, d, f, reg, v);
}
std::string IoWrite8(unsigned port, std::uint32_t v) { return Format("io  0x%04X <- 0x%02X", port, v); }
std::string MemWrite8(std::uint64_t address, std::uint32_t v) {
  return Format("mem 0x%08llX <- 0x%02X", static_cast<unsigned long long>(address), v);
}

// Where the UART's registers are: writes there are part of the walk.
struct UartRegisters {
  bool memory;
  std::uint64_t base;
};

bool IsConfigPort(const TraceEntry& e) {
  return e.kind == TraceKind::Io &&
         (e.port == kPciConfigAddressPort || (e.port >= kPciConfigDataPort && e.port <= kPciConfigDataLastPort));
}

// How a run begins: an access starting with first, followed by one starting
// with second.
struct RunStart {
  const char* first;
  const char* second;
};
constexpr RunStart kFromBridge{"cfg 00:1C.0 read8 0x19", "cfg 00:1C.0 read8 0x1A"};
constexpr RunStart kFromUartOnBus0{"cfg 00:14.0 read32 0x10", "cfg 00:14.0 read32"};

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The discovery runs in the trace, each as its walk.
std::vector<std::vector<std::string>> Runs(const sim::Machine& m, UartRegisters uart, RunStart start) {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> walk;
  std::uint32_t latch = m.Setup().pci.configAddress;
  const auto end = [&] {
    std::vector<std::string> run;
    for (std::size_t i = 0; i < walk.size(); ++i) {
      if (!run.empty() && Starts(walk[i], start.first) && i + 1 < walk.size() && Starts(walk[i + 1], start.second)) {
        runs.push_back(run);
        run.clear();
      }
      run.push_back(walk[i]);
    }
    if (!run.empty()) runs.push_back(run);
    walk.clear();
  };
  for (const TraceEntry& e : m.Trace().Entries()) {
    const bool out = e.dir == sim::IoDir::Out;
    const auto value = static_cast<std::uint32_t>(e.value.value_or(0));
    if (IsConfigPort(e)) {
      if (e.port == kPciConfigAddressPort) {
        if (out && e.width == 32) latch = value;
        continue;
      }
      if ((latch & 0x80000000u) == 0) continue;
      const unsigned reg = ((latch >> 16) & 0xF00) | (latch & 0xFC) | (e.port & 3u);
      walk.push_back(Cfg(out ? "write" : "read", e.width, (latch >> 16) & 0xFF, (latch >> 11) & 0x1F, (latch >> 8) & 7,
                         reg, value));
    } else if (e.kind == TraceKind::Io && !uart.memory && e.port >= uart.base && e.port < uart.base + 8) {
      if (out) walk.push_back(IoWrite8(e.port, value));
    } else if (e.kind == TraceKind::Mmio && uart.memory && e.address >= uart.base && e.address < uart.base + 8) {
      if (out) walk.push_back(MemWrite8(e.address, value));
    } else if (e.kind == TraceKind::Io || e.kind == TraceKind::Mmio) {
      end();  // console, CMOS, Super I/O: between two runs
    }
  }
  end();
  return runs;
}

std::vector<std::string> FirstRun(const sim::Machine& m, UartRegisters uart, RunStart start = kFromBridge) {
  const auto runs = Runs(m, uart, start);
  return runs.empty() ? std::vector<std::string>{} : runs.front();
}

std::size_t Reads(const std::vector<TraceEntry>& entries, std::uint16_t port) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const TraceEntry& e) {
    return e.kind == TraceKind::Io && e.dir == sim::IoDir::In && e.port == port;
  }));
}

constexpr UartRegisters kIoUartAtE800{false, 0xE800};
constexpr UartRegisters kIoUartAtE000{false, 0xE000};
constexpr UartRegisters kMemoryUart{true, 0xFEDC9000};

// --- Success ---

// One entry, the UART on bus 0: no bridge is read; the empty I/O BAR 0
// (reading 0x00000001) gets the variant's base 0xE800; the second pass has
// nothing to do.
TEST(PciSerialDiscovery, AUartOnBus0IsProgrammedWithoutReadingABridge) {
  auto m = Load("pci-uart-bus0", Board("pci-uart-bus0"));
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_THAT(FirstRun(*m, kIoUartAtE800, kFromUartOnBus0),
              ElementsAre(R32(0, 0x14, 0, kPciBar0, 0x00000001),  // BAR 0: I/O, empty
                          R32(0, 0x14, 0, kPciBar0, 0x00000001),  // the update reads it
                          W32(0, 0x14, 0, kPciBar0, 0x0000E800),  //
                          R32(0, 0x14, 0, kPciBar0, 0x0000E801),  // read back
                          R16(0, 0x14, 0, kPciCommand, 0x0000),   // I/O decoding on
                          W16(0, 0x14, 0, kPciCommand, 0x0001)));
  sim::PciEndpoint& uart = m->GetBoard().Pci().Endpoint(0);
  EXPECT_EQ(*uart.BarAddress(0), 0xE800u);
  EXPECT_TRUE(uart.IoSpaceEnabled());
}

// 00:1C.0 -> 01:00.0: the bridge's bus numbers and I/O window are read in the
// first pass; BAR 0, a memory BAR, is passed over; BAR 1 holds 0xE001 and
// keeps it (base 0xE000, inside 0xE000-0xEFFF); the UART's decoding goes on
// before the bridge's.
TEST(PciSerialDiscovery, OneBridgeIsCheckedAndAnAssignedBarIsKept) {
  auto m = Load("pci-uart-bridge1", Board("pci-uart-bridge1"));
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_THAT(
      FirstRun(*m, kIoUartAtE000),
      ElementsAre(R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),  // buses 1..1
                  R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0),  // 16-bit window 0xE000-0xEFFF
                  R32(1, 0x00, 0, kPciBar0, 0x00000000),                                // BAR 0: memory
                  R32(1, 0x00, 0, kPciBar1, 0x0000E001),                                // BAR 1: I/O, assigned
                  R32(1, 0x00, 0, kPciBar1, 0x0000E001),                                // kept: no write
                  R16(1, 0x00, 0, kPciCommand, 0x0000), W16(1, 0x00, 0, kPciCommand, 0x0001),  // the UART first
                  R16(0, 0x1C, 0, kPciCommand, 0x0000), W16(0, 0x1C, 0, kPciCommand, 0x0001),  // then the bridge
                  R8(0, 0x1C, 0, kPciSecondaryBus, 0x01)));
  EXPECT_EQ(*m->GetBoard().Pci().Endpoint(0).BarAddress(1), 0xE000u);
}

// 00:1C.0 -> 01:00.0 -> 02:00.0: both bridges in the first pass, top first;
// the UART's empty BAR gets 0xE800; then the UART, then the bridges from the
// top down, each followed by its secondary bus read to reach the next.
TEST(PciSerialDiscovery, TwoBridgesAreCheckedTopFirstAndEnabledFromTheTopDownAfterTheUart) {
  auto m = Load("pci-uart-bridge2", Board("pci-uart-bridge2"));
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_THAT(FirstRun(*m, kIoUartAtE800),
              ElementsAre(R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x02),  //
                          R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0),               //
                          R8(1, 0x00, 0, kPciSecondaryBus, 0x02), R8(1, 0x00, 0, kPciSubordinateBus, 0x02),  //
                          R8(1, 0x00, 0, kPciIoLimit, 0xE0), R8(1, 0x00, 0, kPciIoBase, 0xE0),               //
                          R32(2, 0x00, 0, kPciBar0, 0x00000001), R32(2, 0x00, 0, kPciBar0, 0x00000001),
                          W32(2, 0x00, 0, kPciBar0, 0x0000E800),                                       //
                          R32(2, 0x00, 0, kPciBar0, 0x0000E801),                                       // read back
                          R16(2, 0x00, 0, kPciCommand, 0x0000), W16(2, 0x00, 0, kPciCommand, 0x0001),  //
                          R16(0, 0x1C, 0, kPciCommand, 0x0000), W16(0, 0x1C, 0, kPciCommand, 0x0001),  //
                          R8(0, 0x1C, 0, kPciSecondaryBus, 0x01),                                      //
                          R16(1, 0x00, 0, kPciCommand, 0x0000), W16(1, 0x00, 0, kPciCommand, 0x0001),  //
                          R8(1, 0x00, 0, kPciSecondaryBus, 0x02)));
  // Decoding reaches the UART through both bridges now.
  EXPECT_EQ(m->GetBoard().Bus().Read(0xE800 + kUartLcrOffset, 8), m->GetBoard().Pci().Endpoint(0).Uart()->Lcr());
  EXPECT_NE(m->GetBoard().Bus().Decoder(0xE800 + kUartLcrOffset), nullptr);
}

// A later lookup (each write's, before each burst) repeats the walk: the
// reads, the BAR found programmed and not written, the command writes.
TEST(PciSerialDiscovery, ALaterLookupFindsTheBarProgrammedAndWritesItNoMore) {
  auto m = Load("pci-uart-bridge2", WithInfoLevel(Board("pci-uart-bridge2")));
  m->ResetSystem(EfiResetWarm);
  const auto runs = Runs(*m, kIoUartAtE800, kFromBridge);
  ASSERT_EQ(runs.size(), 6u);  // initialisation; the write's start and its four bursts
  const std::vector<std::string> again = {
      R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x02),
      R8(0, 0x1C, 0, kPciIoLimit, 0xE0),      R8(0, 0x1C, 0, kPciIoBase, 0xE0),
      R8(1, 0x00, 0, kPciSecondaryBus, 0x02), R8(1, 0x00, 0, kPciSubordinateBus, 0x02),
      R8(1, 0x00, 0, kPciIoLimit, 0xE0),      R8(1, 0x00, 0, kPciIoBase, 0xE0),
      R32(2, 0x00, 0, kPciBar0, 0x0000E801),  R32(2, 0x00, 0, kPciBar0, 0x0000E801),  //
      R16(2, 0x00, 0, kPciCommand, 0x0001),   W16(2, 0x00, 0, kPciCommand, 0x0001),   //
      R16(0, 0x1C, 0, kPciCommand, 0x0001),   W16(0, 0x1C, 0, kPciCommand, 0x0001),   //
      R8(0, 0x1C, 0, kPciSecondaryBus, 0x01),                                         //
      R16(1, 0x00, 0, kPciCommand, 0x0001),   W16(1, 0x00, 0, kPciCommand, 0x0001),   //
      R8(1, 0x00, 0, kPciSecondaryBus, 0x02)};
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_THAT(runs[i], ElementsAreArray(again)) << "run " << i;
}

// The UART in D3hot, PMCSR 0x0103 (PME_En set): after its decoding goes on,
// the PMCSR is read, written 0x0100 (D0, the other bits kept) and the FCR
// written 0x01 (FIFOs on, no reset); the bridge's PMCSR reads D0 and is not
// written.
TEST(PciSerialDiscovery, AUartInD3hotIsPutInD0AndItsFifosTurnedOn) {
  sim::ScenarioSetup setup = Board("pci-uart-pm");
  setup.pci.devices[0].pmcsr = 0x0103;
  auto m = Load("pci-uart-pm", setup);
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_THAT(FirstRun(*m, kIoUartAtE800),
              ElementsAre(R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),  //
                          R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0),               //
                          R32(1, 0x00, 0, kPciBar0, 0x00000001), R32(1, 0x00, 0, kPciBar0, 0x00000001),
                          W32(1, 0x00, 0, kPciBar0, 0x0000E800),                                       //
                          R32(1, 0x00, 0, kPciBar0, 0x0000E801),                                       // read back
                          R16(1, 0x00, 0, kPciCommand, 0x0000), W16(1, 0x00, 0, kPciCommand, 0x0001),  //
                          R16(1, 0x00, 0, 0x44, 0x0103),                                               // D3hot
                          R16(1, 0x00, 0, 0x44, 0x0103), W16(1, 0x00, 0, 0x44, 0x0100),                // D0
                          IoWrite8(0xE800 + kUartFcrOffset, 0x01),                                     // FCR
                          R16(0, 0x1C, 0, kPciCommand, 0x0001), W16(0, 0x1C, 0, kPciCommand, 0x0001),  //
                          R16(0, 0x1C, 0, 0x44, 0x0008),                                               // D0 already
                          R8(0, 0x1C, 0, kPciSecondaryBus, 0x01)));
}

// A function needs 10 ms after the PMCSR write that takes it from D3hot to
// D0 before anything may touch it. The UART's PMCSR write (0x44 of 01:00.0
// through 0xCF8 = 0x80010044) is followed by Stall (10000 us), and the next
// access to the UART, its FCR write at 0xE802, comes 10 ms or more later.
// A UART already in D0 is written nothing and costs no wait.
TEST(PciSerialDiscovery, AUartTakenOutOfD3hotIsLeft10MsToRecover) {
  struct Case {
    const char* name;
    std::uint16_t uartPmcsr;
    bool waits;
  } const cases[] = {
      {"D3hot, No_Soft_Reset", 0x010B, true},
      {"D3hot, no No_Soft_Reset", 0x0103, true},
      {"D0 already", 0x0108, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-pm"));
    setup.pci.devices[0].pmcsr = c.uartPmcsr;
    auto m = Load("pci-uart-pm", setup);
    EXPECT_EQ(m->LoadStatus(), kSuccess);
    const auto& entries = m->Trace().Entries();
    std::uint32_t latch = 0;
    std::optional<std::uint64_t> d0WriteNs, fcrWriteNs;
    std::vector<std::uint64_t> stalls;
    for (const TraceEntry& e : entries) {
      if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == kPciConfigAddressPort) {
        latch = static_cast<std::uint32_t>(e.value.value_or(0));
      } else if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == kPciConfigDataPort &&
                 latch == 0x80010044 && !d0WriteNs) {
        d0WriteNs = e.timeNs;
      } else if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == 0xE800 + kUartFcrOffset &&
                 !fcrWriteNs) {
        fcrWriteNs = e.timeNs;
      } else if (e.kind == TraceKind::Service && e.name == "Stall") {
        stalls.push_back(e.Get("us").value_or(0));
      }
    }
    if (c.waits) {
      ASSERT_TRUE(d0WriteNs && fcrWriteNs);
      EXPECT_GE(*fcrWriteNs - *d0WriteNs, 10'000'000u);
      EXPECT_EQ(stalls, std::vector<std::uint64_t>{10000});
    } else {
      EXPECT_FALSE(d0WriteNs);
      EXPECT_TRUE(stalls.empty());
    }
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  }
}

// A UART in D3hot that has signalled a wake event (PMCSR 0x810B: PME_Status,
// which a 1 clears, PME_En and No_Soft_Reset, so that nothing resets the
// register on the way to D0) keeps the event for its owner: the PMCSR is
// written 0x0108, D0 with bit 15 written 0, and still reads PME_Status set.
TEST(PciSerialDiscovery, AUartPutInD0KeepsItsPmeStatus) {
  sim::ScenarioSetup setup = Board("pci-uart-pm");
  setup.pci.devices[0].pmcsr = 0x810B;
  auto m = Load("pci-uart-pm", setup);
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  const auto walk = FirstRun(*m, kIoUartAtE800);
  const std::vector<std::string> pmcsr = {R16(1, 0x00, 0, 0x44, 0x810B), R16(1, 0x00, 0, 0x44, 0x810B),
                                          W16(1, 0x00, 0, 0x44, 0x0108)};
  EXPECT_NE(std::search(walk.begin(), walk.end(), pmcsr.begin(), pmcsr.end()), walk.end())
      << ::testing::PrintToString(walk);
  EXPECT_EQ(m->GetBoard().Pci().Endpoint(0).Read16(0x44), 0x8108);
}

// The board file's UART keeps its configuration through D3hot -> D0
// (No_Soft_Reset), so the FCR write finds it decoding and its FIFOs come on:
// the console's FIFO test passes and the text goes out.
TEST(PciSerialDiscovery, AUartBroughtBackFromD3hotGatesTheConsoleOpen) {
  auto m = Load("pci-uart-pm", WithInfoLevel(Board("pci-uart-pm")));
  sim::PciEndpoint& uart = m->GetBoard().Pci().Endpoint(0);
  EXPECT_EQ(uart.PowerState(), 0u);
  EXPECT_EQ(uart.Read16(0x44), 0x0108);
  EXPECT_TRUE(uart.Uart()->FifosEnabled());
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// The FCR write comes after the UART's D0 write and before the bridges are
// turned on. It is lost, and the FIFOs stay off (so the console drops its
// text), when the bridge above does not forward the UART's ports yet, or
// when the UART resets itself on leaving D3hot (No_Soft_Reset clear: the BAR
// and decoding it was just given are gone). The walk is the same in both.
TEST(PciSerialDiscovery, TheFcrWriteIsLostWhenNothingForwardsItOrTheUartResetItself) {
  struct Case {
    const char* name;
    std::uint16_t bridgeCommand;
    std::uint16_t uartPmcsr;
  } const cases[] = {
      {"the bridge's I/O forwarding off", 0x0000, 0x010B},
      {"the UART without No_Soft_Reset", 0x0001, 0x0103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-pm"));
    setup.pci.bridges[0].command = c.bridgeCommand;
    setup.pci.devices[0].pmcsr = c.uartPmcsr;
    auto m = Load("pci-uart-pm", setup);
    EXPECT_EQ(m->LoadStatus(), kSuccess);
    const auto walk = FirstRun(*m, kIoUartAtE800);
    EXPECT_EQ(std::count(walk.begin(), walk.end(), IoWrite8(0xE800 + kUartFcrOffset, 0x01)), 1);
    EXPECT_FALSE(m->GetBoard().Pci().Endpoint(0).Uart()->FifosEnabled());
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
    EXPECT_EQ(m->Serial(kUart1).text, "");
  }
}

// The memory-mapped variant: the bridge's memory limit, then base, are
// read (16-bit); the first BAR with bit 0 clear is taken and given
// 0xFEDC9000; memory decoding (command bit 1) goes on in the UART, then the
// bridge.
TEST(PciSerialDiscovery, AMemoryMappedUartGetsItsMemoryBarAndMemoryDecoding) {
  auto m = Load("pci-uart-mmio", Board("pci-uart-mmio"));
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_THAT(
      FirstRun(*m, kMemoryUart),
      ElementsAre(R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),  // buses 1..1
                  R16(0, 0x1C, 0, kPciMemoryLimit, 0xFED0),
                  R16(0, 0x1C, 0, kPciMemoryBase, 0xFED0),  // 0xFED00000-0xFEDFFFFF
                  R32(1, 0x00, 0, kPciBar0, 0x00000000), R32(1, 0x00, 0, kPciBar0, 0x00000000),  //
                  W32(1, 0x00, 0, kPciBar0, 0xFEDC9000),                                         //
                  R32(1, 0x00, 0, kPciBar0, 0xFEDC9000),                                         // read back
                  R16(1, 0x00, 0, kPciCommand, 0x0000), W16(1, 0x00, 0, kPciCommand, 0x0002),    //
                  R16(0, 0x1C, 0, kPciCommand, 0x0000), W16(0, 0x1C, 0, kPciCommand, 0x0002),    //
                  R8(0, 0x1C, 0, kPciSecondaryBus, 0x01)));
  EXPECT_EQ(m->GetBoard().MemoryRead(0xFEDC9000 + kUartIirOffset, 8), 0xC1u);  // the UART answers in memory space
}

// In the memory-mapped build the discovered UART's registers are memory
// (the FIFO test reads its IIR at 0xFEDC9002), while the console's two
// fixed ports stay the board's legacy UARTs on the I/O bus (as memory
// addresses 0x3F8 and 0x2F8 lie in page 0, RAM): the text reaches both,
// and no memory access goes below 0x1000.
TEST(PciSerialDiscovery, AMemoryMappedBuildReadsTheDiscoveredUartInMemoryAndWritesTheFixedPortsAsPorts) {
  auto m = Load("pci-uart-mmio", WithInfoLevel(Board("pci-uart-mmio")));
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  for (const auto& e : m->Trace().Entries()) {
    if (e.kind == TraceKind::Mmio) EXPECT_GE(e.address, 0x1000u) << e;
  }
  const auto after = After(m->Trace(), "ResetSystem");
  std::size_t iirReads = 0;
  for (const auto& e : after) {
    iirReads += e.kind == TraceKind::Mmio && e.dir == sim::IoDir::In && e.address == 0xFEDC9002 && e.width == 8;
  }
  EXPECT_EQ(iirReads, 4u);  // once a burst
  EXPECT_EQ(Reads(after, kUart1Iir), 4u);
  EXPECT_EQ(Reads(after, kUart2Iir), 4u);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// --- The result reaching the console ---

// The FIFO test before each burst reads the discovered UART's IIR (0xE002
// for the BAR at 0xE000), which gates the text, and then each console
// port's own, which sets its burst; the text still goes to the two fixed
// ports.
TEST(PciSerialConsole, TheFifoTestReadsTheDiscoveredUartWhileTheTextGoesToTheFixedPorts) {
  auto m = Load("pci-uart-bridge1", WithInfoLevel(Board("pci-uart-bridge1")));
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, 0xE002), 4u);
  EXPECT_EQ(Reads(after, kUart1Iir), 4u);
  EXPECT_EQ(Reads(after, kUart2Iir), 4u);
  std::size_t toUart = 0;
  for (const auto& e : after) toUart += e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == 0xE000;
  EXPECT_EQ(toUart, 0u);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// A discovered UART whose FIFOs are off (as a 16550 comes out of reset)
// fails the FIFO test: the write returns 0 and neither fixed port gets a
// byte, though both are set up and running.
TEST(PciSerialConsole, ADiscoveredUartWithItsFifosOffStopsTheText) {
  sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-bridge1"));
  setup.pci.devices[0].uart->uart.state = sim::UartState::PowerOn;
  auto m = Load("pci-uart-bridge1", setup);
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  EXPECT_EQ(Reads(After(m->Trace(), "ResetSystem"), 0xE002), 1u);  // the first burst's test ends the write
  EXPECT_EQ(m->Serial(kUart1).text, "");
  EXPECT_EQ(m->Serial(kUart2).text, "");
  EXPECT_EQ(m->Serial(kUart1).baud, 115200u);  // initialised all the same
}

// --- Under the operating system ---

bool IsConfigurationAccess(const TraceEntry& e) {
  return e.kind == TraceKind::Io && ((e.port == kPciConfigAddressPort && e.width == 32) ||
                                     (e.port >= kPciConfigDataPort && e.port <= kPciConfigDataLastPort));
}

// Reads of the FIFO test (IIR, register 2) of the UART at base.
std::size_t IirReads(const std::vector<TraceEntry>& entries, UartRegisters uart) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const TraceEntry& e) {
    const bool there = uart.memory ? e.kind == TraceKind::Mmio && e.address == uart.base + 2
                                   : e.kind == TraceKind::Io && e.port == uart.base + 2;
    return there && e.dir == sim::IoDir::In;
  }));
}

struct RuntimeCase {
  const char* name;
  const char* variant;  // and its board
  UartRegisters uart;   // where the boot-time discovery put it
  bool virtualSwitch;   // the OS also switches to virtual addresses
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

class PciSerialRuntime : public ::testing::TestWithParam<RuntimeCase> {};

// After exit from boot services the console uses the UART the boot-time
// discovery found and makes no configuration access: the OS owns 0xCF8 and
// 0xCFC. The reset message still goes out, gated by the FIFO test on that
// UART before each of its four bursts; with memory-mapped registers that
// test reads the base converted at the switch to virtual addresses (the
// trace shows the physical address it reached).
TEST_P(PciSerialRuntime, UsesWhatTheBootTimeDiscoveryFoundWithoutAConfigurationAccess) {
  const RuntimeCase& c = GetParam();
  auto m = Load(c.variant, WithInfoLevel(Board(c.variant)));
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  m->ExitBootServices();
  if (c.virtualSwitch) m->SetVirtualAddressMap();
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  const auto afterExit = After(m->Trace(), "ExitBootServices");
  for (const auto& e : afterExit) {
    EXPECT_FALSE(IsConfigurationAccess(e)) << e;
    EXPECT_NE(e.kind, TraceKind::Fault) << e;
  }
  EXPECT_EQ(IirReads(After(m->Trace(), "ResetSystem"), c.uart), 4u);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PciSerialRuntime,
    ::testing::Values(RuntimeCase{"bus 0", "pci-uart-bus0", kIoUartAtE800, false},
                      RuntimeCase{"one bridge", "pci-uart-bridge1", kIoUartAtE000, false},
                      RuntimeCase{"two bridges", "pci-uart-bridge2", kIoUartAtE800, true},
                      RuntimeCase{"power management", "pci-uart-pm", kIoUartAtE800, false},
                      RuntimeCase{"memory-mapped, before the switch", "pci-uart-mmio", kMemoryUart, false},
                      RuntimeCase{"memory-mapped, after the switch", "pci-uart-mmio", kMemoryUart, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// The boot-time discovery failed (a bridge hands on bus 3 with subordinate
// bus 2): under the OS there is still no UART, and the console neither
// looks again nor writes: no configuration access, no text.
TEST(PciSerialRuntime, AFailedBootTimeDiscoveryIsNotRetriedUnderTheOs) {
  sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-bridge1"));
  setup.pci.bridges[0].secondaryBus = 3;
  setup.pci.bridges[0].subordinateBus = 2;
  setup.pci.devices[0].bus = 3;
  auto m = Load("pci-uart-bridge1", setup);
  m->ExitBootServices();
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  for (const auto& e : After(m->Trace(), "ExitBootServices")) {
    EXPECT_FALSE(IsConfigurationAccess(e)) << e;
    EXPECT_FALSE(e.kind == TraceKind::Io && (e.port == kUart1 || e.port == kUart2)) << e;
  }
}

// At the switch to virtual addresses the memory-mapped base is converted
// once, through ConvertPointer with disposition 0; the I/O variants convert
// none (their CreateEvent calls are the runtime library's two and the
// driver's exit notification).
TEST(PciSerialRuntime, OnlyAMemoryMappedBaseIsConvertedAtTheSwitch) {
  for (const char* variant : {"pci-uart-mmio", "pci-uart-bridge1"}) {
    SCOPED_TRACE(variant);
    auto m = Load(variant, WithInfoLevel(Board(variant)));
    m->ExitBootServices();
    m->SetVirtualAddressMap();
    std::vector<std::uint64_t> converted;
    for (const auto& e : After(m->Trace(), "SetVirtualAddressMap")) {
      if (e.kind == TraceKind::Service && e.name == "ConvertPointer") {
        EXPECT_EQ(e.Get("disposition"), 0u);
        EXPECT_EQ(e.status, kSuccess);
        converted.push_back(e.value.value_or(0));
      }
    }
    const bool mmio = std::string(variant) == "pci-uart-mmio";
    EXPECT_EQ(std::count(converted.begin(), converted.end(), 0xFEDC9000u), mmio ? 1 : 0);
    EXPECT_EQ(converted.size(), mmio ? 2u : 1u);  // and the runtime library's own pointer
  }
}

// Firmware converts only addresses in runtime memory. At load the console
// marks the memory-mapped UART's page (0xFEDC9000, one 4 KB page) as
// runtime memory-mapped I/O in the memory space map, through the DXE
// services: added when nobody added it (non-existent space), its
// capabilities widened when the PCI window was added without the runtime
// one, then uncached and runtime set. The switch to virtual addresses then
// converts it, and the reset message goes out under the OS.
TEST(PciSerialRuntime, TheMemoryMappedUartIsRuntimeMemoryAndConvertsAtTheSwitch) {
  constexpr std::uint64_t kUc = 0x1, kRuntime = 0x8000000000000000ull;
  struct Case {
    const char* name;
    std::vector<sim::MemorySpaceRange> before;
    std::vector<TraceEntry> calls;
  };
  const Case cases[] = {
      {"non-existent space",
       {},
       {Service("GetMemorySpaceDescriptor", {}, kSuccess).With("base", 0xFEDC9000).WithValue(0),
        Service("AddMemorySpace", {}, kSuccess)
            .With("type", 3)
            .With("base", 0xFEDC9000)
            .With("length", 0x1000)
            .With("capabilities", kUc | kRuntime),
        Service("SetMemorySpaceAttributes", {}, kSuccess)
            .With("base", 0xFEDC9000)
            .With("length", 0x1000)
            .With("attributes", kUc | kRuntime)}},
      {"the bridge's window added without the runtime capability",
       {{EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x100000, kUc, kUc}},
       {Service("GetMemorySpaceDescriptor", {}, kSuccess).With("base", 0xFEDC9000).WithValue(3),
        Service("SetMemorySpaceCapabilities", {}, kSuccess)
            .With("base", 0xFEDC9000)
            .With("length", 0x1000)
            .With("capabilities", kUc | kRuntime),
        Service("SetMemorySpaceAttributes", {}, kSuccess)
            .With("base", 0xFEDC9000)
            .With("length", 0x1000)
            .With("attributes", kUc | kRuntime)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-mmio"));
    setup.memorySpace = c.before;
    auto m = Load("pci-uart-mmio", setup);
    ASSERT_EQ(m->LoadStatus(), kSuccess);
    std::vector<TraceEntry> memorySpace;
    for (const auto& e : Calls(m->Trace().Entries())) {
      if (e.name.find("MemorySpace") != std::string::npos) memorySpace.push_back(e);
    }
    EXPECT_EQ(memorySpace, c.calls);
    EXPECT_TRUE(m->GetFirmware().Core().RuntimeMemorySpace(0xFEDC9002));
    m->ExitBootServices();
    m->SetVirtualAddressMap();
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
    EXPECT_EQ(IirReads(After(m->Trace(), "ResetSystem"), kMemoryUart), 4u);
    EXPECT_EQ(m->Serial(kUart1).text.substr(m->Serial(kUart1).text.size() - kResetMessageLength), kResetMessage);
  }
}

// When the base cannot be converted (ConvertPointer fails), or the event
// that converts it could not be created at load, output stops rather than
// go to the physical address: after the switch the reset reaches 0xCF9 with
// no memory access and no byte to either port.
TEST(PciSerialRuntime, AMemoryMappedBaseThatIsNotConvertedStopsTheOutput) {
  struct Case {
    const char* name;
    sim::FaultInjection fault;
    unsigned breakpoints;  // a constructor's failure is reported at load
  };
  for (const Case& c :
       {Case{"ConvertPointer fails", {"ConvertPointer", std::nullopt, 0, kNotFound}, 0},
        Case{"the console's event was not created", {"CreateEvent", std::nullopt, 3, kOutOfResources}, 1}}) {
    SCOPED_TRACE(c.name);
    sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-mmio"));
    setup.faults.push_back(c.fault);
    auto m = Load("pci-uart-mmio", setup);
    EXPECT_EQ(m->LoadStatus(), kSuccess);
    EXPECT_EQ(m->GetBoard().Cpu().Breakpoints(), c.breakpoints);
    const std::string firstAtBoot = m->Serial(kUart1).text;
    const std::string secondAtBoot = m->Serial(kUart2).text;
    m->ExitBootServices();
    m->SetVirtualAddressMap();
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
    for (const auto& e : After(m->Trace(), "ExitBootServices")) {
      EXPECT_NE(e.kind, TraceKind::Mmio) << e;
      EXPECT_NE(e.kind, TraceKind::Fault) << e;
    }
    EXPECT_EQ(m->Serial(kUart1).text, firstAtBoot);
    EXPECT_EQ(m->Serial(kUart2).text, secondAtBoot);
  }
}

// --- Failures ---

// What a failed discovery leaves: initialisation returns RETURN_DEVICE_ERROR
// before it touches CMOS byte 0x6F or a console port; start-up reports it as
// an assertion (code 0xD2 on port 0xCB0, a breakpoint); every write's lookup
// fails again, so the report's text and every later message are dropped.
void ExpectTheConsoleGaveUp(sim::Machine& m) {
  SCOPED_TRACE("the console after a failed discovery");
  const auto& entries = m.Trace().Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), sim::Out8(kCmosIndexPort, kCmosSerialSpeed)), 0);
  for (const auto& e : entries) {
    if (e.kind != TraceKind::Io) continue;
    EXPECT_FALSE((e.port >= kUart1 && e.port <= kUart1Scr) || (e.port >= kUart2 && e.port <= kUart2Scr)) << e;
  }
  EXPECT_EQ(std::count(entries.begin(), entries.end(), sim::Out8(0xCB0, 0xD2)), 1);
  EXPECT_EQ(m.GetBoard().Cpu().Breakpoints(), 1u);
  EXPECT_EQ(m.Serial(kUart1).text, "");
  EXPECT_EQ(m.Serial(kUart2).text, "");
  EXPECT_EQ(m.LoadStatus(), kSuccess);  // the driver still installs its service
  EXPECT_TRUE(m.ResetSystemReplaced());
}

struct FailureCase {
  const char* name;
  const char* variant;
  const char* board;
  std::function<void(sim::ScenarioSetup&)> change;
  UartRegisters uart;
  RunStart start;
  std::vector<std::string> walk;   // the whole first run: it stops at the failed check
  std::vector<std::string> again;  // each later run, when it differs from the first
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PciSerialFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PciSerialFailure, StopsAtTheFailedCheckAndTheConsoleGivesUp) {
  const FailureCase& c = GetParam();
  sim::ScenarioSetup setup = WithInfoLevel(Board(c.board));
  c.change(setup);
  auto m = Load(c.variant, setup);
  const auto runs = Runs(*m, c.uart, c.start);
  ASSERT_GE(runs.size(), 2u);  // initialisation, then at least the assertion report's write
  EXPECT_THAT(runs.front(), ElementsAreArray(c.walk));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_THAT(runs[i], ElementsAreArray(c.again.empty() ? c.walk : c.again)) << "run " << i;
  }
  ExpectTheConsoleGaveUp(*m);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart1).text, "");
}

const std::vector<std::string> kBridge1Window = {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01),
                                                 R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),
                                                 R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0)};

template <typename... More>
std::vector<std::string> Then(std::vector<std::string> head, More... more) {
  (head.push_back(more), ...);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, PciSerialFailure,
    ::testing::Values(FailureCase{"secondary bus 3 above subordinate bus 2",
                                  "pci-uart-bridge1",
                                  "pci-uart-bridge1",
                                  [](sim::ScenarioSetup& s) {
                                    s.pci.bridges[0].secondaryBus = 3;
                                    s.pci.bridges[0].subordinateBus = 2;
                                    s.pci.devices[0].bus = 3;
                                  },
                                  kIoUartAtE000,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x03), R8(0, 0x1C, 0, kPciSubordinateBus, 0x02)},
                                  {}},
                      FailureCase{"secondary bus 0",
                                  "pci-uart-bridge1",
                                  "pci-uart-bridge1",
                                  [](sim::ScenarioSetup& s) {
                                    s.pci.bridges[0].secondaryBus = 0;
                                    s.pci.devices.clear();
                                  },
                                  kIoUartAtE000,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x00), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01)},
                                  {}},
                      // I/O base register 0x21 and limit 0x11, 32-bit decoding, upper
                      // halves 0: base 0x2, limit 0x1 in 4 KB units.
                      FailureCase{"a closed window",
                                  "pci-uart-bridge1",
                                  "pci-uart-bridge1",
                                  [](sim::ScenarioSetup& s) {
                                    s.pci.bridges[0].io32 = true;
                                    s.pci.bridges[0].ioBase = 0x2000;
                                    s.pci.bridges[0].ioLimit = 0x1FFF;
                                  },
                                  kIoUartAtE000,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),
                                   R8(0, 0x1C, 0, kPciIoLimit, 0x11), R16(0, 0x1C, 0, kPciIoLimitUpper16, 0x0000),
                                   R8(0, 0x1C, 0, kPciIoBase, 0x21), R16(0, 0x1C, 0, kPciIoBaseUpper16, 0x0000)},
                                  {}},
                      FailureCase{"a second bridge's window outside the first's",
                                  "pci-uart-bridge2",
                                  "pci-uart-bridge2",
                                  [](sim::ScenarioSetup& s) {
                                    s.pci.bridges[1].ioBase = 0xD000;
                                    s.pci.bridges[1].ioLimit = 0xEFFF;
                                  },
                                  kIoUartAtE800,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x02),
                                   R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0),
                                   R8(1, 0x00, 0, kPciSecondaryBus, 0x02), R8(1, 0x00, 0, kPciSubordinateBus, 0x02),
                                   R8(1, 0x00, 0, kPciIoLimit, 0xE0), R8(1, 0x00, 0, kPciIoBase, 0xD0)},
                                  {}},
                      // The second window starts inside the first but reaches past its end.
                      FailureCase{"a second bridge's window reaching past the first's",
                                  "pci-uart-bridge2",
                                  "pci-uart-bridge2",
                                  [](sim::ScenarioSetup& s) { s.pci.bridges[1].ioLimit = 0xFFFF; },
                                  kIoUartAtE800,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x02),
                                   R8(0, 0x1C, 0, kPciIoLimit, 0xE0), R8(0, 0x1C, 0, kPciIoBase, 0xE0),
                                   R8(1, 0x00, 0, kPciSecondaryBus, 0x02), R8(1, 0x00, 0, kPciSubordinateBus, 0x02),
                                   R8(1, 0x00, 0, kPciIoLimit, 0xF0), R8(1, 0x00, 0, kPciIoBase, 0xE0)},
                                  {}},
                      // Assigned outside the window: read twice, never written.
                      FailureCase{"an assigned BAR outside the bridge's window",
                                  "pci-uart-bridge1",
                                  "pci-uart-bridge1",
                                  [](sim::ScenarioSetup& s) { s.pci.devices[0].bars[1].initial = 0xD000; },
                                  kIoUartAtE000,
                                  kFromBridge,
                                  Then(kBridge1Window, R32(1, 0x00, 0, kPciBar0, 0x00000000),
                                       R32(1, 0x00, 0, kPciBar1, 0x0000D001), R32(1, 0x00, 0, kPciBar1, 0x0000D001)),
                                  {}},
                      // Empty, so programmed with 0xE800 before the check fails; it keeps
                      // the value (the later runs find it assigned).
                      FailureCase{"a programmed BAR outside the bridge's window",
                                  "pci-uart-bridge1",
                                  "pci-uart-bridge1",
                                  [](sim::ScenarioSetup& s) {
                                    s.pci.bridges[0].ioBase = 0xD000;
                                    s.pci.bridges[0].ioLimit = 0xDFFF;
                                    s.pci.devices[0].bars[1].initial = 0;
                                  },
                                  kIoUartAtE800,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),
                                   R8(0, 0x1C, 0, kPciIoLimit, 0xD0), R8(0, 0x1C, 0, kPciIoBase, 0xD0),
                                   R32(1, 0x00, 0, kPciBar0, 0x00000000), R32(1, 0x00, 0, kPciBar1, 0x00000001),
                                   R32(1, 0x00, 0, kPciBar1, 0x00000001), W32(1, 0x00, 0, kPciBar1, 0x0000E800),
                                   R32(1, 0x00, 0, kPciBar1, 0x0000E801)},
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),
                                   R8(0, 0x1C, 0, kPciIoLimit, 0xD0), R8(0, 0x1C, 0, kPciIoBase, 0xD0),
                                   R32(1, 0x00, 0, kPciBar0, 0x00000000), R32(1, 0x00, 0, kPciBar1, 0x0000E801),
                                   R32(1, 0x00, 0, kPciBar1, 0x0000E801)}},
                      // A BAR that the function does not implement reads 0, so it counts
                      // as an empty memory BAR, and it ignores the write: read back, it
                      // holds no address, and the UART behind BAR 1 cannot be reached
                      // through it.
                      FailureCase{"a BAR that reads 0 and ignores writes",
                                  "pci-uart-mmio",
                                  "pci-uart-mmio",
                                  [](sim::ScenarioSetup& s) {
                                    auto& uart = s.pci.devices[0];
                                    uart.bars[1] = uart.bars[0];
                                    uart.bars[0] = {};
                                    uart.uart->bar = 1;
                                  },
                                  kMemoryUart,
                                  kFromBridge,
                                  {R8(0, 0x1C, 0, kPciSecondaryBus, 0x01), R8(0, 0x1C, 0, kPciSubordinateBus, 0x01),
                                   R16(0, 0x1C, 0, kPciMemoryLimit, 0xFED0), R16(0, 0x1C, 0, kPciMemoryBase, 0xFED0),
                                   R32(1, 0x00, 0, kPciBar0, 0x00000000), R32(1, 0x00, 0, kPciBar0, 0x00000000),
                                   W32(1, 0x00, 0, kPciBar0, 0xFEDC9000), R32(1, 0x00, 0, kPciBar0, 0x00000000)},
                                  {}},
                      FailureCase{
                          "six memory BARs under I/O decoding",
                          "pci-uart-bus0",
                          "pci-uart-bus0",
                          [](sim::ScenarioSetup& s) {
                            for (auto& bar : s.pci.devices[0].bars) {
                              bar = {};
                              bar.kind = sim::PciBarSetup::Kind::Memory;
                              bar.size = 4096;
                            }
                          },
                          kIoUartAtE800,
                          kFromUartOnBus0,
                          {R32(0, 0x14, 0, kPciBar0, 0), R32(0, 0x14, 0, kPciBar1, 0), R32(0, 0x14, 0, kPciBar2, 0),
                           R32(0, 0x14, 0, kPciBar3, 0), R32(0, 0x14, 0, kPciBar4, 0), R32(0, 0x14, 0, kPciBar5, 0)},
                          {}},
                      // A bridge out of D0 forwards no configuration cycle: the UART's
                      // BARs read all ones, BAR 0 counts as an I/O BAR holding 0xFFFFFFF8,
                      // and the window check rejects it.
                      FailureCase{"a bridge left in D3hot",
                                  "pci-uart-pm",
                                  "pci-uart-pm",
                                  [](sim::ScenarioSetup& s) { s.pci.bridges[0].pmcsr = 0x0003; },
                                  kIoUartAtE800,
                                  kFromBridge,
                                  Then(kBridge1Window, R32(1, 0x00, 0, kPciBar0, 0xFFFFFFFF),
                                       R32(1, 0x00, 0, kPciBar0, 0xFFFFFFFF)),
                                  {}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The bus-0 window is I/O 0x0000-0xFFFF: a bridge window at its very top
// (0xF000-0xFFFF) lies inside it, and so does a BAR assigned at 0xF000 in
// that window. The discovery accepts both, turns decoding on, and the text
// goes out.
TEST(PciSerialDiscovery, ABridgeWindowAtTheTopOfTheBus0WindowIsAccepted) {
  sim::ScenarioSetup setup = WithInfoLevel(Board("pci-uart-bridge1"));
  setup.pci.bridges[0].ioBase = 0xF000;
  setup.pci.bridges[0].ioLimit = 0xFFFF;
  setup.pci.devices[0].bars[1].initial = 0xF000;
  auto m = Load("pci-uart-bridge1", setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  sim::PciHierarchy& pci = m->GetBoard().Pci();
  EXPECT_EQ(*pci.Endpoint(0).BarAddress(1), 0xF000u);
  EXPECT_EQ(pci.Endpoint(0).Command() & 0x0001, 0x0001);
  EXPECT_EQ(pci.Bridge(0).Command() & 0x0001, 0x0001);
  EXPECT_EQ(m->GetBoard().Cpu().Breakpoints(), 0u);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
}

// What a failed check wrote before it stays: the BAR programmed before the
// window check failed keeps 0xE800, and no decoding was turned on.
TEST(PciSerialDiscovery, AFailedWindowCheckLeavesTheProgrammedBarAndTurnsNothingOn) {
  sim::ScenarioSetup setup = Board("pci-uart-bridge1");
  setup.pci.bridges[0].ioBase = 0xD000;
  setup.pci.bridges[0].ioLimit = 0xDFFF;
  setup.pci.devices[0].bars[1].initial = 0;
  auto m = Load("pci-uart-bridge1", setup);
  sim::PciHierarchy& pci = m->GetBoard().Pci();
  EXPECT_EQ(*pci.Endpoint(0).BarAddress(1), 0xE800u);
  EXPECT_EQ(pci.Endpoint(0).Command(), 0x0000);
  EXPECT_EQ(pci.Bridge(0).Command(), 0x0000);
}

// --- Interrupt-masked windows ---

// Every access to a configuration data port lies in a window of its own:
// cli; read 0xCF8 (saved); write the address with the enable bit; the data
// access of one operation (one read, one write, or a read and a write of
// the same port and width); write the saved value back; sti. Nothing else
// happens inside, and no configuration port is touched outside.
void ExpectOwnWindows(const sim::Machine& m) {
  const auto& entries = m.Trace().Entries();
  std::size_t windows = 0;
  bool masked = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TraceEntry& e = entries[i];
    if (e.kind == TraceKind::Cpu && (e.name == "cli" || e.name == "sti")) {
      ASSERT_NE(e.name == "cli", masked) << "entry " << i << ": " << e;
      masked = e.name == "cli";
      if (!masked) continue;
      // The window: up to the sti.
      std::vector<TraceEntry> inside;
      std::size_t j = i + 1;
      for (; j < entries.size() && !(entries[j].kind == TraceKind::Cpu && entries[j].name == "sti"); ++j) {
        inside.push_back(entries[j]);
      }
      ASSERT_LT(j, entries.size()) << "a window opened at entry " << i << " never closes";
      SCOPED_TRACE(testing::Message() << "the window at entry " << i);
      ASSERT_GE(inside.size(), 4u);
      ASSERT_LE(inside.size(), 5u);
      const TraceEntry& saved = inside.front();
      EXPECT_EQ(saved.kind, TraceKind::Io);
      EXPECT_EQ(saved.port, kPciConfigAddressPort);
      EXPECT_EQ(saved.dir, sim::IoDir::In);
      EXPECT_EQ(saved.width, 32);
      EXPECT_EQ(inside[1].port, kPciConfigAddressPort);
      EXPECT_EQ(inside[1].dir, sim::IoDir::Out);
      EXPECT_EQ(inside[1].width, 32);
      EXPECT_NE(*inside[1].value & 0x80000000u, 0u);
      EXPECT_EQ(inside.back(), sim::Out32(kPciConfigAddressPort, static_cast<std::uint32_t>(*saved.value)));
      const std::vector<TraceEntry> data(inside.begin() + 2, inside.end() - 1);
      for (const TraceEntry& d : data) {
        EXPECT_EQ(d.kind, TraceKind::Io);
        EXPECT_TRUE(d.port >= kPciConfigDataPort && d.port <= kPciConfigDataLastPort) << d;
      }
      if (data.size() == 2) {  // a read-modify-write
        EXPECT_EQ(data[0].dir, sim::IoDir::In);
        EXPECT_EQ(data[1].dir, sim::IoDir::Out);
        EXPECT_EQ(data[0].port, data[1].port);
        EXPECT_EQ(data[0].width, data[1].width);
      }
      ++windows;
      i = j - 1;
    } else if (IsConfigPort(e)) {
      ADD_FAILURE() << "entry " << i << " outside an interrupt-masked window: " << e;
    }
  }
  EXPECT_FALSE(masked);
  EXPECT_GT(windows, 0u);
}

TEST(PciSerialInterrupts, EveryConfigurationAccessHasAnInterruptMaskedWindowOfItsOwn) {
  struct Case {
    const char* variant;
    std::function<void(sim::ScenarioSetup&)> change;
  } const cases[] = {
      {"pci-uart-bus0", [](sim::ScenarioSetup&) {}},
      {"pci-uart-bridge1", [](sim::ScenarioSetup&) {}},
      {"pci-uart-bridge2", [](sim::ScenarioSetup&) {}},
      {"pci-uart-pm", [](sim::ScenarioSetup& s) { s.pci.devices[0].pmcsr = 0x0103; }},
      {"pci-uart-mmio", [](sim::ScenarioSetup&) {}},
      // The latch as earlier firmware left it is what each window restores.
      {"pci-uart-bridge2", [](sim::ScenarioSetup& s) { s.pci.configAddress = 0x8000F8AC; }},
      // A failed discovery, run again by every write.
      {"pci-uart-bridge1", [](sim::ScenarioSetup& s) { s.pci.bridges[0].ioBase = 0xF000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    sim::ScenarioSetup setup = WithInfoLevel(Board(c.variant));
    c.change(setup);
    auto m = Load(c.variant, setup);
    m->ResetSystem(EfiResetWarm);
    ExpectOwnWindows(*m);
    EXPECT_TRUE(m->GetBoard().Cpu().InterruptsEnabled());
    EXPECT_EQ(m->GetBoard().PciConfig().Address(), setup.pci.configAddress);
  }
}

}  // namespace
