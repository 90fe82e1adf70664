// The machine: the trace and its clock, terminal events unwinding out of the
// driver, the hang bounds, faults inside the driver, the processor, and the
// host module loader with fresh static data per machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <memory>

#include "Sim/Machine/Machine.h"
#include "Tests/Sim/InProcessImage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using fake::kResetArch;

using fake::MakeMachine;

// --- Trace and clock ---

TEST(MachineTrace, PortAccessesAreRecordedInOrderOneMicrosecondApart) {
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    fake::Out8(0xCD6, 0x60);
    fake::In8(0xCD7);
    fake::Cli();
    fake::In16(0x800);
    fake::Out32(0xE8, 0x12345678);
    fake::In8(0x3F8);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(m->Load(), EFI_SUCCESS);
  EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
  const auto& entries = m->Trace().Entries();
  EXPECT_THAT(entries, ElementsAre(sim::Out8(0xCD6, 0x60), sim::In8(0xCD7, 0x00), sim::Cpu("cli"),
                                   sim::In16(0x800, 0x0000), sim::Out32(0xE8, 0x12345678), sim::In8(0x3F8, 0xFF)));
  std::vector<std::uint64_t> times;
  for (const auto& e : entries) times.push_back(e.timeNs);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 1000, 2000, 2000, 3000, 4000}));
  EXPECT_EQ(m->NowNs(), 5000u);
  EXPECT_THAT(m->Trace().Io({0xCD6, 0xCD7}), ElementsAre(sim::Out8(0xCD6, 0x60), sim::In8(0xCD7, 0x00)));
  EXPECT_EQ(sim::FormatEntry(entries[0]), "      0.000us  out8  0xCD6 <- 0x60");
  EXPECT_EQ(sim::FormatEntry(entries[4]), "      3.000us  out32 0x0E8 <- 0x12345678");
  EXPECT_EQ(sim::FormatEntry(entries[5]), "      4.000us  in8   0x3F8 -> 0xFF");
}

TEST(MachineTrace, EqualityIgnoresTimeButNotValues) {
  sim::TraceEntry a = sim::Out8(0xCF9, 0x06);
  a.timeNs = 12000;
  EXPECT_EQ(a, sim::Out8(0xCF9, 0x06));
  EXPECT_NE(a, sim::Out8(0xCF9, 0x0E));
  EXPECT_NE(a, sim::In8(0xCF9, 0x06));
  EXPECT_NE(a, sim::Out16(0xCF9, 0x06));
  EXPECT_NE(sim::Service("LocateProtocol", kResetArch, EFI_SUCCESS),
            sim::Service("LocateProtocol", kResetArch, EFI_NOT_FOUND));
}

TEST(MachineTrace, StoredEntriesReadBackAfterLaterChanges) {
  sim::Trace t;
  sim::TraceEntry out = sim::Out16(0x804, 0x3400);
  out.timeNs = 7000;
  t.Add(out);
  const std::size_t service = t.Add(sim::Service("LocateProtocol", kResetArch));
  EXPECT_THAT(t.Entries(), ElementsAre(sim::Out16(0x804, 0x3400), sim::Service("LocateProtocol", kResetArch)));
  EXPECT_EQ(t.At(0).timeNs, 7000u);
  // A service learns its status after the entry was listed; the list follows.
  t.Mutable(service).status = EFI_NOT_FOUND;
  t.Add(sim::In8(0x71, 0x5A));
  EXPECT_THAT(t.Entries(),
              ElementsAre(sim::Out16(0x804, 0x3400), sim::Service("LocateProtocol", kResetArch, EFI_NOT_FOUND),
                          sim::In8(0x71, 0x5A)));
  EXPECT_EQ(t.At(2), sim::In8(0x71, 0x5A));
  EXPECT_THROW(t.Mutable(0), std::logic_error);  // a port access never changes
}

// Collects what a trace hands on.
struct CollectingSink : sim::TraceSink {
  std::vector<sim::TraceEntry> entries;
  void Write(const sim::TraceEntry& e) override { entries.push_back(e); }
};

