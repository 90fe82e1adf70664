// ResetSystem on the simulated board: which reset each request produces,
// the accesses to the PM registers, the reset control port and the ACPI
// blocks in the order the board sees them, and how "ColdResetNeeded" and
// the full-reset setting take part.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::In16;
using sim::In8;
using sim::Out16;
using sim::Out32;
using sim::Out8;
using sim::Outcome;
using sim::Service;
using sim::TraceEntry;
using sim::TraceKind;

// PM register 0x10 with bits other than bit 1 set, so that a test sees them
// kept: cold sets bit 1 (0xF5 -> 0xF7), warm clears it (0xF7 -> 0xF5).
constexpr std::uint8_t kPmResetBitsClear = 0xF5;
constexpr std::uint8_t kPmResetBitsSet = 0xF7;

std::vector<TraceEntry> ColdResetAccesses(std::uint8_t first, std::uint8_t second) {
  return {Out8(kPmIndexPort, kPmResetControl), In8(kPmDataPort, kPmResetBitsClear), Out8(kPmDataPort, kPmResetBitsSet),
          Out8(kResetControlPort, first), Out8(kResetControlPort, second)};
}

std::vector<TraceEntry> WarmResetAccesses() {
  return {Out8(kPmIndexPort, kPmResetControl), In8(kPmDataPort, kPmResetBitsSet), Out8(kPmDataPort, kPmResetBitsClear),
          Out8(kResetControlPort, 0x02), Out8(kResetControlPort, 0x06)};
}

// The variable service's calls for "ColdResetNeeded", with their arguments
// as the variable access protocol takes them: the read with the fourth
// argument 0 and a size of 1 (the byte it returns as the value), the write
// with 8, a size of 1 and the byte 0.
TraceEntry ColdResetNeededRead(EFI_STATUS status, std::optional<std::uint8_t> value) {
  TraceEntry read = Service("VariableRead", kColdResetNeeded, status).With("flags", 0).With("size", 1);
  if (value) {
    read = read.WithValue(*value);
  }
  return Variable(read, "ColdResetNeeded");
}

TraceEntry ColdResetNeededCleared() {
  return Variable(Service("VariableWrite", kColdResetNeeded, kSuccess).With("flags", 8).With("size", 1).WithValue(0),
                  "ColdResetNeeded");
}

// The full-reset setting: PCD token 313 through the database's GetBool.
std::vector<TraceEntry> FullResetSetting(bool value) {
  return {Service("LocateProtocol", kPcdProtocol, kSuccess), Service("GetBool").With("token", 313).WithValue(value)};
}

// A cold or warm reset at boot time learns its caller's TPL first, raising
// to TPL_HIGH_LEVEL (31) and restoring at once; these tests call it at
// TPL_APPLICATION (4).
const std::vector<TraceEntry> kTplProbe = {Service("RaiseTPL").With("tpl", 31).WithValue(4),
                                           Service("RestoreTPL").With("tpl", 4)};

std::vector<TraceEntry> Then(std::vector<TraceEntry> head, const std::vector<TraceEntry>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct BootTimeCase {
  const char* name;
  EFI_RESET_TYPE type;
  std::optional<std::uint8_t> coldResetNeeded;  // the variable, or absent
  bool fullReset;
  std::uint8_t pm10;                 // PM register 0x10 before the call
  std::vector<TraceEntry> services;  // service calls after the ResetSystem event
  std::vector<TraceEntry> hardware;  // reset hardware accesses
  Outcome outcome;
};

void PrintTo(const BootTimeCase& c, std::ostream* os) { *os << c.name; }

class BootTimeReset : public ::testing::TestWithParam<BootTimeCase> {};

TEST_P(BootTimeReset, ProducesTheResetWithTheseAccesses) {
  const auto& c = GetParam();
  sim::ScenarioSetup setup;
  setup.pm[0x10] = c.pm10;
  setup.coldResetNeeded = c.coldResetNeeded;
  setup.coldResetFullReset = c.fullReset;
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);

  EXPECT_EQ(m->ResetSystem(c.type), c.outcome);

  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Calls(after), c.services);
  EXPECT_EQ(ResetHardware(after), c.hardware);
}

