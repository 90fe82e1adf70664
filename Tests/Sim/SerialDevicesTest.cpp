// The Super I/O configuration ports and the two 16550 UARTs, driven through
// the port bus with the board's clock moved by hand, then on the machine
// (its clock and what Serial() reports) and with the shipping module.
// Expected values are the 16550 datasheet's and the board's facts: register
// offsets, LSR/IIR/MSR bits, and character times of (start + data + parity +
// stop bits) / (115200 / divisor) seconds, rounded up to the nanosecond.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sim/Board/Board.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Scenario/Setup.h"
#include "Tests/HardwareFacts.h"
#include "Tests/Sim/InProcessImage.h"

namespace {

using namespace hw;
using ::testing::ElementsAre;

class SerialBoardTest : public ::testing::Test {
 protected:
  void SetUp() override { PowerOn(); }
  void PowerOn(const sim::ScenarioSetup& setup = {}) { board.PowerOn(setup); }

  std::uint8_t In(std::uint16_t port) { return static_cast<std::uint8_t>(board.Bus().Read(port, 8)); }
  void Out(std::uint16_t port, std::uint8_t value) { board.Bus().Write(port, 8, value); }
  std::uint8_t SioRead(std::uint8_t index) {
    Out(kSuperIoIndexPort, index);
    return In(kSuperIoDataPort);
  }
  void SioWrite(std::uint8_t index, std::uint8_t value) {
    Out(kSuperIoIndexPort, index);
    Out(kSuperIoDataPort, value);
  }
  void Select(std::uint8_t ldn) { SioWrite(kSioLogicalDevice, ldn); }
  // Turns logical device ldn on or off through the configuration ports.
  void Activate(std::uint8_t ldn, std::uint8_t value = 0x01) {
    Select(ldn);
    SioWrite(kSioActivate, value);
  }
  // The UART at 0x3F8, activated and set to lcr and divisor, FIFO control fcr.
  void Program(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t fcr) {
    Activate(3);
    Out(kUart1Lcr, 0x80);
    Out(kUart1Dll, static_cast<std::uint8_t>(divisor));
    Out(kUart1Dlm, static_cast<std::uint8_t>(divisor >> 8));
    Out(kUart1Lcr, lcr);
    Out(kUart1Fcr, fcr);
  }
  void Wait(std::uint64_t ns) { board.Clock().Advance(ns); }
  std::uint8_t Lsr() { return In(kUart1Lsr); }
  std::string LineText(std::uint16_t uart = kUart1) {
    std::string s;
    for (const sim::LineByte& b : board.Uart(uart).Line()) s += static_cast<char>(b.byte);
    return s;
  }