TEST(MachineTrace, ASinkGetsEachSettledEntryOnceAndTheTraceForgetsIt) {
  sim::Trace t;
  CollectingSink sink;
  t.AddSink(sink);
  // Enough entries that the trace drops a block from its front while a
  // later service entry is still open.
  for (unsigned i = 0; i < 5000; ++i) t.Add(sim::Out8(0x80, static_cast<std::uint8_t>(i)));
  const std::size_t service = t.Add(sim::Service("LocateProtocol", kResetArch));
  t.Add(sim::In8(0x71, 0x5A));
  t.Settle(service);
  ASSERT_EQ(sink.entries.size(), 5000u);
  EXPECT_EQ(sink.entries[4999], sim::Out8(0x80, 0x87));  // 4999 & 0xFF
  EXPECT_EQ(t.size(), 5002u);                            // indexes stay those of the whole trace
  EXPECT_THROW(t.At(10), std::out_of_range);
  EXPECT_THROW(t.Mutable(10), std::logic_error);
  t.Mutable(service).status = EFI_NOT_FOUND;
  EXPECT_EQ(t.At(service + 1), sim::In8(0x71, 0x5A));
  t.Settle(t.size());
  ASSERT_EQ(sink.entries.size(), 5002u);
  EXPECT_EQ(sink.entries[5000], sim::Service("LocateProtocol", kResetArch, EFI_NOT_FOUND));
  EXPECT_EQ(sink.entries[5001], sim::In8(0x71, 0x5A));
  EXPECT_THROW(t.Mutable(service), std::logic_error);
  EXPECT_TRUE(t.Entries().empty());
}

// The list of entries kept follows what the trace hands on: listed before,
// it shows afterwards only what was not handed on.
TEST(MachineTrace, TheListedEntriesLoseWhatWasHandedOn) {
  sim::Trace t;
  CollectingSink sink;
  t.AddSink(sink);
  t.Add(sim::Service("LocateProtocol", kResetArch));  // the port accesses wait behind it
  for (unsigned i = 0; i < 5000; ++i) t.Add(sim::Out8(0x80, static_cast<std::uint8_t>(i)));
  ASSERT_EQ(t.Entries().size(), 5001u);
  t.Settle(4097);  // the service and 4096 accesses: enough to be dropped
  ASSERT_EQ(sink.entries.size(), 4097u);
  ASSERT_EQ(t.Entries().size(), 904u);
  EXPECT_EQ(t.Entries().front(), sim::Out8(0x80, 0x00));  // access 4096
  EXPECT_EQ(t.Entries().back(), sim::Out8(0x80, 0x87));   // access 4999
}

// A sink without use for port accesses gets the other entries, in order,
// whether a port access went on at once or waited behind an open service.
TEST(MachineTrace, ASinkThatTakesNoPortAccessesGetsTheOtherEntries) {
  struct NoPortSink : CollectingSink {
    bool TakesPortAccesses() const override { return false; }
  };
  sim::Trace t;
  CollectingSink all;
  NoPortSink others;
  t.AddSink(all);
  t.AddSink(others);
  EXPECT_FALSE(t.LastKind().has_value());
  t.Add(sim::Out8(0x80, 0x01));  // nothing before it: handed on at once
  const std::size_t service = t.Add(sim::Service("LocateProtocol", kResetArch));
  t.Add(sim::In8(0x71, 0x5A));  // waits for the service
  EXPECT_EQ(t.LastKind(), sim::TraceKind::Io);
  t.Mutable(service).status = EFI_NOT_FOUND;
  t.Settle(t.size());
  t.Add(sim::Cpu("cli"));
  t.Settle(t.size());
  EXPECT_EQ(t.LastKind(), sim::TraceKind::Cpu);
  EXPECT_THAT(all.entries, ElementsAre(sim::Out8(0x80, 0x01), sim::Service("LocateProtocol", kResetArch, EFI_NOT_FOUND),
                                       sim::In8(0x71, 0x5A), sim::Cpu("cli")));
  EXPECT_THAT(others.entries, ElementsAre(sim::Service("LocateProtocol", kResetArch, EFI_NOT_FOUND), sim::Cpu("cli")));
  EXPECT_EQ(t.size(), 4u);
}

// A listener hears every port access while it listens, also when the only
// sink takes none.
TEST(MachineTrace, AListenerHearsPortAccessesWhateverTheSinksTake) {
  struct NoPortSink : CollectingSink {
    bool TakesPortAccesses() const override { return false; }
  };
  struct Listener : sim::TraceListener {
    std::vector<sim::TraceEntry> heard;
    void Appended(const sim::TraceEntry& e) override { heard.push_back(e); }
  };
  sim::Trace t;
  NoPortSink sink;
  Listener listener;
  t.AddSink(sink);
  t.Add(sim::Out8(0x80, 0x01));
  t.AddListener(listener);
  t.Add(sim::Out8(0x80, 0x02));
  t.Add(sim::Cpu("cli"));
  t.RemoveListener(listener);
  t.Add(sim::Out8(0x80, 0x03));
  t.Settle(t.size());
  EXPECT_THAT(listener.heard, ElementsAre(sim::Out8(0x80, 0x02), sim::Cpu("cli")));
  EXPECT_THAT(sink.entries, ElementsAre(sim::Cpu("cli")));
  EXPECT_EQ(t.size(), 4u);
}

