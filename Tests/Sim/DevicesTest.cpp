// The board's devices, driven through the port bus as the driver's accesses
// reach them. Expected values are the board's documented facts.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "Sim/Board/Board.h"
#include "Sim/Scenario/Setup.h"

namespace {

class BoardTest : public ::testing::Test {
 protected:
  void PowerOn(const sim::ScenarioSetup& setup = {}) { board.PowerOn(setup); }
  std::uint32_t In(std::uint16_t port, unsigned width) { return board.Bus().Read(port, width); }
  void Out(std::uint16_t port, unsigned width, std::uint32_t value) { board.Bus().Write(port, width, value); }
  std::uint8_t PmRead(std::uint8_t index) {
    Out(0xCD6, 8, index);
    return static_cast<std::uint8_t>(In(0xCD7, 8));
  }
  void PmWrite(std::uint8_t index, std::uint8_t value) {
    Out(0xCD6, 8, index);
    Out(0xCD7, 8, value);
  }
  std::optional<sim::Outcome> Terminal() { return board.Terminal().Get(); }

  sim::Board board;

  void SetUp() override { PowerOn(); }
};

// --- Port bus ---

TEST_F(BoardTest, UndecodedPortsReadAllOnesAndDropWrites) {
  struct Case {
    unsigned width;
    std::uint32_t ones;
  };
  for (const Case c : {Case{8, 0xFF}, Case{16, 0xFFFF}, Case{32, 0xFFFFFFFF}}) {
    for (std::uint16_t port : {0x80, 0x3F8, 0x2F8, 0xCFC, 0x900, 0xFFFC}) {
      Out(port, c.width, 0);
      EXPECT_EQ(In(port, c.width), c.ones) << "port " << port << " width " << c.width;
    }
  }
  EXPECT_FALSE(Terminal());
}

// --- Reset control at 0xCF9 ---

struct ResetCase {
  std::uint8_t pm10;   // PM register 0x10
  std::uint8_t write;  // byte written to 0xCF9
  std::optional<sim::Outcome> outcome;
  std::uint8_t readBack;  // what 0xCF9 reads after the write (no reset only)
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << "PM 0x10 = " << int(c.pm10) << ", write " << int(c.write) << " to 0xCF9";
}

class ResetControlTest : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetControlTest, DecidesTheResetFromTheWriteAndThePolicy) {
  const ResetCase c = GetParam();
  sim::ScenarioSetup setup;
  setup.pm[0x10] = c.pm10;
  PowerOn(setup);
  Out(0xCF9, 8, c.write);
  EXPECT_EQ(Terminal(), c.outcome);
  if (!c.outcome) {
    EXPECT_EQ(In(0xCF9, 8), c.readBack);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DecisionTable, ResetControlTest,
    ::testing::Values(
        // Bit 2 set: bit 3 full reset; else bit 1 system reset (cold when PM 0x10 bit 1); else CPU only.
        ResetCase{0x00, 0x06, sim::Outcome::WarmReset, 0}, ResetCase{0x02, 0x06, sim::Outcome::ColdReset, 0},
        ResetCase{0xFD, 0x06, sim::Outcome::WarmReset, 0}, ResetCase{0xFF, 0x06, sim::Outcome::ColdReset, 0},
        ResetCase{0x00, 0x0E, sim::Outcome::FullReset, 0}, ResetCase{0x02, 0x0E, sim::Outcome::FullReset, 0},
        ResetCase{0x00, 0x0C, sim::Outcome::FullReset, 0}, ResetCase{0x00, 0x04, sim::Outcome::CpuReset, 0},
        ResetCase{0x02, 0x04, sim::Outcome::CpuReset, 0}, ResetCase{0x00, 0xF4, sim::Outcome::CpuReset, 0},
        // Bit 2 clear: bits 1 and 3 latch, nothing else.
        ResetCase{0x00, 0x02, std::nullopt, 0x02}, ResetCase{0x00, 0x08, std::nullopt, 0x08},
        ResetCase{0x02, 0x0A, std::nullopt, 0x0A}, ResetCase{0x00, 0xFB, std::nullopt, 0x0A},
        ResetCase{0x00, 0xF1, std::nullopt, 0x00}));

TEST_F(BoardTest, ResetControlLatchThenResetBitUsesTheLatchedTypeOnlyIfWrittenAgain) {
  Out(0xCF9, 8, 0x02);  // latch system reset
  EXPECT_FALSE(Terminal());
  Out(0xCF9, 8, 0x04);  // this write clears bit 1: a CPU-only reset
  EXPECT_EQ(Terminal(), sim::Outcome::CpuReset);
}

// --- PM registers behind 0xCD6/0xCD7 ---

TEST_F(BoardTest, PmRegistersHoldTheBoardsAcpiBasesAndZeroElsewhere) {
  // 0x60..0x69: PM1 event 0x0800, PM1 control 0x0804, PM timer 0x0808, CPU control 0x0810, GPE0 0x0820.
  const std::uint8_t expected[] = {0x00, 0x08, 0x04, 0x08, 0x08, 0x08, 0x10, 0x08, 0x20, 0x08};
  for (unsigned i = 0; i < sizeof expected; ++i) {
    EXPECT_EQ(PmRead(static_cast<std::uint8_t>(0x60 + i)), expected[i]) << "PM register 0x" << std::hex << 0x60 + i;
  }
  for (unsigned index = 0; index < 256; ++index) {
    if (index >= 0x60 && index <= 0x69) continue;
    ASSERT_EQ(PmRead(static_cast<std::uint8_t>(index)), 0) << "PM register 0x" << std::hex << index;
  }
}

TEST_F(BoardTest, PmIndexSelectsTheRegisterTheDataPortReadsAndWrites) {
  PmWrite(0x10, 0x02);
  PmWrite(0x11, 0x5A);
  EXPECT_EQ(PmRead(0x10), 0x02);
  EXPECT_EQ(PmRead(0x11), 0x5A);
  Out(0xCD6, 8, 0x33);
  EXPECT_EQ(In(0xCD6, 8), 0x33u);  // the index port reads back the index
  // A 16-bit write carries the index in the low lane and the data in the high one.
  Out(0xCD6, 16, 0x7710);
  EXPECT_EQ(board.Pm().Get(0x10), 0x77);
  // Setup overrides apply at power-on.
  sim::ScenarioSetup setup;
  setup.pm[0x10] = 0x02;
  setup.pm[0xFF] = 0x01;
  PowerOn(setup);
  EXPECT_EQ(PmRead(0x10), 0x02);
  EXPECT_EQ(PmRead(0xFF), 0x01);
  EXPECT_EQ(PmRead(0x60), 0x00);
  EXPECT_EQ(PmRead(0x61), 0x08);
}

// --- ACPI PM1 event block ---

TEST_F(BoardTest, Pm1StatusBitsClearOnlyWhereOnesAreWritten) {
  sim::ScenarioSetup setup;
  setup.pm1Status = 0x8100;  // WAK_STS and PWRBTN_STS
  PowerOn(setup);
  EXPECT_EQ(In(0x800, 16), 0x8100u);
  Out(0x800, 16, 0x0000);
  EXPECT_EQ(In(0x800, 16), 0x8100u);
  Out(0x800, 16, 0x8000);  // clear WAK_STS
  EXPECT_EQ(In(0x800, 16), 0x0100u);
  EXPECT_EQ(In(0x801, 8), 0x01u);  // high byte lane
  Out(0x801, 8, 0x01);             // clear PWRBTN_STS through its byte lane
  EXPECT_EQ(In(0x800, 16), 0x0000u);
}

TEST_F(BoardTest, Pm1EnableIsReadWriteThroughEveryLane) {
  Out(0x802, 16, 0x0120);
  EXPECT_EQ(In(0x802, 16), 0x0120u);
  Out(0x803, 8, 0x81);
  EXPECT_EQ(In(0x802, 16), 0x8120u);
  board.Pm1Event().Raise(0x0001);
  EXPECT_EQ(In(0x800, 32), 0x81200001u);  // PM1_EN:PM1_STS
}

TEST_F(BoardTest, AcpiBlocksDecodeWhereThePmRegistersPutThemAtAccessTime) {
  board.Pm1Event().Raise(0x8000);
  PmWrite(0x60, 0x00);
  PmWrite(0x61, 0x09);  // PM1 event block now at 0x0900
  EXPECT_EQ(In(0x800, 16), 0xFFFFu);
  EXPECT_EQ(In(0x900, 16), 0x8000u);
  PmWrite(0x68, 0x40);
  PmWrite(0x69, 0x0A);  // GPE0 at 0x0A40
  board.Gpe0().Raise(0x4);
  EXPECT_EQ(In(0x820, 32), 0xFFFFFFFFu);
  EXPECT_EQ(In(0xA40, 32), 0x4u);
  // A base of 0 decodes nothing.
  PmWrite(0x62, 0x00);
  PmWrite(0x63, 0x00);
  Out(0x000, 16, 0x3400);
  Out(0x804, 16, 0x3400);
  EXPECT_FALSE(Terminal());
  EXPECT_EQ(In(0x804, 16), 0xFFFFu);
}

// --- ACPI PM1 control block: sleep types ---

class SleepTypeTest : public BoardTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SleepTypeTest, OnlySleepTypeFiveWithSlpEnPowersOff) {
  const unsigned type = GetParam();
  const auto slpTyp = static_cast<std::uint16_t>(type << 10);
  Out(0x804, 16, slpTyp);  // type without SLP_EN: latched only
  EXPECT_FALSE(Terminal());
  EXPECT_EQ(In(0x804, 16), slpTyp);
  Out(0x804, 16, slpTyp | 0x2000u);
  if (type == 5) {
    EXPECT_EQ(Terminal(), sim::Outcome::PowerOff);
  } else {
    EXPECT_FALSE(Terminal());
    EXPECT_EQ(In(0x804, 16), slpTyp);  // SLP_EN reads back 0
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, SleepTypeTest, ::testing::Range(0u, 8u));

TEST_F(BoardTest, SleepThroughTheHighByteLanePowersOff) {
  Out(0x804, 8, 0x01);  // SCI_EN in the low lane
  EXPECT_EQ(In(0x804, 16), 0x0001u);
  Out(0x805, 8, 0x34);  // SLP_EN | SLP_TYP 5
  EXPECT_EQ(Terminal(), sim::Outcome::PowerOff);
}

// --- ACPI GPE0 block ---

TEST_F(BoardTest, Gpe0StatusClearsByWritingOnesAndEnableIsReadWrite) {
  sim::ScenarioSetup setup;
  setup.gpe0Status = 0x80000101;
  PowerOn(setup);
  EXPECT_EQ(In(0x820, 32), 0x80000101u);
  Out(0x820, 32, 0x00000001);
  EXPECT_EQ(In(0x820, 32), 0x80000100u);
  Out(0x823, 8, 0x80);
  Out(0x821, 8, 0x00);
  EXPECT_EQ(In(0x820, 32), 0x00000100u);
  EXPECT_EQ(In(0x820, 16), 0x0100u);
  Out(0x824, 32, 0x12345678);
  Out(0x826, 8, 0xAB);
  EXPECT_EQ(In(0x824, 32), 0x12AB5678u);
  EXPECT_EQ(In(0x827, 8), 0x12u);
}

// --- CMOS ---

TEST_F(BoardTest, CmosOffsetIgnoresTheNmiMaskBit) {
  Out(0x70, 8, 0x8F);  // offset 0x0F, NMI masked
  EXPECT_TRUE(board.CmosRam().NmiMasked());
  Out(0x71, 8, 0x42);
  Out(0x70, 8, 0x0F);  // same offset, NMI unmasked
  EXPECT_FALSE(board.CmosRam().NmiMasked());
  EXPECT_EQ(In(0x71, 8), 0x42u);
  EXPECT_EQ(In(0x70, 8), 0x0Fu);
  EXPECT_EQ(board.CmosRam().Get(0x0F), 0x42);
}

TEST_F(BoardTest, CmosIsZeroAtPowerOnExceptWhatTheBoardSets) {
  sim::ScenarioSetup setup;
  setup.cmos[0x7F] = 0x99;
  setup.cmos[0x00] = 0x01;
  PowerOn(setup);
  for (unsigned offset = 0; offset < 128; ++offset) {
    Out(0x70, 8, offset);
    const std::uint32_t expected = offset == 0x7F ? 0x99 : offset == 0x00 ? 0x01 : 0x00;
    ASSERT_EQ(In(0x71, 8), expected) << "CMOS offset " << offset;
  }
  Out(0x70, 8, 0xFF);  // offset 0x7F with NMI masked
  EXPECT_EQ(In(0x71, 8), 0x99u);
}

// --- Diagnostic ports ---

TEST_F(BoardTest, DiagnosticPortsRecordWhatTheyReceive) {
  Out(0xCB0, 8, 0x12);
  Out(0xE8, 32, 0xDEADBEEF);
  Out(0xCB0, 8, 0x34);
  const std::vector<sim::DiagnosticWrite> expected = {{0xCB0, 8, 0x12}, {0xE8, 32, 0xDEADBEEF}, {0xCB0, 8, 0x34}};
  EXPECT_EQ(board.Diagnostics().Received(), expected);
  EXPECT_EQ(board.Diagnostics().PostCodes(), (std::vector<std::uint8_t>{0x12, 0x34}));
  EXPECT_EQ(In(0xCB0, 8), 0x34u);
  EXPECT_EQ(In(0xE8, 32), 0xDEADBEEFu);
}

// --- Power-on ---

TEST_F(BoardTest, PowerOnForgetsEverythingTheLastScenarioDid) {
  Out(0xCF9, 8, 0x06);
  PmWrite(0x10, 0x02);
  Out(0x70, 8, 0x80);
  Out(0x71, 8, 0x55);
  Out(0x802, 16, 0xFFFF);
  Out(0xCB0, 8, 0x01);
  PowerOn();
  EXPECT_FALSE(Terminal());
  EXPECT_EQ(PmRead(0x10), 0x00);
  EXPECT_EQ(board.CmosRam().Get(0x00), 0x00);
  EXPECT_FALSE(board.CmosRam().NmiMasked());
  EXPECT_EQ(In(0x802, 16), 0x0000u);
  EXPECT_TRUE(board.Diagnostics().Received().empty());
  EXPECT_TRUE(board.Cpu().InterruptsEnabled());
}

}  // namespace
