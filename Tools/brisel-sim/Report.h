// What brisel-sim prints about a scenario: a readable summary (optionally
// with every trace entry) or one JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "Sim/Machine.h"

namespace brisel_sim {

nlohmann::ordered_json EntryJson(const sim::TraceEntry& e);
nlohmann::ordered_json ScenarioJson(sim::Machine& m);
void PrintSummary(std::ostream& out, sim::Machine& m, bool withTrace);

}  // namespace brisel_sim