// A service that calls into the driver (here through an install
// notification) learns its status after the driver's entries: the stream
// holds it back until then, and gives what a kept trace shows.
TEST(MachineTrace, AStreamedTraceWaitsForTheServiceThatIsStillRunning) {
  const auto run = [](CollectingSink* sink) {
    sim::ScenarioSetup setup;
    setup.installNotifications.push_back(
        {sim::Guid::Parse(kResetArch), [](sim::Machine&, EFI_HANDLE, void*) { fake::Out8(0x80, 0x42); }});
    auto m = MakeMachine(
        [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          EFI_GUID g = sim::Guid::Parse(kResetArch).value;
          EFI_HANDLE h = nullptr;
          st->BootServices->InstallMultipleProtocolInterfaces(&h, &g, nullptr, nullptr);
          fake::Out8(0x80, 0x43);
          return EFI_SUCCESS;
        },
        setup);
    if (sink != nullptr) m->AddTraceSink(*sink);
    m->Load();
    m->SettleTrace();
    if (sink != nullptr) {
      EXPECT_TRUE(m->Trace().Entries().empty());
    }
    return m->Trace().Entries();
  };
  CollectingSink sink;
  run(&sink);
  const std::vector<sim::TraceEntry> kept = run(nullptr);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].status, EFI_SUCCESS);
  EXPECT_TRUE(kept[0].Get("handle").has_value());
  EXPECT_EQ(sink.entries, kept);  // status, details and order
}

// --- Terminal events ---

TEST(MachineEnd, AResetDuringTheLoadUnwindsOutOfTheDriver) {
  int after = 0;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    fake::Out8(0xCF9, 0x06);
    ++after;
    fake::Out8(0xCB0, 0x01);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(m->Load(), EFI_ABORTED);
  EXPECT_FALSE(m->LoadStatus());
  EXPECT_EQ(after, 0);
  EXPECT_EQ(m->Result(), sim::Outcome::WarmReset);
  EXPECT_THAT(m->Trace().Entries(), ElementsAre(sim::Out8(0xCF9, 0x06), sim::Reset("warm-reset")));
  // The scenario is over: later steps change nothing.
  EXPECT_EQ(m->ExitBootServices(), sim::Outcome::WarmReset);
  EXPECT_EQ(m->ResetSystem(EfiResetCold), sim::Outcome::WarmReset);
  EXPECT_EQ(m->Trace().size(), 2u);
}

TEST(MachineEnd, ResetSystemOutcomesFollowTheBoard) {
  struct Case {
    EFI_RESET_TYPE type;
    std::uint8_t pm10;
    sim::Outcome outcome;
  };
  for (const Case c :
       {Case{EfiResetWarm, 0x00, sim::Outcome::WarmReset}, Case{EfiResetWarm, 0x02, sim::Outcome::ColdReset},
        Case{EfiResetCold, 0x00, sim::Outcome::FullReset}, Case{EfiResetShutdown, 0x00, sim::Outcome::PowerOff},
        Case{EfiResetPlatformSpecific, 0x00, sim::Outcome::Returned}}) {
    sim::ScenarioSetup setup;
    setup.pm[0x10] = c.pm10;
    auto m = MakeMachine(
        [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          st->RuntimeServices->ResetSystem = fake::ResetSystem;
          return EFI_SUCCESS;
        },
        setup,
        [](EFI_RESET_TYPE type) {
          if (type == EfiResetWarm) fake::Out8(0xCF9, 0x06);
          if (type == EfiResetCold) fake::Out8(0xCF9, 0x0E);
          if (type == EfiResetShutdown) fake::Out16(0x804, 0x3400);
          fake::Out8(0xCB0, 0xEE);  // reached only when nothing reset the board
        });
    m->Load();
    EXPECT_EQ(m->ResetSystem(c.type), c.outcome) << "type " << c.type;
    const auto& last = m->Trace().Entries().back();
    if (c.outcome == sim::Outcome::Returned) {
      EXPECT_EQ(last, sim::Out8(0xCB0, 0xEE));
    } else {
      EXPECT_EQ(last, sim::Reset(std::string(sim::OutcomeName(c.outcome))));
    }
  }
}

