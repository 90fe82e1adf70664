// The driver's load: what the image entry does in order, what a successful
// load leaves behind, and what is undone when it fails.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::Outcome;
using sim::Service;
using sim::TraceEntry;

constexpr std::uint64_t kEvtSignalVirtualAddressChange = 0x60000202;
constexpr std::uint64_t kEvtSignalExitBootServices = 0x201;
constexpr std::uint64_t kTplNotify = 16;

std::vector<sim::FirmwareHost::HandleInfo> HandlesWith(sim::Machine& m, const char* guid) {
  std::vector<sim::FirmwareHost::HandleInfo> out;
  for (const auto& h : m.GetFirmware().Handles()) {
    for (const auto& p : h.protocols) {
      if (p.guid == sim::Guid::Parse(guid)) {
        out.push_back(h);
      }
    }
  }
  return out;
}

const std::vector<TraceEntry> kPrintLevelConstructor = {
    Service("InstallMultipleProtocolInterfaces", kDebugMaskProtocol, kSuccess), Service("RaiseTPL").WithValue(4),
    Service("RestoreTPL")};
const std::vector<TraceEntry> kRuntimeLibEvents = {Service("CreateEvent", {}, kSuccess),
                                                   Service("CreateEvent", {}, kSuccess)};
const std::vector<TraceEntry> kCloseBoth = {Service("CloseEvent", {}, kSuccess), Service("CloseEvent", {}, kSuccess)};
const std::vector<TraceEntry> kUninstallDebugMask = {
    Service("UninstallMultipleProtocolInterfaces", kDebugMaskProtocol, kSuccess)};

std::vector<TraceEntry> Concat(std::initializer_list<std::vector<TraceEntry>> parts) {
  std::vector<TraceEntry> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(Load, SucceedsAndInstallsTheResetServiceAndProtocol) {
  auto m = LoadedMachine();
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(m->Result(), Outcome::Loaded);
  EXPECT_TRUE(m->ResetSystemReplaced());

  // The constructors in their order (the print level's protocol on the
  // image handle, handle 1, and its TPL probe; the runtime library's two
  // events, virtual-address change then exit from boot services, both at
  // TPL_NOTIFY), the check for another reset provider, the installation on
  // a new handle (the firmware's database holds handles 1 to 3 before), and
  // the event that captures the full-reset setting at exit from boot
  // services. Every call with what it passed.
  const std::vector<TraceEntry> expected = {
      Service("InstallMultipleProtocolInterfaces", kDebugMaskProtocol, kSuccess).With("handle_in", 1).With("handle", 1),
      Service("RaiseTPL").With("tpl", 31).WithValue(4),
      Service("RestoreTPL").With("tpl", 4),
      Service("CreateEvent", {}, kSuccess)
          .With("type", kEvtSignalVirtualAddressChange)
          .With("tpl", kTplNotify)
          .With("event", 1),
      Service("CreateEvent", {}, kSuccess)
          .With("type", kEvtSignalExitBootServices)
          .With("tpl", kTplNotify)
          .With("event", 2),
      Service("LocateProtocol", kResetArchProtocol, kNotFound),
      Service("InstallMultipleProtocolInterfaces", kResetArchProtocol, kSuccess).With("handle_in", 0).With("handle", 4),
      Service("CreateEvent", {}, kSuccess)
          .With("type", kEvtSignalExitBootServices)
          .With("tpl", kTplNotify)
          .With("event", 3)};
  EXPECT_EQ(Calls(m->Trace().Entries()), expected);

  // A handle of its own carries the protocol with a NULL interface.
  const auto handles = HandlesWith(*m, kResetArchProtocol);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0].handle, m->GetFirmware().ImageHandle());
  ASSERT_EQ(handles[0].protocols.size(), 1u);
  EXPECT_EQ(handles[0].protocols[0].interface, nullptr);
  EXPECT_EQ(m->GetFirmware().Events().size(), 3u);
}

struct FailedLoadCase {
  const char* name;
  sim::ScenarioSetup setup;
  EFI_STATUS status;
  std::vector<TraceEntry> services;
};

void PrintTo(const FailedLoadCase& c, std::ostream* os) { *os << c.name; }

class FailedLoad : public ::testing::TestWithParam<FailedLoadCase> {};

// The entry point's error is returned, the ResetSystem entry is as it was
// before the load (the firmware's, or the other provider's), and the
// destructors close the runtime library's events.
TEST_P(FailedLoad, ReturnsTheErrorAndLeavesNothingBehind) {
  const auto& c = GetParam();
  auto m = LoadedMachine(c.setup);
  EXPECT_EQ(m->LoadStatus(), c.status);
  EXPECT_FALSE(m->ResetSystemReplaced());
  EXPECT_EQ(m->GetFirmware().RuntimeServices()->ResetSystem,
            c.setup.resetProtocolPresent ? m->GetFirmware().ProviderResetSystem() : m->GetFirmware().ResetSystemStub());
  EXPECT_EQ(m->Trace().Services(), c.services);
  EXPECT_TRUE(m->GetFirmware().Events().empty());
  // The debug mask protocol is gone from the image handle again.
  EXPECT_TRUE(HandlesWith(*m, kDebugMaskProtocol).empty());
  // Only the other provider's handle (if any) carries the reset protocol.
  EXPECT_EQ(HandlesWith(*m, kResetArchProtocol).size(), c.setup.resetProtocolPresent ? 1u : 0u);
}