const BootTimeCase kBootTimeCases[] = {
    {"WarmWithColdResetNeededAndFullReset", EfiResetWarm, 1, true, kPmResetBitsClear,
     Then(Then(kTplProbe, {Service("LocateProtocol", kVariableAccessProtocol, kSuccess),
                           ColdResetNeededRead(kSuccess, 1), ColdResetNeededCleared()}),
          FullResetSetting(true)),
     ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset},
    {"WarmWithColdResetNeeded", EfiResetWarm, 1, false, kPmResetBitsClear,
     Then(Then(kTplProbe, {Service("LocateProtocol", kVariableAccessProtocol, kSuccess),
                           ColdResetNeededRead(kSuccess, 1), ColdResetNeededCleared()}),
          FullResetSetting(false)),
     ColdResetAccesses(0x02, 0x06), Outcome::ColdReset},
    {"WarmWithColdResetNeededTwoIsWarm", EfiResetWarm, 2, true, kPmResetBitsSet,
     Then(kTplProbe, {Service("LocateProtocol", kVariableAccessProtocol, kSuccess), ColdResetNeededRead(kSuccess, 2)}),
     WarmResetAccesses(), Outcome::WarmReset},
    {"WarmWithoutTheVariableIsWarm", EfiResetWarm, std::nullopt, true, kPmResetBitsSet,
     Then(kTplProbe,
          {Service("LocateProtocol", kVariableAccessProtocol, kSuccess), ColdResetNeededRead(kNotFound, std::nullopt)}),
     WarmResetAccesses(), Outcome::WarmReset},
    {"ColdNeverConsultsTheVariable", EfiResetCold, 1, false, kPmResetBitsClear,
     Then(kTplProbe, FullResetSetting(false)), ColdResetAccesses(0x02, 0x06), Outcome::ColdReset},
    {"ColdWithFullReset", EfiResetCold, std::nullopt, true, kPmResetBitsClear, Then(kTplProbe, FullResetSetting(true)),
     ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset},
    {"PlatformSpecificDoesNothing", EfiResetPlatformSpecific, 1, true, kPmResetBitsClear, {}, {}, Outcome::Returned},
    {"TypeFourDoesNothing", static_cast<EFI_RESET_TYPE>(4), 1, true, kPmResetBitsClear, {}, {}, Outcome::Returned},
    {"LargestTypeDoesNothing",
     static_cast<EFI_RESET_TYPE>(0xFFFFFFFF),
     1,
     true,
     kPmResetBitsClear,
     {},
     {},
     Outcome::Returned},
};

