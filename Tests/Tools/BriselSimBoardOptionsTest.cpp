// brisel-sim's board and firmware options for the serial console (--superio,
// --uart, --level-hob, --no-config-table, --patch, --tpl, --variant): their
// errors, their help, and their effect on a run of the shipping module,
// seen in what the UARTs sent and in the port accesses and service calls of
// the JSON trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "Tests/TestRegex.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

using tooltest::Result;
using tooltest::RunJson;
using tooltest::RunTool;
using tooltest::Slurp;

// The JSON report with the trace.

constexpr const char* kResetMessage = "[ZelBrisel] ResetSystem invoked:  ResetType = 1\r\n";

// A UART's entry in the report: state absent, stuck, never-programmed (no
// divisor and nothing sent), silent (programmed, nothing sent) or sent.
nlohmann::json Serial(unsigned port, std::optional<unsigned> baud, const std::string& text,
                      const char* state = nullptr) {
  const char* shown = state != nullptr ? state : !text.empty() ? "sent" : baud ? "silent" : "never-programmed";
  return {{"port", port}, {"state", shown},       {"baud", baud ? nlohmann::json(*baud) : nlohmann::json(nullptr)},
          {"text", text}, {"bytes", text.size()}, {"lost", 0}};
}

// The values read from port, in order.
std::vector<unsigned> Reads(const nlohmann::json& j, unsigned port) {
  std::vector<unsigned> values;
  for (const auto& e : j.at("trace")) {
    if (e.at("kind") == "io" && e.at("dir") == "in" && e.at("port") == port) values.push_back(e.at("value"));
  }
  return values;
}

// --- End to end: the reset message on both UARTs ---

TEST(BriselSimConsole, AWarmResetShowsItsMessageOnBothUartsAtTheCmosSpeed) {
  struct Case {
    const char* cmos6f;
    unsigned baud;
  };
  for (const Case c : {Case{"0x6F=0x00", 115200}, Case{"0x6F=0x06", 9600}}) {
    const nlohmann::json j = RunJson({"--cmos", "0x7A=0x40", "--cmos", c.cmos6f, "reset", "warm"});
    EXPECT_EQ(j.at("serial"),
              nlohmann::json::array({Serial(0x3F8, c.baud, kResetMessage), Serial(0x2F8, c.baud, kResetMessage)}))
        << c.cmos6f;
    EXPECT_EQ(j.at("outcome"), "warm-reset");
  }
  const Result r = RunTool({"--cmos", "0x7A=0x40", "reset", "warm"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* port : {"0x3F8", "0x2F8"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("Serial ") + port +
                                 ":  115200 baud, 49 bytes\n"
                                 "               \"[ZelBrisel] ResetSystem invoked:  ResetType = 1\\r\\n\"\n"));
  }
}

// The summary shows what the board was told, without --trace: the writes to
// the reset control register 0xCF9, to the PM registers through the index
// and data ports 0xCD6/0xCD7, and to the ACPI blocks at the board's bases
// (PM1 event block 0x800, PM1 control 0x804, GPE0 0x820: GPE0_EN at 0x824).
TEST(BriselSimConsole, TheSummaryShowsTheResetAndPowerWrites) {
  struct Case {
    std::vector<std::string> args;
    const char* lines;
  };
  const Case cases[] = {
      {{"reset", "warm"},
       "Reset control: 0xCF9 <- 0x02, 0xCF9 <- 0x06\nPM registers:  PM 0x10 <- 0x00\nOutcome:       "},
      {{"--variable", "1", "--full-reset", "true", "reset", "cold"},
       "Reset control: 0xCF9 <- 0x0A, 0xCF9 <- 0x0E\nPM registers:  PM 0x10 <- 0x02\nOutcome:       full-reset\n"},
      {{"reset", "shutdown"},
       "\nACPI:          GPE0_EN (0x824) <- 0x00000000, PM1_STS (0x800) <- 0x8100, PM1_CNT (0x804) <- 0x3400\n"
       "Outcome:       power-off\n"},
      {{"load"}, "\nOutcome:       loaded\n"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.lines)) << r.out;
  }
  EXPECT_THAT(RunTool({"load"}).out, ::testing::Not(HasSubstr("Reset control:")));
  const nlohmann::json shutdown = RunJson({"reset", "shutdown"});
  EXPECT_EQ(shutdown.at("acpi_writes"),
            nlohmann::json::parse(R"([{"port": 2084, "register": "GPE0_EN", "byte": 0, "width": 32, "value": 0},
                                      {"port": 2048, "register": "PM1_STS", "byte": 0, "width": 16, "value": 33024},
                                      {"port": 2052, "register": "PM1_CNT", "byte": 0, "width": 16, "value": 13312}])"));
  EXPECT_EQ(RunJson({"reset", "warm"}).at("pm_writes"),
            nlohmann::json::parse(R"([{"port": 3287, "index": 16, "width": 8, "value": 0}])"));
}

