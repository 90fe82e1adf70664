// brisel-sim --board: a board description file puts the board in its state
// before the load; with a PCI variant the trace shows the discovery walk,
// each configuration data access with the function and register it reached;
// a file it cannot take ends the run with exit status 2 and the place of the
// fault; the other options apply on top of the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "Tests/TestJson.h"
#include "ToolRunner.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tooltest::Result;
using tooltest::RunTool;

std::string Example(const std::string& name) { return std::string(BRISEL_BOARDS_DIR) + "/" + name + ".json"; }

std::string WriteBoard(const std::string& name, const std::string& text) {
  const std::string path = tooltest::TempPath(name);
  std::ofstream(path) << text;
  return path;
}

TEST(BriselSimBoardFile, ABridgeVariantOnItsBoardShowsTheDiscoveryWalkInTheTrace) {
  const Result r =
      RunTool({"--variant", "pci-uart-bridge1", "--board", Example("pci-uart-bridge1"), "load", "--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Load status:   Success"));
  // The bridge's bus numbers and window, the UART's BARs, then decoding: the
  // UART's command register before the bridge's.
  const std::vector<std::string> walk = {
      "in8   0xCFD -> 0x01   ; cfg 00:1C.0 reg 0x19",       "in8   0xCFE -> 0x01   ; cfg 00:1C.0 reg 0x1A",
      "in8   0xCFD -> 0xE0   ; cfg 00:1C.0 reg 0x1D",       "in8   0xCFC -> 0xE0   ; cfg 00:1C.0 reg 0x1C",
      "in32  0xCFC -> 0x00000000   ; cfg 01:00.0 reg 0x10", "in32  0xCFC -> 0x0000E001   ; cfg 01:00.0 reg 0x14",
      "out16 0xCFC <- 0x0001   ; cfg 01:00.0 reg 0x04",     "out16 0xCFC <- 0x0001   ; cfg 00:1C.0 reg 0x04",
  };
  std::size_t at = 0;
  for (const std::string& line : walk) {
    const std::size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "after the earlier lines: " << line;
    at = found + line.size();
  }
  EXPECT_THAT(r.out, HasSubstr("cpu     cli\n"));
  EXPECT_THAT(r.out, HasSubstr("PCI UART 01:00.0: BAR1 0x0000E001, command 0x0001, D0, FIFOs on\n"));
}

