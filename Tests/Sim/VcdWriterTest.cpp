// The machine's Value Change Dump, with a test driver that sets the line
// formats and touches the ports: sigrok's UART decoder (a tool we did not
// write) reads each format back from the serial line; the start bits fall
// where the transmitter's characters start; and the other signals change
// when and as the trace says. Expected values are the 16550's and the
// board's facts: LCR fields, line rates of 115200 / divisor, 10 bits per 8N1
// character, the values written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Sim/Machine/Machine.h"
#include "Sim/Machine/VcdWriter.h"
#include "Tests/HardwareFacts.h"
#include "Tests/Sim/InProcessImage.h"
#include "Tests/Tools/WaveformTools.h"

namespace {

using namespace hw;
using ::testing::ElementsAre;
using ::testing::Pair;
using Changes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A machine running body, with its VCD written to path until Finish.
struct Recorded {
  Recorded(const std::string& name, fake::EntryBody body, sim::ScenarioSetup setup = {}, fake::ResetBody reset = {})
      : path(waveform::TempFile(name + ".vcd")),
        file(path, std::ios::binary),
        machine(std::make_unique<fake::InProcessImage>(std::move(body), std::move(reset)), std::move(setup)),
        vcd(file, machine) {}
  // Finishes the file and reads it back.
  waveform::Signals Finish() {
    vcd.Finish();
    file.close();
    return waveform::ReadVcd(path);
  }
  // The time of the first trace entry equal to e.
  std::uint64_t TimeOf(const sim::TraceEntry& e) const {
    for (const sim::TraceEntry& t : machine.Trace().Entries()) {
      if (t == e) return t.timeNs;
    }
    ADD_FAILURE() << "no entry " << e;
    return 0;
  }

  std::string path;
  std::ofstream file;
  sim::Machine machine;
  sim::VcdWriter vcd;
};

using fake::ProgramCom1;

// Writes text as a console does: bursts of up to 16 bytes, each once the
// transmitter is empty (LSR bit 6), so the bursts leave gaps between them;
// then waits for the last one to leave.
void Send(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) {
      while ((fake::In8(kUart1Lsr) & 0x40) == 0) {
      }
    }
    fake::Out8(kUart1Thr, static_cast<UINT8>(text[i]));
  }
  while ((fake::In8(kUart1Lsr) & 0x40) == 0) {
  }
}

const std::string kText = std::string("Hello, line!\x00\x7F\xA5\xFF\x01\x80U*", 20);

struct Format {
  const char* name;
  std::uint8_t lcr;
  std::uint16_t divisor;
  unsigned baud;
  const char* decoder;  // sigrok's options for the same format
  unsigned dataBits;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class VcdLineFormat : public ::testing::TestWithParam<Format> {};

TEST_P(VcdLineFormat, SigrokReadsTheBytesBackWithoutAFramingOrParityError) {
  if (!waveform::Have("sigrok-cli", "sigrok-cli")) return;
  const Format& f = GetParam();
  Recorded r(f.name, [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ProgramCom1(f.lcr, f.divisor);
    Send(kText);
    return EFI_SUCCESS;
  });
  ASSERT_EQ(r.machine.Load(), EFI_SUCCESS);
  r.Finish();
  std::string expected;
  for (char ch : kText) expected += static_cast<char>(static_cast<unsigned char>(ch) & ((1u << f.dataBits) - 1));
  const waveform::Decoded d = waveform::DecodeUart(r.path, "uart_3f8_tx", f.baud, f.decoder);
  EXPECT_EQ(d.bytes, expected);
  EXPECT_EQ(d.warnings, "");
}

// LCR: bits 1:0 data bits - 5, bit 2 two stop bits (1.5 at 5 data bits),
// bit 3 parity, bit 4 even, bit 5 stick (bit 4 clear: always 1, set: always 0).
// sigrok checks the first stop bit only.
const Format kFormats[] = {
    {"8N1", 0x03, 1, 115200, "", 8},
    {"7E1", 0x1A, 2, 57600, ":data_bits=7:parity=even", 7},
    {"8O2", 0x0F, 12, 9600, ":parity=odd", 8},
    {"5N1_5", 0x04, 6, 19200, ":data_bits=5:stop_bits=1.5", 5},
    {"8M1", 0x2B, 1, 115200, ":parity=one", 8},
    {"6S2", 0x3D, 3, 38400, ":data_bits=6:parity=zero", 6},
};

INSTANTIATE_TEST_SUITE_P(Formats, VcdLineFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VcdWriter, StartBitsFallWhereTheTransmitterStartsEachCharacter) {
  Recorded r("start-bits", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ProgramCom1(0x03, 1);
    Send("The quick brown fox jumps");  // 25 characters: a burst of 16, a gap, 9
    return EFI_SUCCESS;
  });
  ASSERT_EQ(r.machine.Load(), EFI_SUCCESS);
  const std::vector<sim::LineByte> line = r.machine.GetBoard().Uart(kUart1).Line();
  const waveform::Signals s = r.Finish();
  ASSERT_EQ(line.size(), 25u);
  const Changes tx = waveform::Values(s, "uart_3f8_tx");
  // 8N1 at 115200: 10 bits of 8680.6 ns, 86806 ns a character (rounded up);
  // ASCII has bit 7 clear, so the stop bit rises 9 bits (78125 ns) in.
  for (const sim::LineByte& b : line) {
    const std::uint64_t start = b.endNs - 86806;
    EXPECT_THAT(tx, ::testing::Contains(Pair(start, 0u))) << "'" << b.byte << "'";
    EXPECT_THAT(tx, ::testing::Contains(Pair(start + 78125, 1u))) << "'" << b.byte << "'";
  }
  EXPECT_GT(line[16].endNs - line[15].endNs, 86806u + sim::Machine::kPortAccessNs);  // the burst's gap

