// The two-UART console and its Super I/O set-up on the simulated board: the
// Super I/O probes and table, the UART initialisation (left alone when
// already right), and how text goes out in bursts to both ports.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"
#include "Tests/HardwareFacts.h"

namespace {

using namespace hw;
using namespace resettest;
using sim::In8;
using sim::Out8;
using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

// The info messages' bit of the debug level.
constexpr std::uint8_t kInfoLevel = 0x40;

// The console's bound on a wait for a port's line or modem status, in reads.
constexpr std::size_t kStatusWaitBound = 200000;

sim::ScenarioSetup WithInfoLevel() {
  sim::ScenarioSetup setup;
  setup.cmos[kCmosDebugLevel] = kInfoLevel;
  return setup;
}

std::vector<TraceEntry> Ports(const std::vector<TraceEntry>& entries, std::uint16_t first, std::uint16_t last) {
  std::vector<TraceEntry> out;
  for (const auto& e : entries) {
    if (e.kind == TraceKind::Io && e.port >= first && e.port <= last) {
      out.push_back(e);
    }
  }
  return out;
}

std::size_t Count(const std::vector<TraceEntry>& entries, const TraceEntry& what) {
  return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), what));
}

std::size_t Reads(const std::vector<TraceEntry>& entries, std::uint16_t port) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const TraceEntry& e) {
    return e.kind == TraceKind::Io && e.dir == sim::IoDir::In && e.port == port;
  }));
}

// --- Super I/O ---

// A Super I/O register write as the bus sees it: the index, then the value.
std::vector<TraceEntry> SioWrite(std::uint8_t index, std::uint8_t value) {
  return {Out8(kSuperIoIndexPort, index), Out8(kSuperIoDataPort, value)};
}

