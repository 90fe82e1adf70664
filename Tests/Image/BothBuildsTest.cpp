// The host build and the PE32+ image of a variant, run through the same
// scenarios, write the same report: compared as brisel-sim diff compares
// two reports (the summary, and the trace entry by entry: port accesses,
// service calls, processor and firmware events, faults and resets). Not
// compared: the virtual time of an entry, and the pointer a ConvertPointer
// call passes (where the runtime library's pointer lives differs from build
// to build). A difference fails the scenario and shows the first place the
// two part ways.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/Scenario/BoardFile.h"
#include "Sim/Machine/HostModule.h"
#include "Sim/Sandbox/ImageModule.h"
#include "Sim/Machine/Loader.h"
#include "Sim/Machine/Machine.h"
#include "Tools/brisel-sim/Report.h"
#include "Tools/brisel-sim/ReportDiff.h"

namespace {

struct Scenario {
  const char* name;
  const char* variant;
  std::function<void(sim::ScenarioSetup&)> board;
  std::function<void(sim::Machine&)> steps;  // after the load
  bool sendsText = false;                    // the driver writes to the UARTs
};

struct Observed {
  std::string report;  // as brisel-sim --json --trace writes it
  std::string com1;
};

Observed RunOn(sim::Loader loader, const Scenario& s) {
  sim::ScenarioSetup setup;
  if (s.board) s.board(setup);
  sim::Machine m(sim::DriverImageForVariant(s.variant, loader), setup);
  std::ostringstream report;
  brisel_sim::ScenarioReport writer(report, /*json=*/true, /*withTrace=*/true, m);
  m.AddTraceSink(writer);
  m.Load();
  if (s.steps) s.steps(m);
  writer.Finish(m);
  return {report.str(), m.Serial(0x3F8).text};
}

class BothBuildsScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BothBuildsScenario, WritesTheSameReport) {
  const Scenario& s = GetParam();
  const Observed host = RunOn(sim::Loader::Host, s);
  const Observed image = RunOn(sim::Loader::Image, s);
  EXPECT_EQ(!host.com1.empty(), s.sendsText) << "text on the UART at 0x3F8: \"" << host.com1 << "\"";
  std::istringstream a(host.report), b(image.report);
  brisel_sim::DiffSettings settings;
  settings.ignore = {"ConvertPointer.value", "module"};
  const brisel_sim::DiffResult d = brisel_sim::CompareReports(a, b, settings);
  EXPECT_GT(d.aEntries, 0u);
  std::ostringstream shown;
  brisel_sim::PrintDiff(shown, d);
  EXPECT_TRUE(d.Same()) << "A: the host build, B: the image\n" << shown.str();
}

void ColdResetNeeded(sim::ScenarioSetup& s) {
  s.coldResetNeeded = 1;
  s.coldResetFullReset = true;
}
void InfoLevel(sim::ScenarioSetup& s) { s.cmos[0x7A] = 0x40; }
// The example board of a PCI variant (boards/NAME.json), messages on.
std::function<void(sim::ScenarioSetup&)> PciBoard(const char* name) {
  return [name](sim::ScenarioSetup& s) {
    sim::ReadBoardFile(std::string(BRISEL_BOARDS_DIR) + "/" + name + ".json", s);
    InfoLevel(s);
  };
}

const Scenario kScenarios[] = {
    {"Load", "default", nullptr, nullptr},
    {"WarmResetWithColdResetNeededAndFullReset", "default", ColdResetNeeded,
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }},
    {"Shutdown", "default", nullptr, [](sim::Machine& m) { m.ResetSystem(EfiResetShutdown); }},
    {"ColdResetWithThePmRegisterSet", "default", [](sim::ScenarioSetup& s) { s.pm[0x10] = 0x02; },
     [](sim::Machine& m) { m.ResetSystem(EfiResetCold); }},
    {"AFailedInstallWithItsAssertionReport", "default",
     [](sim::ScenarioSetup& s) { s.failResetProtocolInstall = true; }, nullptr, true},
    {"AFailedInstallThatCarriesOn", "assert-continue", [](sim::ScenarioSetup& s) { s.failResetProtocolInstall = true; },
     nullptr, true},
    {"TheResetMessageAtTheCmosLevel", "default", InfoLevel, [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    {"TheResetMessageOneByteAtATime", "burst-1",
     [](sim::ScenarioSetup& s) {
       InfoLevel(s);
       s.uarts[0x3F8].state = s.uarts[0x2F8].state = sim::UartState::Ready;  // FIFOs on, as earlier firmware left them
     },
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    {"AUartBehindTwoBridges", "pci-uart-bridge2", PciBoard("pci-uart-bridge2"),
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    // The discovered UART's registers are memory-mapped: the image's
    // accesses reach the memory bus through the traps, before and after the
    // switch to virtual addresses.
    {"AMemoryMappedUart", "pci-uart-mmio", PciBoard("pci-uart-mmio"),
     [](sim::Machine& m) { m.ResetSystem(EfiResetWarm); }, true},
    {"AMemoryMappedUartAfterTheSwitchToVirtualAddresses", "pci-uart-mmio", PciBoard("pci-uart-mmio"),
     [](sim::Machine& m) {
       m.ExitBootServices();
       m.SetVirtualAddressMap();
       m.ResetSystem(EfiResetWarm);
     },
     true},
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
    {"AColdResetAfterTheSwitchToVirtualAddresses", "default",
     [](sim::ScenarioSetup& s) { s.coldResetFullReset = true; },
     [](sim::Machine& m) {
       m.ExitBootServices();
       m.SetVirtualAddressMap();
       m.ResetSystem(EfiResetCold);
     }},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, BothBuildsScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
