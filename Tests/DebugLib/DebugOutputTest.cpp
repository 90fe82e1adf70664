// Debug messages and assertion reports as they reach the two UARTs: the
// reset driver's own message, the status line and report of a failed check,
// the diagnostic code 0xD2 on port 0xCB0 and the breakpoint, and what the
// debug property mask of each build variant turns off.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"
#include "Tests/TestRegex.h"

namespace {

using namespace resettest;
using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

// CMOS bytes 0x7A-0x7D holding a print level.
void CmosLevel(sim::ScenarioSetup& setup, std::uint32_t level) {
  for (unsigned i = 0; i < 4; ++i) {
    setup.cmos[static_cast<std::uint8_t>(0x7A + i)] = static_cast<std::uint8_t>(level >> (8 * i));
  }
}

// What both UARTs sent; the test fails if they differ.
std::string BothUarts(sim::Machine& m) {
  const auto first = m.Serial(0x3F8).text;
  EXPECT_EQ(m.Serial(0x2F8).text, first);
  return first;
}

// The diagnostic port writes and breakpoints, in order.
std::vector<std::string> Signals(const sim::Trace& trace) {
  std::vector<std::string> out;
  for (const auto& e : trace.Entries()) {
    if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && (e.port == 0xCB0 || e.port == 0xE8)) {
      char text[32];
      snprintf(text, sizeof text, "%X<-%llX", e.port, static_cast<unsigned long long>(e.value.value_or(0)));
      out.emplace_back(text);
    } else if (e.kind == TraceKind::Cpu && e.name == "breakpoint") {
      out.emplace_back("int3");
    }
  }
  return out;
}

TEST(DebugOutput, TheResetMessageReachesBothUartsAtTheCmosSpeed) {
  struct Case {
    std::uint8_t cmos6f;
    std::uint32_t baud;
  } const cases[] = {{0x00, 115200}, {0xF9, 115200}, {0x02, 57600}, {0x04, 19200}, {0x06, 9600}, {0xFF, 9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmos6f);
    sim::ScenarioSetup setup;
    CmosLevel(setup, 0x40);
    setup.cmos[0x6F] = c.cmos6f;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    EXPECT_EQ(BothUarts(*m), kResetMessage);
    EXPECT_EQ(m->Serial(0x3F8).baud, c.baud);
    EXPECT_EQ(m->Serial(0x2F8).baud, c.baud);
  }
}

TEST(DebugOutput, AMessageWhoseLevelThePrintLevelLacksIsNotWritten) {
  sim::ScenarioSetup setup;
  CmosLevel(setup, 0x80000002);
  auto m = LoadedMachine(setup);
  m->ResetSystem(EfiResetWarm);
  EXPECT_EQ(BothUarts(*m), "");
}

// A failed installation: the status line (a DEBUG_ERROR message) only when
// the print level has bit 31, the report always, then 0xD2 and int3.
TEST(DebugOutput, AFailedStatusCheckWritesItsStatusLineAndReport) {
  const testregex::Regex report("ASSERT \\[Brisel\\] ResetDxe/Brisel\\.cpp\\([0-9]+\\): !EFI_ERROR \\(Status\\)\r\n");
  for (const std::uint32_t level : {0u, 0x80000000u}) {
    SCOPED_TRACE(level);
    sim::ScenarioSetup setup;
    CmosLevel(setup, level);
    setup.failResetProtocolInstall = true;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->LoadStatus(), kOutOfResources);
    const std::string text = BothUarts(*m);
    const std::string status = "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n";
    if (level == 0) {
      EXPECT_TRUE(report.Match(text)) << text;
    } else {
      ASSERT_EQ(text.rfind(status, 0), 0u) << text;
      const std::string rest = text.substr(status.size());
      EXPECT_TRUE(report.Match(rest)) << rest;
    }
    EXPECT_EQ(Signals(m->Trace()), (std::vector<std::string>{"CB0<-D2", "int3"}));
  }
}

// Without the configuration database, a cold reset at boot time raises the
// lookup's two reports and still resets, with the system reset pair.
TEST(DebugOutput, AMissingConfigurationDatabaseRaisesTwoReports) {
  sim::ScenarioSetup setup;
  setup.pcdService = false;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetCold), Outcome::ColdReset);
  const testregex::Regex reports(
      "ASSERT \\[Brisel\\] Kit/DxePcdLib/DxePcdLib\\.cpp\\([0-9]+\\): !EFI_ERROR \\(Status\\)\r\n"
      "ASSERT \\[Brisel\\] Kit/DxePcdLib/DxePcdLib\\.cpp\\([0-9]+\\): mPcd != \\(\\(void \\*\\) 0\\)\r\n");
  const std::string text = BothUarts(*m);
  EXPECT_TRUE(reports.Match(text)) << text;
  EXPECT_EQ(Signals(m->Trace()), (std::vector<std::string>{"CB0<-D2", "int3", "CB0<-D2", "int3"}));
  const std::vector<TraceEntry> cf9 = {sim::Out8(0xCF9, 0x02), sim::Out8(0xCF9, 0x06)};
  EXPECT_EQ(m->Trace().Io({0xCF9}), cf9);
}