  // The character on the line as a value: from its start bit to the end of
  // its stop bit, unknown in the gap between the bursts (and so counted
  // again after it; "jumps" has no character twice in a row otherwise).
  Changes characters;
  for (const sim::LineByte& b : line) characters.push_back({b.endNs - 86806, b.byte});
  EXPECT_EQ(waveform::Values(s, "uart_3f8_data"), characters);
  const auto& bit0 = s.at("uart_3f8_data[0]").changes;
  EXPECT_THAT(bit0, ::testing::Contains(Pair(line[15].endNs, "x")));                  // the burst's last stop bit ends
  EXPECT_THAT(bit0, ::testing::Not(::testing::Contains(Pair(line[14].endNs, "x"))));  // back to back in a burst
  for (const auto& [name, signal] : s) EXPECT_EQ(signal.width, 1u) << name;
}

// A UART that earlier firmware left shifting a line feed at 38400 bit/s
// (divisor 3) when the writer starts, then reprogrammed to 115200: the line
// carries the line feed from time 0 at 26041.7 ns a bit, then the text at
// 8680.6 ns a bit, each at the speed programmed when it started.
TEST(VcdWriter, ALineLeftShiftingAtAnotherSpeedShowsEachCharacterAtItsOwnSpeed) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart1].state = sim::UartState::Shifting;
  Recorded r(
      "shifting",
      [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        while ((fake::In8(kUart1Lsr) & 0x40) == 0) {
        }
        ProgramCom1(0x03, 1);
        Send("ok");
        return EFI_SUCCESS;
      },
      setup);
  ASSERT_EQ(r.machine.Load(), EFI_SUCCESS);
  const std::vector<sim::LineByte> line = r.machine.GetBoard().Uart(kUart1).Line();
  const waveform::Signals s = r.Finish();
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[0], (sim::LineByte{0x0A, 38400, 260417}));
  const Changes tx = waveform::Values(s, "uart_3f8_tx");
  // 0x0A, LSB first: start 0, bits 0 1 0 1 0 0 0 0, stop 1: the level
  // changes 2, 3, 4, 5 and 9 bit times in, at 1e9 / 38400 ns a bit (within
  // the nanosecond the writer rounds to).
  EXPECT_THAT(tx, ::testing::Contains(Pair(0u, 0u)));
  for (const auto& [bits, level] :
       {std::pair{2u, 1u}, std::pair{3u, 0u}, std::pair{4u, 1u}, std::pair{5u, 0u}, std::pair{9u, 1u}}) {
    const double at = bits * 1e9 / 38400;
    EXPECT_TRUE(
        std::any_of(tx.begin(), tx.end(),
                    [&, level = level](const auto& c) { return c.second == level && std::abs(c.first - at) <= 1.0; }))
        << "edge " << bits << " bits in";
  }
  for (std::size_t i = 1; i < line.size(); ++i) {
    EXPECT_EQ(line[i].baud, 115200u);
    EXPECT_THAT(tx, ::testing::Contains(Pair(line[i].endNs - 86806, 0u))) << i;
  }
}

TEST(VcdWriter, CharactersStillInTheFifoWhenTheBoardResetsLeaveAfterIt) {
  if (!waveform::Have("sigrok-cli", "sigrok-cli")) return;
  Recorded r("drain", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ProgramCom1(0x03, 12);
    for (char ch : std::string("ok\r\n")) fake::Out8(kUart1Thr, static_cast<UINT8>(ch));
    fake::Out8(kResetControlPort, 0x06);
    return EFI_SUCCESS;
  });
  r.machine.Load();
  ASSERT_EQ(r.machine.Result(), sim::Outcome::WarmReset);
  const waveform::Signals s = r.Finish();
  EXPECT_EQ(waveform::DecodeUart(r.path, "uart_3f8_tx", 9600).bytes, "ok\r\n");
  // The reset comes within the first character (1.04 ms at 9600).
  const Changes reset = waveform::Values(s, "board_reset");
  ASSERT_EQ(reset.size(), 2u);
  EXPECT_LT(reset[1].first, r.TimeOf(sim::Out8(kUart1Thr, 'o')) + 1041667);
}