// --- The options reach the board and the firmware ---

// The print level sits in CMOS bytes 0x7A (least significant) to 0x7D; the
// driver reads them through 0x70/0x71 in that order when nothing else gives
// a level. --cmos sets one of them over it.
TEST(BriselSimBoardOptions, PrintLevelFillsTheFourCmosLevelBytesLeastSignificantFirst) {
  // The CMOS reads of the level: offset written to 0x70, byte read from 0x71.
  const auto levelBytes = [](const nlohmann::json& j) {
    std::vector<unsigned> bytes;
    unsigned offset = 0;
    for (const auto& e : j.at("trace")) {
      if (e.at("kind") != "io") continue;
      if (e.at("port") == 0x70 && e.at("dir") == "out") offset = e.at("value");
      if (e.at("port") == 0x71 && e.at("dir") == "in" && offset >= 0x7A && offset <= 0x7D) {
        bytes.push_back(e.at("value"));
      }
    }
    return bytes;
  };
  EXPECT_EQ(levelBytes(RunJson({"--print-level", "0x80000042", "load"})),
            (std::vector<unsigned>{0x42, 0x00, 0x00, 0x80}));
  EXPECT_EQ(levelBytes(RunJson({"--print-level", "0x80000042", "--cmos", "0x7B=0x12", "load"})),
            (std::vector<unsigned>{0x42, 0x12, 0x00, 0x80}));
  const nlohmann::json j = RunJson({"--print-level", "0x40", "reset", "warm"});
  EXPECT_EQ(j.at("serial").at(0).at("text"), kResetMessage);
  const Result bad = RunTool({"--print-level", "0x100000000", "load"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--print-level LEVEL '0x100000000' is out of range"));
}

TEST(BriselSimBoardOptions, SuperIoActivateRegistersAreWhatTheControllerReports) {
  const nlohmann::json j = RunJson({"--superio", "3=0x81", "--superio", "2=0x5A", "load"});
  const auto values = Reads(j, 0x4F);
  EXPECT_NE(std::find(values.begin(), values.end(), 0x81u), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), 0x5Au), values.end());
  // Left at 0 by default.
  EXPECT_EQ(Reads(RunJson({"load"}), 0x4F), (std::vector<unsigned>{0x00, 0x00}));
}