TEST(MachineEnd, AResetInsideAnInstallNotificationUnwindsThroughTheService) {
  sim::ScenarioSetup setup;
  setup.installNotifications.push_back(
      {sim::Guid::Parse(kResetArch), [](sim::Machine&, EFI_HANDLE, void*) { fake::Out8(0xCF9, 0x0E); }});
  int after = 0;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        EFI_GUID g = sim::Guid::Parse(kResetArch).value;
        EFI_HANDLE h = nullptr;
        st->BootServices->InstallMultipleProtocolInterfaces(&h, &g, nullptr, nullptr);
        ++after;
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(after, 0);
  EXPECT_EQ(m->Result(), sim::Outcome::FullReset);
  const auto& entries = m->Trace().Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "InstallMultipleProtocolInterfaces");
  EXPECT_EQ(entries[1], sim::Out8(0xCF9, 0x0E));
  EXPECT_EQ(entries[2], sim::Reset("full-reset"));
}

// --- Bounds ---

TEST(MachineBounds, PollingPastTheVirtualTimeBoundIsAHang) {
  sim::ScenarioSetup setup;
  setup.hangAfterNs = 5'000'000;  // 5 ms: 5000 port accesses
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        for (;;) fake::In8(0x80);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Hang);
  EXPECT_EQ(m->Trace().Io().size(), 5000u);
  EXPECT_EQ(m->Trace().Entries().back().kind, sim::TraceKind::Hang);
  EXPECT_THAT(m->Trace().Entries().back().name, HasSubstr("5 ms of virtual time"));
}

TEST(MachineBounds, TheVirtualBoundCountsFromTheStartOfEachCall) {
  sim::ScenarioSetup setup;
  setup.hangAfterNs = 3'000;  // 3 accesses per call
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        fake::In8(0x80);
        fake::In8(0x80);
        st->RuntimeServices->ResetSystem = fake::ResetSystem;
        return EFI_SUCCESS;
      },
      setup,
      [](EFI_RESET_TYPE) {
        fake::In8(0x80);
        fake::In8(0x80);
        fake::Out8(0xCF9, 0x06);
      });
  m->Load();
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
}

TEST(MachineBounds, ALoopThatTouchesNoPortIsStoppedByTheWatchdog) {
  sim::ScenarioSetup setup;
  setup.idle = std::chrono::milliseconds(200);
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        fake::Out8(0xCB0, 0x01);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Hang);
  EXPECT_THAT(m->Trace().Entries().back().name, HasSubstr("200 ms of real time"));
  // The machine is usable afterwards and the next machine runs normally.
  m.reset();
  auto next = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  EXPECT_EQ(next->Load(), EFI_SUCCESS);
}

// A loop that touches a port and calls RaiseTPL and RestoreTPL every 20 ms
// of real time neither idles nor spends virtual time to speak of: only the
// scenario's budget of real time ends it.
TEST(MachineBounds, NoPatternOfAccessesOrServiceCallsOutrunsTheBudget) {
  sim::ScenarioSetup setup;
  setup.watchdog = std::chrono::milliseconds(300);
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        for (;;) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
          while (std::chrono::steady_clock::now() < until) {
          }
          st->BootServices->RestoreTPL(st->BootServices->RaiseTPL(TPL_NOTIFY));
          fake::Out8(0x80, 0x01);
        }
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Hang);
  EXPECT_EQ(m->Trace().Entries().back().name,
            "the driver ran for 300 ms of real time in all, the scenario's budget (--watchdog)");
}

// Each service call takes 1 us of virtual time, as a port access does: a
// loop of calls that touches no port still meets the virtual bound.
TEST(MachineBounds, ALoopOfServiceCallsMeetsTheVirtualBound) {
  sim::ScenarioSetup setup;
  setup.hangAfterNs = 10'000'000;  // 10 ms: 5000 pairs of calls
  setup.watchdog = std::chrono::milliseconds(0);
  unsigned calls = 0;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        for (;;) {
          st->BootServices->RestoreTPL(st->BootServices->RaiseTPL(TPL_NOTIFY));
          calls += 2;
        }
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Hang);
  EXPECT_EQ(m->Trace().Entries().back().name, "no return or reset within 10 ms of virtual time");
  EXPECT_GE(calls, 9998u);
  EXPECT_LE(calls, 10000u);
}

TEST(MachineBounds, AWatchdogOfZeroLetsALongQuietStretchFinish) {
  // 300 ms without a port access: a hang under a 100 ms watchdog, a normal
  // return with none.
  const auto quietStretch = [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    return EFI_SUCCESS;
  };
  for (const auto& [watchdogMs, outcome] : {std::pair{100, sim::Outcome::Hang}, std::pair{0, sim::Outcome::Loaded}}) {
    sim::ScenarioSetup setup;
    setup.watchdog = std::chrono::milliseconds(watchdogMs);
    auto m = MakeMachine(quietStretch, setup);
    m->Load();
    EXPECT_EQ(m->Result(), outcome) << "watchdog " << watchdogMs << " ms";
  }
}

