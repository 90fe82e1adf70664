// ResetSystem after exit from boot services and after the switch to virtual
// addresses: no boot service and no boot-time protocol is called any more,
// "ColdResetNeeded" is not consulted, and a cold reset takes the full-reset
// setting captured when boot services were exited.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::In8;
using sim::Out8;
using sim::Outcome;
using sim::Service;
using sim::TraceEntry;
using sim::TraceKind;

std::vector<TraceEntry> ServicesIn(const std::vector<TraceEntry>& entries) {
  sim::Trace services;
  for (const auto& e : OnlyKind(entries, TraceKind::Service)) {
    services.Add(e);
  }
  return services.Services();
}

TEST(RuntimeReset, WarmResetAfterExitIgnoresColdResetNeeded) {
  sim::ScenarioSetup setup;
  setup.pm[0x10] = 0x02;
  setup.coldResetNeeded = 1;
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);

  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_TRUE(ServicesIn(after).empty());
  const std::vector<TraceEntry> expected = {Out8(kPmIndexPort, kPmResetControl), In8(kPmDataPort, 0x02),
                                            Out8(kPmDataPort, 0x00), Out8(kResetControlPort, 0x02),
                                            Out8(kResetControlPort, 0x06)};
  EXPECT_EQ(ResetHardware(after), expected);
  EXPECT_EQ(m->GetFirmware().GetVariable(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"),
            std::vector<std::uint8_t>{1});
}

// The setting is read once, while the exit notifications run, and the reset
// afterwards calls nothing.
TEST(RuntimeReset, ColdResetAfterExitUsesTheSettingCapturedAtExit) {
  for (const bool fullReset : {false, true}) {
    SCOPED_TRACE(fullReset ? "full reset" : "system reset");
    for (const bool virtualMode : {false, true}) {
      SCOPED_TRACE(virtualMode ? "virtual" : "physical");
      sim::ScenarioSetup setup;
      setup.coldResetFullReset = fullReset;
      auto m = LoadedMachine(setup);
      ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
      if (virtualMode) {
        ASSERT_EQ(m->SetVirtualAddressMap(), Outcome::Loaded);
      }

      EXPECT_EQ(m->ResetSystem(EfiResetCold), fullReset ? Outcome::FullReset : Outcome::ColdReset);

      // Whether there is a database, then the configuration library's own
      // lookup on its first use, then the value.
      const std::vector<TraceEntry> captured = {Service("LocateProtocol", kPcdProtocol, kSuccess),
                                                Service("LocateProtocol", kPcdProtocol, kSuccess),
                                                Service("GetBool").WithValue(fullReset ? 1 : 0)};
      const auto exitServices = ServicesIn(After(m->Trace(), "ExitBootServices"));
      const auto resetServices = ServicesIn(After(m->Trace(), "ResetSystem"));
      // Everything after the exit up to the reset is the capture, and the
      // runtime library's pointer conversion when switching to virtual
      // addresses.
      ASSERT_EQ(exitServices.size(), captured.size() + (virtualMode ? 1 : 0));
      EXPECT_EQ(std::vector<TraceEntry>(exitServices.begin(), exitServices.begin() + 3), captured);
      if (virtualMode) {
        EXPECT_EQ(exitServices.back().name, "ConvertPointer");
        EXPECT_EQ(exitServices.back().status, kSuccess);
      }
      EXPECT_TRUE(resetServices.empty());
      const auto cf9 = m->Trace().Io({kResetControlPort});
      ASSERT_EQ(cf9.size(), 2u);
      EXPECT_EQ(cf9[0], Out8(kResetControlPort, fullReset ? 0x0A : 0x02));
      EXPECT_EQ(cf9[1], Out8(kResetControlPort, fullReset ? 0x0E : 0x06));
    }
  }
}

// Without the configuration database the capture at exit finds none and
// says nothing: no status line, no report, no diagnostic code and no
// breakpoint inside ExitBootServices, whatever the print level.
TEST(RuntimeReset, WithoutTheConfigurationDatabaseTheExitRaisesNoReport) {
  sim::ScenarioSetup setup;
  setup.pcdService = false;
  setup.cmos = {{0x7A, 0x40}, {0x7D, 0x80}};
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
  const auto exit = After(m->Trace(), "ExitBootServices");
  const std::vector<TraceEntry> lookup = {Service("LocateProtocol", kPcdProtocol, kNotFound)};
  EXPECT_EQ(ServicesIn(exit), lookup);
  EXPECT_TRUE(OnlyKind(exit, TraceKind::Cpu).empty());
  EXPECT_TRUE(OnlyKind(exit, TraceKind::Io).empty());
  EXPECT_EQ(m->Serial(kUart1).text, "");
}

TEST(RuntimeReset, WithoutTheConfigurationDatabaseTheRuntimeColdResetIsASystemReset) {
  sim::ScenarioSetup setup;
  setup.pcdService = false;
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
  EXPECT_EQ(m->ResetSystem(EfiResetCold), Outcome::ColdReset);
  EXPECT_TRUE(ServicesIn(After(m->Trace(), "ResetSystem")).empty());
  const auto cf9 = m->Trace().Io({kResetControlPort});
  const std::vector<TraceEntry> expected = {Out8(kResetControlPort, 0x02), Out8(kResetControlPort, 0x06)};
  EXPECT_EQ(cf9, expected);
}

TEST(RuntimeReset, ShutdownAfterTheSwitchToVirtualAddressesPowersOff) {
  auto m = LoadedMachine();
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
  ASSERT_EQ(m->SetVirtualAddressMap(), Outcome::Loaded);
  EXPECT_EQ(m->ResetSystem(EfiResetShutdown), Outcome::PowerOff);
  EXPECT_TRUE(ServicesIn(After(m->Trace(), "ResetSystem")).empty());
}

}  // namespace

namespace {

// The full-reset setting is dynamic: another driver may set it after this
// one has loaded. The runtime cold reset follows the value in force when
// boot services were exited, not the one at load.
TEST(RuntimeReset, TheCapturedSettingIsTheOneInForceAtExit) {
  auto m = resettest::LoadedMachine();
  m->GetFirmware().SetColdResetFullReset(true);
  ASSERT_EQ(m->ExitBootServices(), sim::Outcome::Loaded);
  EXPECT_EQ(m->ResetSystem(EfiResetCold), sim::Outcome::FullReset);
}

}  // namespace