INSTANTIATE_TEST_SUITE_P(ResetSystem, BootTimeReset, ::testing::ValuesIn(kBootTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResetSystem, ColdResetNeededIsClearedBeforeAnyResetHardwareIsTouched) {
  sim::ScenarioSetup setup;
  setup.coldResetNeeded = 1;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::ColdReset);

  const auto after = After(m->Trace(), "ResetSystem");
  const auto fromWrite =
      From(after, [](const TraceEntry& e) { return e.kind == TraceKind::Service && e.name == "VariableWrite"; });
  ASSERT_FALSE(fromWrite.empty());
  EXPECT_EQ(ResetHardware(after), ResetHardware(fromWrite));  // none of them before the write
  const auto stored = m->GetFirmware().GetVariable(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, std::vector<std::uint8_t>{0});
  EXPECT_EQ(m->GetFirmware().VariableAttributes(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"), UINTN{8});
}

// "ColdResetNeeded" is one byte; stored longer, the one-byte read gets
// EFI_BUFFER_TOO_SMALL (0x8000000000000005) and nothing in the buffer, so
// even a first byte of 1 asks for nothing: the warm reset stays warm and the
// variable is left as it was.
TEST(ResetSystem, AColdResetNeededLongerThanOneByteLeavesTheWarmResetWarm) {
  sim::ScenarioSetup setup;
  setup.pm[0x10] = kPmResetBitsSet;
  setup.variables.push_back({sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded", {1, 0}, 7});
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Calls(after), Then(kTplProbe, {Service("LocateProtocol", kVariableAccessProtocol, kSuccess),
                                           ColdResetNeededRead(0x8000000000000005ull, std::nullopt)}));
  EXPECT_EQ(ResetHardware(after), WarmResetAccesses());
  const sim::FirmwareHost& fw = m->GetFirmware();
  EXPECT_EQ(fw.GetVariable(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(fw.VariableAttributes(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"), UINTN{7});
}

TEST(ResetSystem, WarmResetFallsBackToWarmWhenTheVariableCannotBeRead) {
  struct Case {
    const char* name;
    bool variableService;
    bool readFails;
  } const cases[] = {{"no variable service", false, false}, {"read fails", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioSetup setup;
    setup.pm[0x10] = kPmResetBitsSet;
    setup.coldResetNeeded = 1;
    setup.variableService = c.variableService;
    setup.variableReadFails = c.readFails;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(ResetHardware(after), WarmResetAccesses());
    for (const auto& e : OnlyKind(after, TraceKind::Service)) {
      EXPECT_NE(e.name, "VariableWrite");
    }
  }
}

TEST(ResetSystem, AFailedClearOfTheVariableStillGivesTheColdReset) {
  sim::ScenarioSetup setup;
  setup.pm[0x10] = kPmResetBitsClear;
  setup.coldResetNeeded = 1;
  setup.faults.push_back({"VariableWrite", std::nullopt, 0, kDeviceError});
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::ColdReset);
  EXPECT_EQ(ResetHardware(After(m->Trace(), "ResetSystem")), ColdResetAccesses(0x02, 0x06));
}

// Without the configuration database the cold reset is not a full reset and
// nothing calls through a missing protocol.
TEST(ResetSystem, ColdResetWithoutTheConfigurationDatabaseUsesTheSystemResetPair) {
  sim::ScenarioSetup setup;
  setup.pm[0x10] = kPmResetBitsClear;
  setup.pcdService = false;
  setup.coldResetFullReset = true;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetCold), Outcome::ColdReset);
  const auto after = After(m->Trace(), "ResetSystem");
  sim::Trace services;
  for (const auto& e : OnlyKind(after, TraceKind::Service)) {
    services.Add(e);
  }
  const std::vector<TraceEntry> expected = {Service("RaiseTPL").WithValue(4), Service("RestoreTPL"),
                                            Service("LocateProtocol", kPcdProtocol, kNotFound)};
  EXPECT_EQ(services.Services(), expected);
  EXPECT_EQ(ResetHardware(after), ColdResetAccesses(0x02, 0x06));
}

// ResetSystem may be called at any TPL up to TPL_HIGH_LEVEL (31). The
// variable services allow calls up to TPL_CALLBACK (8), LocateProtocol and
// the configuration database up to TPL_NOTIFY (16): above those the reset
// does without them. At 31, where interrupts are off, it calls nothing, not
// even the TPL probe; the firmware faults any call above its limit.
struct TplCase {
  EFI_TPL tpl;
  EFI_RESET_TYPE type;
  std::vector<TraceEntry> services;  // service calls after the ResetSystem event
  std::vector<TraceEntry> hardware;
  Outcome outcome;
  std::uint8_t variableAfter;  // "ColdResetNeeded" afterwards
};

std::vector<TraceEntry> TplProbeAt(unsigned tpl) {
  return {Service("RaiseTPL").With("tpl", 31).WithValue(tpl), Service("RestoreTPL").With("tpl", tpl)};
}

std::vector<TraceEntry> ColdResetNeededConsumed() {
  return {Service("LocateProtocol", kVariableAccessProtocol, kSuccess), ColdResetNeededRead(kSuccess, 1),
          ColdResetNeededCleared()};
}

TEST(ResetSystem, AtEachTplOnlyTheServicesThatTplAllowsAreCalled) {
  const TplCase cases[] = {
      {4, EfiResetWarm, Then(Then(TplProbeAt(4), ColdResetNeededConsumed()), FullResetSetting(true)),
       ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset, 0},
      {8, EfiResetWarm, Then(Then(TplProbeAt(8), ColdResetNeededConsumed()), FullResetSetting(true)),
       ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset, 0},
      {16, EfiResetWarm, TplProbeAt(16), WarmResetAccesses(), Outcome::WarmReset, 1},
      {31, EfiResetWarm, {}, WarmResetAccesses(), Outcome::WarmReset, 1},
      {4, EfiResetCold, Then(TplProbeAt(4), FullResetSetting(true)), ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset,
       1},
      {8, EfiResetCold, Then(TplProbeAt(8), FullResetSetting(true)), ColdResetAccesses(0x0A, 0x0E), Outcome::FullReset,
       1},
      {16, EfiResetCold, Then(TplProbeAt(16), FullResetSetting(true)), ColdResetAccesses(0x0A, 0x0E),
       Outcome::FullReset, 1},
      // Without the database the setting is FALSE: a system reset.
      {31, EfiResetCold, {}, ColdResetAccesses(0x02, 0x06), Outcome::ColdReset, 1},
  };
  for (const TplCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " at TPL " << c.tpl);
    sim::ScenarioSetup setup;
    // PM register 0x10 with bit 1 in the other state than the reset leaves.
    setup.pm[0x10] = c.outcome == Outcome::WarmReset ? kPmResetBitsSet : kPmResetBitsClear;
    setup.coldResetNeeded = 1;
    setup.coldResetFullReset = true;
    setup.resetTpl = c.tpl;
    auto m = LoadedMachine(setup);
    ASSERT_EQ(m->LoadStatus(), kSuccess);
    EXPECT_EQ(m->ResetSystem(c.type), c.outcome);
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(Calls(after), c.services);
    EXPECT_EQ(ResetHardware(after), c.hardware);
    EXPECT_EQ(m->GetFirmware().GetVariable(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"),
              std::vector<std::uint8_t>{c.variableAfter});
  }
}

// The reset message's print level lookup, still unsettled after a load at
// TPL_NOTIFY, probes the TPL by raising to TPL_HIGH_LEVEL, which is allowed
// at every TPL and never below the caller's: at 4 and 8 it settles from
// CMOS and the message goes out; at 16 it stays unsettled and drops the
// message. At 31 interrupts are off, and the lookup calls nothing (a
// RestoreTPL could turn them on): unsettled, the message dropped. No call
// is a fault.
TEST(ResetSystem, TheMessagesLevelLookupProbesTheTplWithoutAFaultAtEveryTpl) {
  for (const EFI_TPL tpl : {EFI_TPL{4}, EFI_TPL{8}, EFI_TPL{16}, EFI_TPL{31}}) {
    SCOPED_TRACE(tpl);
    sim::ScenarioSetup setup;
    setup.entryTpl = TPL_NOTIFY;
    setup.cmos = {{0x7A, 0x40}};
    setup.resetTpl = tpl;
    auto m = LoadedMachine(setup);
    ASSERT_EQ(m->LoadStatus(), kSuccess);
    EXPECT_EQ(m->ResetSystem(EfiResetShutdown), Outcome::PowerOff);
    EXPECT_EQ(Calls(After(m->Trace(), "ResetSystem")),
              tpl < TPL_HIGH_LEVEL ? TplProbeAt(static_cast<unsigned>(tpl)) : std::vector<TraceEntry>{});
    EXPECT_EQ(m->Serial(kUart1).text, tpl <= TPL_CALLBACK ? "[ZelBrisel] ResetSystem invoked:  ResetType = 2\r\n" : "");
  }
}

TEST(ResetSystem, ShutdownClearsGpe0EnablesAndPm1StatusThenEntersSleepTypeFive) {
  sim::ScenarioSetup setup;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetShutdown), Outcome::PowerOff);

  // The PM index as found (0 at power-on), the three block bases (GPE0
  // 0x820, PM1 event 0x800, PM1 control 0x804), then the writes. PM1
  // control reads 0 at power-on on this board: sleep type 5 and sleep
  // enable make 0x3400.
  const std::vector<TraceEntry> expected = {
      In8(kPmIndexPort, 0x00), Out8(kPmIndexPort, 0x68), In8(kPmDataPort, 0x20), Out8(kPmIndexPort, 0x69),
      In8(kPmDataPort, 0x08),  Out8(kPmIndexPort, 0x60), In8(kPmDataPort, 0x00), Out8(kPmIndexPort, 0x61),
      In8(kPmDataPort, 0x08),  Out8(kPmIndexPort, 0x62), In8(kPmDataPort, 0x04), Out8(kPmIndexPort, 0x63),
      In8(kPmDataPort, 0x08),  Out32(0x824, 0),          Out16(0x800, 0x8100),   In16(0x804, 0x0000),
      Out16(0x804, 0x3400),
  };
  EXPECT_EQ(ResetHardware(After(m->Trace(), "ResetSystem")), expected);
}

// As an OS leaves them: SCI_EN, BM_RLD and GBL_RLS set in PM1_CNT with
// a stale sleep type 7, and the power button and RTC enables in PM1_EN. The
// shutdown replaces only the sleep type and keeps every other bit of both.
TEST(ResetSystem, ShutdownKeepsTheOtherBitsOfPm1ControlAndEnable) {
  sim::ScenarioSetup setup;
  setup.pm1Control = 0x1C07;
  setup.pm1Enable = 0x0500;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetShutdown), Outcome::PowerOff);

  const auto io = OnlyKind(After(m->Trace(), "ResetSystem"), TraceKind::Io);
  ASSERT_GE(io.size(), 2u);
  EXPECT_EQ(io[io.size() - 2], In16(0x804, 0x1C07));
  EXPECT_EQ(io[io.size() - 1], Out16(0x804, 0x3407));       // (0x1C07 & 0xE3FF) | 0x1400 | 0x2000
  EXPECT_EQ(m->GetBoard().Pm1Control().Control(), 0x1407);  // SLP_EN reads 0
  EXPECT_EQ(m->GetBoard().Pm1Event().Enable(), 0x0500);
  EXPECT_TRUE(m->Trace().Io({0x802, 0x803}).empty());  // PM1_EN is not touched
}

// A block base of 0 is one the board never programmed; ports 0x000-0x00F
// are the DMA controller's. Whichever of the three reads 0, the shutdown
// reads all three and writes no port but the PM index (no message: the
// print level is 0), and returns with the board on, the PM index port
// left as it found it.
TEST(ResetSystem, AShutdownWithABaseOfZeroWritesNoBlockAndReturns) {
  const std::vector<std::vector<std::uint8_t>> zeroRegisters = {
      {0x68, 0x69}, {0x60, 0x61}, {0x62, 0x63}, {0x60, 0x61, 0x62, 0x63, 0x68, 0x69}};
  for (const auto& registers : zeroRegisters) {
    SCOPED_TRACE(testing::Message() << "PM register 0x" << std::hex << int(registers[0]) << " and up read 0");
    sim::ScenarioSetup setup;
    for (const std::uint8_t r : registers) setup.pm[r] = 0x00;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetShutdown), Outcome::Returned);
    const auto io = OnlyKind(After(m->Trace(), "ResetSystem"), TraceKind::Io);
    std::vector<TraceEntry> writes;
    for (const TraceEntry& e : io) {
      if (e.dir == sim::IoDir::Out && e.port != kPmIndexPort) writes.push_back(e);
    }
    EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
    const std::vector<TraceEntry> indices = {
        In8(kPmIndexPort, 0x00),  Out8(kPmIndexPort, 0x68), Out8(kPmIndexPort, 0x69), Out8(kPmIndexPort, 0x60),
        Out8(kPmIndexPort, 0x61), Out8(kPmIndexPort, 0x62), Out8(kPmIndexPort, 0x63), Out8(kPmIndexPort, 0x00)};
    EXPECT_EQ(m->Trace().Io({kPmIndexPort}), indices);
  }
}