TEST(BriselSimBoardOptions, UartStatesShowInTheirRegisters) {
  // Absent: every register reads all ones, and nothing is sent.
  nlohmann::json j = RunJson({"--uart", "0x3F8=absent", "--cmos", "0x7A=0x40", "reset", "warm"});
  unsigned reads = 0;
  for (unsigned port = 0x3F8; port < 0x400; ++port) {
    for (unsigned v : Reads(j, port)) {
      EXPECT_EQ(v, 0xFFu) << "port " << port;
      ++reads;
    }
  }
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(j.at("serial")[0], Serial(0x3F8, std::nullopt, "", "absent"));
  EXPECT_EQ(j.at("serial")[1], Serial(0x2F8, 115200, kResetMessage));

  // Stuck: LSR never shows THRE or TEMT, and nothing leaves. (The driver
  // polls it for as long as its waits last: the text trace is the quicker
  // read.)
  const Result stuck = RunTool({"--uart", "0x3F8=stuck", "--trace", "load"});
  ASSERT_EQ(stuck.status, 0) << stuck.err;
  EXPECT_THAT(stuck.out, HasSubstr("Serial 0x3F8:  stuck (its transmitter never empties), nothing sent\n"));
  // Each LSR read is a line "in8   0x3FD -> 0xVV"; some 200 000 of them,
  // found by plain search (a regular expression over them took seconds).
  const std::string lsrRead = "in8   0x3FD -> 0x";
  unsigned lsrReads = 0;
  for (std::size_t at = stuck.out.find(lsrRead); at != std::string::npos; at = stuck.out.find(lsrRead, at + 1)) {
    const std::string line = stuck.out.substr(at, lsrRead.size() + 3);
    if (line.size() != lsrRead.size() + 3 || line.back() != '\n') continue;
    ++lsrReads;
    if ((std::stoul(line.substr(lsrRead.size(), 2), nullptr, 16) & 0x60) != 0) {
      ADD_FAILURE() << "LSR read " << line;
      break;
    }
  }
  EXPECT_GT(lsrReads, 0u);

  // FIFOs held off: IIR bits 7:6 never read 11.
  j = RunJson({"--uart", "0x3F8=fifo-off", "--cmos", "0x7A=0x40", "reset", "warm"});
  ASSERT_FALSE(Reads(j, 0x3FA).empty());
  for (unsigned v : Reads(j, 0x3FA)) EXPECT_EQ(v, 0x01u);

  // Ready: programmed 8N1 at the CMOS speed before the load; both UARTs at
  // 19200 send the message.
  j = RunJson({"--uart", "0x3F8=ready", "--uart", "0x2F8=ready", "--cmos", "0x6F=0x04", "--cmos", "0x7A=0x40", "reset",
               "warm"});
  ASSERT_FALSE(Reads(j, 0x3FB).empty());
  EXPECT_EQ(Reads(j, 0x3FB).front(), 0x03u);
  EXPECT_EQ(Reads(j, 0x2FB).front(), 0x03u);
  EXPECT_EQ(Reads(j, 0x4F), (std::vector<unsigned>{0x01, 0x01}));
  EXPECT_EQ(j.at("serial"),
            nlohmann::json::array({Serial(0x3F8, 19200, kResetMessage), Serial(0x2F8, 19200, kResetMessage)}));

  // The states earlier firmware leaves besides ready, on the first UART at
  // the 19200 setting: the first LCR, divisor-low and LSR reads show them
  // (a port left alone gets no LSR read).
  struct Left {
    const char* state;
    unsigned lcr, dll;
    std::vector<unsigned> lsr;  // the first, if any
  } const lefts[] = {
      {"other-speed", 0x03, 0x03, {0x60}}, {"dlab-break", 0xC3, 0x06, {}}, {"shifting", 0x03, 0x03, {0x20}}};
  for (const Left& l : lefts) {
    SCOPED_TRACE(l.state);
    j = RunJson({"--uart", std::string("0x3F8=") + l.state, "--cmos", "0x6F=0x04", "load"});
    ASSERT_FALSE(Reads(j, 0x3FB).empty());
    ASSERT_FALSE(Reads(j, 0x3F8).empty());
    EXPECT_EQ(Reads(j, 0x3FB).front(), l.lcr);
    EXPECT_EQ(Reads(j, 0x3F8).front(), l.dll);
    const auto lsr = Reads(j, 0x3FD);
    EXPECT_EQ(std::vector<unsigned>(lsr.begin(), lsr.begin() + std::min(lsr.size(), l.lsr.size())), l.lsr);
    EXPECT_EQ(lsr.empty(), l.lsr.empty());
    EXPECT_EQ(Reads(j, 0x4F).front(), 0x01u);  // its logical device active
  }
}

TEST(BriselSimBoardOptions, TheLevelHandOffBlockAndPatchesReachTheImage) {
  struct Case {
    std::vector<std::string> args;
    bool printed;  // the DEBUG_INFO reset message reaches the UARTs
  };
  for (const Case& c : {
           Case{{}, false},
           Case{{"--level-hob", "0x40"}, true},
           Case{{"--level-hob", "0x40", "--no-config-table"}, false},  // no HOB list to find it in
           Case{{"--patch", "PcdDebugPrintErrorLevel=0x80000042"}, true},
           Case{{"--no-config-table", "--patch", "PcdDebugPrintErrorLevelNoTable=0x8000000000000040"}, true},
       }) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"reset", "warm"});
    const nlohmann::json j = RunJson(args);
    const std::string text = c.printed ? kResetMessage : "";
    EXPECT_EQ(j.at("serial"), nlohmann::json::array({Serial(0x3F8, 115200, text), Serial(0x2F8, 115200, text)}))
        << ::testing::PrintToString(c.args);
  }
}

TEST(BriselSimBoardOptions, TheEntryPointRunsAtTheTplGiven) {
  // RaiseTPL returns the TPL it was called at: the first call during the
  // load tells the entry's TPL.
  for (const auto& [args, tpl] :
       {std::pair{std::vector<std::string>{}, 4u}, std::pair{std::vector<std::string>{"--tpl", "8"}, 8u},
        std::pair{std::vector<std::string>{"--tpl", "0x10"}, 16u}}) {
    std::vector<std::string> a = args;
    a.push_back("load");
    const nlohmann::json j = RunJson(a);
    const auto& trace = j.at("trace");
    const auto raise = std::find_if(trace.begin(), trace.end(),
                                    [](const nlohmann::json& e) { return e.value("name", "") == "RaiseTPL"; });
    ASSERT_NE(raise, trace.end()) << tpl;
    EXPECT_EQ(raise->at("value"), tpl);
  }
}

