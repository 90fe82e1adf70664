// brisel-sim's command line: exit statuses and messages, the summary, the
// trace lines and the JSON shape. The scenarios run the simulator's stand-in
// host module (Tests/Sim/FakeModule.cpp) through --module, so the checks
// here depend on the tool, not on the driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/TestJson.h"
#include "ToolRunner.h"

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
using ::testing::Not;

using tooltest::Result;
using tooltest::RunTool;

// brisel-sim with the stand-in module and the given arguments.
Result RunFake(std::vector<std::string> args) {
  // Goes in front so that it still counts as an option when a test's own arguments hold "--",
  // which ends the options. The vector is taken by value, so the caller's list is unchanged. With
  // no arguments at all the tool still gets --module, so it reports a missing subcommand instead
  // of printing its usage.
  args.insert(args.begin(), {"--module", BRISEL_FAKE_MODULE});
  return RunTool(args);
}

// The JSON report with the trace.
nlohmann::json RunFakeJson(std::vector<std::string> args) {
  // RunFake then puts --module ahead of these two, so the command line reads --module, the module,
  // --json, --trace, then the test's own arguments.
  args.insert(args.begin(), {"--json", "--trace"});
  const Result r = RunFake(args);
  // EXPECT rather than ASSERT, because an ASSERT can be used only in a function returning void.
  // After a failed run the output is therefore still handed to the parser.
  EXPECT_EQ(r.status, 0) << r.err;
  return testjson::Parse(r.out);
}

// The trace entries of JSON output with the given kind and name.
std::vector<nlohmann::json> Entries(const nlohmann::json& j, const std::string& kind, const std::string& name = {}) {
  // The matches are copies, in trace order. Callers pass the report as a temporary and index the
  // result in the same expression or keep it in a variable, which references into the report would
  // not survive.
  std::vector<nlohmann::json> out;
  for (const auto& e : j.at("trace")) {
    if (e.at("kind") != kind) continue;
    // An empty name takes every entry of the kind. Port accesses carry no "name", and at() throws
    // on a missing key, so contains() has to be asked first.
    if (!name.empty() && (!e.contains("name") || e.at("name") != name)) continue;
    out.push_back(e);
  }
  return out;
}

// --- Exit status 0: the scenario ran ---