TEST(VcdWriter, TheBoardsSignalsChangeWhenAndAsTheTraceSays) {
  sim::ScenarioSetup setup;
  setup.uarts[kUart2].cts = false;
  Recorded r(
      "signals",
      [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        ProgramCom1(0x03, 1);
        fake::Out8(kUart1Mcr, 0x03);  // DTR, RTS
        fake::Out8(kUart1Mcr, 0x13);  // loopback: the pins go inactive
        fake::Out8(kUart1Mcr, 0x02);  // RTS only
        fake::Cli();
        fake::Out8(0xCB0, 0x5A);
        fake::Out32(0xE8, 0xDEADBEEF);
        fake::Out32(0xCF8, 0x80000010);
        const EFI_TPL old = st->BootServices->RaiseTPL(TPL_NOTIFY);
        fake::Out8(0xCB0, 0xA5);
        st->BootServices->RestoreTPL(old);
        fake::Sti();
        st->RuntimeServices->ResetSystem = fake::ResetSystem;
        return EFI_SUCCESS;
      },
      setup,
      [](EFI_RESET_TYPE) {
        fake::Out8(kResetControlPort, 0x02);
        fake::Out8(kResetControlPort, 0x06);
      });
  ASSERT_EQ(r.machine.Load(), EFI_SUCCESS);
  r.machine.ExitBootServices();
  r.machine.SetVirtualAddressMap();
  r.machine.ResetSystem(EfiResetWarm);
  ASSERT_EQ(r.machine.Result(), sim::Outcome::WarmReset);
  const waveform::Signals s = r.Finish();

  const auto at = [&](const sim::TraceEntry& e) { return r.TimeOf(e); };
  const std::uint64_t cf9a = at(sim::Out8(kResetControlPort, 0x02)), cf9b = at(sim::Out8(kResetControlPort, 0x06));
  EXPECT_EQ(waveform::Values(s, "port_cf9"), (Changes{{0, 0}, {cf9a, 0x02}, {cf9b, 0x06}}));
  EXPECT_EQ(waveform::Values(s, "port_cf9_write"),
            (Changes{{0, 0}, {cf9a, 1}, {cf9a + 500, 0}, {cf9b, 1}, {cf9b + 500, 0}}));
  EXPECT_EQ(waveform::Values(s, "board_reset"), (Changes{{0, 0}, {at(sim::Reset("warm-reset")), 1}}));
  const std::uint64_t code2 = at(sim::Out8(0xCB0, 0xA5));
  EXPECT_EQ(waveform::Values(s, "port_cb0"), (Changes{{0, 0}, {at(sim::Out8(0xCB0, 0x5A)), 0x5A}, {code2, 0xA5}}));
  EXPECT_EQ(waveform::Values(s, "port_e8"), (Changes{{0, 0}, {at(sim::Out32(0xE8, 0xDEADBEEF)), 0xDEADBEEF}}));
  EXPECT_EQ(waveform::Values(s, "pci_cf8"), (Changes{{0, 0}, {at(sim::Out32(0xCF8, 0x80000010)), 0x80000010}}));
  const std::uint64_t sti = at(sim::Cpu("sti"));
  EXPECT_EQ(waveform::Values(s, "cpu_if"), (Changes{{0, 1}, {at(sim::Cpu("cli")), 0}, {sti, 1}}));
  // TPL_APPLICATION 4, TPL_NOTIFY 16 from the first entry after the raise
  // until the first after the restore.
  EXPECT_EQ(waveform::Values(s, "cpu_tpl"), (Changes{{0, 4}, {code2, 16}, {sti, 4}}));

  const std::uint64_t dtrRts = at(sim::Out8(kUart1Mcr, 0x03)), loop = at(sim::Out8(kUart1Mcr, 0x13)),
                      rts = at(sim::Out8(kUart1Mcr, 0x02));
  EXPECT_EQ(waveform::Values(s, "uart_3f8_rts"), (Changes{{0, 0}, {dtrRts, 1}, {loop, 0}, {rts, 1}}));
  EXPECT_EQ(waveform::Values(s, "uart_3f8_dtr"), (Changes{{0, 0}, {dtrRts, 1}, {loop, 0}}));
  EXPECT_EQ(waveform::Values(s, "uart_3f8_cts"), (Changes{{0, 1}}));
  EXPECT_EQ(waveform::Values(s, "uart_2f8_cts"), (Changes{{0, 0}}));
  EXPECT_EQ(waveform::Values(s, "uart_2f8_dsr"), (Changes{{0, 1}}));
  EXPECT_EQ(waveform::Values(s, "uart_2f8_tx"), (Changes{{0, 1}}));

  EXPECT_EQ(waveform::Values(s, "firmware_exit_boot_services"), (Changes{{at(sim::Event("ExitBootServices")), 1}}));
  EXPECT_EQ(waveform::Values(s, "firmware_virtual_address_change"),
            (Changes{{at(sim::Event("SetVirtualAddressMap")), 1}}));
  EXPECT_EQ(waveform::Values(s, "firmware_reset_system"),
            (Changes{{at(sim::Event("ResetSystem").With("type", 1)), 1}}));
  EXPECT_EQ(s.at("firmware_reset_system").kind, "event");
}

}  // namespace