TEST(BriselSimBoardOptions, EveryVariantIsBuiltAndRuns) {
  const std::string variants = Slurp(BRISEL_VARIANTS_FILE);
  const testregex::Regex entry(R"re(brisel_variant\(\s*([A-Za-z0-9_-]+)\s+"([^"]*)")re");
  unsigned count = 0;
  for (const testregex::Groups& variant : entry.SearchAll(variants)) {
    const std::string& name = variant[1];
    const Result r = RunTool({"--variant", name, "load"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("host/Brisel-" + name + ".so\n")) << name;
    ++count;
  }
  EXPECT_GE(count, 2u);
}

// --- Help ---

TEST(BriselSimBoardOptions, HelpListsEveryVariantWithItsDescriptionAndTheNewOptions) {
  Result r = RunTool({"--help"});
  ASSERT_EQ(r.status, 0);
  r.out = tooltest::Unwrapped(r.out);
  const std::string variants = Slurp(BRISEL_VARIANTS_FILE);
  const testregex::Regex entry(R"re(brisel_variant\(\s*([A-Za-z0-9_-]+)\s+"([^"]*)")re");
  unsigned count = 0;
  for (const testregex::Groups& variant : entry.SearchAll(variants)) {
    const std::string &name = variant[1], &description = variant[2];
    // One line: the name, blanks, the description.
    const auto at = r.out.find("\n  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with("  " + description)) << line;
    ++count;
  }
  EXPECT_GE(count, 2u);
  for (const char* text : {"--superio",
                           "LDN=VALUE",
                           "--uart",
                           "PORT=STATE",
                           "absent",
                           "ready",
                           "stuck",
                           "fifo-off",
                           "other-speed",
                           "dlab-break",
                           "shifting",
                           "--level-hob",
                           "59D1C24F-50F1-401A-B101-F33E0DAED443",
                           "--no-config-table",
                           "--patch",
                           "PcdDebugPrintErrorLevel (32-bit)",
                           "PcdDebugPrintErrorLevelNoTable (64-bit)",
                           "--tpl",
                           "The TPL at which the image entry point runs",
                           "--watchdog"}) {
    EXPECT_THAT(r.out, HasSubstr(text)) << text;
  }
}

// --- Bad values: exit status 2, one line naming the option and the value ---

struct BadValue {
  std::vector<std::string> args;
  const char* option;
  const char* value;
};

void PrintTo(const BadValue& c, std::ostream* os) {
  *os << "brisel-sim";
  for (const std::string& a : c.args) *os << " " << a;
}

class BadBoardOption : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadBoardOption, ExitsTwoWithOneLineNamingOptionAndValue) {
  const BadValue& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("load");
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("brisel-sim: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.option));
  EXPECT_THAT(r.err, HasSubstr(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBoardOption,
    ::testing::Values(
        BadValue{{"--superio", "4=1"}, "--superio", "4=1"}, BadValue{{"--superio", "0=1"}, "--superio", "0=1"},
        BadValue{{"--superio", "3"}, "--superio", "LDN=VALUE"},
        BadValue{{"--superio", "3=0x100"}, "--superio", "0x100"},
        BadValue{{"--uart", "0x3F9=ready"}, "--uart", "0x3F9"}, BadValue{{"--uart", "COM1=ready"}, "--uart", "COM1"},
        BadValue{{"--uart", "0x3F8=broken"}, "--uart", "broken"}, BadValue{{"--uart", "0x3F8"}, "--uart", "PORT=STATE"},
        BadValue{{"--level-hob", "0x100000000"}, "--level-hob", "0x100000000"},
        BadValue{{"--level-hob", "high"}, "--level-hob", "high"},
        BadValue{{"--patch", "PcdSerialLineControl=3"}, "--patch", "PcdSerialLineControl"},
        BadValue{{"--patch", "PcdDebugPrintErrorLevel=0x100000000"}, "--patch", "0x100000000"},
        BadValue{{"--patch", "PcdDebugPrintErrorLevelNoTable=0x10000000000000000"}, "--patch", "0x10000000000000000"},
        BadValue{{"--patch", "PcdDebugPrintErrorLevel"}, "--patch", "NAME=VALUE"},
        BadValue{{"--tpl", "5"}, "--tpl", "5"}, BadValue{{"--tpl", "0"}, "--tpl", "0"},
        BadValue{{"--tpl", "notify"}, "--tpl", "notify"},
        BadValue{{"--variant", "burst-32"}, "--variant", "burst-32"}));

// A patch of a value the image does not have: the simulator cannot run it.
TEST(BriselSimBoardOptions, APatchTheModuleCannotTakeExitsThree) {
  const Result r = RunTool({"--module", BRISEL_FAKE_MODULE, "--patch", "PcdDebugPrintErrorLevelNoTable=1", "load"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("_gPcd_BinaryPatch_PcdDebugPrintErrorLevelNoTable"));
}

}  // namespace
