// brisel-sim: runs the driver on the simulated board and reports.
//
//   brisel-sim [OPTIONS] load          load the driver and report
//   brisel-sim [OPTIONS] reset TYPE    load, then call ResetSystem(TYPE)
//   brisel-sim image-report FILE       check a PE32+ image and describe it
//   brisel-sim diff A B                compare two reports (--json --trace)
//
// --image FILE runs a PE32+ image in place of a variant's host build.
//
// Exit status: 0 the scenario ran, whatever its outcome; 1 it ended in an
// outcome that --expect did not name; 2 bad input (usage, a board file, an
// image that does not check); 3 it could not run (e.g. a build or the
// sandbox missing) or an output could not be written. diff: 0 the reports
// agree, 1 they differ, 2 bad input, 3 an output could not be written.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "Sim/Machine/Machine.h"
#include "Sim/Machine/VcdWriter.h"
#include "Sim/Sandbox/ImageDriver.h"
#include "Tools/brisel-sim/ImageReport.h"
#include "Tools/brisel-sim/Options.h"
#include "Tools/brisel-sim/Output.h"
#include "Tools/brisel-sim/Report.h"
#include "Tools/brisel-sim/ReportDiff.h"

namespace {

constexpr int kRan = 0, kNotAsExpected = 1, kBadInput = 2, kCouldNotRun = 3;

// Writes what out holds; a failed write is an error with a message.
bool Close(brisel_sim::Output& out) {
  if (out.Close()) return true;
  std::cerr << "brisel-sim: " << out.Error() << "\n";
  return false;
}

// diff A B: 0 when the reports agree, 1 when they differ, 2 when one cannot
// be read as a report.
int Diff(const brisel_sim::Options& options, brisel_sim::Output& out) {
  std::ifstream a(options.diff.a), b(options.diff.b);
  for (const auto& [stream, path] : {std::pair{&a, options.diff.a}, std::pair{&b, options.diff.b}}) {
    if (!*stream) {
      std::cerr << "brisel-sim: diff: cannot open " << path.string() << "\n";
      return kBadInput;
    }
  }
  brisel_sim::DiffSettings settings;
  settings.strictTime = options.diff.strictTime;
  settings.ignore = options.diff.ignore;
  settings.context = options.diff.context;
  settings.firstOnly = options.diff.firstOnly;
  try {
    const brisel_sim::DiffResult result = brisel_sim::CompareReports(a, b, settings);
    if (options.json) {
      out.Stream() << brisel_sim::DiffJson(result).dump(2) << "\n";
    } else {
      brisel_sim::PrintDiff(out.Stream(), result);
    }
    if (!Close(out)) return kCouldNotRun;
    return result.Same() ? 0 : 1;
  } catch (const brisel_sim::DiffInputError& e) {
    std::cerr << "brisel-sim: diff: " << e.what() << "\n";
    return kBadInput;
  }
}

// The scenario; its report on report, its waveform on vcd when asked.
int RunScenario(const brisel_sim::Options& options, brisel_sim::Output& report, brisel_sim::Output* vcdOut) {
  std::unique_ptr<sim::DriverRunner> image;
  if (options.image) {
    image = sim::ImageDriver::FromPath(*options.image);
  } else if (options.module) {
    image = sim::HostModule::FromPath(*options.module);
  } else {
    image = sim::HostModule::ForVariant(options.variant);
  }
  sim::Machine m(std::move(image), options.setup);
  std::optional<sim::VcdWriter> vcd;
  if (vcdOut != nullptr) vcd.emplace(vcdOut->Stream(), m);
  brisel_sim::ScenarioReport scenario(report.Stream(), options.json, options.trace, m);
  m.AddTraceSink(scenario);
  m.Load();
  if (options.exitBootServices) m.ExitBootServices();
  if (options.virtualMode) m.SetVirtualAddressMap();
  if (options.command == brisel_sim::Options::Command::Reset) {
    m.ResetSystem(options.resetType);
  }
  bool written = true;
  if (vcd) {
    vcd->Finish();
    written = Close(*vcdOut);
    if (options.gtkw) {
      brisel_sim::Output save(brisel_sim::Output::Open(options.gtkw->string()), options.gtkw->string(), true);
      vcd->WriteSaveFile(save.Stream(), std::filesystem::absolute(*options.vcd).string());
      written = Close(save) && written;
    }
  }
  scenario.Finish(m);
  written = Close(report) && written;
  if (!written) return kCouldNotRun;

  const sim::Outcome outcome = m.Result();
  if (options.expect.empty() ||
      std::find(options.expect.begin(), options.expect.end(), outcome) != options.expect.end()) {
    return kRan;
  }
  std::string expected;
  for (const sim::Outcome o : options.expect)
    expected += (expected.empty() ? "" : " or ") + std::string(sim::OutcomeName(o));
  std::cerr << "brisel-sim: expected " << expected << ", but the scenario ended in " << sim::OutcomeName(outcome);
  if (const std::optional<std::string> reason = scenario.Reason()) std::cerr << ": " << *reason;
  std::cerr << "\n";
  return kNotAsExpected;
}

}  // namespace

int main(int argc, char** argv) {
  brisel_sim::Options options;
  try {
    if (!brisel_sim::Parse(argc, argv, options)) return std::cout.flush() ? kRan : kCouldNotRun;
  } catch (const brisel_sim::UsageError& e) {
    std::cerr << "brisel-sim: " << e.what() << "\n";
    return kBadInput;
  }

  for (const std::string& warning : options.warnings) std::cerr << "brisel-sim: " << warning << "\n";
  brisel_sim::Output::FlushOnTermination();
  // With --vcd - the waveform takes the standard output, and the report
  // goes to the standard error.
  const bool vcdToStdout = options.vcd && *options.vcd == "-";
  brisel_sim::Output out(vcdToStdout ? STDERR_FILENO : STDOUT_FILENO,
                         vcdToStdout ? "the standard error" : "the standard output");
  if (options.command == brisel_sim::Options::Command::Diff) return Diff(options, out);
  try {
    if (options.command == brisel_sim::Options::Command::ImageReport) {
      const sim::PeImage file = sim::PeImage::ReadFile(options.reportFile);
      if (options.json) {
        out.Stream() << brisel_sim::ImageReportJson(options.reportFile, file).dump(2) << "\n";
      } else {
        brisel_sim::PrintImageReport(out.Stream(), options.reportFile, file);
      }
      return Close(out) ? kRan : kCouldNotRun;
    }
    std::optional<brisel_sim::Output> vcd;
    if (vcdToStdout) {
      vcd.emplace(STDOUT_FILENO, "the standard output");
    } else if (options.vcd) {
      vcd.emplace(brisel_sim::Output::Open(options.vcd->string()), options.vcd->string(), true);
    }
    return RunScenario(options, out, vcd ? &*vcd : nullptr);
  } catch (const sim::SimInputError& e) {
    out.Close();
    std::cerr << "brisel-sim: " << e.what() << "\n";
    return kBadInput;
  } catch (const std::exception& e) {
    out.Close();
    std::cerr << "brisel-sim: " << e.what() << "\n";
    return kCouldNotRun;
  }
}