TEST(BriselSimCli, LoadPrintsTheSummary) {
  const Result r = RunFake({"load"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Load status:   Success\n"));
  EXPECT_THAT(r.out, HasSubstr("ResetSystem:   replaced by the driver\n"));
  // The stand-in module programs no UART: both stay at divisor latch 0.
  EXPECT_THAT(r.out, HasSubstr("Serial 0x3F8:  never programmed, nothing sent\n"));
  EXPECT_THAT(r.out, HasSubstr("Serial 0x2F8:  never programmed, nothing sent\n"));
  EXPECT_THAT(r.out, HasSubstr("Outcome:       loaded\n"));
  // Rules out both the "Trace:" heading and the "Trace entries:" count, since either one contains
  // the word.
  EXPECT_THAT(r.out, Not(HasSubstr("Trace")));
}

// The outcome depends on the board and firmware state as well as on the type asked for: with PM
// register 0x10 at 0x02 a warm request ends in cold-reset, and with neither service present a cold
// request ends in warm-reset. Type 3 comes back to the caller, and that too exits 0.
TEST(BriselSimCli, ResetStatusIsZeroWhateverTheOutcome) {
  struct Case {
    std::vector<std::string> args;
    const char* outcome;
  };
  for (const Case& c :
       {Case{{"reset", "warm"}, "warm-reset"}, Case{{"--pm", "0x10=0x02", "reset", "warm"}, "cold-reset"},
        Case{{"reset", "shutdown"}, "power-off"}, Case{{"reset", "3"}, "returned"},
        Case{{"--no-pcd-service", "--no-variable-service", "reset", "cold"}, "warm-reset"}}) {
    const Result r = RunFake(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("Outcome:       ") + c.outcome + "\n")) << c.args.back();
  }
}

// The trace comes first, written as the scenario runs, and the summary
// after it counts its entries.
TEST(BriselSimCli, TraceAddsEveryEntryInOrder) {
  const Result r = RunFake({"--trace", "reset", "warm"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Trace:\n")) << r.out;
  // The summary begins at its "Module:" line, so everything before that is the trace. The position
  // splits the output in two, and each half is checked apart.
  const auto summary = r.out.find("Module:");
  ASSERT_NE(summary, std::string::npos);
  const std::string trace = r.out.substr(0, summary);
  EXPECT_THAT(trace, HasSubstr("      0.000us  out32 0x0E8 <- 0x00000001\n"));
  EXPECT_THAT(trace, HasSubstr("out8  0x070 <- 0x0F\n"));
  EXPECT_THAT(trace, HasSubstr("event   ResetSystem type=0x1\n"));
  EXPECT_THAT(trace, HasSubstr("out8  0xCF9 <- 0x06\n"));
  // Both texts were looked for above, but in no order. Comparing their positions shows that the
  // ResetSystem event is logged before the port write that carries out the reset.
  EXPECT_LT(trace.find("ResetSystem type"), trace.find("0xCF9 <- 0x06"));
  EXPECT_TRUE(trace.ends_with("reset   warm-reset\n")) << trace;
  // One less than the number of newlines, because the "Trace:" heading takes a line of its own.
  // Six newlines, for example, mean five entries, and the summary must then say "Trace entries:
  // 5".
  const auto lines = std::count(trace.begin(), trace.end(), '\n') - 1;
  EXPECT_THAT(r.out.substr(summary),
              HasSubstr("Outcome:       warm-reset\nTrace entries: " + std::to_string(lines) + "\n"));
}

// "trace" and "trace_entries" (its length) are in the JSON object exactly
// when --trace is given; the other fields are the same either way.
TEST(BriselSimCli, TheJsonReportHasTheTraceOnlyWithTrace) {
  // Writing out the vector type for the first element settles the type of the list, so the second
  // can be given as bare braces.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"load"}, {"reset", "warm"}}) {
    nlohmann::json traced = RunFakeJson(args);
    std::vector<std::string> plainArgs = {"--json"};
    plainArgs.insert(plainArgs.end(), args.begin(), args.end());
    // Calls RunFake directly, because RunFakeJson would add --trace to the run that has to go
    // without it.
    const Result plain = RunFake(plainArgs);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const nlohmann::json untraced = testjson::Parse(plain.out);
    EXPECT_FALSE(untraced.contains("trace")) << args.back();
    ASSERT_TRUE(traced.contains("trace")) << args.back();
    EXPECT_FALSE(traced.at("trace").empty());
    EXPECT_FALSE(untraced.contains("trace_entries")) << args.back();
    EXPECT_EQ(traced.at("trace_entries"), traced.at("trace").size());
    // With the two trace fields gone, the objects are compared whole, so a field that is missing,
    // added or different on either side fails the test. This relies on two runs of the same
    // scenario giving equal reports.
    traced.erase("trace");
    traced.erase("trace_entries");
    EXPECT_EQ(traced, untraced) << args.back();
  }
}

TEST(BriselSimCli, JsonHasTheScenarioFields) {
  const nlohmann::json j = RunFakeJson({"reset", "warm"});
  EXPECT_EQ(j.at("load_status"), 0);
  EXPECT_EQ(j.at("reset_system_replaced"), true);
  EXPECT_EQ(j.at("outcome"), "warm-reset");
  // JSON has no hexadecimal numbers, so the ports are in decimal here and below: 1016 is 0x3F8,
  // 760 is 0x2F8, 3321 is 0xCF9 and 232 is 0xE8. A baud of null goes with a UART that has no
  // divisor set, which differs from a speed of 0.
  EXPECT_EQ(
      j.at("serial"),
      testjson::Parse(R"([{"port": 1016, "state": "never-programmed", "baud": null, "text": "", "bytes": 0, "lost": 0},
                                {"port": 760, "state": "never-programmed", "baud": null, "text": "", "bytes": 0, "lost": 0}])"));
  // The fake module's reset writes 0x06 to 0xCF9, and nothing to the PM
  // registers or the ACPI blocks.
  EXPECT_EQ(j.at("reset_control_writes"), testjson::Parse(R"([{"port": 3321, "width": 8, "value": 6}])"));
  EXPECT_EQ(j.at("pm_writes"), nlohmann::json::array());
  EXPECT_EQ(j.at("acpi_writes"), nlohmann::json::array());
  EXPECT_EQ(j.at("writes_left_out"), 0);
  const auto& trace = j.at("trace");
  ASSERT_FALSE(trace.empty());
  // Starts at 0, the time of the first entry, and follows the entry before. Equal times are
  // accepted, and only a step backwards fails.
  std::uint64_t last = 0;
  for (const auto& e : trace) {
    ASSERT_TRUE(e.contains("kind") && e.contains("time_ns")) << e;
    EXPECT_GE(e.at("time_ns").get<std::uint64_t>(), last);
    last = e.at("time_ns");
  }
  EXPECT_EQ(trace.front(),
            testjson::Parse(R"({"kind": "io", "time_ns": 0, "dir": "out", "width": 32, "port": 232, "value": 1})"));
  const auto io = Entries(j, "io");
  const nlohmann::json reset = {{"kind", "io"}, {"dir", "out"}, {"width", 8}, {"port", 0xCF9}, {"value", 6}};
  // The entry is taken by value, so removing its time changes a copy and leaves the list alone.
  // Without the time, the write can be compared as a whole object wherever in the run it happened.
  EXPECT_TRUE(std::any_of(io.begin(), io.end(), [&](nlohmann::json e) {
    e.erase("time_ns");
    return e == reset;
  }));
  // Exactly one installation is expected, and the ASSERT on the size also guards the indexing that
  // follows. The GUID is that of the reset architectural protocol. A null handle on entry asks
  // UEFI to create a new handle for the interface.
  const auto install = Entries(j, "service", "InstallMultipleProtocolInterfaces");
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0].at("guid"), "27CFAC88-46CC-11D4-9A38-0090273FC14D");
  EXPECT_EQ(install[0].at("status"), 0);
  EXPECT_EQ(install[0].at("handle_in"), 0);
  const auto event = Entries(j, "event", "ResetSystem");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].at("type"), 1);
  // The reset has to be the last thing traced: an entry after it would mean that the run went on
  // past the point where the machine was reset.
  EXPECT_EQ(trace.back().at("kind"), "reset");
  EXPECT_EQ(trace.back().at("outcome"), "warm-reset");
}

