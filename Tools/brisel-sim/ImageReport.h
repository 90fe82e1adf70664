// brisel-sim image-report FILE: what a PE32+ image holds, as the loader
// checked it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>

#include "Sim/Sandbox/ImageFile.h"

namespace brisel_sim {

void PrintImageReport(std::ostream& out, const std::filesystem::path& path, const sim::PeImage& image);
nlohmann::ordered_json ImageReportJson(const std::filesystem::path& path, const sim::PeImage& image);

}  // namespace brisel_sim
