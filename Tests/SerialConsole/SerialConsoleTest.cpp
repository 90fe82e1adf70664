// The two-UART console and its Super I/O set-up on the simulated board: the
// Super I/O probes and table, the UART initialisation (left alone when
// already right), and how text goes out in bursts to both ports.
#include <gtest/gtest.h>

#include "ScenarioSupport.h"

namespace {

using namespace resettest;
using sim::In8;
using sim::Out8;
using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

sim::ScenarioSetup WithInfoLevel() {
  sim::ScenarioSetup setup;
  setup.cmos[0x7A] = 0x40;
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

const std::vector<TraceEntry> kTable = {
    Out8(0x4E, 0x07), Out8(0x4F, 0x03), Out8(0x4E, 0x60), Out8(0x4F, 0x03), Out8(0x4E, 0x61),
    Out8(0x4F, 0xF8), Out8(0x4E, 0x70), Out8(0x4F, 0x04), Out8(0x4E, 0x30), Out8(0x4F, 0x01),
    Out8(0x4E, 0x07), Out8(0x4F, 0x02), Out8(0x4E, 0x60), Out8(0x4F, 0x02), Out8(0x4E, 0x61),
    Out8(0x4F, 0xF8), Out8(0x4E, 0x70), Out8(0x4F, 0x03), Out8(0x4E, 0x30), Out8(0x4F, 0x01),
};

std::vector<TraceEntry> Probes(std::uint8_t active3, std::uint8_t active2) {
  return {Out8(0x4E, 0x07), Out8(0x4F, 0x03), Out8(0x4E, 0x30), In8(0x4F, active3),
          Out8(0x4E, 0x07), Out8(0x4F, 0x02), Out8(0x4E, 0x30), In8(0x4F, active2)};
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
    EXPECT_EQ(Ports(m->Trace().Entries(), 0x4E, 0x4F), expected);
  }
}

TEST(SuperIo, TheTableTurnsBothUartsOnAtTheirBases) {
  auto m = LoadedMachine(WithInfoLevel());
  m->ResetSystem(EfiResetWarm);
  EXPECT_EQ(m->Serial(0x3F8).text, kResetMessage);
  EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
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
    setup.cmos[0x6F] = c.cmos6f;
    auto m = LoadedMachine(setup);
    for (const std::uint16_t base : {0x3F8, 0x2F8}) {
      SCOPED_TRACE(base);
      const auto u = [base](int offset) { return static_cast<std::uint16_t>(base + offset); };
      const std::vector<TraceEntry> expected = {// Is it programmed? LCR, then the divisor latch with DLAB on.
                                                In8(u(3), 0x00), In8(u(3), 0x00), Out8(u(3), 0x80), In8(u(1), 0x00),
                                                In8(u(0), 0x00), In8(u(3), 0x80), Out8(u(3), 0x00),
                                                // No: wait for an empty transmitter, then the eight writes.
                                                In8(u(5), 0x60), Out8(u(3), 0x80), Out8(u(1), 0x00),
                                                Out8(u(0), c.divisor), Out8(u(3), 0x03), Out8(u(2), 0x00),
                                                Out8(u(2), 0x01), Out8(u(1), 0x00), Out8(u(4), 0x00)};
      EXPECT_EQ(Ports(m->Trace().Entries(), base, static_cast<std::uint16_t>(base + 7)), expected);
    }
  }
}

