// The run-time print level: where it comes from (the image, the level
// hand-off block, CMOS bytes 0x7A-0x7D), when it settles, and the debug mask
// protocol through which other components read and replace it.
#include <gtest/gtest.h>

#include <Protocol/DebugMask.h>

#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

constexpr const char* kLevelHob = "59D1C24F-50F1-401A-B101-F33E0DAED443";
constexpr const char* kOtherHob = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

EFI_DEBUG_MASK_PROTOCOL* DebugMask(sim::Machine& m) {
  const auto handle = m.GetFirmware().FindHandle(m.GetFirmware().ImageHandle());
  if (!handle) {
    return nullptr;
  }
  for (const auto& p : handle->protocols) {
    if (p.guid == sim::Guid::Parse(kDebugMaskProtocol)) {
      return static_cast<EFI_DEBUG_MASK_PROTOCOL*>(p.interface);
    }
  }
  return nullptr;
}

UINTN CurrentLevel(sim::Machine& m) {
  EFI_DEBUG_MASK_PROTOCOL* dm = DebugMask(m);
  if (dm == nullptr) {
    ADD_FAILURE() << "no debug mask protocol on the image handle";
    return 0;
  }
  auto* mask = static_cast<UINTN*>(m.Scratch());
  *mask = 0xBAD;
  EXPECT_EQ(m.CallDriverFunction(dm->GetDebugMask, dm, mask), kSuccess);
  return *mask;
}

std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> Le64(std::uint64_t v) {
  auto low = Le32(static_cast<std::uint32_t>(v));
  auto high = Le32(static_cast<std::uint32_t>(v >> 32));
  low.insert(low.end(), high.begin(), high.end());
  return low;
}

// The CMOS offsets of the level that were selected, in order.
std::vector<unsigned> CmosLevelReads(const std::vector<TraceEntry>& entries) {
  std::vector<unsigned> offsets;
  for (const auto& e : entries) {
    if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == kCmosIndexPort && e.value >= kCmosDebugLevel &&
        e.value <= kCmosDebugLevelHigh) {
      offsets.push_back(static_cast<unsigned>(*e.value));
    }
  }
  return offsets;
}

bool Probed(const std::vector<TraceEntry>& entries) {
  for (const auto& e : entries) {
    if (e.kind == TraceKind::Service && e.name == "RaiseTPL") {
      return true;
    }
  }
  return false;
}

const std::vector<unsigned> kAllFour = {kCmosDebugLevel, kCmosDebugLevel + 1u, kCmosDebugLevel + 2u,
                                        kCmosDebugLevelHigh};

struct SourceCase {
  const char* name;
  std::function<void(sim::ScenarioSetup&)> board;
  UINTN level;
  bool readsCmos;  // CMOS 0x7A-0x7D read, once, in order
  bool probes;     // the TPL probe runs
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class LevelSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(LevelSource, GivesThisLevel) {
  const auto& c = GetParam();
  sim::ScenarioSetup setup;
  // CMOS holds a level that no case expects unless it reads CMOS.
  setup.cmos = {
      {kCmosDebugLevel, 0x42}, {kCmosDebugLevel + 1, 0x00}, {kCmosDebugLevel + 2, 0x00}, {kCmosDebugLevelHigh, 0x80}};
  c.board(setup);
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(CurrentLevel(*m), c.level);
  EXPECT_EQ(CmosLevelReads(m->Trace().Entries()), c.readsCmos ? kAllFour : std::vector<unsigned>{});
  EXPECT_EQ(Probed(m->Trace().Entries()), c.probes);
}

INSTANTIATE_TEST_SUITE_P(
    PrintLevel, LevelSource,
    ::testing::Values(
        SourceCase{"PatchedImageValue",
                   [](sim::ScenarioSetup& s) {
                     s.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", Le32(0x80000042)});
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0x40), std::nullopt, false});
                   },
                   0x80000042, false, false},
        SourceCase{"LevelHob",
                   [](sim::ScenarioSetup& s) {
                     s.guidHobs.push_back({sim::Guid::Parse(kOtherHob), Le32(0x2), std::nullopt, false});
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0x40), std::nullopt, false});
                   },
                   0x40, false, false},
        // All four data bytes, least significant first.
        SourceCase{"LevelHobOfFourBytes",
                   [](sim::ScenarioSetup& s) {
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0x12345678), std::nullopt, false});
                   },
                   0x12345678, false, false},
        SourceCase{"LevelHobOfZero",
                   [](sim::ScenarioSetup& s) {
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0), std::nullopt, false});
                   },
                   0, false, false},
        SourceCase{"Cmos", [](sim::ScenarioSetup&) {}, 0x80000042, true, true},
        SourceCase{
            "NoConfigurationTableWithTheValidFallback",
            [](sim::ScenarioSetup& s) {
              s.configurationTable = false;
              s.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevelNoTable", Le64(0x8000000000000040ull)});
            },
            0x40, false, false},
        SourceCase{"NoConfigurationTableWithoutTheValidBit",
                   [](sim::ScenarioSetup& s) {
                     s.configurationTable = false;
                     s.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevelNoTable", Le64(0x40)});
                   },
                   0x80000042, true, true},
        // A malformed list: the walk stops at a HOB of length 0 and never
        // goes past the end HOB.
        SourceCase{"HobWalkStopsAtALengthOfZero",
                   [](sim::ScenarioSetup& s) {
                     s.guidHobs.push_back({sim::Guid::Parse(kOtherHob), Le32(0x2), std::uint16_t{0}, false});
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0x40), std::nullopt, false});
                   },
                   0x80000042, true, true},
        SourceCase{"HobWalkEndsAtTheEndHob",
                   [](sim::ScenarioSetup& s) {
                     s.guidHobs.push_back({sim::Guid::Parse(kLevelHob), Le32(0x40), std::nullopt, true});
                   },
                   0x80000042, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Loaded above TPL_CALLBACK, the level stays unsettled and 0 (messages are
// dropped) until a lookup at or below TPL_CALLBACK reads CMOS.
TEST(PrintLevel, ALoadAboveCallbackSettlesAtTheFirstLookupAtOrBelowIt) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 16;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_TRUE(CmosLevelReads(m->Trace().Entries()).empty());
  EXPECT_EQ(CurrentLevel(*m), 0u);

  m->ResetSystem(EfiResetWarm);  // called at TPL_APPLICATION
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(CmosLevelReads(after), kAllFour);
  EXPECT_EQ(CurrentLevel(*m), 0x40u);
}

// Loaded at exactly TPL_CALLBACK, the constructor's own lookup settles the
// level: CMOS is read during the load, and not again.
TEST(PrintLevel, ALoadAtCallbackSettlesTheLevelFromCmos) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 8;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(CmosLevelReads(m->Trace().Entries()), kAllFour);
  EXPECT_EQ(CurrentLevel(*m), 0x40u);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_TRUE(CmosLevelReads(After(m->Trace(), "ResetSystem")).empty());
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
}