// A store through a bad pointer, out of reach of the sanitizers' checks so
// that the processor itself faults.
volatile std::uintptr_t gBadAddress = 0x10;  // known only at run time, so the compiler cannot see the bad store

__attribute__((no_sanitize("address", "undefined"), noinline)) void StoreToBadAddress() {
  *reinterpret_cast<volatile int*>(gBadAddress) = 1;
}

TEST(MachineFault, ACrashInsideTheDriverIsAFault) {
  int after = 0;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    StoreToBadAddress();
    ++after;
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(after, 0);
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_THAT(m->Trace().Entries().back().name, HasSubstr("SIGSEGV inside the driver (address 0x10)"));
}

// A general protection fault gives no address: the reason says what the
// processor faults on so, a non-canonical address. And a call the machine
// itself would make into one is refused before it is made.
volatile std::uintptr_t gNonCanonical = 0x8000000000000010;

__attribute__((no_sanitize("address", "undefined"), noinline)) void StoreToNonCanonicalAddress() {
  *reinterpret_cast<volatile int*>(gNonCanonical) = 1;
}

TEST(MachineFault, ANonCanonicalAddressIsNamedAsOne) {
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    StoreToNonCanonicalAddress();
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_EQ(m->Trace().Entries().back().name,
            "SIGSEGV inside the driver (a general protection fault: an access or a jump through a non-canonical "
            "address)");

  auto caller = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    st->RuntimeServices->ResetSystem = reinterpret_cast<EFI_RESET_SYSTEM>(std::uintptr_t{0xFFFF7FFF00001000});
    return EFI_SUCCESS;
  });
  ASSERT_EQ(caller->Load(), EFI_SUCCESS);
  EXPECT_EQ(caller->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
  EXPECT_EQ(caller->Trace().Entries().back(),
            sim::Fault("a call into 0xFFFF7FFF00001000, a non-canonical address (bits 63:47 not all equal)"));
}

// Stall takes the virtual time it is asked for, up to what a call may take
// in all (2 s by default); a longer one is a fault, and the clock never
// wraps: time does not run backwards.
TEST(MachineBounds, AStallLongerThanACallMayTakeIsAFault) {
  for (const UINTN us : {UINTN{3'000'000}, ~UINTN{0}}) {
    SCOPED_TRACE(us);
    auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
      fake::Out8(0x80, 0x01);
      st->BootServices->Stall(us);
      fake::Out8(0x80, 0x02);
      return EFI_SUCCESS;
    });
    m->Load();
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    EXPECT_EQ(m->Trace().Entries().back(),
              sim::Fault("Stall of " + std::to_string(us) +
                         " us, longer than the 2000 ms of virtual time a call into the driver may take"));
    EXPECT_LT(m->NowNs(), 1'000'000u);  // the clock did not move for it
  }
  auto ok = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    st->BootServices->Stall(1'500'000);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(ok->Load(), EFI_SUCCESS);
  EXPECT_GE(ok->NowNs(), 1'500'000'000u);

  sim::VirtualClock clock;
  clock.Advance(sim::VirtualClock::kEndNs - 5);
  clock.Advance(10);
  EXPECT_EQ(clock.NowNs(), sim::VirtualClock::kEndNs);
}

// --- The world's rules ---

// A 16550 on PCI at 00:05.0 whose 4 KB memory BAR earlier firmware set to
// 0xFEDC9000, with memory decoding on; its LCR (offset 3) holds 0x03.
sim::ScenarioSetup MemoryUartBoard() {
  sim::ScenarioSetup setup;
  sim::PciEndpointSetup uart;
  uart.device = 5;
  uart.command = 0x0002;
  uart.bars[0] = {sim::PciBarSetup::Kind::Memory, 0x1000, 0xFEDC9000};
  uart.uart = sim::PciUartSetup{0, {}};
  uart.uart->uart.state = sim::UartState::Ready;
  setup.pci.devices.push_back(uart);
  return setup;
}

// Page 0 is RAM (the real-mode interrupt vector table), never a device's:
// a memory access there faults, at boot time already, and is not carried
// out; the first address past it is an ordinary one that nobody decodes.
TEST(MachineRules, AMemoryAccessToPageZeroFaults) {
  struct Case {
    std::uint64_t address;
    const char* fault;  // null: no fault
  };
  for (const Case c :
       {Case{0x0, "memory access (read32 0x0) in page 0"}, Case{0x3F8, "memory access (read32 0x3F8) in page 0"},
        Case{0xFFC, "memory access (read32 0xFFC) in page 0"}, Case{0x1000, nullptr}}) {
    SCOPED_TRACE(c.address);
    auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      fake::MmioRead32(c.address);
      fake::Out8(0xE8, 0x01);
      return EFI_SUCCESS;
    });
    m->Load();
    if (c.fault == nullptr) {
      EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
      EXPECT_EQ(m->Trace().Entries().back(), sim::Out8(0xE8, 0x01));
    } else {
      EXPECT_EQ(m->Result(), sim::Outcome::Fault);
      ASSERT_EQ(m->Trace().Entries().size(), 1u);
      EXPECT_THAT(m->Trace().Entries()[0].name, ::testing::StartsWith(c.fault));
    }
  }
}