sim::ScenarioSetup ProtocolPresent() {
  sim::ScenarioSetup s;
  s.resetProtocolPresent = true;
  return s;
}

sim::ScenarioSetup InstallFails() {
  sim::ScenarioSetup s;
  s.failResetProtocolInstall = true;
  return s;
}

sim::ScenarioSetup RuntimeLibExitEventFails() {
  sim::ScenarioSetup s;
  s.faults.push_back({"CreateEvent", std::nullopt, 2, kOutOfResources});
  return s;
}

sim::ScenarioSetup LocateFails() {
  sim::ScenarioSetup s;
  s.faults.push_back({"LocateProtocol", sim::Guid::Parse(kResetArchProtocol), 0, kDeviceError});
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Load, FailedLoad,
    ::testing::Values(
        FailedLoadCase{"AnotherResetProviderIsPresent", ProtocolPresent(), kUnsupported,
                       Concat({kPrintLevelConstructor,
                               kRuntimeLibEvents,
                               {Service("LocateProtocol", kResetArchProtocol, kSuccess)},
                               kCloseBoth,
                               kUninstallDebugMask})},
        // Any status of the lookup but "not found" means the same.
        FailedLoadCase{"TheLookupFails", LocateFails(), kUnsupported,
                       Concat({kPrintLevelConstructor,
                               kRuntimeLibEvents,
                               {Service("LocateProtocol", kResetArchProtocol, kDeviceError)},
                               kCloseBoth,
                               kUninstallDebugMask})},
        FailedLoadCase{"TheInstallationFails", InstallFails(), kOutOfResources,
                       Concat({kPrintLevelConstructor,
                               kRuntimeLibEvents,
                               {Service("LocateProtocol", kResetArchProtocol, kNotFound),
                                Service("InstallMultipleProtocolInterfaces", kResetArchProtocol, kOutOfResources)},
                               kCloseBoth,
                               kUninstallDebugMask})},
        // Without its exit-boot-services event the runtime library cannot
        // tell the driver that boot services are gone: the driver does not
        // take over, the load returns the creation's own status, and only
        // the event that exists is closed.
        FailedLoadCase{"TheRuntimeLibraryCannotFollowTheExit", RuntimeLibExitEventFails(), kOutOfResources,
                       Concat({kPrintLevelConstructor,
                               {Service("CreateEvent", {}, kSuccess), Service("CreateEvent", {}, kOutOfResources),
                                Service("CloseEvent", {}, kSuccess)},
                               kUninstallDebugMask})}),
    [](const auto& info) { return std::string(info.param.name); });

// Another reset provider is real: it filled ResetSystem before this driver
// loaded, and the refused load leaves it there, so every reset request after
// the load ends in that provider's reset (nothing of this driver runs).
TEST(Load, AfterTheRefusedLoadAResetIsTheOtherProvidersReset) {
  for (const EFI_RESET_TYPE type : {EfiResetCold, EfiResetWarm, EfiResetShutdown}) {
    SCOPED_TRACE(type);
    auto m = LoadedMachine(ProtocolPresent());
    ASSERT_EQ(m->LoadStatus(), kUnsupported);
    EXPECT_EQ(m->ResetSystem(type), Outcome::ProviderReset);
    const auto after = After(m->Trace(), "ResetSystem");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, sim::TraceKind::Event);
    EXPECT_EQ(after[0].name, "ProviderResetSystem");
    EXPECT_EQ(after[0].Get("type"), std::optional<std::uint64_t>(type));
    EXPECT_EQ(after[1], sim::Reset("provider-reset"));
  }
}

TEST(Load, ExitFromBootServicesSetsTheAtRuntimeFlag) {
  // Seen through the reset service: before the exit a warm reset looks for
  // the variable service, after it not.
  for (const bool exited : {false, true}) {
    SCOPED_TRACE(exited ? "after exit" : "at boot time");
    auto m = LoadedMachine();
    if (exited) {
      ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
    }
    m->ResetSystem(EfiResetWarm);
    bool located = false;
    for (const auto& e : After(m->Trace(), "ResetSystem")) {
      located = located || (e.kind == sim::TraceKind::Service && e.name == "LocateProtocol");
    }
    EXPECT_EQ(located, !exited);
  }
}

