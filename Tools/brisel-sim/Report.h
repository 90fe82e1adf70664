// What brisel-sim prints about a scenario: a readable summary or one JSON
// object, and with the trace, every trace entry, written as the scenario
// runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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
// The summary shows what the driver wrote to the board's reset and power
// registers: 0xCF9, the PM registers through 0xCD6/0xCD7, and the ACPI PM1
// and GPE0 blocks at the bases the PM registers hold before the load (the
// first kMaxWrites of each, and how many more).
//
//   ScenarioReport report(std::cout, json, withTrace, machine);
//   machine.AddTraceSink(report);
//   ... the scenario's steps ...
//   report.Finish(machine);
class ScenarioReport : public sim::TraceSink {
 public:
  static constexpr std::size_t kMaxWrites = 64;

  // m: the machine before its load, for 0xCF8 (the configuration cycles
  // that the readable trace shows) and the ACPI blocks' bases.
  ScenarioReport(std::ostream& out, bool json, bool withTrace, sim::Machine& m);
  void Write(const sim::TraceEntry& e) override;
  // Without the trace only the accesses to the reset and power registers.
  bool TakesPortAccesses() const override { return withTrace_; }
  std::vector<std::uint16_t> WatchedPorts() const override;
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
  // A write to a reset or power register: what it reached and the value.
  struct BoardWrite {
    std::uint16_t port;
    std::uint64_t value;
    unsigned width;
    std::optional<std::uint8_t> pmIndex;  // a PM register write: its index, if one was written
    std::string acpiRegister;             // an ACPI register write: its name
    unsigned byte = 0;                    // and the first byte of it written
    std::string Text() const;             // "0xCF9 <- 0x06", "PM 0x10 <- 0x02", ...
    nlohmann::ordered_json Json() const;
  };
  struct Writes {
    std::vector<BoardWrite> first;  // at most kMaxWrites
    std::size_t more = 0;
    void Add(BoardWrite w);
  };
  void NoteWrite(const sim::TraceEntry& e);
  // The ACPI register at port, if any: its name and the byte within it.
  std::optional<std::pair<std::string, unsigned>> AcpiRegister(std::uint16_t port) const;

  std::uint32_t latch_;                         // the last address written to 0xCF8
  std::uint16_t pm1Event_, pm1Control_, gpe0_;  // the ACPI blocks' bases (0: none)
  std::optional<std::uint8_t> pmIndex_;         // the last index written to 0xCD6
  Writes resetWrites_, pmWrites_, acpiWrites_;
  std::size_t entries_ = 0;
  // Of the last entry written that is not a port access, if a fault or hang.
  std::optional<std::string> reason_;
};

}  // namespace brisel_sim