// After exit from boot services configuration space is the operating
// system's: a 32-bit access to 0xCF8 or any access to 0xCFC-0xCFF is a
// fault, not carried out. Before exit, and in the exit notifications (the
// firmware still runs), the same accesses are cycles; 0xCF9 (8-bit) is the
// reset control port and a 16-bit access at 0xCF8 is no latch access.
TEST(MachineRules, AConfigurationAccessAfterExitFromBootServicesConflictsWithTheOs) {
  struct Case {
    const char* name;
    std::function<void()> access;
    const char* fault;  // after exit; null: none
  };
  const Case cases[] = {
      {"latch write", [] { fake::Out32(0xCF8, 0x80000000); }, "PCI configuration access (out32 0xCF8)"},
      {"latch read", [] { fake::In32(0xCF8); }, "PCI configuration access (in32 0xCF8)"},
      {"data dword", [] { fake::In32(0xCFC); }, "PCI configuration access (in32 0xCFC)"},
      {"data byte 3", [] { fake::Out8(0xCFF, 0x00); }, "PCI configuration access (out8 0xCFF)"},
      {"16-bit at 0xCF8", [] { fake::In16(0xCF8); }, nullptr},
      {"reset control", [] { fake::In8(0xCF9); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static fake::NotifyBody atExit;
    atExit = [&](EFI_EVENT) { c.access(); };
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          EFI_EVENT e = nullptr;
          st->BootServices->CreateEvent(0x201, TPL_NOTIFY, fake::Notify, &atExit, &e);
          st->RuntimeServices->ResetSystem = fake::ResetSystem;
          c.access();
          return EFI_SUCCESS;
        },
        {},
        [&](EFI_RESET_TYPE) {
          c.access();
          fake::Out8(0xE8, 0x01);
        });
    m->Load();
    EXPECT_EQ(m->ExitBootServices(), sim::Outcome::Loaded);  // at load and in the notification: no fault
    const sim::Outcome outcome = m->ResetSystem(EfiResetWarm);
    if (c.fault == nullptr) {
      EXPECT_EQ(outcome, sim::Outcome::Returned);
      EXPECT_EQ(m->Trace().Entries().back(), sim::Out8(0xE8, 0x01));
    } else {
      EXPECT_EQ(outcome, sim::Outcome::Fault);
      EXPECT_THAT(m->Trace().Entries().back().name,
                  ::testing::StartsWith(std::string(c.fault) + " after exit from boot services"));
      EXPECT_THAT(m->Trace().Entries().back().name, HasSubstr("configuration space belongs to the operating system"));
    }
  }
}

// The memory-mapped UART's page as runtime memory-mapped I/O in the memory
// space map (uncached, runtime), as a driver marks it.
sim::ScenarioSetup RuntimeMemoryUartBoard() {
  sim::ScenarioSetup setup = MemoryUartBoard();
  constexpr std::uint64_t kUcRuntime = 0x8000000000000001ull;
  setup.memorySpace.push_back({EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC9000, 0x1000, kUcRuntime, kUcRuntime});
  return setup;
}

