// brisel-sim --vcd read by tools we did not write: sigrok's UART decoder
// must find on each UART's serial line exactly what the report says that
// UART sent, at the speed it was programmed to; GTKWave's converters must
// carry the file to FST and back with every signal and change; and the
// host build and the PE32+ image give the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "Tests/ResetDxe/ScenarioSupport.h"
#include "Tests/TestJson.h"
#include "Tests/Tools/ToolRunner.h"
#include "Tests/Tools/WaveformTools.h"

namespace {

using tooltest::RunTool;

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  unsigned baud;  // the line rate CMOS byte 0x6F selects
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// A warm reset with the print level at DEBUG_ERROR | DEBUG_INFO (CMOS 0x7A
// bit 6 set), so the reset message goes out on both UARTs.
const Scenario kSpeeds[] = {
    {"115200", {"--cmos", "0x7A=0x40", "reset", "warm"}, 115200},
    {"9600", {"--cmos", "0x7A=0x40", "--cmos", "0x6F=0x06", "reset", "warm"}, 9600},
    // Both UARTs left running at 38400 bit/s: the console reprograms them to
    // the 57600 of CMOS, and the line shows the message at that speed.
    {"OtherSpeed",
     {"--uart", "0x3F8=other-speed", "--uart", "0x2F8=other-speed", "--cmos", "0x7A=0x40", "--cmos", "0x6F=0x02",
      "reset", "warm"},
     57600},
};

// Runs brisel-sim with args plus --json --vcd FILE; returns the report.
nlohmann::json RunWithVcd(const std::vector<std::string>& args, const std::string& vcd) {
  std::vector<std::string> all = {"--json", "--vcd", vcd};
  all.insert(all.end(), args.begin(), args.end());
  const tooltest::Result r = RunTool(all);
  EXPECT_EQ(r.status, 0) << r.err;
  return testjson::Parse(r.out);
}

// What the report says the UART at port sent, and at what rate.
nlohmann::json Serial(const nlohmann::json& report, unsigned port) {
  for (const nlohmann::json& s : report.at("serial")) {
    if (s.at("port") == port) return s;
  }
  ADD_FAILURE() << "no serial output for port " << port << " in " << report.dump();
  return {};
}

class VcdSpeedTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(VcdSpeedTest, SigrokDecodesEachUartLineIntoWhatTheReportSaysItSent) {
  if (!waveform::Have("sigrok-cli", "sigrok-cli")) return;
  const Scenario& s = GetParam();
  const std::string vcd = waveform::TempFile(std::string(s.name) + ".vcd");
  const nlohmann::json report = RunWithVcd(s.args, vcd);
  for (const auto& [port, signal] : {std::pair{0x3F8u, "uart_3f8_tx"}, std::pair{0x2F8u, "uart_2f8_tx"}}) {
    SCOPED_TRACE(signal);
    const nlohmann::json serial = Serial(report, port);
    EXPECT_EQ(serial.at("baud"), s.baud);
    EXPECT_EQ(serial.at("text"), resettest::kResetMessage);
    const waveform::Decoded d = waveform::DecodeUart(vcd, signal, s.baud);
    EXPECT_EQ(d.bytes, resettest::kResetMessage);
    EXPECT_EQ(d.warnings, "");
  }
}

TEST_P(VcdSpeedTest, GtkwaveConvertersCarryEverySignalToFstAndBack) {
  if (!waveform::Have("sigrok-cli", "sigrok-cli") || !waveform::Have("vcd2fst", "gtkwave")) return;
  const Scenario& s = GetParam();
  const std::string vcd = waveform::TempFile(std::string(s.name) + "-fst.vcd");
  RunWithVcd(s.args, vcd);
  const std::string back = waveform::FstRoundTrip(vcd);

  const waveform::Signals before = waveform::ReadVcd(vcd);
  EXPECT_THAT(before, ::testing::SizeIs(21));  // 5 per UART, 2 of the processor, 11 of the board and firmware
  // At least the start bit of each of the message's 49 characters.
  EXPECT_THAT(before.at("uart_3f8_tx").changes, ::testing::SizeIs(::testing::Gt(49)));
  EXPECT_EQ(waveform::ReadVcd(back), before);
  EXPECT_EQ(waveform::DecodeUart(back, "uart_3f8_tx", s.baud).bytes, resettest::kResetMessage);
  EXPECT_EQ(waveform::DecodeUart(back, "uart_2f8_tx", s.baud).bytes, resettest::kResetMessage);
}

INSTANTIATE_TEST_SUITE_P(Speeds, VcdSpeedTest, ::testing::ValuesIn(kSpeeds),
                         [](const auto& info) { return std::string("at") + info.param.name; });

// The same scenario on the host build and on the PE32+ image.
struct BuildPair {
  const char* name;
  const char* variant;
  std::vector<std::string> args;
};
void PrintTo(const BuildPair& p, std::ostream* os) { *os << p.name; }

const BuildPair kBuildPairs[] = {
    {"WarmReset", "default", {"--cmos", "0x7A=0x40", "reset", "warm"}},
    {"ColdResetAfterTheSwitchToVirtual",
     "default",
     {"--cmos", "0x7A=0x40", "--cmos", "0x6F=0x06", "--variable", "1", "--full-reset", "true", "--virtual", "reset",
      "cold"}},
    {"FlowControlWithCableDetection", "flow-control-cable", {"--cmos", "0x7A=0x40", "reset", "warm"}},
    {"PciUart",
     "pci-uart-bridge2",
     {"--board", std::string(BRISEL_BOARDS_DIR) + "/pci-uart-bridge2.json", "--cmos", "0x7A=0x40", "reset", "warm"}},
};

class VcdBothBuildsTest : public ::testing::TestWithParam<BuildPair> {};

TEST_P(VcdBothBuildsTest, HostBuildAndImageWriteTheSameFile) {
  const BuildPair& p = GetParam();
  const std::string host = waveform::TempFile(std::string(p.name) + "-host.vcd");
  const std::string image = waveform::TempFile(std::string(p.name) + "-image.vcd");
  std::vector<std::string> hostArgs = {"--variant", p.variant};
  hostArgs.insert(hostArgs.end(), p.args.begin(), p.args.end());
  std::vector<std::string> imageArgs = {"--image", std::string(BRISEL_IMAGE_DIR) + "/Brisel-" + p.variant + ".efi"};
  imageArgs.insert(imageArgs.end(), p.args.begin(), p.args.end());
  RunWithVcd(hostArgs, host);
  RunWithVcd(imageArgs, image);
  const std::string text = waveform::Slurp(host);
  EXPECT_THAT(text, ::testing::HasSubstr("$enddefinitions"));
  EXPECT_TRUE(text == waveform::Slurp(image)) << "the two builds' files differ: " << host << " " << image;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VcdBothBuildsTest, ::testing::ValuesIn(kBuildPairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VcdOptionTest, AFileThatCannotBeWrittenIsAnErrorBeforeTheScenarioRuns) {
  const tooltest::Result r = RunTool({"--vcd", "/nonexistent-dir/out.vcd", "reset", "warm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot write /nonexistent-dir/out.vcd"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