TEST(SerialConsole, AUartAlreadyProgrammedAtTheRightSpeedIsLeftAlone) {
  sim::ScenarioSetup setup;
  setup.uarts[0x3F8].state = sim::UartState::Ready;
  auto m = LoadedMachine(setup);
  const std::vector<TraceEntry> expected = {In8(0x3FB, 0x03), In8(0x3FB, 0x03), Out8(0x3FB, 0x83), In8(0x3F9, 0x00),
                                            In8(0x3F8, 0x01), In8(0x3FB, 0x83), Out8(0x3FB, 0x03)};
  EXPECT_EQ(Ports(m->Trace().Entries(), 0x3F8, 0x3FF), expected);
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
    setup.cmos[0x6F] = c.cmos6f;
    setup.uarts[0x3F8].state = sim::UartState::OtherSpeed;
    setup.uarts[0x2F8].state = sim::UartState::Ready;
    auto m = LoadedMachine(setup);
    const std::vector<TraceEntry> expected = {
        In8(0x3FB, 0x03),  In8(0x3FB, 0x03),  Out8(0x3FB, 0x83),      In8(0x3F9, 0x00),
        In8(0x3F8, 0x03),  In8(0x3FB, 0x83),  Out8(0x3FB, 0x03),      In8(0x3FD, 0x60),
        Out8(0x3FB, 0x80), Out8(0x3F9, 0x00), Out8(0x3F8, c.divisor), Out8(0x3FB, 0x03),
        Out8(0x3FA, 0x00), Out8(0x3FA, 0x01), Out8(0x3F9, 0x00),      Out8(0x3FC, 0x00)};
    EXPECT_EQ(Ports(m->Trace().Entries(), 0x3F8, 0x3FF), expected);
    EXPECT_EQ(Ports(m->Trace().Entries(), 0x2F8, 0x2FF),
              (std::vector<TraceEntry>{In8(0x2FB, 0x03), In8(0x2FB, 0x03), Out8(0x2FB, 0x83), In8(0x2F9, 0x00),
                                       In8(0x2F8, c.divisor), In8(0x2FB, 0x83), Out8(0x2FB, 0x03)}));
    m->ResetSystem(EfiResetWarm);
    for (const std::uint16_t base : {0x3F8, 0x2F8}) {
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
  setup.uarts[0x3F8].state = sim::UartState::DlabBreak;
  setup.uarts[0x2F8].state = sim::UartState::Ready;  // its device active too: the Super I/O set-up writes nothing
  auto m = LoadedMachine(setup);
  const std::vector<TraceEntry> expected = {In8(0x3FB, 0xC3), In8(0x3FB, 0xC3), Out8(0x3FB, 0xC3), In8(0x3F9, 0x00),
                                            In8(0x3F8, 0x01), In8(0x3FB, 0xC3), Out8(0x3FB, 0x43)};
  EXPECT_EQ(Ports(m->Trace().Entries(), 0x3F8, 0x3FF), expected);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const sim::Uart16550& uart = m->GetBoard().Uart(0x3F8);
  EXPECT_EQ(uart.Lcr(), 0x43);
  EXPECT_EQ(uart.Divisor(), 1);
  EXPECT_EQ(Count(After(m->Trace(), "ResetSystem"), Out8(0x3F8, 'Z')), 1u);  // to THR, where break drops it
  EXPECT_EQ(m->Serial(0x3F8).text, "");
  EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
}

// A transmitter still shifting its last byte has an empty holding register
// (LSR bit 5) but is not empty (bit 6): the wait before reprogramming goes
// on until both are set, so the byte leaves whole at the old speed before
// the divisor changes.
TEST(SerialConsole, ReprogrammingWaitsUntilTheLastByteHasLeft) {
  sim::ScenarioSetup setup;
  setup.uarts[0x3F8].state = sim::UartState::Shifting;
  auto m = LoadedMachine(setup);
  const auto uart = Ports(m->Trace().Entries(), 0x3F8, 0x3FF);
  std::vector<std::uint8_t> lsr;
  for (const auto& e : uart) {
    if (e.port == 0x3FD) {
      lsr.push_back(static_cast<std::uint8_t>(*e.value));
    }
  }
  ASSERT_GE(lsr.size(), 2u);
  EXPECT_EQ(lsr.front(), 0x20);  // holding register empty, transmitter not
  EXPECT_EQ(lsr.back(), 0x60);
  const auto line = m->GetBoard().Uart(0x3F8).Line();
  ASSERT_EQ(line.size(), 1u);
  // A line feed at 38400 bit/s: 10 bits from power-on, 260416.7 ns.
  EXPECT_EQ(line.front(), (sim::LineByte{0x0A, 38400, 260417}));
  const auto divisorLatch = From(m->Trace().Entries(), [](const TraceEntry& e) { return e == Out8(0x3FB, 0x80); });
  ASSERT_FALSE(divisorLatch.empty());
  EXPECT_GE(divisorLatch.front().timeNs, line.front().endNs);
  EXPECT_EQ(m->GetBoard().Uart(0x3F8).Divisor(), 1);
}

// --- Writes ---

// 49 bytes in bursts of 16, 16, 16 and 1: before each burst both ports'
// FIFO tests and both empty-transmitter waits; each byte to the first port,
// then to the second.
TEST(SerialConsole, TextGoesOutInBurstsToBothPorts) {
  auto m = LoadedMachine(WithInfoLevel());
  m->ResetSystem(EfiResetWarm);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, 0x3FA), 4u);  // IIR, once a burst
  EXPECT_EQ(Reads(after, 0x2FA), 4u);

  // Every byte: first port, then second port, in order.
  std::string first, second;
  std::vector<std::uint16_t> order;
  for (const auto& e : OnlyKind(after, TraceKind::Io)) {
    if (e.dir == sim::IoDir::Out && (e.port == 0x3F8 || e.port == 0x2F8)) {
      order.push_back(e.port);
      (e.port == 0x3F8 ? first : second).push_back(static_cast<char>(*e.value));
    }
  }
  EXPECT_EQ(first, kResetMessage);
  EXPECT_EQ(second, kResetMessage);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? 0x3F8 : 0x2F8) << i;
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
      setup.uarts[0x3F8].state = sim::UartState::Ready;
      setup.uarts[0x2F8].state = sim::UartState::Ready;
    }
    auto m = LoadVariant(c.variant, setup);
    m->ResetSystem(EfiResetWarm);
    EXPECT_EQ(Reads(After(m->Trace(), "ResetSystem"), 0x3FA), c.bursts);
    EXPECT_EQ(m->Serial(0x3F8).text, kResetMessage);
    EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
    EXPECT_EQ(m->GetBoard().Uart(0x3F8).FifoCapacity(), c.fifoBytes);
    EXPECT_EQ(m->GetBoard().Uart(0x2F8).FifoCapacity(), c.fifoBytes);
  }
}