TEST(BriselSimCli, LoadOutcomeInJsonIsLoaded) {
  const nlohmann::json j = RunFakeJson({"load"});
  EXPECT_EQ(j.at("outcome"), "loaded");
  // With no name given this covers every event, so a plain load may signal neither a reset nor
  // either of the two firmware events.
  EXPECT_TRUE(Entries(j, "event").empty());
}

TEST(BriselSimCli, BoardAndFirmwareOptionsReachTheScenario) {
  // CMOS byte and PCD token 313.
  nlohmann::json j = RunFakeJson({"--cmos", "0x0F=0x5A", "--full-reset", "true", "load"});
  // The CMOS byte is looked for among all reads of the data port 0x71, because the offset is a
  // separate write to 0x70 and the trace may hold other reads of the same port.
  const auto ios = Entries(j, "io");
  EXPECT_TRUE(std::any_of(ios.begin(), ios.end(), [](const nlohmann::json& e) {
    return e.at("dir") == "in" && e.at("port") == 0x71 && e.at("value") == 0x5A;
  }));
  ASSERT_EQ(Entries(j, "service", "GetBool").size(), 1u);
  EXPECT_EQ(Entries(j, "service", "GetBool")[0].at("value"), 1);
  EXPECT_EQ(Entries(j, "service", "GetBool")[0].at("token"), 313);

  // The variable: present, absent, failing, and no service at all.
  j = RunFakeJson({"--variable", "1", "load"});
  auto read = Entries(j, "service", "VariableRead");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].at("guid"), "DB4B9AA9-459A-488C-A3E6-07E63CF20308");
  EXPECT_EQ(read[0].at("variable"), "ColdResetNeeded");
  EXPECT_EQ(read[0].at("status"), 0);
  EXPECT_EQ(read[0].at("value"), 1);
  // No variable was set, so the read gives EFI_NOT_FOUND. UEFI error codes have the top bit of the
  // 64-bit status set, with the error number in the low bits, here 14.
  EXPECT_EQ(Entries(RunFakeJson({"load"}), "service", "VariableRead")[0].at("status"), 0x800000000000000Eull);
  // A failing read wins over a variable that is set: the value is given, yet the status is
  // EFI_DEVICE_ERROR, number 7. This keeps a broken store apart from an absent variable. With the
  // whole service gone, checked next, there is no read in the trace at all rather than a failed
  // one.
  EXPECT_EQ(Entries(RunFakeJson({"--variable", "1", "--variable-read-fails", "load"}), "service", "VariableRead")[0].at(
                "status"),
            0x8000000000000007ull);
  EXPECT_TRUE(Entries(RunFakeJson({"--no-variable-service", "load"}), "service", "VariableRead").empty());

  // Another driver's reset protocol is found.
  const auto locate = Entries(RunFakeJson({"--reset-protocol-present", "load"}), "service", "LocateProtocol");
  EXPECT_TRUE(std::any_of(locate.begin(), locate.end(), [](const nlohmann::json& e) {
    return e.at("guid") == "27CFAC88-46CC-11D4-9A38-0090273FC14D" && e.at("status") == 0;
  }));
}