std::vector<TraceEntry> Concat(std::initializer_list<std::vector<TraceEntry>> parts) {
  std::vector<TraceEntry> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Device 3 at 0x3F8 with IRQ 4, device 2 at 0x2F8 with IRQ 3, both on.
const std::vector<TraceEntry> kTable = Concat({
    SioWrite(kSioLogicalDevice, kSioUart1Device),
    SioWrite(kSioBaseHigh, 0x03),
    SioWrite(kSioBaseLow, 0xF8),
    SioWrite(kSioIrq, 0x04),
    SioWrite(kSioActivate, 0x01),
    SioWrite(kSioLogicalDevice, kSioUart2Device),
    SioWrite(kSioBaseHigh, 0x02),
    SioWrite(kSioBaseLow, 0xF8),
    SioWrite(kSioIrq, 0x03),
    SioWrite(kSioActivate, 0x01),
});

std::vector<TraceEntry> Probes(std::uint8_t active3, std::uint8_t active2) {
  return Concat({SioWrite(kSioLogicalDevice, kSioUart1Device),
                 {Out8(kSuperIoIndexPort, kSioActivate), In8(kSuperIoDataPort, active3)},
                 SioWrite(kSioLogicalDevice, kSioUart2Device),
                 {Out8(kSuperIoIndexPort, kSioActivate), In8(kSuperIoDataPort, active2)}});
}

TEST(SuperIo, WritesItsTableOnlyWhenNeitherUartIsActive) {
  struct Case {
    std::uint8_t active3, active2;
    bool table;
  } const cases[] = {
      {1, 0, false},
      {0, 1, false},
      {1, 1, false},
      {0, 0, true},
      // Only the value 1 counts as active.
      {0x03, 0, true},
      {0x81, 0x00, true},
      {0xFF, 0x00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "active3=" << int(c.active3) << " active2=" << int(c.active2));
    sim::ScenarioSetup setup;
    setup.superIoActivate = {{3, c.active3}, {2, c.active2}};
    auto m = LoadedMachine(setup);
    auto expected = Probes(c.active3, c.active2);
    if (c.table) {
      expected.insert(expected.end(), kTable.begin(), kTable.end());
    }
    EXPECT_EQ(Ports(m->Trace().Entries(), kSuperIoIndexPort, kSuperIoDataPort), expected);
  }
}

TEST(SuperIo, TheTableTurnsBothUartsOnAtTheirBases) {
  auto m = LoadedMachine(WithInfoLevel());
  m->ResetSystem(EfiResetWarm);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// --- Initialisation ---

TEST(SerialConsole, AUartAtPowerOnIsProgrammedAfterItsTransmitterDrains) {
  struct Case {
    std::uint8_t cmos6f;
    std::uint8_t divisor;
  } const cases[] = {{0xF9, 1}, {0x02, 2}, {0x04, 6}, {0xFF, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.cmos6f));
    sim::ScenarioSetup setup;
    setup.cmos[kCmosSerialSpeed] = c.cmos6f;
    auto m = LoadedMachine(setup);
    struct Uart {
      std::uint16_t base, dll, dlm, ier, fcr, lcr, mcr, lsr, scr;
    } const uarts[] = {
        {kUart1, kUart1Dll, kUart1Dlm, kUart1Ier, kUart1Fcr, kUart1Lcr, kUart1Mcr, kUart1Lsr, kUart1Scr},
        {kUart2, kUart2Dll, kUart2Dlm, kUart2Ier, kUart2Fcr, kUart2Lcr, kUart2Mcr, kUart2Lsr, kUart2Scr},
    };
    for (const Uart& u : uarts) {
      SCOPED_TRACE(u.base);
      const std::vector<TraceEntry> expected = {// Is it programmed? LCR, then the divisor latch with DLAB on.
                                                In8(u.lcr, 0x00), In8(u.lcr, 0x00), Out8(u.lcr, 0x80), In8(u.dlm, 0x00),
                                                In8(u.dll, 0x00), In8(u.lcr, 0x80), Out8(u.lcr, 0x00),
                                                // No: wait for an empty transmitter, then the eight writes.
                                                In8(u.lsr, 0x60), Out8(u.lcr, 0x80), Out8(u.dlm, 0x00),
                                                Out8(u.dll, c.divisor), Out8(u.lcr, 0x03), Out8(u.fcr, 0x00),
                                                Out8(u.fcr, 0x01), Out8(u.ier, 0x00), Out8(u.mcr, 0x00)};
      EXPECT_EQ(Ports(m->Trace().Entries(), u.base, u.scr), expected);
    }
  }
}

TEST(SerialConsole, AUartAlreadyProgrammedAtTheRightSpeedIsLeftAlone) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::Ready;
  auto m = LoadedMachine(setup);
  const std::vector<TraceEntry> expected = {In8(kUart1Lcr, 0x03), In8(kUart1Lcr, 0x03), Out8(kUart1Lcr, 0x83),
                                            In8(kUart1Dlm, 0x00), In8(kUart1Dll, 0x01), In8(kUart1Lcr, 0x83),
                                            Out8(kUart1Lcr, 0x03)};
  EXPECT_EQ(Ports(m->Trace().Entries(), kUart1, kUart1Scr), expected);
}

