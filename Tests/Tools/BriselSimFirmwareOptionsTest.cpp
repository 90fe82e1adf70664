// brisel-sim's firmware options --fail and --reset-tpl on a run of the
// shipping module: which call fails and with what, the TPL ResetSystem is
// called at, their errors and their help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ToolRunner.h"

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

using tooltest::Result;
using tooltest::RunJson;
using tooltest::RunTool;

// The service calls named name, in order.
std::vector<nlohmann::json> Calls(const nlohmann::json& j, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : j.at("trace")) {
    if (e.at("kind") == "service" && e.at("name") == name) out.push_back(e);
  }
  return out;
}

// The trace entries after the ResetSystem event.
std::vector<nlohmann::json> AfterResetSystem(const nlohmann::json& j) {
  std::vector<nlohmann::json> out;
  bool seen = false;
  for (const auto& e : j.at("trace")) {
    if (seen) out.push_back(e);
    seen = seen || (e.at("kind") == "event" && e.at("name") == "ResetSystem");
  }
  return out;
}

constexpr std::uint64_t kNotReady = 0x8000000000000006ull;
constexpr std::uint64_t kOutOfResources = 0x8000000000000009ull;
constexpr std::uint64_t kAborted = 0x8000000000000015ull;

// Every name --help lists, each in a scenario that reaches the call that is
// to fail; what the scenario then shows.
struct FailCase {
  const char* name;
  unsigned nth;
  const char* status;  // as given after '=', or nullptr for the default
  std::uint64_t expected;
  std::vector<std::string> scenario;
  const char* outcome;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name << ":" << c.nth; }

class FailOption : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailOption, TheNthCallReturnsTheStatusWithoutDoingItsWork) {
  const FailCase& c = GetParam();
  std::string fail = std::string(c.name) + ":" + std::to_string(c.nth);
  if (c.status != nullptr) fail += std::string("=") + c.status;
  std::vector<std::string> args = {"--fail", fail};
  args.insert(args.end(), c.scenario.begin(), c.scenario.end());
  const nlohmann::json j = RunJson(args);

  const auto calls = Calls(j, c.name);
  ASSERT_GE(calls.size(), c.nth) << j.dump(1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].dump());
    if (i + 1 == c.nth) {
      EXPECT_EQ(calls[i].at("status"), c.expected);
      EXPECT_EQ(calls[i].value("injected", 0), 1);
    } else {
      EXPECT_FALSE(calls[i].contains("injected"));
    }
  }
  EXPECT_EQ(j.at("outcome"), c.outcome);
}

const FailCase kFailCases[] = {
    // The load's LocateProtocol of the reset architectural protocol: any
    // status but Not Found refuses the load.
    {"LocateProtocol", 1, "EFI_NOT_READY", kNotReady, {"load"}, "loaded"},
    // The second install is the reset architectural protocol's.
    {"InstallMultipleProtocolInterfaces", 2, nullptr, kOutOfResources, {"load"}, "loaded"},
    {"UninstallMultipleProtocolInterfaces",
     1,
     "0x8000000000000015",
     kAborted,
     {"--reset-protocol-present", "load"},
     "loaded"},
    {"CreateEvent", 3, "EFI_OUT_OF_RESOURCES", kOutOfResources, {"load"}, "loaded"},
    // A status name in any case.
    {"CreateEvent", 2, "efi_Out_Of_Resources", kOutOfResources, {"load"}, "loaded"},
    {"CloseEvent", 2, "EFI_NOT_READY", kNotReady, {"--reset-protocol-present", "load"}, "loaded"},
    {"ConvertPointer", 1, "EFI_NOT_READY", kNotReady, {"--virtual", "load"}, "loaded"},
    // A failed read leaves the warm reset warm; a failed clear still gives
    // the cold reset.
    {"VariableRead", 1, "EFI_NOT_READY", kNotReady, {"--variable", "1", "reset", "warm"}, "warm-reset"},
    {"VariableWrite", 1, nullptr, kOutOfResources, {"--variable", "1", "reset", "warm"}, "cold-reset"},
};

