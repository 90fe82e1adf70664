// brisel-sim diff A B: exit statuses, every place where the traces part ways
// with its context in the readable trace format (or the first only), the
// alignment's count, and what the options leave out. The reports come from
// the stand-in host module, and for a reset's many places from the shipping
// build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/TestJson.h"
#include "ToolRunner.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using tooltest::Result;
using tooltest::RunTool;

// The text report (--json --trace) of the stand-in module, in a file.
std::string Report(const std::string& name, std::vector<std::string> args, bool json = true) {
  args.insert(args.begin(), {"--module", BRISEL_FAKE_MODULE, "--trace"});
  if (json) args.insert(args.begin(), "--json");
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string path = tooltest::TempPath("diff-" + name);
  std::ofstream(path) << r.out;
  return path;
}

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = tooltest::TempPath("diff-" + name);
  std::ofstream(path) << text;
  return path;
}

nlohmann::json Read(const std::string& path) { return testjson::Parse(tooltest::Slurp(path)); }

Result Diff(std::vector<std::string> args) {
  args.insert(args.begin(), "diff");
  return RunTool(args);
}

TEST(BriselSimDiff, IdenticalReportsAgree) {
  const std::string a = Report("warm-a.json", {"reset", "warm"});
  const std::string b = Report("warm-b.json", {"reset", "warm"});
  const Result r = Diff({a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("agree"));
  const Result j = Diff({"--json", a, b});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(testjson::Parse(j.out).at("same"), true);
}

// Warm and cold reset part ways at the ResetSystem event: the entries
// around the first difference as brisel-sim --trace writes them.
TEST(BriselSimDiff, AWarmAndAColdResetPartWaysAtTheResetEvent) {
  const std::string warm = Report("warm.json", {"reset", "warm"});
  const std::string cold = Report("cold.json", {"reset", "cold"});
  const Result r = Diff({warm, cold});
  ASSERT_EQ(r.status, 1) << r.err;
  std::size_t event = 0;
  const nlohmann::json warmReport = Read(warm);
  for (const auto& e : warmReport.at("trace")) {
    if (e.at("kind") == "event") break;
    ++event;
  }
  // Three entries of context before the place.
  EXPECT_THAT(r.out, HasSubstr("part ways in 1 place"));
  EXPECT_THAT(r.out, HasSubstr("\n@@ entry " + std::to_string(event - 3) + " of A, " + std::to_string(event - 3) +
                               " of B @@\n"));
  EXPECT_THAT(Diff({"--first", warm, cold}).out,
              HasSubstr("part ways at entry " + std::to_string(event) + " of A and " + std::to_string(event) +
                        " of B (" + std::to_string(warmReport.at("trace").size()) + " and " +
                        std::to_string(warmReport.at("trace").size()) + " entries; - only in A, + only in B):\n"));
  EXPECT_THAT(r.out, HasSubstr("\n-      11.000us  event   ResetSystem type=0x1\n"));
  EXPECT_THAT(r.out, HasSubstr("\n+      11.000us  event   ResetSystem type=0x0\n"));
  // Context: the entry before, in the readable trace's own line.
  const std::string text = tooltest::Slurp(Report("warm.txt", {"reset", "warm"}, false));
  const auto eventLine = text.find("event   ResetSystem");
  ASSERT_NE(eventLine, std::string::npos);
  const auto lineStart = text.rfind('\n', text.rfind('\n', eventLine) - 1) + 1;
  const std::string before = text.substr(lineStart, text.rfind('\n', eventLine) - lineStart);
  EXPECT_THAT(r.out, HasSubstr("\n  " + before + "\n-"));
  EXPECT_THAT(r.out, HasSubstr("2 entries differ in all: 1 only in A, 1 only in B, in 1 place.\n"));
}

// The shipping build's warm and cold resets part ways in several places: the
// ResetSystem event's type, the policy each reads (the variable for a warm
// reset, the PCD for a cold one), the PM register 0x10 bit 1 written back,
// and the outcome, with the two writes to 0xCF9 between the last two as
// context. Each place is shown, headed by its first entry; --context 0
// shows only the entries that differ; --first only the first place.
TEST(BriselSimDiff, AWarmAndAColdResetShowEveryPlaceTheyPartWays) {
  const auto record = [](const std::string& name, const std::string& type) {
    const Result r = RunTool({"--json", "--trace", "reset", type});
    EXPECT_EQ(r.status, 0) << r.err;
    return Write(name, r.out);
  };
  const std::string warm = record("shipping-warm.json", "warm"), cold = record("shipping-cold.json", "cold");
  const Result r = Diff({warm, cold});
  ASSERT_EQ(r.status, 1) << r.err;
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_THAT(r.out, HasSubstr("The traces part ways in 4 places"));
  EXPECT_THAT(
      r.out,
      HasSubstr("\n-      78.000us  event   ResetSystem type=0x1\n+      78.000us  event   ResetSystem type=0x0\n"));
  EXPECT_THAT(r.out, HasSubstr("\n-      84.000us  out8  0xCD7 <- 0x00\n+      84.000us  out8  0xCD7 <- 0x02\n"
                               "       85.000us  out8  0xCF9 <- 0x02\n       86.000us  out8  0xCF9 <- 0x06\n"
                               "-      87.000us  reset   warm-reset\n+      87.000us  reset   cold-reset\n"));
  EXPECT_THAT(r.out, HasSubstr("10 entries differ in all: 5 only in A, 5 only in B, in 4 places.\n"));

  const Result bare = Diff({"--context", "0", warm, cold});
  EXPECT_EQ(count(bare.out, "\n@@ entry "), 4u) << bare.out;
  EXPECT_EQ(count(bare.out, "\n   "), 0u) << bare.out;  // no common entry
  EXPECT_EQ(count(bare.out, "\n-"), 5u);
  EXPECT_EQ(count(bare.out, "\n+"), 5u);

  const Result first = Diff({"--first", warm, cold});
  EXPECT_THAT(first.out, HasSubstr("The traces part ways at entry "));
  EXPECT_THAT(first.out, HasSubstr("ResetSystem type=0x0\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("0xCF9")));
  EXPECT_THAT(first.out, HasSubstr("in 4 places.\n"));

  const nlohmann::json j = testjson::Parse(Diff({"--json", "--context", "0", warm, cold}).out);
  EXPECT_EQ(j.at("trace").at("places").size(), 4u);
}

// One access inserted in B (and every later entry 1 us later): the alignment
// finds that one entry, and --strict-time sees the shifted times too.
TEST(BriselSimDiff, AnInsertedAccessIsTheOnlyEntryThatDiffers) {
  const std::string a = Report("plain.json", {"reset", "warm"});
  nlohmann::json b = Read(a);
  auto& trace = b.at("trace");
  const std::size_t at = 5;
  ASSERT_GT(trace.size(), at + 2);
  const std::uint64_t time = trace.at(at).at("time_ns");
  for (std::size_t i = at; i < trace.size(); ++i)
    trace.at(i).at("time_ns") = trace.at(i).at("time_ns").get<std::uint64_t>() + 1000;
  trace.insert(trace.begin() + at,
               nlohmann::json::object(
                   {{"kind", "io"}, {"time_ns", time}, {"dir", "out"}, {"width", 8}, {"port", 0x80}, {"value", 0x5A}}));
  const std::string inserted = Write("inserted.json", b.dump(2));

  const Result r = Diff({"--json", a, inserted});
  ASSERT_EQ(r.status, 1) << r.err;
  const nlohmann::json j = testjson::Parse(r.out);
  EXPECT_EQ(j.at("summary"), nlohmann::json::array());
  EXPECT_EQ(j.at("trace").at("hunks"), testjson::Parse(R"([{"a": 5, "a_count": 0, "b": 5, "b_count": 1}])"));
  EXPECT_EQ(j.at("trace").at("only_in_a"), 0);
  EXPECT_EQ(j.at("trace").at("only_in_b"), 1);
  const Result text = Diff({a, inserted});
  EXPECT_THAT(text.out, HasSubstr("\n+ "));
  EXPECT_THAT(text.out, HasSubstr("out8  0x080 <- 0x5A\n"));
  EXPECT_THAT(text.out, HasSubstr("1 entry differs in all: 0 only in A, 1 only in B, in 1 place.\n"));

  const Result strict = Diff({"--json", "--strict-time", a, inserted});
  EXPECT_EQ(testjson::Parse(strict.out).at("trace").at("only_in_b"), trace.size() - at);
}

TEST(BriselSimDiff, IgnoredFieldsAreLeftOut) {
  const std::string a = Report("virtual.json", {"--virtual", "reset", "warm"});
  nlohmann::json moved = Read(a);
  bool converted = false;
  for (auto& e : moved.at("trace")) {
    if (e.value("name", "") != "ConvertPointer") continue;
    e["value"] = e.value("value", std::uint64_t{0}) + 0x1000;  // the pointer of a module loaded elsewhere
    converted = true;
  }
  ASSERT_TRUE(converted);
  const std::string b = Write("virtual-moved.json", moved.dump());
  EXPECT_EQ(Diff({a, b}).status, 1);
  EXPECT_EQ(Diff({"--ignore", "ConvertPointer.value", a, b}).status, 0);
  EXPECT_EQ(Diff({"--ignore", "value", a, b}).status, 0);  // in every entry
  EXPECT_EQ(Diff({"--ignore", "Other.value", a, b}).status, 1);

  // A summary field: the load status of a failed install.
  const std::string loaded = Report("loaded.json", {"load"});
  const std::string failed = Report("failed.json", {"--fail-install", "load"});
  Result r = Diff({loaded, failed});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Summary fields that differ:\n  load_status: A 0, B 9223372036854775817\n"
                               "  load_status_name: A \"Success\", B \"Out of Resources\"\n"));
  r = Diff({"--ignore", "load_status", loaded, failed});
  EXPECT_THAT(r.out, Not(HasSubstr("load_status:")));
  EXPECT_THAT(r.out, HasSubstr("load_status_name"));
}

// brisel-sim writes an entry's fields in its own order; the same report with
// the fields of every object in another order (here by name, at every level)
// agrees with it, while a value deep in a summary field still counts.
TEST(BriselSimDiff, TheOrderOfFieldsDoesNotCount) {
  const std::string a = Report("ordered.json", {"reset", "warm"});
  nlohmann::json sorted = Read(a);
  const std::string b = Write("sorted.json", sorted.dump());
  ASSERT_NE(tooltest::Slurp(a).find("{\"kind\":\"io\",\"time_ns\""), std::string::npos);  // not by name
  EXPECT_EQ(Diff({a, b}).status, 0);

  sorted.at("serial").at(1).at("baud") = 9600;
  const Result r = Diff({a, Write("other-baud.json", sorted.dump())});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Summary fields that differ:\n  serial: A "));
  EXPECT_THAT(r.out, HasSubstr("\"baud\":9600"));
}

TEST(BriselSimDiff, BadInputExitsTwoWithOneLine) {
  const std::string good = Report("good.json", {"load"});
  nlohmann::json noKind = Read(good);
  noKind.at("trace").at(0).erase("kind");
  const struct {
    std::string file;
    const char* says;
  } cases[] = {
      {Write("not-json.json", "{\"trace\": ["), "not a JSON report"},
      {Write("array.json", "[]"), "not an object"},
      {Write("untraced.json", "{\"outcome\": \"loaded\"}"), "no trace"},
      {Write("entry-number.json", "{\"trace\": [1]}"), "not an object"},
      {Write("entry-list.json", "{\"trace\": [[\"kind\", \"io\"]]}"), "not an object"},
      {Write("no-kind.json", noKind.dump()), "without a kind"},
      // Nested 100,000 deep, in the summary and in a trace entry.
      {Write("deep-summary.json",
             "{\"trace\": [], \"deep\": " + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "nested more than 64 levels deep"},
      {Write("deep-entry.json", "{\"trace\": [{\"kind\": \"io\", \"time_ns\": 1, \"deep\": " +
                                    std::string(100000, '[') + std::string(100000, ']') + "}]}"),
       "nested more than 64 levels deep"},
      {"/nonexistent/report.json", "cannot open"},
      {::testing::TempDir(), "is a directory"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    const Result r = Diff({good, c.file});
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.file;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << c.file;
  }
}

}  // namespace