// The right line format at another speed is not a port left alone: the
// divisor comparison sends it through the eight writes. Earlier firmware
// left the first UART at 38400 bit/s (divisor 3), which no CMOS setting
// selects; the second one ready at the speed CMOS selects, left alone.
TEST(SerialConsole, AUartAtTheRightFormatButAnotherSpeedIsReprogrammed) {
  struct Case {
    std::uint8_t cmos6f, divisor;
    std::uint32_t baud;
  } const cases[] = {{0x00, 1, 115200}, {0x02, 2, 57600}, {0x06, 12, 9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.cmos6f));
    auto setup = WithInfoLevel();
    setup.cmos[kCmosSerialSpeed] = c.cmos6f;
    setup.uarts[kUart1].state = sim::UartState::OtherSpeed;
    setup.uarts[kUart2].state = sim::UartState::Ready;
    auto m = LoadedMachine(setup);
    const std::vector<TraceEntry> expected = {
        In8(kUart1Lcr, 0x03),  In8(kUart1Lcr, 0x03),  Out8(kUart1Lcr, 0x83),      In8(kUart1Dlm, 0x00),
        In8(kUart1Dll, 0x03),  In8(kUart1Lcr, 0x83),  Out8(kUart1Lcr, 0x03),      In8(kUart1Lsr, 0x60),
        Out8(kUart1Lcr, 0x80), Out8(kUart1Dlm, 0x00), Out8(kUart1Dll, c.divisor), Out8(kUart1Lcr, 0x03),
        Out8(kUart1Fcr, 0x00), Out8(kUart1Fcr, 0x01), Out8(kUart1Ier, 0x00),      Out8(kUart1Mcr, 0x00)};
    EXPECT_EQ(Ports(m->Trace().Entries(), kUart1, kUart1Scr), expected);
    EXPECT_EQ(Ports(m->Trace().Entries(), kUart2, kUart2Scr),
              (std::vector<TraceEntry>{In8(kUart2Lcr, 0x03), In8(kUart2Lcr, 0x03), Out8(kUart2Lcr, 0x83),
                                       In8(kUart2Dlm, 0x00), In8(kUart2Dll, c.divisor), In8(kUart2Lcr, 0x83),
                                       Out8(kUart2Lcr, 0x03)}));
    m->ResetSystem(EfiResetWarm);
    for (const std::uint16_t base : {kUart1, kUart2}) {
      EXPECT_EQ(m->Serial(base).text, kResetMessage) << base;
      EXPECT_EQ(m->Serial(base).baud, c.baud) << base;
    }
  }
}

// DLAB and break (LCR bits 7:6) left set are not part of the line format:
// the port counts as programmed and is left alone with break kept, so the
// line stays in break and carries nothing, and DLAB is cleared, so the text
// goes to THR and not into the divisor latch.
TEST(SerialConsole, AUartLeftWithDlabAndBreakSetKeepsBreakAndLosesDlab) {
  auto setup = WithInfoLevel();
  setup.uarts[kUart1].state = sim::UartState::DlabBreak;
  setup.uarts[kUart2].state = sim::UartState::Ready;  // its device active too: the Super I/O set-up writes nothing
  auto m = LoadedMachine(setup);
  const std::vector<TraceEntry> expected = {In8(kUart1Lcr, 0xC3), In8(kUart1Lcr, 0xC3), Out8(kUart1Lcr, 0xC3),
                                            In8(kUart1Dlm, 0x00), In8(kUart1Dll, 0x01), In8(kUart1Lcr, 0xC3),
                                            Out8(kUart1Lcr, 0x43)};
  EXPECT_EQ(Ports(m->Trace().Entries(), kUart1, kUart1Scr), expected);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const sim::Uart16550& uart = m->GetBoard().Uart(kUart1);
  EXPECT_EQ(uart.Lcr(), 0x43);
  EXPECT_EQ(uart.Divisor(), 1);
  EXPECT_EQ(Count(After(m->Trace(), "ResetSystem"), Out8(kUart1Thr, 'Z')), 1u);  // to THR, where break drops it
  EXPECT_EQ(m->Serial(kUart1).text, "");
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// A transmitter still shifting its last byte has an empty holding register
// (LSR bit 5) but is not empty (bit 6): the wait before reprogramming goes
// on until both are set, so the byte leaves whole at the old speed before
// the divisor changes.
TEST(SerialConsole, ReprogrammingWaitsUntilTheLastByteHasLeft) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::Shifting;
  auto m = LoadedMachine(setup);
  const auto uart = Ports(m->Trace().Entries(), kUart1, kUart1Scr);
  std::vector<std::uint8_t> lsr;
  for (const auto& e : uart) {
    if (e.port == kUart1Lsr) {
      lsr.push_back(static_cast<std::uint8_t>(*e.value));
    }
  }
  ASSERT_GE(lsr.size(), 2u);
  EXPECT_EQ(lsr.front(), 0x20);  // holding register empty, transmitter not
  EXPECT_EQ(lsr.back(), 0x60);
  const auto line = m->GetBoard().Uart(kUart1).Line();
  ASSERT_EQ(line.size(), 1u);
  // A line feed at 38400 bit/s: 10 bits from power-on, 260416.7 ns.
  EXPECT_EQ(line.front(), (sim::LineByte{0x0A, 38400, 260417}));
  const auto divisorLatch = From(m->Trace().Entries(), [](const TraceEntry& e) { return e == Out8(kUart1Lcr, 0x80); });
  ASSERT_FALSE(divisorLatch.empty());
  EXPECT_GE(divisorLatch.front().timeNs, line.front().endNs);
  EXPECT_EQ(m->GetBoard().Uart(kUart1).Divisor(), 1);
}