INSTANTIATE_TEST_SUITE_P(BriselSimFirmwareOptions, FailOption, ::testing::ValuesIn(kFailCases), [](const auto& info) {
  return std::string(info.param.name) + std::to_string(info.param.nth);
});

TEST(BriselSimFirmwareOptions, FailIsRepeatable) {
  const nlohmann::json j = RunJson({"--fail", "CreateEvent:1", "--fail", "CreateEvent:3=EFI_NOT_READY", "load"});
  const auto calls = Calls(j, "CreateEvent");
  ASSERT_EQ(calls.size(), 3u) << j.dump(1);
  EXPECT_EQ(calls[0].at("status"), kOutOfResources);
  EXPECT_EQ(calls[1].at("status"), 0);
  EXPECT_EQ(calls[2].at("status"), kNotReady);
}

// --- --reset-tpl ---

// At TPL_APPLICATION and TPL_CALLBACK the warm reset asks for
// "ColdResetNeeded" and becomes cold; above TPL_CALLBACK it stays warm, at
// TPL_HIGH_LEVEL without a single service call.
TEST(BriselSimFirmwareOptions, ResetSystemIsCalledAtTheTplGiven) {
  struct Case {
    const char* tpl;
    unsigned probed;  // the TPL RaiseTPL reports, 0: no call at all
    const char* outcome;
  } const cases[] = {{"4", 4, "cold-reset"}, {"8", 8, "cold-reset"}, {"16", 16, "warm-reset"}, {"31", 0, "warm-reset"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tpl);
    const nlohmann::json j = RunJson({"--variable", "1", "--reset-tpl", c.tpl, "reset", "warm"});
    EXPECT_EQ(j.at("outcome"), c.outcome);
    std::vector<nlohmann::json> services;
    for (const auto& e : AfterResetSystem(j)) {
      if (e.at("kind") == "service") services.push_back(e);
      EXPECT_NE(e.at("kind"), "fault") << e;
    }
    if (c.probed == 0) {
      EXPECT_TRUE(services.empty()) << j.dump(1);
    } else {
      ASSERT_FALSE(services.empty());
      EXPECT_EQ(services.front().at("name"), "RaiseTPL");
      EXPECT_EQ(services.front().at("value"), c.probed);
    }
  }
}

TEST(BriselSimFirmwareOptions, HelpListsTheFailableServicesAndTheResetTpl) {
  Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  r.out = tooltest::Unwrapped(r.out);
  for (const char* text :
       {"--fail", "NAME:N[=STATUS]", "EFI_OUT_OF_RESOURCES", "--reset-tpl", "The TPL at which ResetSystem is called",
        "Services --fail can fail (--fail NAME:N):\n  LocateProtocol, "
        "InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces, CreateEvent, "
        "CloseEvent, ConvertPointer, VariableRead, VariableWrite\n"}) {
    EXPECT_THAT(r.out, HasSubstr(text)) << text;
  }
}

TEST(BriselSimFirmwareOptions, BadValuesExitTwoNamingThem) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } const cases[] = {
      {{"--fail", "RaiseTPL:1", "load"}, "RaiseTPL"},  // returns no status
      {{"--fail", "GetBool:1", "load"}, "GetBool"},    // nor does this
      {{"--fail", "CreateEvent", "load"}, "NAME:N[=STATUS]"},
      {{"--fail", "CreateEvent:0", "load"}, "from 1"},
      {{"--fail", "CreateEvent:x", "load"}, "'x'"},
      {{"--fail", "CreateEvent:1=EFI_BOGUS", "load"}, "EFI_BOGUS"},
      // The same call twice, whatever the statuses: which one would win?
      {{"--fail", "LocateProtocol:1", "--fail", "LocateProtocol:1=EFI_NOT_FOUND", "load"},
       "--fail LocateProtocol:1=EFI_NOT_FOUND: call 1 of LocateProtocol is failed already (by an earlier --fail)"},
      {{"--reset-tpl", "5", "load"}, "--reset-tpl 5"},
      {{"--reset-tpl", "high", "load"}, "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.named));
  }
}

}  // namespace