// The service is in the table before the protocol announces it: a
// component that the installation notifies and that calls ResetSystem
// through the runtime services table at once reaches this driver, which
// resets the board.
TEST(Load, AnInstallNotificationThatCallsResetSystemReachesTheDriver) {
  sim::ScenarioSetup setup;
  setup.installNotifications.push_back(
      {sim::Guid::Parse(kResetArchProtocol), [](sim::Machine& machine, EFI_HANDLE, void*) {
         machine.CallDriverFunction(machine.GetFirmware().RuntimeServices()->ResetSystem, EfiResetWarm, EFI_SUCCESS, 0,
                                    nullptr);
       }});
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->Result(), Outcome::WarmReset);
  const auto cf9 = m->Trace().Io({kResetControlPort});
  const std::vector<TraceEntry> expected = {sim::Out8(kResetControlPort, 0x02), sim::Out8(kResetControlPort, 0x06)};
  EXPECT_EQ(cf9, expected);
}

// Each CreateEvent of the load fails in turn, with the load at
// TPL_APPLICATION and TPL_NOTIFY: at TPL_NOTIFY the print level stays
// unsettled and registers for exit from boot services first, then come the
// runtime library's virtual-address and exit events and the driver's own
// capture event. After exit from boot services no ResetSystem call reaches
// a service: where the load stood, a warm reset (with "ColdResetNeeded" 1)
// is warm and a cold one cold; where it failed (the runtime library's exit
// event, with that creation's status), the table still holds the
// firmware's entry and the exit runs nothing of the driver.
TEST(Load, NoServiceAfterExitWhicheverEventCouldNotBeCreated) {
  // (A load at TPL_HIGH_LEVEL is not among them: its first protocol
  // installation is above that service's limit, a firmware fault.)
  for (const EFI_TPL tpl : {EFI_TPL{4}, EFI_TPL{16}}) {
    const unsigned printLevelEvents = tpl > 8 ? 1 : 0;
    const unsigned runtimeLibExitEvent = printLevelEvents + 2;
    for (unsigned failing = 1; failing <= printLevelEvents + 3; ++failing) {
      for (const EFI_RESET_TYPE type : {EfiResetWarm, EfiResetCold}) {
        SCOPED_TRACE(testing::Message() << "CreateEvent " << failing << " fails, load at TPL " << tpl << ", type "
                                        << type);
        sim::ScenarioSetup setup;
        setup.entryTpl = tpl;
        setup.coldResetNeeded = 1;
        setup.cmos = {{0x7A, 0x40}};
        setup.faults.push_back({"CreateEvent", std::nullopt, failing, kOutOfResources});
        auto m = LoadedMachine(setup);
        const bool loads = failing != runtimeLibExitEvent;
        EXPECT_EQ(m->LoadStatus(), loads ? kSuccess : kOutOfResources);
        EXPECT_EQ(m->ResetSystemReplaced(), loads);
        ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
        if (!loads) {
          EXPECT_TRUE(OnlyKind(After(m->Trace(), "ExitBootServices"), sim::TraceKind::Service).empty());
          continue;
        }
        EXPECT_EQ(m->ResetSystem(type), type == EfiResetWarm ? Outcome::WarmReset : Outcome::ColdReset);
        EXPECT_TRUE(OnlyKind(After(m->Trace(), "ResetSystem"), sim::TraceKind::Service).empty());
        // The message passed the print level, settled at exit where the
        // load ran above TPL_CALLBACK; before it, the load's report. Without
        // the print level's exit event the level settles as it stands, 0,
        // and the message is dropped.
        const std::string message =
            std::string("[ZelBrisel] ResetSystem invoked:  ResetType = ") + (type == EfiResetWarm ? "1" : "0") + "\r\n";
        const std::string text = m->Serial(kUart1).text;
        if (printLevelEvents == 1 && failing == 1) {
          EXPECT_EQ(text.find("[ZelBrisel]"), std::string::npos) << text;
          continue;
        }
        EXPECT_GE(text.size(), message.size());
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), message.size())), message);
      }
    }
  }
}

// The firmware enters an image at TPL_APPLICATION; entered at
// TPL_HIGH_LEVEL (31), the driver's first call, the print level's protocol
// installation, is above that service's limit TPL_NOTIFY (16): the firmware
// faults it, and nothing of the load follows.
TEST(Load, AtTplHighLevelTheFirstProtocolInstallationIsAFault) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 31;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->Result(), Outcome::Fault);
  EXPECT_FALSE(m->ResetSystemReplaced());
  const std::vector<TraceEntry> calls = {
      Service("InstallMultipleProtocolInterfaces", kDebugMaskProtocol).With("handle_in", 1)};
  EXPECT_EQ(Calls(m->Trace().Entries()), calls);
  EXPECT_EQ(
      m->Trace().Entries().back(),
      sim::Fault("boot service InstallMultipleProtocolInterfaces called at TPL 31, above its limit TPL_NOTIFY (16)"));
}

// Every machine loads the module afresh: the second load in this process
// starts from the module's static data as at load (a new handle for the
// protocol, events created anew).
TEST(Load, EveryMachineStartsFromAFreshlyLoadedModule) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto m = LoadedMachine();
    EXPECT_EQ(m->LoadStatus(), kSuccess);
    EXPECT_EQ(HandlesWith(*m, kResetArchProtocol).size(), 1u);
    EXPECT_EQ(m->ExitBootServices(), Outcome::Loaded);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  }
}

}  // namespace