// The debug mask protocol cannot be installed: the constructor's status is
// reported at load (the status line, as the print level has bit 31, then
// the report), the level is evaluated all the same and filters the
// messages, and the load goes on and succeeds. The report comes before the
// console's own set-up, so the UARTs are ones earlier firmware left on.
TEST(DebugMaskProtocol, AFailedInstallationIsReportedAndTheLevelStillFilters) {
  sim::ScenarioSetup setup;
  setup.cmos = {{kCmosDebugLevel, 0x40}, {kCmosDebugLevelHigh, 0x80}};
  setup.superIoActivate = {{kSioUart1Device, 1}, {kSioUart2Device, 1}};
  setup.uarts[kUart1].state = sim::UartState::Ready;
  setup.uarts[kUart2].state = sim::UartState::Ready;
  setup.faults.push_back(
      {"InstallMultipleProtocolInterfaces", sim::Guid::Parse(kDebugMaskProtocol), 0, kOutOfResources});
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_TRUE(m->ResetSystemReplaced());
  EXPECT_EQ(DebugMask(*m), nullptr);
  EXPECT_EQ(CmosLevelReads(m->Trace().Entries()), kAllFour);
  const std::string atLoad = m->Serial(kUart1).text;
  const std::string status = "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n";
  ASSERT_EQ(atLoad.rfind(status, 0), 0u) << atLoad;
  EXPECT_NE(atLoad.find("ASSERT [Brisel] ", status.size()), std::string::npos) << atLoad;
  EXPECT_NE(atLoad.find("): !EFI_ERROR (Status)\r\n", status.size()), std::string::npos) << atLoad;
  EXPECT_EQ(m->GetBoard().Cpu().Breakpoints(), 1u);

  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart1).text, atLoad + kResetMessage);
}

// Still unsettled at exit from boot services: the lookup settles from CMOS
// without any boot service.
// The accesses to either CMOS port among entries.
std::vector<TraceEntry> CmosAccesses(const std::vector<TraceEntry>& entries) {
  std::vector<TraceEntry> out;
  for (const auto& e : entries) {
    if (e.kind == TraceKind::Io && (e.port == kCmosIndexPort || e.port == kCmosDataPort)) out.push_back(e);
  }
  return out;
}

// After exit from boot services CMOS is the operating system's (its RTC
// driver's index write and data access would race a write of 0x70, and
// bit 7 of 0x70 is the NMI mask on many chipsets). A level that every
// lookup so far left unsettled settles in the exit notification, at boot
// time, from CMOS; the reset under the operating system then touches
// neither CMOS port and calls nothing.
TEST(PrintLevel, AnUnsettledLevelSettlesInTheExitNotification) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 16;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
  EXPECT_EQ(CmosLevelReads(After(m->Trace(), "ExitBootServices")), kAllFour);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);

  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(CmosAccesses(After(m->Trace(), "ExitBootServices")).size(), 8u);  // the four reads at exit, nothing since
  EXPECT_TRUE(CmosAccesses(after).empty());
  EXPECT_TRUE(OnlyKind(after, TraceKind::Service).empty());
  EXPECT_TRUE(OnlyKind(after, TraceKind::Fault).empty());
  EXPECT_EQ(CurrentLevel(*m), 0x40u);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
}