struct VariantCase {
  const char* variant;
  bool statusLine;  // at a print level with bit 31
  bool report;
  std::vector<std::string> signals;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.variant; }

class PropertyMask : public ::testing::TestWithParam<VariantCase> {};

TEST_P(PropertyMask, DecidesWhatFollowsAFailedCheck) {
  const auto& c = GetParam();
  sim::ScenarioSetup setup;
  CmosLevel(setup, 0x80000000);
  setup.failResetProtocolInstall = true;
  auto m = LoadVariant(c.variant, setup);
  EXPECT_EQ(m->LoadStatus(), kOutOfResources);
  const std::string text = BothUarts(*m);
  EXPECT_EQ(text.find("ASSERT_EFI_ERROR (Status = Out of Resources)") != std::string::npos, c.statusLine) << text;
  EXPECT_EQ(text.find("ASSERT [Brisel] ResetDxe/Brisel.cpp(") != std::string::npos, c.report) << text;
  EXPECT_EQ(Signals(m->Trace()), c.signals);
}

INSTANTIATE_TEST_SUITE_P(DebugOutput, PropertyMask,
                         ::testing::Values(VariantCase{"default", true, true, {"CB0<-D2", "int3"}},
                                           // Neither breakpoint nor dead loop: the code, then the caller goes on.
                                           VariantCase{"assert-continue", true, true, {"CB0<-D2"}},
                                           // No messages: the status line goes, the report stays.
                                           VariantCase{"no-print", false, true, {"CB0<-D2", "int3"}},
                                           // No assertions evaluated at all.
                                           VariantCase{"no-assert", false, false, {}}),
                         [](const auto& info) {
                           std::string name = info.param.variant;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// Under the operating system an assertion reports and goes on, in every
// variant: the report on both UARTs and the code 0xD2, but no breakpoint
// (a crash of the kernel's reset path) and no dead loop (a hang). A GPE0
// base of 0x21 puts the GPE0 enable register at 0x25, not a multiple of 4;
// the shutdown then carries on and powers off. At boot time the same check
// still ends as the variant's property mask says.
class RuntimeAssertion : public ::testing::TestWithParam<VariantCase> {};

TEST_P(RuntimeAssertion, ReportsAndGoesOnAfterExitFromBootServices) {
  const auto& c = GetParam();
  for (const bool exited : {true, false}) {
    SCOPED_TRACE(exited ? "after exit" : "at boot time");
    sim::ScenarioSetup setup;
    setup.pm[0x68] = 0x21;
    // The dead loop at boot time touches no port: the idle watchdog ends it.
    setup.idle = std::chrono::milliseconds(200);
    auto m = LoadVariant(c.variant, setup);
    if (exited) {
      ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
    }
    const Outcome outcome = m->ResetSystem(EfiResetShutdown);
    const testregex::Regex report("ASSERT \\[Brisel\\] Kit/BaseIoLib/IoLib\\.cpp\\([0-9]+\\): \\(Port & 3\\) == 0\r\n");
    const std::string text = BothUarts(*m);
    EXPECT_TRUE(report.Match(text)) << text;
    if (exited) {
      EXPECT_EQ(outcome, Outcome::PowerOff);
      EXPECT_EQ(Signals(m->Trace()), (std::vector<std::string>{"CB0<-D2"}));
    } else {
      EXPECT_EQ(outcome, c.signals.size() > 2 ? Outcome::Hang : Outcome::PowerOff);
      EXPECT_EQ(Signals(m->Trace()), c.signals);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DebugOutput, RuntimeAssertion,
                         ::testing::Values(VariantCase{"default", false, true, {"CB0<-D2", "int3"}},
                                           VariantCase{
                                               "assert-deadloop", false, true, {"CB0<-D2", "CB0<-D2", "E8<-4C6F6F70"}},
                                           VariantCase{"assert-continue", false, true, {"CB0<-D2"}}),
                         [](const auto& info) {
                           std::string name = info.param.variant;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