TEST(BriselSimCli, FailInstallShowsInTheLoadStatus) {
  const nlohmann::json j = RunFakeJson({"--fail-install", "load"});
  EXPECT_EQ(j.at("load_status"), 0x8000000000000009ull);  // EFI_OUT_OF_RESOURCES
  // A second run without --json, because the text summary shows the same status by name where the
  // report holds the number.
  const Result r = RunFake({"--fail-install", "load"});
  EXPECT_THAT(r.out, HasSubstr("Load status:   Out of Resources\n"));
}

TEST(BriselSimCli, ExitAndVirtualSignalTheFirmwareEvents) {
  nlohmann::json j = RunFakeJson({"--exit-boot-services", "load"});
  EXPECT_EQ(Entries(j, "event", "ExitBootServices").size(), 1u);
  EXPECT_TRUE(Entries(j, "event", "SetVirtualAddressMap").empty());
  j = RunFakeJson({"--virtual", "reset", "warm"});  // --virtual implies the exit
  EXPECT_EQ(Entries(j, "event", "ExitBootServices").size(), 1u);
  EXPECT_EQ(Entries(j, "event", "SetVirtualAddressMap").size(), 1u);
  // One pointer is converted when the address map changes, and the ASSERT guards the indexing on
  // the next line. The reset asked for in the same run must still reach its outcome afterwards.
  ASSERT_EQ(Entries(j, "service", "ConvertPointer").size(), 1u);
  EXPECT_EQ(Entries(j, "service", "ConvertPointer")[0].at("status"), 0);
  EXPECT_EQ(j.at("outcome"), "warm-reset");
}

TEST(BriselSimCli, ResetTypeAcceptsNamesAndNumbers) {
  struct Case {
    const char* type;
    unsigned value;
  };
  // Names, decimal and hexadecimal all map to the number passed to ResetSystem, including numbers
  // that have no name. 4294967295 is the largest 32-bit value; one more, 0x100000000, is refused
  // in the usage cases below.
  for (const Case c : {Case{"cold", 0}, Case{"warm", 1}, Case{"shutdown", 2}, Case{"3", 3}, Case{"0x7", 7},
                       Case{"4294967295", 0xFFFFFFFF}}) {
    const auto event = Entries(RunFakeJson({"reset", c.type}), "event", "ResetSystem");
    ASSERT_EQ(event.size(), 1u) << c.type;
    EXPECT_EQ(event[0].at("type"), c.value) << c.type;
  }
}

// --- Exit status 2: bad usage, one line naming the argument ---