// After the switch to virtual addresses only what ConvertPointer converted
// is mapped: the converted register address reaches the device (the trace
// shows the physical address), while the physical address itself, and the
// converted page's neighbour, fault. Before the switch (after exit) the
// physical address still works.
TEST(MachineRules, AfterTheSwitchToVirtualAddressesOnlyConvertedDeviceMemoryIsMapped) {
  struct Case {
    const char* name;
    std::int64_t fromConverted;  // added to the converted address; used when physical is false
    bool physical;
    bool faults;
  };
  for (const Case c : {Case{"converted", 3, false, false}, Case{"physical", 0, true, true},
                       Case{"the page after it", 0x1003, false, true}}) {
    SCOPED_TRACE(c.name);
    static std::uint64_t registers;
    static EFI_RUNTIME_SERVICES* runtime;
    static fake::NotifyBody convert = [](EFI_EVENT) {
      runtime->ConvertPointer(0, reinterpret_cast<VOID**>(&registers));
    };
    registers = 0xFEDC9000;
    std::uint32_t before = 0, after = 0;
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          runtime = st->RuntimeServices;
          EFI_EVENT e = nullptr;
          st->BootServices->CreateEvent(0x60000202, TPL_NOTIFY, fake::Notify, &convert, &e);
          st->RuntimeServices->ResetSystem = fake::ResetSystem;
          return EFI_SUCCESS;
        },
        RuntimeMemoryUartBoard(),
        [&](EFI_RESET_TYPE) {
          if (before == 0) {
            before = fake::MmioRead32(0xFEDC9003) & 0xFF;
            return;
          }
          after = fake::MmioRead32(c.physical ? 0xFEDC9003 : registers + c.fromConverted) & 0xFF;
        });
    m->Load();
    m->ExitBootServices();
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Returned);
    EXPECT_EQ(before, 0x03u);  // LCR through the physical address before the switch
    m->SetVirtualAddressMap();
    EXPECT_NE(registers, 0xFEDC9000u);  // the OS gave it a virtual address
    EXPECT_EQ(registers & 0xFFF, 0x000u);
    const sim::Outcome outcome = m->ResetSystem(EfiResetWarm);
    const sim::TraceEntry last = m->Trace().Entries().back();
    if (c.faults) {
      EXPECT_EQ(outcome, sim::Outcome::Fault);
      EXPECT_THAT(last.name, HasSubstr("after the switch to virtual addresses to an address that was not converted"));
    } else {
      EXPECT_EQ(outcome, sim::Outcome::Returned);
      EXPECT_EQ(after, 0x03u);
      EXPECT_EQ(last.kind, sim::TraceKind::Mmio);
      EXPECT_EQ(last.address, 0xFEDC9003u);
    }
  }
}

// Firmware converts only addresses in runtime memory: device memory that
// the memory space map does not hold as runtime (not added, or added
// without EFI_MEMORY_RUNTIME in force) is refused with EFI_NOT_FOUND, the
// pointer left as it was, and nothing is mapped for it.
TEST(MachineRules, ConvertPointerRefusesDeviceMemoryOutsideRuntimeMemorySpace) {
  constexpr std::uint64_t kUc = 0x1;
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "added, not runtime" : "not added");
    static std::uint64_t registers;
    static EFI_STATUS status;
    static EFI_RUNTIME_SERVICES* runtime;
    static fake::NotifyBody convert = [](EFI_EVENT) {
      status = runtime->ConvertPointer(0, reinterpret_cast<VOID**>(&registers));
    };
    registers = 0xFEDC9000;
    status = EFI_SUCCESS;
    sim::ScenarioSetup setup = MemoryUartBoard();
    if (added) setup.memorySpace.push_back({EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC9000, 0x1000, kUc, kUc});
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          runtime = st->RuntimeServices;
          EFI_EVENT e = nullptr;
          st->BootServices->CreateEvent(0x60000202, TPL_NOTIFY, fake::Notify, &convert, &e);
          st->RuntimeServices->ResetSystem = fake::ResetSystem;
          return EFI_SUCCESS;
        },
        setup, [&](EFI_RESET_TYPE) { fake::MmioRead32(registers + 3); });
    m->Load();
    m->ExitBootServices();
    m->SetVirtualAddressMap();
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(registers, 0xFEDC9000u);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
    EXPECT_THAT(m->Trace().Entries().back().name, HasSubstr("to an address that was not converted"));
  }
}

// --- Processor ---

TEST(MachineProcessor, InterruptFlagCpuidAndBreakpoint) {
  sim::ScenarioSetup setup;
  setup.apicId = 0x2A;
  BOOLEAN atStart = 0, afterCli = 1, afterSti = 0;
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0, ebx0 = 0, unknown = 1;
  int afterBreakpoint = 0;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        atStart = fake::InterruptsOn();
        fake::Cli();
        afterCli = fake::InterruptsOn();
        fake::Sti();
        afterSti = fake::InterruptsOn();
        fake::Cpuid(1, &eax, &ebx, &ecx, &edx);
        fake::Cpuid(0, nullptr, &ebx0, nullptr, nullptr);
        fake::Cpuid(0x80000008, &unknown, nullptr, nullptr, nullptr);
        fake::Breakpoint();
        ++afterBreakpoint;
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(atStart, 1);
  EXPECT_EQ(afterCli, 0);
  EXPECT_EQ(afterSti, 1);
  EXPECT_EQ(ebx, 0x2A000000u);   // initial APIC ID in bits 31:24
  EXPECT_EQ(ebx0, 0x68747541u);  // "Auth"
  EXPECT_EQ(unknown, 0u);
  EXPECT_EQ(afterBreakpoint, 1);
  EXPECT_EQ(m->GetBoard().Cpu().Breakpoints(), 1u);
  EXPECT_THAT(m->Trace().Entries(), ElementsAre(sim::Cpu("cli"), sim::Cpu("sti"), sim::Cpu("cpuid").With("leaf", 1),
                                                sim::Cpu("cpuid").With("leaf", 0),
                                                sim::Cpu("cpuid").With("leaf", 0x80000008), sim::Cpu("breakpoint")));
}

