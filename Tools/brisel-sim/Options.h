// brisel-sim's command line: what to run and the board and firmware state
// before the load. Parse() throws UsageError (exit status 2) for bad usage.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sim/Board/Outcome.h"
#include "Sim/Scenario/Setup.h"

namespace brisel_sim {

class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// diff A B: two reports and what the comparison leaves out.
struct DiffOptions {
  std::filesystem::path a, b;
  bool strictTime = false;          // compare the entries' virtual times too
  std::vector<std::string> ignore;  // FIELD or NAME.KEY
  unsigned context = 3;             // entries shown around each place that differs
  bool firstOnly = false;           // show the first place only
};

struct Options {
  enum class Command { Load, Reset, ImageReport, Diff } command = Command::Load;
  std::string resetTypeText;  // as given
  EFI_RESET_TYPE resetType = EfiResetCold;
  sim::ScenarioSetup setup;
  bool exitBootServices = false;
  bool virtualMode = false;  // implies exitBootServices
  std::string variant = "default";
  std::optional<std::filesystem::path> module;
  std::optional<std::filesystem::path> image;  // --image: a PE32+ image
  std::filesystem::path reportFile;            // image-report FILE
  DiffOptions diff;                            // diff A B
  std::vector<sim::Outcome> expect;            // --expect: the outcomes that exit 0
  bool trace = false;
  bool json = false;
  std::optional<std::filesystem::path> vcd;   // --vcd: the scenario as a waveform ("-": stdout)
  std::optional<std::filesystem::path> gtkw;  // --gtkw: a GTKWave save file for the waveform
  std::vector<std::string> warnings;          // one line each, for the standard error
};

// Fills options from argv. Returns false when help was printed (exit 0).
bool Parse(int argc, char** argv, Options& options);

// A number in decimal or 0x hexadecimal, at most max; what names the argument
// in the error message.
unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what);

}  // namespace brisel_sim