struct UsageCase {
  std::vector<std::string> args;
  // Text that the error line must contain. It is the offending argument where there is one to
  // quote, and otherwise the form that was expected, such as INDEX=VALUE for "--pm 5".
  const char* named;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UsageCase. A failing case is then shown as the command line it stands for, for example
// "brisel-sim reset sideways", instead of as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << "brisel-sim";
  for (const std::string& a : c.args) *os << " " << a;
}

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, ExitsTwoWithOneLineNamingTheArgument) {
  const UsageCase& c = GetParam();
  const Result r = RunFake(c.args);
  EXPECT_EQ(r.status, 2);
  // Nothing on the standard output means the arguments were refused before any part of a report or
  // trace was written.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(c.named));
  EXPECT_TRUE(r.err.starts_with("brisel-sim: ")) << r.err;
  // A single newline keeps the message to one line, so the full usage text may not be printed
  // along with it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Several rows sit just past a limit: 256 for a PM index and 0x100 for its value, which are bytes,
// 128 for a CMOS offset, which ends at 127, and 0 for the access number of --interrupt, which
// counts from 1. Others leave out the separator or give a word where a number belongs. A new
// option that takes a value needs rows of both sorts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsage,
    ::testing::Values(UsageCase{{"--bogus", "load"}, "--bogus"}, UsageCase{{"frobnicate"}, "frobnicate"},
                      UsageCase{{}, "subcommand"}, UsageCase{{"reset"}, "TYPE"},
                      UsageCase{{"reset", "sideways"}, "sideways"}, UsageCase{{"reset", "0x100000000"}, "0x100000000"},
                      UsageCase{{"--pm", "0x1G=1", "load"}, "0x1G"}, UsageCase{{"--pm", "256=1", "load"}, "256"},
                      UsageCase{{"--pm", "1=0x100", "load"}, "0x100"}, UsageCase{{"--pm", "5", "load"}, "INDEX=VALUE"},
                      UsageCase{{"--cmos", "128=0", "load"}, "128"}, UsageCase{{"--cmos", "1=-1", "load"}, "-1"},
                      UsageCase{{"--variable", "300", "load"}, "300"},
                      UsageCase{{"--variable", "", "load"}, "--variable"},
                      UsageCase{{"--full-reset", "yes", "load"}, "yes"},
                      UsageCase{{"--watchdog", "soon", "load"}, "soon"},
                      UsageCase{{"--interrupt", "0:cold", "load"}, "N counts port accesses from 1"},
                      UsageCase{{"--interrupt", "5", "load"}, "N:TYPE[:nmi|mce]"},
                      UsageCase{{"--interrupt", "5:sideways", "load"}, "sideways"},
                      UsageCase{{"--second-processor", "7", "load"}, "N:TYPE"},
                      UsageCase{{"--second-processor", "7:cold:nmi", "load"}, "cold:nmi"},
                      UsageCase{{"--variant", "default", "--module", "x.so", "load"}, "--module"},
                      // "--" ends the options: what follows is never one.
                      UsageCase{{"--"}, "a command must follow"}, UsageCase{{"--", "load", "--trace"}, "'--trace'"},
                      UsageCase{{"reset", "--", "--trace"}, "'--trace'"},
                      // File arguments are checked before anything reads them.
                      UsageCase{{"--board", "/", "load"}, "--board /: is a directory"},
                      UsageCase{{"--board", "/dev/zero", "load"}, "--board /dev/zero: not a regular file"},
                      UsageCase{{"image-report", "/dev/zero"}, "image-report /dev/zero: not a regular file"}));

// The loaders' own files, without the stand-in module.
TEST(BriselSimCli, AModuleOrImageThatIsNoFileExitsTwo) {
  // Here the named text is the whole message after the program's name, and it is compared for
  // equality rather than searched for.
  for (const UsageCase& c : {UsageCase{{"--image", "/dev/zero", "load"},
                                       "--image /dev/zero: not a regular file (a device, a pipe or a socket)"},
                             UsageCase{{"--module", "/", "load"}, "--module /: is a directory"}}) {
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.err, std::string("brisel-sim: ") + c.named + "\n");
  }
}

TEST(BriselSimCli, TheOptionsEndAtDoubleDash) {
  const Result r = RunFake({"--trace", "--", "reset", "warm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Trace:\n"));
  EXPECT_THAT(r.out, HasSubstr("Outcome:       warm-reset\n"));
}

// --- Exit status 3: the simulator cannot run the scenario ---

