// brisel-sim: runs the driver on the simulated board and reports.
//
//   brisel-sim [OPTIONS] load          load the driver and report
//   brisel-sim [OPTIONS] reset TYPE    load, then call ResetSystem(TYPE)
//   brisel-sim image-report FILE       check a PE32+ image and describe it
//   brisel-sim diff A B                compare two reports (--json --trace)
//
// --image FILE runs a PE32+ image in place of a variant's host build.
//
// Exit status: 0 when the scenario ran, whatever its outcome; 1 when the
// simulator cannot run it (e.g. the module is missing); 2 for bad usage.
// diff: 0 when the reports agree, 1 when they differ, 2 for bad input.
#include <nlohmann/json.hpp>

#include <exception>
#include <fstream>
#include <iostream>
#include <utility>

#include "Sim/Sandbox/ImageDriver.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Machine/VcdWriter.h"
#include "Tools/brisel-sim/ImageReport.h"
#include "Tools/brisel-sim/Options.h"
#include "Tools/brisel-sim/Report.h"
#include "Tools/brisel-sim/ReportDiff.h"

namespace {

// diff A B: 0 when the reports agree, 1 when they differ, 2 when one cannot
// be read as a report.
int Diff(const brisel_sim::Options& options) {
  std::ifstream a(options.diff.a), b(options.diff.b);
  for (const auto& [stream, path] : {std::pair{&a, options.diff.a}, std::pair{&b, options.diff.b}}) {
    if (!*stream) {
      std::cerr << "brisel-sim: diff: cannot open " << path.string() << "\n";
      return 2;
    }
  }
  brisel_sim::DiffSettings settings;
  settings.strictTime = options.diff.strictTime;
  settings.ignore = options.diff.ignore;
  try {
    const brisel_sim::DiffResult result = brisel_sim::CompareReports(a, b, settings);
    if (options.json) {
      std::cout << brisel_sim::DiffJson(result).dump(2) << "\n";
    } else {
      brisel_sim::PrintDiff(std::cout, result);
    }
    return result.Same() ? 0 : 1;
  } catch (const brisel_sim::DiffInputError& e) {
    std::cerr << "brisel-sim: diff: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  brisel_sim::Options options;
  try {
    if (!brisel_sim::Parse(argc, argv, options)) return 0;
  } catch (const brisel_sim::UsageError& e) {
    std::cerr << "brisel-sim: " << e.what() << "\n";
    return 2;
  }

  if (options.command == brisel_sim::Options::Command::Diff) return Diff(options);
  try {
    if (options.command == brisel_sim::Options::Command::ImageReport) {
      const sim::PeImage file = sim::PeImage::ReadFile(options.reportFile);
      if (options.json) {
        std::cout << brisel_sim::ImageReportJson(options.reportFile, file).dump(2) << "\n";
      } else {
        brisel_sim::PrintImageReport(std::cout, options.reportFile, file);
      }
      return 0;
    }
    std::unique_ptr<sim::DriverRunner> image;
    if (options.image) {
      image = sim::ImageDriver::FromPath(*options.image);
    } else if (options.module) {
      image = sim::HostModule::FromPath(*options.module);
    } else {
      image = sim::HostModule::ForVariant(options.variant);
    }
    sim::Machine m(std::move(image), options.setup);
    std::ofstream vcdFile;
    std::optional<sim::VcdWriter> vcd;
    if (options.vcd) {
      vcdFile.open(*options.vcd, std::ios::binary);
      if (!vcdFile) throw std::runtime_error("cannot write " + options.vcd->string());
      vcd.emplace(vcdFile, m);
    }
    brisel_sim::ScenarioReport report(std::cout, options.json, options.trace, options.setup.pci.configAddress);
    m.AddTraceSink(report);
    m.Load();
    if (options.exitBootServices) m.ExitBootServices();
    if (options.virtualMode) m.SetVirtualAddressMap();
    if (options.command == brisel_sim::Options::Command::Reset) {
      m.ResetSystem(options.resetType);
    }
    if (vcd) {
      vcd->Finish();
      if (!vcdFile) throw std::runtime_error("cannot write " + options.vcd->string());
    }
    report.Finish(m);
  } catch (const std::exception& e) {
    std::cerr << "brisel-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
