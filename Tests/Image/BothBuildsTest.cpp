// The host build and the PE32+ image of a variant, run through the same
// scenarios, leave the same trace: port accesses (port, width, value, order),
// service calls (name, GUIDs, status, value, details), processor and firmware
// events, faults and resets, entry by entry. Not compared: the virtual time
// of an entry, and the pointer a ConvertPointer call passes (where the
// runtime library's pointer lives differs from build to build). A difference
// fails the scenario and names the first entry that differs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/BoardFile.h"
#include "Sim/HostModule.h"
#include "Sim/ImageModule.h"
#include "Sim/Loader.h"
#include "Sim/Machine.h"

namespace {

using ::testing::HasSubstr;

// An entry as the comparison sees it.
sim::TraceEntry Comparable(sim::TraceEntry e) {
  e.timeNs = 0;
  if (e.kind == sim::TraceKind::Service && e.name == "ConvertPointer") e.value.reset();
  return e;
}

// Empty when both traces are the same; otherwise the first difference.
std::string FirstDifference(const std::vector<sim::TraceEntry>& host, const std::vector<sim::TraceEntry>& image) {
  const std::size_t n = std::min(host.size(), image.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (Comparable(host[i]) == Comparable(image[i])) continue;
    std::ostringstream out;
    out << "entry " << i << " differs: host build " << host[i] << ", image " << image[i];
    return out.str();
  }
  if (host.size() == image.size()) return {};
  std::ostringstream out;
  out << "entry " << n << " is only in the " << (host.size() > n ? "host build's" : "image's") << " trace: "
      << (host.size() > n ? host[n] : image[n]);
  return out.str();
}

TEST(BothBuilds, TheComparisonNamesTheFirstDifferingEntry) {
  const std::vector<sim::TraceEntry> a = {sim::Out8(0xCD6, 0x10), sim::In8(0xCD7, 0x02), sim::Out8(0xCF9, 0x06)};
  std::vector<sim::TraceEntry> b = a;
  EXPECT_EQ(FirstDifference(a, b), "");
  b[0].timeNs = 5000;  // times are not compared
  EXPECT_EQ(FirstDifference(a, b), "");
  b[1] = sim::In8(0xCD7, 0x00);
  EXPECT_THAT(FirstDifference(a, b), HasSubstr("entry 1 differs"));
  b = a;
  b[2] = sim::Out16(0xCF9, 0x06);
  EXPECT_THAT(FirstDifference(a, b), HasSubstr("entry 2 differs"));
  b.pop_back();
  EXPECT_THAT(FirstDifference(a, b), HasSubstr("entry 2 is only in the host build's trace"));
  // A ConvertPointer's pointer is not compared; its status is.
  sim::TraceEntry convert = sim::Service("ConvertPointer", {}, EFI_SUCCESS).WithValue(0x1000);
  sim::TraceEntry elsewhere = convert.WithValue(0x2000);
  EXPECT_EQ(FirstDifference({convert}, {elsewhere}), "");
  elsewhere.status = EFI_INVALID_PARAMETER;
  EXPECT_THAT(FirstDifference({convert}, {elsewhere}), HasSubstr("entry 0 differs"));
}

struct Scenario {
  const char* name;
  const char* variant;
  std::function<void(sim::BoardSetup&)> board;
  std::function<void(sim::Machine&)> steps;  // after the load
  bool sendsText = false;                     // the driver writes to the UARTs
};

struct Observed {
  std::vector<sim::TraceEntry> trace;
  std::optional<EFI_STATUS> loadStatus;
  sim::Outcome outcome;
  bool replaced;
  std::string com1, com2;
};

Observed RunOn(sim::Loader loader, const Scenario& s) {
  sim::BoardSetup setup;
  if (s.board) s.board(setup);
  sim::Machine m(sim::DriverImageForVariant(s.variant, loader), setup);
  m.Load();
  if (s.steps) s.steps(m);
  return {m.Trace().Entries(), m.LoadStatus(),          m.Result(),
          m.ResetSystemReplaced(), m.Serial(0x3F8).text, m.Serial(0x2F8).text};
}

class BothBuildsScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BothBuildsScenario, LeavesTheSameTrace) {
  const Scenario& s = GetParam();
  const Observed host = RunOn(sim::Loader::Host, s);
  const Observed image = RunOn(sim::Loader::Image, s);
  ASSERT_FALSE(host.trace.empty());
  EXPECT_EQ(!host.com1.empty(), s.sendsText) << "text on the UART at 0x3F8: \"" << host.com1 << "\"";
  EXPECT_EQ(FirstDifference(host.trace, image.trace), "");
  EXPECT_EQ(image.outcome, host.outcome);
  EXPECT_EQ(image.loadStatus, host.loadStatus);
  EXPECT_EQ(image.replaced, host.replaced);
  EXPECT_EQ(image.com1, host.com1);
  EXPECT_EQ(image.com2, host.com2);
}