// Without the exit notification (its creation failed) the level settles
// under the operating system as it stands, 0: no CMOS access after exit,
// and the message is dropped.
TEST(PrintLevel, WithoutTheExitNotificationTheLevelSettlesWithoutCmos) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 16;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  setup.faults.push_back({"CreateEvent", std::nullopt, 1, kOutOfResources});
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_TRUE(CmosAccesses(After(m->Trace(), "ExitBootServices")).empty());
  EXPECT_TRUE(OnlyKind(After(m->Trace(), "ResetSystem"), TraceKind::Service).empty());
  EXPECT_EQ(CurrentLevel(*m), 0u);
  EXPECT_EQ(m->Serial(kUart1).text, "");
}

// A caller with interrupts off (one that ran cli, an interrupt handler) at
// a TPL below TPL_HIGH_LEVEL: a TPL probe's RestoreTPL would turn them on
// behind its back. The lookup calls nothing and leaves the level
// unsettled, so the message is dropped; the reset runs with interrupts off
// throughout.
TEST(PrintLevel, ALookupWithInterruptsOffProbesNothing) {
  sim::ScenarioSetup setup;
  setup.entryTpl = 16;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  setup.resetInterruptsOff = true;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_TRUE(OnlyKind(after, TraceKind::Service).empty());
  EXPECT_TRUE(CmosLevelReads(after).empty());
  EXPECT_FALSE(m->GetBoard().Cpu().InterruptsEnabled());
  EXPECT_EQ(m->Serial(kUart1).text, "");
  EXPECT_EQ(CurrentLevel(*m), 0u);
}

TEST(DebugMaskProtocol, HasItsRevisionAndRejectsANullMask) {
  auto m = LoadedMachine();
  EFI_DEBUG_MASK_PROTOCOL* dm = DebugMask(*m);
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->Revision, 0x00010000);
  EXPECT_EQ(m->CallDriverFunction(dm->GetDebugMask, dm, nullptr), kInvalidParameter);
}

TEST(DebugMaskProtocol, SetDebugMaskKeepsOnlyTheLow32Bits) {
  auto m = LoadedMachine();
  EFI_DEBUG_MASK_PROTOCOL* dm = DebugMask(*m);
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(m->CallDriverFunction(dm->SetDebugMask, dm, 0xFFFFFFFF80000040ull), kSuccess);
  EXPECT_EQ(CurrentLevel(*m), 0x80000040u);
}

// A level of 0 set on a settled level stands: the reset message goes
// nowhere, the UARTs are not touched.
TEST(DebugMaskProtocol, ALevelOfZeroDropsEveryMessage) {
  sim::ScenarioSetup setup;
  setup.cmos = {{kCmosDebugLevel, 0x40}};
  auto m = LoadedMachine(setup);
  EFI_DEBUG_MASK_PROTOCOL* dm = DebugMask(*m);
  ASSERT_NE(dm, nullptr);
  ASSERT_EQ(CurrentLevel(*m), 0x40u);
  m->CallDriverFunction(dm->SetDebugMask, dm, 0);
  EXPECT_EQ(CurrentLevel(*m), 0u);
  m->ResetSystem(EfiResetWarm);
  for (const auto& e : OnlyKind(After(m->Trace(), "ResetSystem"), TraceKind::Io)) {
    EXPECT_FALSE((e.port >= kUart1 && e.port <= kUart1Scr) || (e.port >= kUart2 && e.port <= kUart2Scr)) << e;
  }
}

// A component calls SetDebugMask while the protocol is being installed,
// before the constructor's own lookup: a non-zero value stands, 0 gives way
// to the CMOS level.
TEST(DebugMaskProtocol, SetDuringTheInstallation) {
  struct Case {
    UINTN set;
    UINTN level;
    bool readsCmos;
  } const cases[] = {{0x2, 0x2, false}, {0, 0x40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    sim::ScenarioSetup setup;
    setup.cmos = {{kCmosDebugLevel, 0x40}};
    const UINTN value = c.set;
    setup.installNotifications.push_back(
        {sim::Guid::Parse(kDebugMaskProtocol), [value](sim::Machine& machine, EFI_HANDLE, void* interface) {
           auto* dm = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(interface);
           machine.CallDriverFunction(dm->SetDebugMask, dm, value);
         }});
    auto m = LoadedMachine(setup);
    EXPECT_EQ(CurrentLevel(*m), c.level);
    EXPECT_EQ(CmosLevelReads(m->Trace().Entries()), c.readsCmos ? kAllFour : std::vector<unsigned>{});
  }
}

}  // namespace