TEST(BriselSimBoardFile, TheJsonReportCarriesThePciUartsState) {
  const Result r = RunTool({"--json", "--variant", "pci-uart-pm", "--board", Example("pci-uart-pm"), "load"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = testjson::Parse(r.out);
  EXPECT_EQ(j.at("pci_uarts"), testjson::Parse(R"([{"function": "01:00.0", "bar": 0, "bar_value": 59393,
                                                          "command": 1, "power_state": 0, "fifos": true}])"));
}

// Without a PCI serial device list the console never looks at PCI: the
// board's UART stays as the file left it.
TEST(BriselSimBoardFile, TheShippingVariantLeavesAPciBoardAlone) {
  const Result r = RunTool({"--json", "--trace", "--variant", "default", "--board", Example("pci-uart-bus0"), "load"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = testjson::Parse(r.out);
  for (const auto& e : j.at("trace")) {
    if (e.at("kind") == "io") {
      EXPECT_FALSE(e.at("port") == 0xCF8 || e.at("port") == 0xCFC) << e.dump();
    }
  }
  EXPECT_EQ(j.at("pci_uarts").at(0).at("bar_value"), 1);
  EXPECT_EQ(j.at("pci_uarts").at(0).at("command"), 0);
}

TEST(BriselSimBoardFile, OtherOptionsApplyOnTopOfTheFile) {
  const std::string board =
      WriteBoard("speed-board.json", R"({"cmos": {"0x6F": "0x06"}, "uarts": {"0x2F8": {"state": "absent"}}})");
  const auto baud = [](const Result& r, unsigned port) {
    const nlohmann::json j = testjson::Parse(r.out);
    for (const auto& s : j.at("serial")) {
      if (s.at("port") == port) return nlohmann::json(s.at("baud"));
    }
    return nlohmann::json();
  };
  const Result fromFile = RunTool({"--json", "--board", board, "load"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(baud(fromFile, 0x3F8), 9600);
  EXPECT_EQ(baud(fromFile, 0x2F8), nullptr);  // absent: never programmed
  const Result overridden = RunTool({"--json", "--board", board, "--cmos", "0x6F=0x02", "load"});
  ASSERT_EQ(overridden.status, 0) << overridden.err;
  EXPECT_EQ(baud(overridden, 0x3F8), 57600);
}

TEST(BriselSimBoardFile, AFileItCannotTakeExitsWithStatus2NamingThePlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "brisel-sim: --board: PATH": the whole error stream
  } const cases[] = {
      {"syntax.json",
       "{\n  \"devices\": [\n    { \"device\": 1,\n      \"bars\": [ { \"kind\": \"io\", \"size\": 0x8 } ] }\n  ]\n}\n",
       ":4:42: not valid JSON: syntax error while parsing object - invalid literal; last read: '0x'; expected '}'\n"},
      {"size.json", R"({"devices": [{"device": 1}, {"device": 2, "bars": [{"kind": "io", "size": 12}]}]})",
       ": devices[1].bars[0].size: expected a power of two from 4 to 256 (an I/O BAR), not 12\n"},
      {"bus.json", R"({"devices": [{"bus": 2, "device": 0}]})", ": devices[0].bus: no bridge has secondary bus 0x2\n"},
      // Files that crashed the tool or flooded its error stream.
      {"huge-number.json", R"({"apicId": 1e400})", ": apicId: 1e400 is out of range\n"},
      {"deep.json", std::string(100000, '[') + std::string(100000, ']'),
       ": [0][0][0][0][0][0][0][0]: nested more than 8 levels deep\n"},
      {"long-array.json",
       [] {
         std::string text = "{\"apicId\": [1";
         for (int i = 1; i < 2000000; ++i) text += ",1";
         return text + "]}";
       }(),
       ": the board file is larger than 1048576 bytes\n"},
      {"long-value.json",
       [] {
         std::string text = "{\"apicId\": [1";
         for (int i = 1; i < 400000; ++i) text += ",1";
         return text + "]}";
       }(),
       ": apicId: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not "
       "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1...\n"},
      // Boards that cannot be.
      {"twice.json", R"({"cmos": {"0x10": 1, "16": 2}})", ": cmos.16: given twice (also as cmos.0x10)\n"},
      {"overlap.json", R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 2},
                                        {"device": 2, "secondaryBus": 2, "subordinateBus": 2}]})",
       ": bridges[1]: buses 0x2 to 0x2 overlap buses 0x1 to 0x2 of bridges[0], on the same bus 0x0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteBoard(c.name, c.text);
    const Result r = RunTool({"--board", path, "load"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brisel-sim: --board: " + path + c.message);
    EXPECT_EQ(r.out, "");
  }
  const Result missing = RunTool({"--board", ::testing::TempDir() + "/none.json", "load"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("none.json: cannot open the board file"));
}

TEST(BriselSimBoardFile, HelpNamesTheOption) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("--board FILE"));
  EXPECT_THAT(r.out, HasSubstr("boards/README.md"));
}

// A board file may name the build variant it describes: brisel-sim runs
// that variant's host build when no build is named, and warns in one line
// when the build that runs does not look for the board's PCI UART where the
// board has it (its PCI serial device list: the bridges from bus 0 down,
// then the UART).
TEST(BriselSimBoardFile, TheBoardsVariantPicksTheBuildAndAnotherOneIsWarnedOf) {
  struct Case {
    std::vector<std::string> args;
    const char* module;   // the host build that ran
    const char* warning;  // the one line on stderr, "" for none
  };
  const Case cases[] = {
      {{"--board", Example("pci-uart-bridge2"), "load"}, "Brisel-pci-uart-bridge2.so", ""},
      {{"--board", Example("pci-uart-mmio"), "load"}, "Brisel-pci-uart-mmio.so", ""},
      {{"--board", Example("pci-uart-bridge2"), "--variant", "pci-uart-bridge1", "load"},
       "Brisel-pci-uart-bridge1.so",
       "brisel-sim: warning: the board's PCI UART at 02:00.0 is not the one the build pci-uart-bridge1 looks for, at "
       "01:00.0 (--variant names the build to run)\n"},
      {{"--board", Example("pci-uart-bus0"), "--variant", "pci-uart-bridge1", "load"},
       "Brisel-pci-uart-bridge1.so",
       "brisel-sim: warning: the board's PCI UART at 00:14.0 is not the one the build pci-uart-bridge1 looks for: it "
       "goes through a bridge at 00:1C.0, which the board does not have (--variant names the build to run)\n"},
      {{"--board", Example("pci-uart-bridge1"), "--variant", "default", "load"},
       "Brisel-default.so",
       "brisel-sim: warning: the board's PCI UART at 01:00.0 is one the build default does not look for: it has no "
       "PCI serial device list (--variant names the build to run)\n"},
      // The right build named again: no warning.
      {{"--board", Example("pci-uart-pm"), "--variant", "pci-uart-pm", "load"}, "Brisel-pci-uart-pm.so", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const Result r = RunTool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("/host/") + c.module + "\n"));
    EXPECT_EQ(r.err, c.warning);
  }
  const Result unknown =
      RunTool({"--board", WriteBoard("variant-unknown.json", R"({"variant": "pci-uart-bus9"})"), "load"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("--board: variant 'pci-uart-bus9' is not a build variant (default, "));
  const Result number = RunTool({"--board", WriteBoard("variant-number.json", R"({"variant": 5})"), "load"});
  EXPECT_EQ(number.status, 2);
  EXPECT_THAT(number.err, HasSubstr("variant: expected a string, not 5"));
}

}  // namespace