void ColdResetNeeded(sim::BoardSetup& s) {
  s.coldResetNeeded = 1;
  s.coldResetFullReset = true;
}
void InfoLevel(sim::BoardSetup& s) { s.cmos[0x7A] = 0x40; }
// The example board of a PCI variant (boards/NAME.json), messages on.
std::function<void(sim::BoardSetup&)> PciBoard(const char* name) {
  return [name](sim::BoardSetup& s) {
    sim::ReadBoardFile(std::string(BRISEL_BOARDS_DIR) + "/" + name + ".json", s);
    InfoLevel(s);
  };
}

const Scenario kScenarios[] = {
    {"Load", "default", nullptr, nullptr},
    {"WarmResetWithColdResetNeededAndFullReset", "default", ColdResetNeeded,
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }},
    {"Shutdown", "default", nullptr, [](sim::Machine& m) { m.ResetSystem(EfiResetShutdown); }},
    {"ColdResetWithThePmRegisterSet", "default", [](sim::BoardSetup& s) { s.pm[0x10] = 0x02; },
     [](sim::Machine& m) { m.ResetSystem(EfiResetCold); }},
    {"AFailedInstallWithItsAssertionReport", "default",
     [](sim::BoardSetup& s) { s.failResetProtocolInstall = true; }, nullptr, true},
    {"AFailedInstallThatCarriesOn", "assert-continue",
     [](sim::BoardSetup& s) { s.failResetProtocolInstall = true; }, nullptr, true},
    {"TheResetMessageAtTheCmosLevel", "default", InfoLevel, [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); },
     true},
    {"TheResetMessageOneByteAtATime", "burst-1",
     [](sim::BoardSetup& s) {
       InfoLevel(s);
       s.uarts[0x3F8].state = s.uarts[0x2F8].state = sim::UartState::Ready;  // FIFOs on, as earlier firmware left them
     },
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    {"AUartBehindTwoBridges", "pci-uart-bridge2", PciBoard("pci-uart-bridge2"),
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    // The console's registers are memory-mapped: the image's accesses reach
    // the memory bus through the traps.
    {"AMemoryMappedUart", "pci-uart-mmio", PciBoard("pci-uart-mmio"),
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, false},
    {"AResetAfterExit", "default", ColdResetNeeded,
     [](sim::Machine& m) {
       m.ExitBootServices();
       m.ResetSystem(EfiResetCold);
     }},
    {"AWarmResetAfterTheSwitchToVirtualAddresses", "default", ColdResetNeeded,
     [](sim::Machine& m) {
       m.ExitBootServices();
       m.SetVirtualAddressMap();
       m.ResetSystem(EfiResetWarm);
     }},
    {"AColdResetAfterTheSwitchToVirtualAddresses", "default", [](sim::BoardSetup& s) { s.coldResetFullReset = true; },
     [](sim::Machine& m) {
       m.ExitBootServices();
       m.SetVirtualAddressMap();
       m.ResetSystem(EfiResetCold);
     }},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, BothBuildsScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