// An NMI handler's shutdown that does not take effect (this board's PM1
// control base reads 0) returns into a reset that was between writing the
// PM index and reaching the data port: it leaves the index as it found it,
// so the interrupted reset still reads and writes PM register 0x10, and no
// other PM register is written. Cold, warm and shutdown interrupted after
// their first PM index write.
TEST(ResetSystem, AShutdownThatReturnsLeavesThePmIndexToTheCallItInterrupted) {
  struct Case {
    EFI_RESET_TYPE type;
    std::uint64_t atAccess;  // the interrupted call's write of the PM index
    Outcome outcome;
  };
  for (const Case& c : {Case{EfiResetCold, 1, Outcome::ColdReset}, Case{EfiResetWarm, 1, Outcome::WarmReset},
                        Case{EfiResetShutdown, 2, Outcome::Returned}}) {
    SCOPED_TRACE(c.type);
    sim::ScenarioSetup setup;
    setup.pm[0x10] = c.type == EfiResetCold ? kPmResetBitsClear : kPmResetBitsSet;
    setup.pm[0x62] = setup.pm[0x63] = 0x00;
    setup.interrupt = sim::Interruption{c.atAccess, EfiResetShutdown, sim::InterruptKind::Nmi};
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(c.type), c.outcome);
    const auto after = After(m->Trace(), "ResetSystem");
    // The handler's shutdown, one level down: the index it found, the six
    // base registers, the index put back.
    std::vector<TraceEntry> nested;
    for (const TraceEntry& e : after) {
      if (e.kind == TraceKind::Io && e.depth == 1 && e.port == kPmIndexPort) nested.push_back(e);
    }
    const std::uint8_t interrupted = c.type == EfiResetShutdown ? 0x68 : 0x10;
    ASSERT_EQ(nested.size(), 8u);
    EXPECT_EQ(nested.front().value, interrupted);
    EXPECT_EQ(nested.front().dir, sim::IoDir::In);
    EXPECT_EQ(nested.back().value, interrupted);
    EXPECT_EQ(nested.back().dir, sim::IoDir::Out);
    // The interrupted call's own data accesses: for a reset, PM register
    // 0x10 read and written back with bit 1 set or cleared; for the
    // shutdown, the GPE0 base's low byte (0x20) and on.
    std::vector<TraceEntry> own;
    for (const TraceEntry& e : after) {
      if (e.kind == TraceKind::Io && e.depth == 0 && e.port == kPmDataPort) own.push_back(e);
    }
    ASSERT_GE(own.size(), 2u);
    if (c.type == EfiResetShutdown) {
      EXPECT_EQ(own[0], In8(kPmDataPort, 0x20));
      EXPECT_EQ(own[1], In8(kPmDataPort, 0x08));
    } else {
      const bool cold = c.type == EfiResetCold;
      const std::vector<TraceEntry> expected = {In8(kPmDataPort, cold ? kPmResetBitsClear : kPmResetBitsSet),
                                                Out8(kPmDataPort, cold ? kPmResetBitsSet : kPmResetBitsClear)};
      EXPECT_EQ(own, expected);
    }
  }
}

}  // namespace
