// What brisel-sim prints about a scenario: a readable summary or one JSON
// object, and with the trace, every trace entry, written as the scenario
// runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Sim/Machine/Machine.h"

namespace brisel_sim {

// A trace entry as the JSON report has it (Sim/Machine/Trace.h names the fields).
nlohmann::ordered_json EntryJson(const sim::TraceEntry& e);

// The report of one scenario, as a sink of the machine's trace: with the
// trace, each entry is written as it is settled (a readable line, or an
// element of the JSON object's "trace" array, which comes first), so that
// memory does not grow with the trace; Finish writes the summary (the JSON
// object's other fields) once the scenario's steps are done. Without the
// trace only the summary is written, and the JSON object has no "trace".
//
//   ScenarioReport report(std::cout, json, withTrace, setup.pci.configAddress);
//   machine.AddTraceSink(report);
//   ... the scenario's steps ...
//   report.Finish(machine);
class ScenarioReport : public sim::TraceSink {
 public:
  // configAddress: 0xCF8 at power-on, for the configuration cycles that
  // the readable trace shows.
  ScenarioReport(std::ostream& out, bool json, bool withTrace, std::uint32_t configAddress);
  void Write(const sim::TraceEntry& e) override;
  // Without the trace nothing is written of port accesses.
  bool TakesPortAccesses() const override { return withTrace_; }
  void Finish(sim::Machine& m);
  // After Finish: why the scenario ended, when it ended in a fault or a hang.
  const std::optional<std::string>& Reason() const { return reason_; }

 private:
  void BeginTrace();
  void PrintSummary(sim::Machine& m);
  nlohmann::ordered_json SummaryJson(sim::Machine& m);

  std::ostream& out_;
  bool json_;
  bool withTrace_;
  std::uint32_t latch_;  // the last address written to 0xCF8
  std::size_t entries_ = 0;
  // Of the last entry written that is not a port access, if a fault or hang.
  std::optional<std::string> reason_;
};

}  // namespace brisel_sim
