// The reset notification protocol of the reset-notify build: registration
// and its status codes, the notifications ResetSystem makes before it
// touches any reset hardware (in registration order, with its own
// arguments), at boot time and after the switch to virtual addresses, and a
// notification that calls ResetSystem again. The functions registered are
// another component's, kept by the simulated firmware; each call shows in
// the trace as "ResetNotify" with which function it was (0, 1, 2; 3 for the
// one that resets again), and the type, status and data size it was given.
#include <gtest/gtest.h>

#include <Protocol/ResetNotification.h>

#include "Firmware/Core.h"
#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

constexpr const char* kResetNotificationProtocol = "9DA34AE0-EAF9-4BBF-8EC3-FD60226C44BE";
constexpr EFI_STATUS kAlreadyStarted = 0x8000000000000014ull;

struct NotifyMachine {
  std::unique_ptr<sim::Machine> machine;
  EFI_RESET_NOTIFICATION_PROTOCOL* protocol = nullptr;

  EFI_RESET_SYSTEM Peer(unsigned which) const {
    return which < 3 ? machine->GetFirmware().Core().PeerResetNotify(which)
                     : machine->GetFirmware().Core().PeerResetNotifyReentering();
  }
  EFI_STATUS Register(EFI_RESET_SYSTEM function) const {
    return *machine->CallDriverFunction(protocol->RegisterResetNotify, protocol, function);
  }
  EFI_STATUS Unregister(EFI_RESET_SYSTEM function) const {
    return *machine->CallDriverFunction(protocol->UnregisterResetNotify, protocol, function);
  }
};

NotifyMachine LoadNotifyMachine(sim::ScenarioSetup setup = {}) {
  NotifyMachine n;
  n.machine = LoadVariant("reset-notify", std::move(setup));
  const auto interface = n.machine->GetFirmware().Locate(sim::Guid::Parse(kResetNotificationProtocol));
  if (interface) n.protocol = static_cast<EFI_RESET_NOTIFICATION_PROTOCOL*>(*interface);
  return n;
}

TraceEntry Notified(unsigned which, UINT32 type, EFI_STATUS status, UINTN size) {
  return sim::Service("ResetNotify")
      .With("function", which)
      .With("type", type)
      .With("status", status)
      .With("size", size);
}

// The ResetNotify entries among entries, in order.
std::vector<TraceEntry> Notifications(const std::vector<TraceEntry>& entries) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : OnlyKind(entries, TraceKind::Service)) {
    if (e.name == "ResetNotify") out.push_back(e);
  }
  return out;
}

bool TouchesResetHardware(const TraceEntry& e) {
  return e.kind == TraceKind::Io && (e.port == kPmIndexPort || e.port == kPmDataPort || e.port == kResetControlPort ||
                                     (e.port >= 0x800 && e.port < 0x830));
}

TEST(ResetNotification, InstalledBesideTheResetArchitecturalProtocolOnlyInItsBuild) {
  NotifyMachine n = LoadNotifyMachine();
  ASSERT_NE(n.protocol, nullptr);
  const auto handles = n.machine->GetFirmware().Handles();
  bool together = false;
  for (const auto& h : handles) {
    bool arch = false, notify = false;
    for (const auto& p : h.protocols) {
      arch = arch || p.guid == sim::Guid::Parse(kResetArchProtocol);
      notify = notify || p.guid == sim::Guid::Parse(kResetNotificationProtocol);
    }
    together = together || (arch && notify);
  }
  EXPECT_TRUE(together);

  auto plain = LoadedMachine();
  EXPECT_FALSE(plain->GetFirmware().Locate(sim::Guid::Parse(kResetNotificationProtocol)).has_value());
}

TEST(ResetNotification, RegisterAndUnregisterGiveTheUefiStatusCodes) {
  NotifyMachine n = LoadNotifyMachine();
  ASSERT_NE(n.protocol, nullptr);
  const EFI_RESET_SYSTEM a = n.Peer(0), b = n.Peer(1);
  struct Step {
    const char* what;
    bool registering;
    EFI_RESET_SYSTEM function;
    EFI_STATUS expected;
  };
  const Step steps[] = {
      {"register NULL", true, nullptr, kInvalidParameter},
      {"register a", true, a, kSuccess},
      {"register a again", true, a, kAlreadyStarted},
      {"unregister b, never registered", false, b, kNotFound},
      {"unregister NULL", false, nullptr, kInvalidParameter},
      {"unregister a", false, a, kSuccess},
      {"unregister a again", false, a, kNotFound},
      {"register a after its removal", true, a, kSuccess},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.registering ? n.Register(s.function) : n.Unregister(s.function), s.expected) << s.what;
  }
  EXPECT_EQ(*n.machine->CallDriverFunction(n.protocol->RegisterResetNotify, nullptr, b), kInvalidParameter)
      << "a NULL This";
}