// --- Writes ---

// 49 bytes in bursts of 16, 16, 16 and 1: before each burst both ports'
// FIFO tests and both empty-transmitter waits; each byte to the first port,
// then to the second.
TEST(SerialConsole, TextGoesOutInBurstsToBothPorts) {
  auto m = LoadedMachine(WithInfoLevel());
  m->ResetSystem(EfiResetWarm);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, kUart1Iir), 4u);  // IIR, once a burst
  EXPECT_EQ(Reads(after, kUart2Iir), 4u);

  // Every byte: first port, then second port, in order.
  std::string first, second;
  std::vector<std::uint16_t> order;
  for (const auto& e : OnlyKind(after, TraceKind::Io)) {
    if (e.dir == sim::IoDir::Out && (e.port == kUart1Thr || e.port == kUart2Thr)) {
      order.push_back(e.port);
      (e.port == kUart1Thr ? first : second).push_back(static_cast<char>(*e.value));
    }
  }
  EXPECT_EQ(first, kResetMessage);
  EXPECT_EQ(second, kResetMessage);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? kUart1Thr : kUart2Thr) << i;
  }
}

TEST(SerialConsole, BurstSizeFollowsTheFifoControlOfTheVariant) {
  struct Case {
    const char* variant;
    bool programmedBefore;
    std::size_t bursts;
    unsigned fifoBytes;
  } const cases[] = {
      {"default", false, 4, 16},
      // The driver turns on the 64-byte FIFOs itself, which the UART (as a
      // 16750) takes only with DLAB set: else 48 bytes of the burst are lost.
      {"burst-64", false, 1, 64},
      // A FIFO-less build programs the FIFOs off, and the FIFO test then
      // drops its output: it writes only to ports that earlier firmware
      // left programmed with their FIFOs on.
      {"burst-1", true, 49, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto setup = WithInfoLevel();
    if (c.programmedBefore) {
      setup.uarts[kUart1].state = sim::UartState::Ready;
      setup.uarts[kUart2].state = sim::UartState::Ready;
    }
    auto m = LoadVariant(c.variant, setup);
    m->ResetSystem(EfiResetWarm);
    EXPECT_EQ(Reads(After(m->Trace(), "ResetSystem"), kUart1Iir), c.bursts);
    EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
    EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
    EXPECT_EQ(m->GetBoard().Uart(kUart1).FifoCapacity(), c.fifoBytes);
    EXPECT_EQ(m->GetBoard().Uart(kUart2).FifoCapacity(), c.fifoBytes);
  }
}

// A port without FIFOs (a 16450, or FIFOs that cannot be enabled) takes one
// byte at a time: whichever port it is, the bursts shrink to one byte, and
// both ports get the whole text with nothing lost.
TEST(SerialConsole, APortWithoutFifosGetsTheWholeTextOneByteABurst) {
  for (const std::uint16_t fifoLess : {kUart1, kUart2}) {
    SCOPED_TRACE(fifoLess);
    auto setup = WithInfoLevel();
    setup.uarts[fifoLess].state = sim::UartState::FifoOff;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    for (const std::uint16_t base : {kUart1, kUart2}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(m->Serial(base).text, kResetMessage);
      EXPECT_EQ(m->Serial(base).lost, 0u);
    }
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(Reads(after, kUart1Iir), kResetMessageLength);  // one FIFO test a byte
    EXPECT_EQ(Reads(after, kUart2Iir), kResetMessageLength);
  }
}

// The operating system's own driver may turn a UART's FIFOs off after the
// exit from boot services, between two calls of the reset service. The
// console tests the FIFO state before every burst, so the port with its
// FIFOs off gets one byte a burst from then on and neither port loses a
// byte to a FIFO that is no longer there. The first call (a platform-specific
// reset, which returns) is sent in bursts of 16 while the FIFOs are still on.
TEST(SerialConsole, FifosTurnedOffByTheOperatingSystemLoseNothing) {
  const std::string before = "[ZelBrisel] ResetSystem invoked:  ResetType = 3\r\n";
  struct Case {
    std::uint16_t base, fcr, iir;
  } const cases[] = {{kUart1, kUart1Fcr, kUart1Iir}, {kUart2, kUart2Fcr, kUart2Iir}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto m = LoadedMachine(WithInfoLevel());
    ASSERT_EQ(m->ExitBootServices(), Outcome::Loaded);
    ASSERT_EQ(m->ResetSystem(EfiResetPlatformSpecific), Outcome::Returned);
    const std::size_t firstCall = m->Trace().Entries().size();
    EXPECT_EQ(Reads(m->Trace().Entries(), c.iir), 4u);  // IIR, once a burst of 16
    m->GetBoard().Bus().Write(c.fcr, 8, 0x00);          // FIFOs off, not by the driver
    ASSERT_EQ(m->GetBoard().Uart(c.base).FifoCapacity(), 1u);

    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    for (const std::uint16_t base : {kUart1, kUart2}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(m->Serial(base).text, before + kResetMessage);
      EXPECT_EQ(m->Serial(base).lost, 0u);
    }
    const std::vector<TraceEntry> secondCall(m->Trace().Entries().begin() + static_cast<long>(firstCall),
                                             m->Trace().Entries().end());
    EXPECT_EQ(Reads(secondCall, c.iir), kResetMessageLength);  // one FIFO test a byte
  }
}

TEST(SerialConsole, AMissingPortDoesNotHoldUpTheOther) {
  for (const std::uint16_t missing : {kUart1, kUart2}) {
    SCOPED_TRACE(missing);
    auto setup = WithInfoLevel();
    setup.uarts[missing].state = sim::UartState::Absent;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    const std::uint16_t other = missing == kUart1 ? kUart2 : kUart1;
    EXPECT_EQ(m->Serial(other).text, kResetMessage);
    EXPECT_EQ(m->Serial(missing).text, "");
  }
}

// The virtual time from the ResetSystem call to the first write to kResetControlPort.
std::uint64_t NsToTheResetControlPort(const sim::Machine& m) {
  std::uint64_t called = 0;
  for (const auto& e : m.Trace().Entries()) {
    if (e.kind == TraceKind::Event && e.name == "ResetSystem") {
      called = e.timeNs;
    }
    if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == kResetControlPort) {
      return e.timeNs - called;
    }
  }
  ADD_FAILURE() << "no write to kResetControlPort";
  return 0;
}

