// brisel-sim --vcd and --gtkw read, as written, by tools we did not write:
// sigrok's UART decoder, run as the README runs it, must find on each UART's
// serial line exactly what the report says that UART sent, at the speed it
// was programmed to; GTKWave's converters must carry the file to FST and
// back with every signal and change, and sigrok read the file that comes
// back; GTKWave must open the save file with the signals grouped, the
// values joined from their bits and the UARTs' characters as text; and the
// host build and the PE32+ image give the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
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

// A warm reset with the print level at DEBUG_INFO (CMOS 0x7A bit 6 set), so
// the reset message goes out on both UARTs.
const Scenario kSpeeds[] = {
    {"115200", {"--print-level", "0x40", "reset", "warm"}, 115200},
    {"9600", {"--print-level", "0x40", "--cmos", "0x6F=0x06", "reset", "warm"}, 9600},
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
    EXPECT_EQ(waveform::SigrokRxData(vcd, signal, s.baud), resettest::kResetMessage);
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
  // Per UART its line, 4 modem lines and 8 data bits; the processor's IF and
  // 8 TPL bits; 0xCF9's 8 bits and strobe, 0xCB0's 8, 0xE8's 32, 0xCF8's 32,
  // the board's reset and the firmware's 3 events.
  EXPECT_THAT(before, ::testing::SizeIs(2 * 13 + 9 + 9 + 8 + 32 + 32 + 1 + 3));
  for (const auto& [name, signal] : before) EXPECT_EQ(signal.width, 1u) << name;
  // At least the start bit of each of the message's 49 characters.
  EXPECT_THAT(before.at("uart_3f8_tx").changes, ::testing::SizeIs(::testing::Gt(49)));
  EXPECT_EQ(waveform::ReadVcd(back), before);
  EXPECT_EQ(waveform::SigrokRxData(back, "uart_3f8_tx", s.baud), resettest::kResetMessage);
  EXPECT_EQ(waveform::SigrokRxData(back, "uart_2f8_tx", s.baud), resettest::kResetMessage);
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
    {"AnNmiInsideTheMessage", "default", {"--cmos", "0x7A=0x40", "--interrupt", "40:3", "reset", "warm"}},
    {"ASecondProcessor",
     "default",
     {"--cmos", "0x7A=0x40", "--exit-boot-services", "--second-processor", "3:cold", "reset", "warm"}},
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
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot write /nonexistent-dir/out.vcd: No such file or directory"));
  EXPECT_EQ(r.out, "");
  // A full disk: the file opens, its writes fail.
  const tooltest::Result full = RunTool({"--vcd", "/dev/full", "reset", "warm"});
  EXPECT_EQ(full.status, 3);
  EXPECT_THAT(full.err, ::testing::HasSubstr("cannot write /dev/full: No space left on device"));
  const tooltest::Result gtkw =
      RunTool({"--vcd", waveform::TempFile("full.vcd"), "--gtkw", "/dev/full", "reset", "warm"});
  EXPECT_EQ(gtkw.status, 3);
  EXPECT_THAT(gtkw.err, ::testing::HasSubstr("cannot write /dev/full: No space left on device"));
}

