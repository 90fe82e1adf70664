// A second processor that calls ResetSystem while the first is inside it
// (a panic on one processor while another resets), on the host build and
// on the image: the two in turn, one port access each, against one board. The trace says which
// processor made each entry; a port access while the other processor holds
// the PCI configuration address shows as a conflict; a boot service from
// the second processor is a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Sim/Scenario/BoardFile.h"
#include "Sim/Machine/Loader.h"
#include "Sim/Machine/Machine.h"

namespace {

using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

std::vector<TraceEntry> FromResetSystem(const sim::Machine& m) {
  std::vector<TraceEntry> out;
  bool after = false;
  for (const TraceEntry& e : m.Trace().Entries()) {
    after = after || (e.kind == TraceKind::Event && e.name == "ResetSystem");
    if (after) out.push_back(e);
  }
  return out;
}

class SecondProcessor : public ::testing::TestWithParam<sim::Loader> {};

// At runtime: once the first processor's warm reset has made its third port
// access, the second processor's call starts, and from then on the port
// accesses alternate, the second's first, until one call ends the scenario.
TEST_P(SecondProcessor, TheTwoMakeOnePortAccessEachInTurn) {
  sim::ScenarioSetup setup;
  setup.cmos[0x7A] = 0x40;
  setup.secondProcessor = sim::SecondProcessor{3, EfiResetCold};
  sim::Machine m(sim::DriverImageForVariant("default", GetParam()), setup);
  m.Load();
  m.ExitBootServices();
  const Outcome outcome = m.ResetSystem(EfiResetWarm);
  EXPECT_TRUE(outcome == Outcome::WarmReset || outcome == Outcome::ColdReset) << static_cast<int>(outcome);
  std::vector<unsigned> processors;
  std::size_t secondCall = 0;
  const std::vector<TraceEntry> entries = FromResetSystem(m);
  for (const TraceEntry& e : entries) {
    if (e.kind == TraceKind::Event && e.name == "ResetSystem" && e.processor == 1) secondCall = processors.size();
    if (e.kind == TraceKind::Io) processors.push_back(e.processor);
  }
  ASSERT_GT(processors.size(), 20u);
  EXPECT_EQ(secondCall, 3u);  // after the first processor's third access
  EXPECT_EQ(std::vector<unsigned>(processors.begin(), processors.begin() + 3), (std::vector<unsigned>{0, 0, 0}));
  for (std::size_t i = 3; i + 1 < processors.size() && i < 200; ++i) {
    EXPECT_NE(processors[i], processors[i + 1]) << "accesses " << i << " and " << i + 1;
  }
  EXPECT_EQ(processors[3], 1u);
}

// A PCI UART's discovery on both processors (the reset message's register
// base lookup, at boot time, a platform-specific reset that only prints):
// the second processor's first access comes while the first holds the
// configuration address (0xCF8 written, data not yet read), and the trace
// shows the conflict after it, naming the holder. The first processor's
// data access then reads the register the second one's address selects.
TEST_P(SecondProcessor, AnAccessWhileTheOtherHoldsTheConfigurationAddressIsAConflict) {
  sim::ScenarioSetup setup;
  sim::ReadBoardFile(std::string(BRISEL_BOARDS_DIR) + "/pci-uart-bridge1.json", setup);
  setup.cmos[0x7A] = 0x40;
  setup.secondProcessor = sim::SecondProcessor{2, 3};  // after the first's write of 0xCF8
  sim::Machine m(sim::DriverImageForVariant("pci-uart-bridge1", GetParam()), setup);
  m.Load();
  m.ResetSystem(static_cast<EFI_RESET_TYPE>(3));
  const std::vector<TraceEntry> entries = FromResetSystem(m);
  std::vector<TraceEntry> conflicts;
  for (const TraceEntry& e : entries) {
    if (e.kind == TraceKind::Event && e.name == "PciAddressConflict") conflicts.push_back(e);
  }
  ASSERT_FALSE(conflicts.empty());
  EXPECT_EQ(conflicts.front().Get("holder"), 0u);
  EXPECT_EQ(conflicts.front().Get("port"), 0xCF8u);
  EXPECT_EQ(conflicts.front().processor, 1u);
  // The address it holds: the first bridge's bus numbers, written by the
  // first processor just before.
  EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                         [&](const TraceEntry& e) {
                           return e.kind == TraceKind::Io && e.port == 0xCF8 && e.dir == sim::IoDir::Out &&
                                  e.processor == 0 && e.value == 0x8000E018u;
                         }),
            entries.end());
}

// At boot time the second processor's warm reset probes the TPL (RaiseTPL):
// a boot service from a processor other than the boot processor is a fault.
TEST_P(SecondProcessor, ABootServiceFromTheSecondProcessorIsAFault) {
  sim::ScenarioSetup setup;
  setup.secondProcessor = sim::SecondProcessor{1, EfiResetWarm};
  sim::Machine m(sim::DriverImageForVariant("default", GetParam()), setup);
  m.Load();
  EXPECT_EQ(m.ResetSystem(EfiResetCold), Outcome::Fault);
  const TraceEntry last = m.Trace().Entries().back();
  EXPECT_EQ(last.kind, TraceKind::Fault);
  EXPECT_EQ(last.name,
            "RaiseTPL called from processor 1: boot services and boot-time protocols run on the boot "
            "processor only");
  EXPECT_EQ(last.processor, 1u);
}

INSTANTIATE_TEST_SUITE_P(Builds, SecondProcessor, ::testing::Values(sim::Loader::Host, sim::Loader::Image),
                         [](const auto& info) { return info.param == sim::Loader::Host ? "Host" : "Image"; });

}  // namespace