// A UART whose transmitter never empties holds a wait for a bounded number
// of status reads (200 000, about 0.2 s on this bus), once: for the rest of
// that write it is not waited on again. The other port still gets the text
// and the reset still happens.
TEST(SerialConsole, AStuckTransmitterHoldsAWriteForOneBoundedWait) {
  auto setup = WithInfoLevel();
  setup.uarts[kUart2].state = sim::UartState::Stuck;
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(Reads(m->Trace().Entries(), kUart2Lsr), kStatusWaitBound);  // the initialisation's wait
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, kUart2Lsr), kStatusWaitBound);  // the first burst's wait, and no other
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
}

// With both UARTs stuck the reset message costs one bound per port, so the
// reset control port is reached within 0.5 s of the call.
TEST(SerialConsole, BothPortsStuckStillResetWithinHalfASecond) {
  auto setup = WithInfoLevel();
  setup.uarts[kUart1].state = sim::UartState::Stuck;
  setup.uarts[kUart2].state = sim::UartState::Stuck;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_LE(NsToTheResetControlPort(*m), 500'000'000u);
}

// Each write gives up on a stuck port anew, so a load that raises an
// assertion report (a failed installation, with its status line) on two
// stuck ports still ends, with the installation's status.
TEST(SerialConsole, BothPortsStuckDoNotHoldALoadWithAnAssertionReport) {
  auto setup = WithInfoLevel();
  setup.cmos[kCmosDebugLevelHigh] = 0x80;  // the status line too
  setup.uarts[kUart1].state = sim::UartState::Stuck;
  setup.uarts[kUart2].state = sim::UartState::Stuck;
  setup.failResetProtocolInstall = true;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->Result(), Outcome::Loaded);
  EXPECT_EQ(m->LoadStatus(), kOutOfResources);
}