// --vcd - writes the waveform to the standard output, the same bytes as to a
// file, and the report to the standard error.
TEST(VcdOptionTest, ADashIsTheStandardOutput) {
  const std::string file = waveform::TempFile("dash.vcd");
  const tooltest::Result toFile = RunTool({"--print-level", "0x40", "--vcd", file, "reset", "warm"});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  const tooltest::Result toStdout = RunTool({"--print-level", "0x40", "--vcd", "-", "reset", "warm"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == waveform::Slurp(file)) << "the standard output is not the file's bytes";
  EXPECT_EQ(toStdout.err, toFile.out);
  EXPECT_FALSE(std::filesystem::exists("-"));
  const tooltest::Result saveFile = RunTool({"--vcd", "-", "--gtkw", waveform::TempFile("dash.gtkw"), "load"});
  EXPECT_EQ(saveFile.status, 2);
  EXPECT_THAT(saveFile.err, ::testing::HasSubstr("--gtkw FILE: needs the waveform in a file"));
  EXPECT_EQ(RunTool({"--gtkw", waveform::TempFile("alone.gtkw"), "load"}).status, 2);
}

// GTKWave opens the save file with the signals grouped by device, the reset
// first; the wider values joined from their bits (0xCF9's value after its
// second write is 06) and each UART's character shown as text ('[' in the
// middle of the message's first character); the view starting before the
// ResetSystem call and the marker on the board's reset.
TEST(VcdOptionTest, GtkwaveOpensTheSaveFileGroupedWithTheCharactersAsText) {
  if (!waveform::Have("gtkwave", "gtkwave") || !waveform::Have("xvfb-run", "xvfb")) return;
  const std::string vcd = waveform::TempFile("gtkw.vcd"), gtkw = waveform::TempFile("gtkw.gtkw");
  const tooltest::Result r =
      RunTool({"--print-level", "0x40", "--json", "--trace", "--vcd", vcd, "--gtkw", gtkw, "reset", "warm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json report = testjson::Parse(r.out);
  std::vector<std::uint64_t> cf9Writes;
  std::uint64_t resetSystem = 0, boardReset = 0;
  for (const nlohmann::json& e : report.at("trace")) {
    if (e.at("kind") == "io" && e.at("port") == 0xCF9 && e.at("dir") == "out") cf9Writes.push_back(e.at("time_ns"));
    if (e.at("kind") == "event" && e.at("name") == "ResetSystem") resetSystem = e.at("time_ns");
    if (e.at("kind") == "reset") boardReset = e.at("time_ns");
  }
  ASSERT_EQ(cf9Writes.size(), 2u);
  const waveform::Signals signals = waveform::ReadVcd(vcd);
  const auto& tx = signals.at("uart_3f8_tx").changes;
  const auto firstStart = std::find_if(tx.begin(), tx.end(), [](const auto& c) { return c.second == "0"; });
  ASSERT_NE(firstStart, tx.end());
  const std::uint64_t firstMiddle = firstStart->first + 43000;  // half a character at 115200 bit/s

  const std::string out = waveform::Gtkwave(gtkw,
                                            "puts \"start [gtkwave::getWindowStartTime]\"\n"
                                            "puts \"marker [gtkwave::getMarker]\"\n"
                                            "for {set i 0} {$i < [gtkwave::getTotalNumTraces]} {incr i} {\n"
                                            "  puts \"trace [gtkwave::getTraceNameFromIndex $i]\"\n"
                                            "}\n"
                                            "gtkwave::setMarker " +
                                                std::to_string(firstMiddle) +
                                                "\n"
                                                "puts \"char [gtkwave::getTraceValueAtMarkerFromName "
                                                "{board.uart_3f8.uart_3f8_data[7:0]}]\"\n"
                                                "gtkwave::setMarker " +
                                                std::to_string(cf9Writes[1] + 100) +
                                                "\n"
                                                "puts \"cf9 [gtkwave::getTraceValueAtMarkerFromName "
                                                "{board.reset_control.port_cf9[7:0]}]\"\n"
                                                "gtkwave::/File/Quit\n");
  std::string traces;
  std::uint64_t start = ~0ull, marker = 0;
  std::string character, cf9;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("trace ", 0) == 0) traces += line.substr(6) + "|";
    if (line.rfind("start ", 0) == 0) start = std::stoull(line.substr(6));
    if (line.rfind("marker ", 0) == 0) marker = std::stoull(line.substr(7));
    if (line.rfind("char ", 0) == 0) character = line.substr(5);
    if (line.rfind("cf9 ", 0) == 0) cf9 = line.substr(4);
  }
  EXPECT_EQ(traces,
            "Reset|firmware_reset_system|port_cf9[7:0]|port_cf9_write|board_reset|Reset|"
            "UART 3F8|uart_3f8_tx|uart_3f8_data[7:0]|uart_3f8_rts|uart_3f8_dtr|uart_3f8_cts|uart_3f8_dsr|UART 3F8|"
            "UART 2F8|uart_2f8_tx|uart_2f8_data[7:0]|uart_2f8_rts|uart_2f8_dtr|uart_2f8_cts|uart_2f8_dsr|UART 2F8|"
            "CPU|cpu_if|cpu_tpl[7:0]|CPU|Diagnostic ports|port_cb0[7:0]|port_e8[31:0]|Diagnostic ports|"
            "PCI configuration|pci_cf8[31:0]|PCI configuration|"
            "Firmware|firmware_exit_boot_services|firmware_virtual_address_change|firmware_reset_system|Firmware|")
      << out;
  EXPECT_EQ(character, "[");
  EXPECT_EQ(cf9, "06");
  EXPECT_LE(start, resetSystem);
  EXPECT_EQ(marker, boardReset);
}

// With an interruption the cpu scope gains the processor, the nesting
// depth and an event at the NMI: the depth is 1 from the NMI to the IRET,
// when the interrupt flag comes back; a second processor shows as
// cpu_processor switching at each access while both run. Without either
// the file has none of them.
TEST(VcdOptionTest, TheProcessorAndTheNestingDepthShowWithAnInterruption) {
  const std::string nmi = waveform::TempFile("nmi.vcd");
  RunWithVcd({"--pm", "0x62=0", "--pm", "0x63=0", "--interrupt", "1:shutdown", "reset", "cold"}, nmi);
  waveform::Signals s = waveform::ReadVcd(nmi);
  ASSERT_EQ(s.count("cpu_depth[3]"), 1u);  // 4 bits
  EXPECT_EQ(s.at("cpu_interrupt").kind, "event");
  const auto depth = waveform::Values(s, "cpu_depth");
  using Change = std::pair<std::uint64_t, std::uint64_t>;
  ASSERT_EQ(depth.size(), 3u);  // 0 at the start, 1 in the handler, 0 after it
  EXPECT_EQ(depth[1].second, 1u);
  EXPECT_EQ(depth[2].second, 0u);
  ASSERT_EQ(s.at("cpu_interrupt").changes.size(), 1u);
  EXPECT_LE(s.at("cpu_interrupt").changes[0].first, depth[1].first);
  // The interrupt flag: off from the NMI, on again at the IRET.
  const auto flag = waveform::Values(s, "cpu_if");
  EXPECT_NE(std::find(flag.begin(), flag.end(), Change{s.at("cpu_interrupt").changes[0].first, 0}), flag.end());
  EXPECT_NE(std::find(flag.begin(), flag.end(), Change{depth[2].first, 1}), flag.end());
  EXPECT_EQ(waveform::Values(s, "cpu_processor").size(), 1u);  // processor 0 throughout

  const std::string second = waveform::TempFile("second.vcd");
  RunWithVcd({"--exit-boot-services", "--second-processor", "1:shutdown", "reset", "cold"}, second);
  s = waveform::ReadVcd(second);
  ASSERT_EQ(s.count("cpu_processor"), 1u);
  EXPECT_GE(waveform::Values(s, "cpu_processor").size(), 2u);

  const std::string plain = waveform::TempFile("plain.vcd");
  RunWithVcd({"reset", "cold"}, plain);
  EXPECT_EQ(waveform::ReadVcd(plain).count("cpu_depth[0]"), 0u);
}

}  // namespace