  sim::Board board;
};

// --- Super I/O configuration ports ---

TEST_F(SerialBoardTest, SuperIoPowersOnWithTheLegacyBasesAndBothDevicesInactive) {
  struct Expected {
    std::uint8_t ldn, activate, baseHigh, baseLow, irq;
  };
  for (const Expected e : {Expected{3, 0x00, 0x03, 0xF8, 0x04}, Expected{2, 0x00, 0x02, 0xF8, 0x03}}) {
    Select(e.ldn);
    EXPECT_EQ(SioRead(kSioLogicalDevice), e.ldn);
    EXPECT_EQ(SioRead(kSioActivate), e.activate) << "LDN " << int(e.ldn);
    EXPECT_EQ(SioRead(kSioBaseHigh), e.baseHigh) << "LDN " << int(e.ldn);
    EXPECT_EQ(SioRead(kSioBaseLow), e.baseLow) << "LDN " << int(e.ldn);
    EXPECT_EQ(SioRead(kSioIrq), e.irq) << "LDN " << int(e.ldn);
  }
  Out(kSuperIoIndexPort, 0x61);
  EXPECT_EQ(In(kSuperIoIndexPort), 0x61);  // the index port reads back the index
  // Neither UART answers yet.
  for (std::uint16_t port : {0x3F8, 0x3FB, 0x3FD, 0x2F8, 0x2FB, 0x2FD}) EXPECT_EQ(In(port), 0xFF) << port;
}

TEST_F(SerialBoardTest, SuperIoUnknownRegistersReadAllOnesAndIgnoreWrites) {
  // Global registers other than the device select, and a device register
  // the controller lacks.
  for (std::uint8_t index : {0x00, 0x20, 0x2E, 0x71, 0xF0, 0xFF}) {
    Select(3);
    SioWrite(index, 0x5A);
    EXPECT_EQ(SioRead(index), 0xFF) << "register " << int(index);
  }
  // Device registers while a device the controller lacks is selected.
  for (std::uint8_t ldn : {0, 1, 4, 5}) {
    Select(ldn);
    for (std::uint8_t index : {0x30, 0x60, 0x61, 0x70}) {
      SioWrite(index, 0x01);
      EXPECT_EQ(SioRead(index), 0xFF) << "LDN " << int(ldn) << " register " << int(index);
    }
    EXPECT_EQ(SioRead(kSioLogicalDevice), ldn);
  }
  // None of those writes reached logical devices 2 and 3.
  for (std::uint8_t ldn : {2, 3}) {
    EXPECT_EQ(board.SuperIoConfig().Activate(ldn), 0x00) << int(ldn);
    EXPECT_EQ(board.SuperIoConfig().InterruptLine(ldn), ldn == 3 ? 4 : 3) << int(ldn);
  }
}

TEST_F(SerialBoardTest, AUartDecodesAtItsBaseOnlyWhileBitZeroOfItsActivateRegisterIsSet) {
  Select(3);
  SioWrite(kSioActivate, 0x01);
  Out(kUart1Scr, 0xA5);  // SCR
  EXPECT_EQ(In(kUart1Scr), 0xA5);
  EXPECT_EQ(In(kUart2Scr), 0xFF);  // device 2 is still off

  // With bit 0 clear the device is off whatever the other bits hold: the
  // UART reads all ones, writes are dropped, and it keeps what it held.
  for (std::uint8_t off : {0x00, 0x02, 0x80, 0xFE}) {
    SioWrite(kSioActivate, off);
    EXPECT_EQ(SioRead(kSioActivate), off);  // the register keeps every bit
    Out(kUart1Scr, 0x00);
    EXPECT_EQ(In(kUart1Scr), 0xFF) << "activate " << int(off);
  }
  // With bit 0 set it decodes, whatever the other bits hold.
  for (std::uint8_t on : {0x03, 0x81, 0xFF, 0x01}) {
    SioWrite(kSioActivate, on);
    EXPECT_EQ(In(kUart1Scr), 0xA5) << "activate " << int(on);
  }

  // A new base moves the UART; base 0 decodes nothing.
  SioWrite(kSioBaseHigh, 0x03);
  SioWrite(kSioBaseLow, 0xE8);
  EXPECT_EQ(In(kUart1Scr), 0xFF);
  EXPECT_EQ(In(0x3EF), 0xA5);
  EXPECT_EQ(board.SuperIoConfig().DecodeBase(3), 0x3E8);
  SioWrite(kSioBaseHigh, 0x00);
  SioWrite(kSioBaseLow, 0x00);
  EXPECT_EQ(board.SuperIoConfig().DecodeBase(3), std::nullopt);
  EXPECT_EQ(In(0x007), 0xFF);

  // Device 2 decodes at its own base, with the same rule.
  Activate(2);
  Out(kUart2Scr, 0x3C);
  EXPECT_EQ(In(kUart2Scr), 0x3C);
}

TEST_F(SerialBoardTest, TheSetupLeavesActivateRegistersAsEarlierFirmwareDid) {
  sim::ScenarioSetup setup;
  setup.superIoActivate = {{3, 0x81}, {2, 0xFE}};
  PowerOn(setup);
  Select(3);
  EXPECT_EQ(SioRead(kSioActivate), 0x81);
  Select(2);
  EXPECT_EQ(SioRead(kSioActivate), 0xFE);
  EXPECT_EQ(In(kUart1Lcr), 0x00);  // device 3 decodes (bit 0 set): LCR at power-on
  EXPECT_EQ(In(kUart2Lcr), 0xFF);  // bit 0 clear

  sim::ScenarioSetup noSuchDevice;
  noSuchDevice.superIoActivate = {{4, 0x01}};
  EXPECT_THROW(PowerOn(noSuchDevice), sim::SimError);
  sim::ScenarioSetup noSuchUart;
  noSuchUart.uarts[0x3E8].state = sim::UartState::Absent;
  EXPECT_THROW(PowerOn(noSuchUart), sim::SimError);
}

// --- UART registers ---

TEST_F(SerialBoardTest, UartRegistersAtPowerOnAndTheDivisorLatch) {
  Activate(3);
  // RBR, IER, IIR, LCR, MCR, LSR, MSR (CTS, DSR set), SCR.
  const std::uint8_t expected[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x60, 0x30, 0x00};
  for (unsigned offset = 0; offset < 8; ++offset) EXPECT_EQ(In(0x3F8 + offset), expected[offset]) << offset;

  Out(kUart1Lcr, 0x83);  // DLAB with 8N1
  EXPECT_EQ(In(kUart1Dll), 0x00);
  EXPECT_EQ(In(kUart1Dlm), 0x00);  // divisor latch 0 at power-on
  Out(kUart1Dll, 0x0C);
  Out(kUart1Dlm, 0x01);
  EXPECT_EQ(In(kUart1Dll), 0x0C);
  EXPECT_EQ(In(kUart1Dlm), 0x01);
  EXPECT_EQ(board.Uart(kUart1).Divisor(), 0x010C);
  EXPECT_EQ(In(kUart1Iir), 0x01);  // IIR is not behind the latch
  Out(kUart1Lcr, 0x03);
  // Without DLAB, offset 1 is IER (bits 3:0) and offset 0 is THR.
  EXPECT_EQ(In(kUart1Ier), 0x00);
  Out(kUart1Ier, 0xFF);
  EXPECT_EQ(In(kUart1Ier), 0x0F);
  Out(kUart1Thr, 'x');
  EXPECT_EQ(board.Uart(kUart1).Divisor(), 0x010C);
  EXPECT_EQ(board.Uart(kUart1).Held(), 1u);
  Out(kUart1Lcr, 0x83);
  EXPECT_EQ(In(kUart1Dll), 0x0C);
  EXPECT_EQ(In(kUart1Dlm), 0x01);
  // MCR keeps bits 4:0; SCR all eight; a 16-bit access reaches LSR and MSR
  // through their lanes.
  Out(kUart1Lcr, 0x03);
  Out(kUart1Mcr, 0xEB);
  EXPECT_EQ(In(kUart1Mcr), 0x0B);
  Out(kUart1Scr, 0xFF);
  EXPECT_EQ(In(kUart1Scr), 0xFF);
  EXPECT_EQ(board.Bus().Read(kUart1Lsr, 16), 0x3000u | Lsr());
}

TEST_F(SerialBoardTest, IirShowsWhetherTheFifosAreOn) {
  Activate(3);
  struct Step {
    std::uint8_t fcr;
    std::uint8_t iir;
    unsigned capacity;
  };
  // The other bits are taken only with bit 0; bit 5 (64 bytes) only while
  // DLAB is set, and written with DLAB clear it keeps what it held.
  for (const Step s : {Step{0x00, 0x01, 1}, Step{0x20, 0x01, 1}, Step{0x01, 0xC1, 16}, Step{0x21, 0xC1, 16},
                       Step{0x07, 0xC1, 16}, Step{0xC7, 0xC1, 16}, Step{0x00, 0x01, 1}}) {
    Out(kUart1Fcr, s.fcr);
    EXPECT_EQ(In(kUart1Iir), s.iir) << "FCR " << int(s.fcr);
    EXPECT_EQ(board.Uart(kUart1).FifoCapacity(), s.capacity) << "FCR " << int(s.fcr);
  }
}

TEST_F(SerialBoardTest, TheSixtyFourByteFifoIsTakenOnlyWhileTheDivisorLatchIsSelected) {
  Activate(3);
  struct Step {
    std::uint8_t lcr, fcr;
    unsigned capacity;
  };
  for (const Step s : {Step{0x03, 0x21, 16}, Step{0x83, 0x21, 64}, Step{0x03, 0x01, 64}, Step{0x03, 0x21, 64},
                       Step{0x03, 0x00, 1}, Step{0x03, 0x01, 64}, Step{0x83, 0x01, 16}, Step{0x03, 0x21, 16}}) {
    Out(kUart1Lcr, s.lcr);
    Out(kUart1Fcr, s.fcr);
    EXPECT_EQ(board.Uart(kUart1).FifoCapacity(), s.capacity) << "LCR " << int(s.lcr) << " FCR " << int(s.fcr);
  }
  // A 64-byte FIFO set up so takes 64 bytes with nothing shifting.
  Program(0x03, 0, 0x01);
  Out(kUart1Lcr, 0x83);
  Out(kUart1Fcr, 0x21);
  Out(kUart1Lcr, 0x03);
  for (unsigned i = 0; i < 64; ++i) Out(kUart1Thr, static_cast<std::uint8_t>(i));
  EXPECT_TRUE(board.Uart(kUart1).Lost().empty());
  Out(kUart1Thr, 0xEE);
  EXPECT_THAT(board.Uart(kUart1).Lost(), ElementsAre(0xEE));
}

// --- Transmit timing ---

struct TimingCase {
  const char* name;
  std::uint8_t lcr;
  std::uint16_t divisor;
  std::uint32_t baud;
  std::uint64_t characterNs;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class UartTiming : public SerialBoardTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(UartTiming, OneCharacterEmptiesTheHoldingRegisterAtOnceAndTheShiftRegisterAfterItsBits) {
  const TimingCase c = GetParam();
  Program(c.lcr, c.divisor, 0x00);
  const std::uint64_t start = board.Clock().NowNs();
  Out(kUart1Thr, 'A');
  EXPECT_EQ(Lsr(), 0x20);  // in the shift register: THRE, not TEMT
  Wait(c.characterNs - 1);
  EXPECT_EQ(Lsr(), 0x20);
  EXPECT_TRUE(board.Uart(kUart1).Line().empty());
  Wait(1);
  EXPECT_EQ(Lsr(), 0x60);
  EXPECT_THAT(board.Uart(kUart1).Line(), ElementsAre(sim::LineByte{'A', c.baud, start + c.characterNs}));
}

TEST_P(UartTiming, AFifoOfCharactersLeavesBackToBack) {
  const TimingCase c = GetParam();
  Program(c.lcr, c.divisor, 0x01);
  const std::uint64_t start = board.Clock().NowNs();
  for (char ch : std::string("abc")) Out(kUart1Thr, static_cast<std::uint8_t>(ch));
  EXPECT_EQ(Lsr(), 0x00);  // two in the FIFO, one shifting
  Wait(c.characterNs);
  EXPECT_EQ(Lsr(), 0x00);
  Wait(c.characterNs);
  EXPECT_EQ(Lsr(), 0x20);  // FIFO empty, the last one shifting
  Wait(c.characterNs);
  EXPECT_EQ(Lsr(), 0x60);
  EXPECT_THAT(board.Uart(kUart1).Line(), ElementsAre(sim::LineByte{'a', c.baud, start + c.characterNs},
                                                     sim::LineByte{'b', c.baud, start + 2 * c.characterNs},
                                                     sim::LineByte{'c', c.baud, start + 3 * c.characterNs}));
}

INSTANTIATE_TEST_SUITE_P(LineSettings, UartTiming,
                         ::testing::Values(
                             // 8N1 at 115200: 10 bits = 86805.6 ns.
                             TimingCase{"EightNoneOneAt115200", 0x03, 1, 115200, 86806},
                             // 7 data bits, even parity, 2 stop bits at 9600: 11 bits = 1145833.3 ns.
                             TimingCase{"SevenEvenTwoAt9600", 0x1E, 12, 9600, 1145834},
                             // 5 data bits, 1.5 stop bits at 57600: 7.5 bits = 130208.3 ns.
                             TimingCase{"FiveNoneOneAndAHalfAt57600", 0x04, 2, 57600, 130209}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FullCase {
  const char* name;
  std::uint8_t fcr;
  unsigned capacity;
  bool newestLost;  // a full FIFO drops the new byte; a full holding register its old one
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class UartFull : public SerialBoardTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(UartFull, AByteWrittenIntoAFullTransmitterIsLost) {
  const FullCase c = GetParam();
  // Divisor latch 0: nothing shifts, so the holding register / FIFO alone
  // takes bytes. FCR is written with DLAB set, as a 16750 takes bit 5.
  Program(0x83, 0, c.fcr);
  Out(kUart1Lcr, 0x03);
  for (unsigned i = 0; i < c.capacity; ++i) {
    EXPECT_EQ(board.Uart(kUart1).Lost().size(), 0u);
    Out(kUart1Thr, static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(Lsr(), 0x00);
  Out(kUart1Thr, 0xEE);
  EXPECT_EQ(board.Uart(kUart1).Held(), c.capacity);
  const std::uint8_t lost = c.newestLost ? 0xEE : 0x00;
  EXPECT_THAT(board.Uart(kUart1).Lost(), ElementsAre(lost));
  Wait(1'000'000'000);
  EXPECT_TRUE(board.Uart(kUart1).Line().empty());
  EXPECT_EQ(Lsr(), 0x00);

  // Once clocked, it sends what it kept, from the moment the divisor is set.
  const std::uint64_t clocked = board.Clock().NowNs();
  Out(kUart1Lcr, 0x83);
  Out(kUart1Dll, 0x01);
  Out(kUart1Lcr, 0x03);
  Wait(c.capacity * 86806);
  EXPECT_EQ(Lsr(), 0x60);
  const auto& line = board.Uart(kUart1).Line();
  ASSERT_EQ(line.size(), c.capacity);
  EXPECT_EQ(line.front().endNs, clocked + 86806);
  EXPECT_EQ(line.back().byte, c.newestLost ? c.capacity - 1 : 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Fifos, UartFull,
                         ::testing::Values(FullCase{"HoldingRegister", 0x00, 1, false},
                                           FullCase{"SixteenByteFifo", 0x01, 16, true},
                                           FullCase{"SixtyFourByteFifo", 0x21, 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialBoardTest, ClearingTheTransmitFifoKeepsTheCharacterBeingShifted) {
  Program(0x03, 1, 0x01);
  for (char ch : std::string("hello")) Out(kUart1Thr, static_cast<std::uint8_t>(ch));
  Out(kUart1Fcr, 0x05);
  EXPECT_EQ(Lsr(), 0x20);
  Wait(10'000'000);
  EXPECT_EQ(LineText(), "h");
  // Switching the FIFOs off empties them too.
  for (char ch : std::string("world")) Out(kUart1Thr, static_cast<std::uint8_t>(ch));
  Out(kUart1Fcr, 0x00);
  Wait(10'000'000);
  EXPECT_EQ(LineText(), "hw");
}

TEST_F(SerialBoardTest, EachCharacterLeavesAtTheRateSetWhenItStarted) {
  Program(0x03, 1, 0x01);
  Out(kUart1Thr, 'A');
  // Reprogrammed to 9600 while 'A' shifts: 'B' goes at the new rate.
  Out(kUart1Lcr, 0x83);
  Out(kUart1Dll, 12);
  Out(kUart1Lcr, 0x03);
  Out(kUart1Thr, 'B');
  Wait(10'000'000);
  const auto& line = board.Uart(kUart1).Line();
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].baud, 115200u);
  EXPECT_EQ(line[1].baud, 9600u);
  EXPECT_EQ(line[1].endNs, line[0].endNs + 1041667);  // 10 bits at 9600
}

TEST_F(SerialBoardTest, CharactersShiftedWhileTheLineIsNotDrivenNeverReachIt) {
  Program(0x03, 1, 0x01);
  Out(kUart1Mcr, 0x10);  // loopback
  Out(kUart1Thr, 'L');
  Wait(100'000);
  EXPECT_EQ(Lsr(), 0x60);  // it still took its time
  Out(kUart1Mcr, 0x00);
  Out(kUart1Lcr, 0x43);  // break
  Out(kUart1Thr, 'B');
  Wait(100'000);
  Out(kUart1Lcr, 0x03);
  Out(kUart1Thr, 'S');
  Wait(100'000);
  EXPECT_EQ(LineText(), "S");
}

// --- Board states ---

TEST_F(SerialBoardTest, AStuckUartNeverReportsAnEmptyTransmitterAndSendsNothing) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::Stuck;
  PowerOn(setup);
  Activate(3);
  EXPECT_EQ(Lsr(), 0x00);
  Program(0x03, 1, 0x01);
  for (unsigned i = 0; i < 17; ++i) Out(kUart1Thr, 'x');
  Wait(1'000'000'000);
  EXPECT_EQ(Lsr(), 0x00);
  EXPECT_TRUE(board.Uart(kUart1).Line().empty());
  EXPECT_TRUE(board.Uart(kUart1).LineAfterDrain().empty());
  EXPECT_EQ(board.Uart(kUart1).Lost().size(), 1u);
  EXPECT_EQ(In(kUart1Lcr), 0x03);  // its other registers work
}

TEST_F(SerialBoardTest, AnAbsentUartNeverDecodes) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart2].state = sim::UartState::Absent;
  setup.superIoActivate = {{2, 0x01}, {3, 0x01}};
  PowerOn(setup);
  for (unsigned offset = 0; offset < 8; ++offset) {
    Out(0x2F8 + offset, 0x00);
    EXPECT_EQ(In(0x2F8 + offset), 0xFF) << offset;
  }
  EXPECT_EQ(In(kUart1Lsr), 0x60);  // the other one is there
}

TEST_F(SerialBoardTest, FifosHeldOffCannotBeEnabled) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::FifoOff;
  PowerOn(setup);
  Activate(3);
  for (std::uint8_t fcr : {0x01, 0x07, 0x21, 0xC7}) {
    Out(kUart1Fcr, fcr);
    EXPECT_EQ(In(kUart1Iir), 0x01) << "FCR " << int(fcr);
    EXPECT_EQ(board.Uart(kUart1).FifoCapacity(), 1u);
  }
}

struct ReadyCase {
  std::uint8_t cmos6f;
  std::uint16_t divisor;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << "CMOS 0x6F = " << int(c.cmos6f); }

class ReadyUart : public SerialBoardTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyUart, RunsEightNoneOneAtTheSpeedCmosSelectsWithFifosOn) {
  const ReadyCase c = GetParam();
  sim::ScenarioSetup setup;
  setup.cmos[0x6F] = c.cmos6f;
  setup.uarts[kUart2].state = sim::UartState::Ready;
  PowerOn(setup);
  Select(2);
  EXPECT_EQ(SioRead(kSioActivate), 0x01);
  EXPECT_EQ(In(kUart2Lcr), 0x03);
  EXPECT_EQ(In(kUart2Iir), 0xC1);
  Out(kUart2Lcr, 0x83);
  EXPECT_EQ(In(kUart2Dll) | In(kUart2Dlm) << 8, c.divisor);
  EXPECT_EQ(In(kUart1Lcr), 0xFF);  // the other one was left alone
}

// Bits 2:1 select 115200, 57600, 19200, 9600; the other bits do not matter.
INSTANTIATE_TEST_SUITE_P(Speeds, ReadyUart,
                         ::testing::Values(ReadyCase{0x00, 1}, ReadyCase{0x02, 2}, ReadyCase{0x04, 6},
                                           ReadyCase{0x06, 12}, ReadyCase{0xF9, 1}, ReadyCase{0xFF, 12}));

TEST_F(SerialBoardTest, MsrFollowsTheLinesAndFlagsTheirChanges) {
  struct Lines {
    bool cts, dsr;
    std::uint8_t msr;
  };
  for (const Lines l :
       {Lines{true, true, 0x30}, Lines{true, false, 0x10}, Lines{false, true, 0x20}, Lines{false, false, 0x00}}) {
    sim::ScenarioSetup setup;
    setup.uarts[kUart1].cts = l.cts;
    setup.uarts[kUart1].dsr = l.dsr;
    PowerOn(setup);
    Activate(3);
    EXPECT_EQ(In(kUart1Msr), l.msr) << "CTS " << l.cts << " DSR " << l.dsr;
    EXPECT_EQ(In(kUart2Msr), 0xFF);
  }
  PowerOn();
  Activate(3);
  board.Uart(kUart1).SetModemLines(false, true);  // CTS drops
  EXPECT_EQ(In(kUart1Msr), 0x21);                 // DSR, and the CTS delta once
  EXPECT_EQ(In(kUart1Msr), 0x20);
  board.Uart(kUart1).SetModemLines(true, false);
  EXPECT_EQ(In(kUart1Msr), 0x13);
  // Loopback: CTS from RTS, DSR from DTR, RI from OUT1, DCD from OUT2.
  Out(kUart1Mcr, 0x1E);
  EXPECT_EQ(In(kUart1Msr), 0xD8);  // CTS, RI, DCD; DSR stays off; DCD changed
  Out(kUart1Mcr, 0x11);
  EXPECT_EQ(In(kUart1Msr), 0x2F);  // DSR on; CTS and DCD changed, RI went off
}

// How long a read of LSR or MSR keeps the value it gave, as the image's
// leases ask the bus: for ever while nothing moves, to the end of the
// character while one shifts (8N1 at 115200 bit/s: 10 bits, 86.806 us);
// nothing from a read that cleared MSR's delta bits, from a value the
// register does not hold, from a read wider than the register or from any
// other register.
TEST_F(SerialBoardTest, LsrAndMsrPromiseASteadyValueOnlyWhileNothingCanChangeIt) {
  constexpr std::uint64_t kForever = ~std::uint64_t{0};
  const auto steady = [this](std::uint16_t port) {
    const std::uint8_t value = In(port);
    return board.Bus().SteadyUntilNs(port, 8, value, board.Clock().NowNs());
  };
  const auto now = [this] { return board.Clock().NowNs(); };
  Program(0x03, 1, 0x00);
  EXPECT_EQ(steady(kUart1Lsr), kForever);
  const std::uint64_t start = now();
  Out(kUart1Thr, 'A');
  EXPECT_EQ(steady(kUart1Lsr), start + 86806);
  Wait(86806);
  EXPECT_EQ(steady(kUart1Lsr), kForever);
  EXPECT_EQ(board.Bus().SteadyUntilNs(kUart1Lsr, 8, 0x20, now()), now());
  EXPECT_EQ(board.Bus().SteadyUntilNs(kUart1Lsr, 16, 0x3060, now()), now());
  EXPECT_EQ(steady(kUart1Msr), kForever);  // CTS and DSR, unchanged
  Out(kUart1Mcr, 0x10);                    // loopback: CTS and DSR drop
  EXPECT_EQ(steady(kUart1Msr), now());     // 0x03, which this read cleared
  EXPECT_EQ(steady(kUart1Msr), kForever);
  for (const std::uint16_t port : {kUart1Thr, kUart1Ier, kUart1Iir, kUart1Lcr, kUart1Mcr, kUart1Scr}) {
    EXPECT_EQ(steady(port), now()) << port;
  }

  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::Stuck;
  PowerOn(setup);
  Activate(3);
  EXPECT_EQ(steady(kUart1Lsr), kForever);
  EXPECT_EQ(board.Bus().SteadyUntilNs(kUart1Lsr, 8, 0x60, now()), now());
}

// --- On the machine ---

using fake::MakeMachine;

using fake::ProgramCom1;

TEST(SerialMachine, AWriteReachesTheUartAtTheTimeTheTraceShows) {
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ProgramCom1(0x03, 1);
    fake::Out8(kUart1Thr, 'Z');
    while ((fake::In8(kUart1Lsr) & 0x40) == 0) {
    }
    return EFI_SUCCESS;
  });
  ASSERT_EQ(m->Load(), EFI_SUCCESS);
  const auto writes = m->Trace().Io({kUart1Thr});
  ASSERT_FALSE(writes.empty());
  const sim::TraceEntry& thr = writes.back();
  ASSERT_EQ(thr, sim::Out8(kUart1Thr, 'Z'));
  EXPECT_THAT(m->GetBoard().Uart(kUart1).Line(), ElementsAre(sim::LineByte{'Z', 115200, thr.timeNs + 86806}));
  // The poll that saw TEMT is the first one at or after that time.
  const sim::TraceEntry last = m->Trace().At(m->Trace().size() - 1);
  EXPECT_EQ(last, sim::In8(kUart1Lsr, 0x60));
  EXPECT_GE(last.timeNs, thr.timeNs + 86806);
  EXPECT_LT(last.timeNs, thr.timeNs + 86806 + sim::Machine::kPortAccessNs);
  EXPECT_EQ(m->NowNs(), m->GetBoard().Clock().NowNs());
}

TEST(SerialMachine, SerialCountsWhatTheTransmitterStillHoldsAtTheEnd) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart2].state = sim::UartState::Absent;
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        ProgramCom1(0x03, 12);
        for (char ch : std::string("ok\r\n")) fake::Out8(kUart1Thr, static_cast<UINT8>(ch));
        fake::Out8(0xCF9, 0x06);  // the board resets with the bytes still in the FIFO
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  ASSERT_EQ(m->Result(), sim::Outcome::WarmReset);
  EXPECT_TRUE(m->GetBoard().Uart(kUart1).Line().empty());
  const sim::SerialOutput com1 = m->Serial(kUart1);
  EXPECT_EQ(com1.port, 0x3F8);
  EXPECT_EQ(com1.text, "ok\r\n");
  EXPECT_EQ(com1.baud, 9600u);
  EXPECT_EQ(com1.lost, 0u);
  const sim::SerialOutput com2 = m->Serial(kUart2);
  EXPECT_EQ(com2.text, "");
  EXPECT_EQ(com2.baud, std::nullopt);
  EXPECT_THROW(m->Serial(0x3E8), sim::SimError);
}

TEST(SerialMachine, SerialGivesNoRateForAUartThatDoesNotShift) {
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ProgramCom1(0x03, 0);
    for (int i = 0; i < 20; ++i) fake::Out8(kUart1Thr, 'q');
    return EFI_SUCCESS;
  });
  m->Load();
  const sim::SerialOutput s = m->Serial(kUart1);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.baud, std::nullopt);
  EXPECT_EQ(s.lost, 4u);  // 16 kept
}

#ifdef BRISEL_DEFAULT_MODULE
// The shipping module on a board at power-on: its load turns both UARTs on
// in the Super I/O and programs them 8N1 at the speed CMOS byte 0x6F
// selects, FIFOs on; a warm reset at print level 0x40 (CMOS 0x7A) then
// shows its message on both.
struct SpeedCase {
  std::uint8_t cmos6f;
  std::uint16_t divisor;
  std::uint32_t baud;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.baud << " baud"; }

class DefaultModuleConsole : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(DefaultModuleConsole, ProgramsBothUartsAndShowsTheResetMessageOnEach) {
  const SpeedCase c = GetParam();
  sim::ScenarioSetup setup;
  setup.cmos = {{0x6F, c.cmos6f}, {0x7A, 0x40}};
  sim::Machine m(sim::HostModule::FromPath(BRISEL_DEFAULT_MODULE), setup);
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  sim::Board& b = m.GetBoard();
  struct Port {
    std::uint16_t base;
    std::uint8_t ldn, irq;
  };
  for (const Port p : {Port{0x3F8, 3, 4}, Port{0x2F8, 2, 3}}) {
    EXPECT_EQ(b.SuperIoConfig().Activate(p.ldn), 0x01) << p.base;
    EXPECT_EQ(b.SuperIoConfig().DecodeBase(p.ldn), p.base);
    EXPECT_EQ(b.SuperIoConfig().InterruptLine(p.ldn), p.irq);
    const sim::Uart16550& u = b.Uart(p.base);
    EXPECT_EQ(u.Lcr(), 0x03) << p.base;
    EXPECT_EQ(u.Divisor(), c.divisor) << p.base;
    EXPECT_TRUE(u.FifosEnabled()) << p.base;
    EXPECT_EQ(u.FifoCapacity(), 16u) << p.base;
    EXPECT_EQ(u.Ier(), 0x00) << p.base;
    EXPECT_EQ(u.Mcr(), 0x00) << p.base;
  }

  EXPECT_EQ(m.ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  for (std::uint16_t port : {0x3F8, 0x2F8}) {
    const sim::SerialOutput s = m.Serial(port);
    EXPECT_EQ(s.text, "[ZelBrisel] ResetSystem invoked:  ResetType = 1\r\n") << port;
    EXPECT_EQ(s.baud, c.baud) << port;
    EXPECT_EQ(s.lost, 0u) << port;
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, DefaultModuleConsole,
                         ::testing::Values(SpeedCase{0x00, 1, 115200}, SpeedCase{0x02, 2, 57600},
                                           SpeedCase{0x04, 6, 19200}, SpeedCase{0x06, 12, 9600}));
#endif

}  // namespace