// A port without FIFOs (a 16450, or FIFOs that cannot be enabled) takes one
// byte at a time: whichever port it is, the bursts shrink to one byte, and
// both ports get the whole text with nothing lost.
TEST(SerialConsole, APortWithoutFifosGetsTheWholeTextOneByteABurst) {
  for (const std::uint16_t fifoLess : {0x3F8, 0x2F8}) {
    SCOPED_TRACE(fifoLess);
    auto setup = WithInfoLevel();
    setup.uarts[fifoLess].state = sim::UartState::FifoOff;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    for (const std::uint16_t base : {0x3F8, 0x2F8}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(m->Serial(base).text, kResetMessage);
      EXPECT_EQ(m->Serial(base).lost, 0u);
    }
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(Reads(after, 0x3FA), 49u);  // one FIFO test a byte
    EXPECT_EQ(Reads(after, 0x2FA), 49u);
  }
}

TEST(SerialConsole, AMissingPortDoesNotHoldUpTheOther) {
  for (const std::uint16_t missing : {0x3F8, 0x2F8}) {
    SCOPED_TRACE(missing);
    auto setup = WithInfoLevel();
    setup.uarts[missing].state = sim::UartState::Absent;
    auto m = LoadedMachine(setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    const std::uint16_t other = missing == 0x3F8 ? 0x2F8 : 0x3F8;
    EXPECT_EQ(m->Serial(other).text, kResetMessage);
    EXPECT_EQ(m->Serial(missing).text, "");
  }
}

// The virtual time from the ResetSystem call to the first write to 0xCF9.
std::uint64_t NsToTheResetControlPort(const sim::Machine& m) {
  std::uint64_t called = 0;
  for (const auto& e : m.Trace().Entries()) {
    if (e.kind == TraceKind::Event && e.name == "ResetSystem") {
      called = e.timeNs;
    }
    if (e.kind == TraceKind::Io && e.dir == sim::IoDir::Out && e.port == 0xCF9) {
      return e.timeNs - called;
    }
  }
  ADD_FAILURE() << "no write to 0xCF9";
  return 0;
}

// A UART whose transmitter never empties holds a wait for a bounded number
// of status reads (200 000, about 0.2 s on this bus), once: for the rest of
// that write it is not waited on again. The other port still gets the text
// and the reset still happens.
TEST(SerialConsole, AStuckTransmitterHoldsAWriteForOneBoundedWait) {
  auto setup = WithInfoLevel();
  setup.uarts[0x2F8].state = sim::UartState::Stuck;
  auto m = LoadedMachine(setup);
  ASSERT_EQ(m->LoadStatus(), kSuccess);
  EXPECT_EQ(Reads(m->Trace().Entries(), 0x2FD), 200000u);  // the initialisation's wait
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, 0x2FD), 200000u);  // the first burst's wait, and no other
  EXPECT_EQ(m->Serial(0x3F8).text, kResetMessage);
}