TEST(SerialConsole, FlowControlSendsWhileEitherPortMayTakeTheByte) {
  // DSR without CTS on the first port: flow control stops it, the second
  // port may take it, so every byte still goes out (to both).
  auto setup = WithInfoLevel();
  setup.uarts[kUart1].cts = false;
  auto m = LoadVariant("flow-control", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
  EXPECT_EQ(Reads(After(m->Trace(), "ResetSystem"), kUart1Msr), kResetMessageLength);  // MSR before each byte
}

TEST(SerialConsole, CableDetectionWaitsForDsrAndCts) {
  // With cable detection a port without DSR is not writable; the second
  // port has both lines, so the text goes out.
  auto setup = WithInfoLevel();
  setup.uarts[kUart1].dsr = false;
  auto m = LoadVariant("flow-control-cable", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, kUart1Msr), kResetMessageLength);
  EXPECT_EQ(Reads(after, kUart2Msr), kResetMessageLength);
}

// Without cable detection a port with neither DSR nor CTS (no device
// attached) may send: no wait, the first port's MSR read once a byte.
TEST(SerialConsole, FlowControlSendsToAPortWithNothingAttached) {
  auto setup = WithInfoLevel();
  for (const std::uint16_t base : {kUart1, kUart2}) {
    setup.uarts[base].cts = false;
    setup.uarts[base].dsr = false;
  }
  auto m = LoadVariant("flow-control", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, kUart1Msr), kResetMessageLength);
  EXPECT_EQ(Reads(after, kUart2Msr), 0u);
  EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
  EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
}

// Flow control whose lines never let a byte go on either port (no cable
// with cable detection; a device that is there but never ready without)
// holds the write for one bounded wait of 200 000 modem status reads, then
// the text goes out regardless and the reset follows within 0.5 s.
TEST(SerialConsole, FlowControlThatNeverAllowsSendingHoldsAResetForOneBoundedWait) {
  struct Case {
    const char* variant;
    bool dsr;
  } const cases[] = {{"flow-control-cable", false}, {"flow-control", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto setup = WithInfoLevel();
    for (const std::uint16_t base : {kUart1, kUart2}) {
      setup.uarts[base].cts = false;
      setup.uarts[base].dsr = c.dsr;
    }
    auto m = LoadVariant(c.variant, setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    EXPECT_LE(NsToTheResetControlPort(*m), 500'000'000u);
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(Reads(after, kUart1Msr) + Reads(after, kUart2Msr), kStatusWaitBound);
    EXPECT_EQ(m->Serial(kUart1).text, kResetMessage);
    EXPECT_EQ(m->Serial(kUart2).text, kResetMessage);
  }
}

}  // namespace