TEST(ResetNotification, FunctionsAreCalledInRegistrationOrderBeforeAnyResetHardware) {
  NotifyMachine n = LoadNotifyMachine();
  ASSERT_NE(n.protocol, nullptr);
  // 2, 0, 1 registered; 0 removed again: 2 then 1 remain, in that order.
  for (const unsigned which : {2u, 0u, 1u}) ASSERT_EQ(n.Register(n.Peer(which)), kSuccess);
  ASSERT_EQ(n.Unregister(n.Peer(0)), kSuccess);

  const std::vector<std::uint8_t> data = {'a', 'b', 'c'};
  EXPECT_EQ(n.machine->ResetSystem(EfiResetWarm, kDeviceError, data), Outcome::WarmReset);
  const auto after = After(n.machine->Trace(), "ResetSystem");
  const std::vector<TraceEntry> expected = {Notified(2, 1, kDeviceError, 3), Notified(1, 1, kDeviceError, 3)};
  EXPECT_EQ(Notifications(after), expected);
  std::size_t lastNotification = 0, firstHardware = after.size();
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].kind == TraceKind::Service && after[i].name == "ResetNotify") lastNotification = i;
    if (TouchesResetHardware(after[i]) && firstHardware == after.size()) firstHardware = i;
  }
  EXPECT_LT(lastNotification, firstHardware);
}

TEST(ResetNotification, FunctionsAreConvertedAndCalledAfterTheSwitchToVirtualAddresses) {
  NotifyMachine n = LoadNotifyMachine();
  ASSERT_NE(n.protocol, nullptr);
  for (const unsigned which : {0u, 1u}) ASSERT_EQ(n.Register(n.Peer(which)), kSuccess);
  ASSERT_EQ(n.machine->ExitBootServices(), Outcome::Loaded);
  ASSERT_EQ(n.machine->SetVirtualAddressMap(), Outcome::Loaded);

  const auto converted = OnlyKind(After(n.machine->Trace(), "SetVirtualAddressMap"), TraceKind::Service);
  std::vector<std::uint64_t> values;
  for (const TraceEntry& e : converted) {
    if (e.name == "ConvertPointer" && e.value) values.push_back(*e.value);
  }
  for (const unsigned which : {0u, 1u}) {
    const auto address = reinterpret_cast<std::uintptr_t>(n.Peer(which));
    EXPECT_EQ(std::count(values.begin(), values.end(), address), 1) << "function " << which;
  }

  EXPECT_EQ(n.machine->ResetSystem(EfiResetCold), Outcome::ColdReset);
  const std::vector<TraceEntry> expected = {Notified(0, 0, kSuccess, 0), Notified(1, 0, kSuccess, 0)};
  EXPECT_EQ(Notifications(After(n.machine->Trace(), "ResetSystem")), expected);
}

// A function that calls ResetSystem itself: the nested call resets without
// calling the functions again; when it returns (type 3 does nothing), the
// remaining functions are called once each.
TEST(ResetNotification, AFunctionThatResetsAgainDoesNotStartTheNotificationsOver) {
  NotifyMachine n = LoadNotifyMachine();
  ASSERT_NE(n.protocol, nullptr);
  ASSERT_EQ(n.Register(n.Peer(3)), kSuccess);
  ASSERT_EQ(n.Register(n.Peer(0)), kSuccess);

  EXPECT_EQ(n.machine->ResetSystem(static_cast<EFI_RESET_TYPE>(3)), Outcome::Returned);
  const std::vector<TraceEntry> expected = {Notified(3, 3, kSuccess, 0), Notified(0, 3, kSuccess, 0)};
  EXPECT_EQ(Notifications(After(n.machine->Trace(), "ResetSystem")), expected);

  // A second call notifies again: the guard is over with the first call.
  EXPECT_EQ(n.machine->ResetSystem(EfiResetShutdown), Outcome::PowerOff);
  const auto all = Notifications(n.machine->Trace().Entries());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], Notified(3, 2, kSuccess, 0));
}

}  // namespace