// With both UARTs stuck the reset message costs one bound per port, so the
// reset control port is reached within 0.5 s of the call.
TEST(SerialConsole, BothPortsStuckStillResetWithinHalfASecond) {
  auto setup = WithInfoLevel();
  setup.uarts[0x3F8].state = sim::UartState::Stuck;
  setup.uarts[0x2F8].state = sim::UartState::Stuck;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_LE(NsToTheResetControlPort(*m), 500'000'000u);
}

// Each write gives up on a stuck port anew, so a load that raises an
// assertion report (a failed installation, with its status line) on two
// stuck ports still ends, with the installation's status.
TEST(SerialConsole, BothPortsStuckDoNotHoldALoadWithAnAssertionReport) {
  auto setup = WithInfoLevel();
  setup.cmos[0x7D] = 0x80;  // the status line too
  setup.uarts[0x3F8].state = sim::UartState::Stuck;
  setup.uarts[0x2F8].state = sim::UartState::Stuck;
  setup.failResetProtocolInstall = true;
  auto m = LoadedMachine(setup);
  EXPECT_EQ(m->Result(), Outcome::Loaded);
  EXPECT_EQ(m->LoadStatus(), kOutOfResources);
}

TEST(SerialConsole, FlowControlSendsWhileEitherPortMayTakeTheByte) {
  // DSR without CTS on the first port: flow control stops it, the second
  // port may take it, so every byte still goes out (to both).
  auto setup = WithInfoLevel();
  setup.uarts[0x3F8].cts = false;
  auto m = LoadVariant("flow-control", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
  EXPECT_EQ(Reads(After(m->Trace(), "ResetSystem"), 0x3FE), 49u);  // MSR before each byte
}

TEST(SerialConsole, CableDetectionWaitsForDsrAndCts) {
  // With cable detection a port without DSR is not writable; the second
  // port has both lines, so the text goes out.
  auto setup = WithInfoLevel();
  setup.uarts[0x3F8].dsr = false;
  auto m = LoadVariant("flow-control-cable", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, 0x3FE), 49u);
  EXPECT_EQ(Reads(after, 0x2FE), 49u);
}

// Without cable detection a port with neither DSR nor CTS (no device
// attached) may send: no wait, the first port's MSR read once a byte.
TEST(SerialConsole, FlowControlSendsToAPortWithNothingAttached) {
  auto setup = WithInfoLevel();
  for (const std::uint16_t base : {0x3F8, 0x2F8}) {
    setup.uarts[base].cts = false;
    setup.uarts[base].dsr = false;
  }
  auto m = LoadVariant("flow-control", setup);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
  const auto after = After(m->Trace(), "ResetSystem");
  EXPECT_EQ(Reads(after, 0x3FE), 49u);
  EXPECT_EQ(Reads(after, 0x2FE), 0u);
  EXPECT_EQ(m->Serial(0x3F8).text, kResetMessage);
  EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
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
    for (const std::uint16_t base : {0x3F8, 0x2F8}) {
      setup.uarts[base].cts = false;
      setup.uarts[base].dsr = c.dsr;
    }
    auto m = LoadVariant(c.variant, setup);
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), Outcome::WarmReset);
    EXPECT_LE(NsToTheResetControlPort(*m), 500'000'000u);
    const auto after = After(m->Trace(), "ResetSystem");
    EXPECT_EQ(Reads(after, 0x3FE) + Reads(after, 0x2FE), 200000u);
    EXPECT_EQ(m->Serial(0x3F8).text, kResetMessage);
    EXPECT_EQ(m->Serial(0x2F8).text, kResetMessage);
  }
}

}  // namespace