// --- Host modules ---

std::unique_ptr<sim::Machine> FakeModuleMachine(sim::ScenarioSetup setup = {}) {
  return std::make_unique<sim::Machine>(sim::HostModule::FromPath(BRISEL_FAKE_MODULE), std::move(setup));
}

TEST(HostModule, EveryMachineStartsFromFreshStaticData) {
  for (int run = 0; run < 2; ++run) {
    auto m = FakeModuleMachine();
    ASSERT_EQ(m->Load(), EFI_SUCCESS) << "run " << run;
    // The module's load counter is 1 every time, and its static handle is NULL again.
    EXPECT_EQ(m->GetBoard().Diagnostics().Received().front(), (sim::DiagnosticWrite{0xE8, 32, 1})) << "run " << run;
    const auto services = m->Trace().OfKind(sim::TraceKind::Service);
    const auto install = std::find_if(services.begin(), services.end(), [](const sim::TraceEntry& e) {
      return e.name == "InstallMultipleProtocolInterfaces";
    });
    ASSERT_NE(install, services.end());
    EXPECT_EQ(install->Get("handle_in"), 0u) << "run " << run;
  }
}

TEST(HostModule, ReplacedResetSystemIsRecognisedInsideTheModule) {
  auto m = FakeModuleMachine();
  m->Load();
  EXPECT_TRUE(m->ResetSystemReplaced());
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
}

TEST(HostModule, PatchesAreWrittenBeforeTheEntryPointRuns) {
  sim::ScenarioSetup setup;
  setup.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", {0x44, 0x33, 0x22, 0x11}});
  auto m = FakeModuleMachine(setup);
  m->Load();
  EXPECT_EQ(m->GetBoard().Diagnostics().Received()[1], (sim::DiagnosticWrite{0xE8, 32, 0x11223344}));

  m.reset();
  auto unpatched = FakeModuleMachine();
  unpatched->Load();
  EXPECT_EQ(unpatched->GetBoard().Diagnostics().Received()[1], (sim::DiagnosticWrite{0xE8, 32, 0x80000004}));
}

TEST(HostModule, BadPatchesAndMissingFilesAreSimulatorErrors) {
  sim::ScenarioSetup tooBig;
  tooBig.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", std::vector<std::uint8_t>(8, 0)});
  EXPECT_THROW(FakeModuleMachine(tooBig)->Load(), sim::SimError);
  sim::ScenarioSetup unknown;
  unknown.patches.push_back({"NoSuchSymbol", {0}});
  EXPECT_THROW(FakeModuleMachine(unknown)->Load(), sim::SimError);

  sim::Machine missing(sim::HostModule::FromPath("/nonexistent/Brisel-none.so"));
  try {
    missing.Load();
    ADD_FAILURE() << "no error";
  } catch (const sim::SimError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/Brisel-none.so: no such file"));
  }
}

TEST(HostModule, OneModuleFileCannotBeOpenByTwoMachinesAtOnce) {
  auto first = FakeModuleMachine();
  first->Load();
  auto second = FakeModuleMachine();
  EXPECT_THROW(second->Load(), sim::SimError);
}

TEST(HostModule, VariantsAreFoundNextToTheProgram) {
  EXPECT_EQ(sim::HostModule::ForVariant("fast")->Path().filename(), "Brisel-fast.so");
  EXPECT_EQ(sim::HostModule::ForVariant("fast")->Path().parent_path().filename(), "host");
}

#ifdef BRISEL_DEFAULT_MODULE
// The shipping variant's host build, loaded twice in one process: each load
// installs the reset architectural protocol with a NULL handle again.
TEST(HostModule, TheDefaultVariantStartsFreshInEveryMachine) {
  for (int run = 0; run < 2; ++run) {
    sim::Machine m(sim::HostModule::FromPath(BRISEL_DEFAULT_MODULE));
    m.Load();
    const auto services = m.Trace().OfKind(sim::TraceKind::Service);
    const auto install = std::find_if(services.begin(), services.end(), [](const sim::TraceEntry& e) {
      return e.name == "InstallMultipleProtocolInterfaces" && e.guid() == sim::Guid::Parse(kResetArch);
    });
    ASSERT_NE(install, services.end()) << "run " << run;
    EXPECT_EQ(install->Get("handle_in"), 0u) << "run " << run;
  }
}
#endif

}  // namespace