TEST(BriselSimCli, AMissingOrBrokenModuleExitsThree) {
  // A path that does not exist exits 3, while one that exists but is a directory or a device exits
  // 2, as tested above. Scripts that tell the two statuses apart depend on this.
  Result r = RunTool({"--module", "/nonexistent/Brisel-x.so", "load"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "brisel-sim: cannot load module /nonexistent/Brisel-x.so: no such file\n");

  const std::string notAModule = tooltest::TempPath("not-a-module.so");
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before brisel-sim opens it.
  std::ofstream(notAModule) << "plain text\n";
  r = RunTool({"--module", notAModule, "reset", "warm"});
  EXPECT_EQ(r.status, 3);
  // Only the start of the message is fixed, since the reason that follows may come from the
  // system's loader and vary between systems.
  EXPECT_THAT(r.err, HasSubstr("cannot load module " + notAModule));
  EXPECT_EQ(r.out, "");
}

// --- Exit status 1: an outcome --expect did not name ---

TEST(BriselSimCli, ExpectNamesTheOutcomesThatExitZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // the one line on stderr, when not met
  };
  // Alternatives can be separated by commas or given by repeating --expect, and the run passes if
  // the outcome is any one of them. Shutdown, for example, ends in power-off and is met by the
  // second --expect. When none fits, the message joins them with "or".
  const Case cases[] = {
      {{"--expect", "warm-reset", "reset", "warm"}, 0, ""},
      {{"--expect", "cold-reset", "reset", "warm"},
       1,
       "brisel-sim: expected cold-reset, but the scenario ended in warm-reset\n"},
      {{"--expect", "cold-reset,warm-reset", "reset", "warm"}, 0, ""},
      {{"--expect", "cold-reset", "--expect", "power-off", "reset", "shutdown"}, 0, ""},
      {{"--expect", "cold-reset,full-reset", "reset", "3"},
       1,
       "brisel-sim: expected cold-reset or full-reset, but the scenario ended in returned\n"},
      {{"--expect", "loaded", "--exit-boot-services", "--fail", "LocateProtocol:1", "load"}, 0, ""},
  };
  for (const Case& c : cases) {
    const Result r = RunFake(c.args);
    // The second argument is the value of --expect and serves as the label, so each row has to
    // begin with that option.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.says) << c.args[1];
    // The report is written all the same.
    EXPECT_THAT(r.out, HasSubstr("Outcome:       ")) << c.args[1];
  }
  // One unknown outcome makes the whole list bad usage, even though warm-reset, which the run
  // would have met, stands beside it. A misspelt outcome thus exits 2 and cannot pass for an unmet
  // expectation, which exits 1.
  const Result bad = RunFake({"--expect", "warm-reset,reboot", "reset", "warm"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--expect warm-reset,reboot: 'reboot' is not an outcome (loaded, returned, "));
}

// A fault: the line says why.
TEST(BriselSimCli, AnUnmetExpectationOfAFaultSaysItsReason) {
  // TPL 31 is the highest level UEFI defines. Running the entry point there and then signalling
  // the exit from boot services ends the scenario in a fault, whose reason must follow on the same
  // line.
  const Result r = RunFake({"--expect", "warm-reset", "--exit-boot-services", "--tpl", "31", "load"});
  ASSERT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, testing::StartsWith("brisel-sim: expected warm-reset, but the scenario ended in fault: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// --- Exit status 3: an output that cannot be written ---

// The standard output on a full disk: the report is lost, and brisel-sim says
// so and fails, whether the run wrote little or much.
TEST(BriselSimCli, AFullStandardOutputIsAnError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"load"}, std::vector<std::string>{"--json", "--trace", "reset", "warm"}}) {
    // The shell command is built by hand because the standard output has to go to /dev/full, where
    // every write fails for lack of space. The paths are quoted but the arguments are not, so
    // these must stay plain words.
    std::string command = std::string("'") + BRISEL_SIM + "' --module '" + BRISEL_FAKE_MODULE + "'";
    for (const std::string& a : args) command += " " + a;
    const std::string err = tooltest::TempPath("full.err");
    const int raw = std::system((command + " >/dev/full 2>'" + err + "'").c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS means something only after
    // WIFEXITED has shown that the shell ended normally.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 3) << args.back();
    EXPECT_EQ(tooltest::Slurp(err), "brisel-sim: cannot write the standard output: No space left on device\n");
  }
}

// A run ended by SIGTERM or SIGINT (a timeout, ^C) keeps every trace line it
// had written: the output goes out before the signal ends the process. The
// variant that loops after an assertion report does so after a failed
// installation, with the watchdog off, once it has written 0x4C6F6F70
// ("Loop") to port 0xE8.
TEST(BriselSimCli, TheOutputIsWrittenOutWhenASignalEndsTheRun) {
  for (const char* signal : {"TERM", "INT"}) {
    const std::string out = tooltest::TempPath(std::string("signal-") + signal + ".out");
    // timeout sends the signal after one second, so each pass takes about that long. Standard
    // error goes to the same file, and a message printed on the way out would therefore break the
    // check of the last line.
    const std::string command = std::string("timeout -s ") + signal + " 1 '" + BRISEL_SIM +
                                "' --variant assert-deadloop --fail-install --watchdog 0 --trace load >'" + out +
                                "' 2>&1";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 124) << signal;  // timeout's status: the run was ended
    const std::string text = tooltest::Slurp(out);
    EXPECT_TRUE(text.starts_with("Trace:\n")) << signal;
    // The newline is part of the expected ending: the last line has to be complete, with nothing
    // cut off and nothing written after it.
    EXPECT_TRUE(text.ends_with("  out32 0x0E8 <- 0x4C6F6F70\n")) << signal << ": " << text.substr(text.size() - 200);
  }
}

// --- Help ---

// --help wrapped to 80 columns when its output is no terminal, the options
// in their groups, then the diff options, examples, exit statuses, the
// services --fail takes and the variants; --version; and with no arguments,
// the usage on stderr and exit status 2.
TEST(BriselSimCli, HelpIsWrappedAndGroupedWithExamplesAndExitStatuses) {
  const Result r = RunTool({"--help"});
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // Each search starts where the heading before was found, which checks the order as well as the
  // presence. A missing heading leaves the position where it was, so the later ones are still
  // checked.
  std::size_t at = 0;
  for (const char* heading :
       {"Usage: brisel-sim [OPTIONS] load\n", "\nScenario:\n", "\nBoard state:\n", "\nFirmware:\n", "\nFaults:\n",
        "\nOutput:\n", "\nComparing two reports (diff A B):\n", "\nOther:\n", "\nExamples:\n", "\nExit status:\n",
        "\nServices --fail can fail", "\nBuild variants (--variant NAME):\n"}) {
    const std::size_t found = r.out.find(heading, at);
    EXPECT_NE(found, std::string::npos) << heading;
    if (found != std::string::npos) at = found;
  }
  // Wrapping can break a sentence anywhere, so long phrases are looked for in the unwrapped text.
  // The headings and the example are checked in the output as printed.
  const std::string help = tooltest::Unwrapped(r.out);
  for (const char* line : {"\n  0   the scenario ran, whatever its outcome (diff: the reports agree)\n",
                           "\n  1   the scenario ended in an outcome that --expect did not name",
                           "\n  2   bad input:", "\n  3   it could not run", "\n  --context N ", "\n  --first ",
                           "\n  --gtkw FILE ", "\n  --expect OUTCOME[,OUTCOME]"}) {
    EXPECT_THAT(help, HasSubstr(line)) << line;
  }

  EXPECT_THAT(r.out, HasSubstr("\nExamples:\n  brisel-sim --print-level 0x40 reset warm\n      A warm reset"));

  const Result version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // MatchesRegex has to match the whole output, so nothing may come before or after the three-part
  // version number.
  EXPECT_THAT(version.out, testing::MatchesRegex("brisel-sim [0-9]+\\.[0-9]+\\.[0-9]+\n"));

  // Goes through RunTool because RunFake would add --module and the command line would no longer
  // be empty. This case prints the usage first and then the reason, unlike the other usage errors,
  // which keep to one line.
  const Result none = RunTool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("Usage: brisel-sim [OPTIONS] load\n")) << none.err;
  EXPECT_THAT(none.err, HasSubstr("brisel-sim: a command is needed (brisel-sim --help says more)\n"));
}

TEST(BriselSimCli, HelpDescribesEveryOption) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* option :
       {"--pm", "--cmos", "--variable", "--no-variable-service", "--variable-read-fails", "--full-reset",
        "--no-pcd-service", "--reset-protocol-present", "--fail-install", "--exit-boot-services", "--virtual",
        "--variant", "--module", "--watchdog", "--trace", "--json", "load", "reset"}) {
    EXPECT_THAT(r.out, HasSubstr(option)) << option;
  }
  EXPECT_THAT(r.out, HasSubstr("27CFAC88-46CC-11D4-9A38-0090273FC14D"));
  EXPECT_THAT(r.out, HasSubstr("DB4B9AA9-459A-488C-A3E6-07E63CF20308"));
  // Asking for help takes precedence over the missing TYPE: "reset" alone is bad usage with status
  // 2, but with --help it exits 0 and lists the accepted types.
  const Result reset = RunTool({"reset", "--help"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_THAT(reset.out, HasSubstr("TYPE: cold | warm | shutdown | platform-specific | a number"));
}

}  // namespace
