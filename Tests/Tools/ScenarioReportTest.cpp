// brisel-sim's report of a scenario, on a machine that runs an in-process
// test driver: what the summary says of the entry that ended the scenario,
// with the trace written and without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "Sim/Machine/Machine.h"
#include "Tests/Sim/InProcessImage.h"
#include "Tools/brisel-sim/Report.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The readable report of a load that runs body.
std::string ReportOf(fake::EntryBody body, bool withTrace) {
  sim::Machine m(std::make_unique<fake::InProcessImage>(std::move(body)));
  std::ostringstream out;
  brisel_sim::ScenarioReport report(out, false, withTrace, m);
  m.AddTraceSink(report);
  m.Load();
  report.Finish(m);
  return out.str();
}

TEST(ScenarioReport, TheSummaryNamesTheFaultThatEndedTheScenarioAfterPortAccesses) {
  for (const bool withTrace : {false, true}) {
    const std::string text = ReportOf(
        [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
          fake::Out8(0x80, 0x01);
          fake::Read(0x80, 64);
          return EFI_SUCCESS;
        },
        withTrace);
    EXPECT_THAT(text, HasSubstr("Outcome:       fault\nReason:        port read of width 64 at 0x80\n")) << text;
    EXPECT_EQ(text.find("out8  0x080 <- 0x01") != std::string::npos, withTrace) << text;
  }
}

TEST(ScenarioReport, AScenarioThatEndsWellHasNoReason) {
  for (const bool withTrace : {false, true}) {
    const std::string text = ReportOf(
        [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
          fake::Out8(0x80, 0x01);
          return EFI_SUCCESS;
        },
        withTrace);
    EXPECT_THAT(text, HasSubstr("Outcome:       loaded\n")) << text;
    EXPECT_THAT(text, Not(HasSubstr("Reason:"))) << text;
  }
}

}  // namespace
