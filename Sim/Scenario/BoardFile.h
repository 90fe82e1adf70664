// Board description files: a board's PCI topology, the state earlier
// firmware left its devices in, its initial APIC ID and the other power-on
// settings (BoardSettings), as one JSON object. boards/README.md describes
// the format; boards/ holds examples.
//
//   sim::ScenarioSetup setup;
//   sim::ReadBoardFile("boards/pci-uart-bus0.json", setup);  // BoardFileError
//
// The file sets what it names and leaves the rest of the setup as it was, so
// a caller may start from defaults and apply further settings afterwards.
// Errors are one line that names the place: "FILE:LINE:COLUMN: ..." for text
// that is not JSON, "FILE: devices[1].bars[0].size: ..." for a field that is
// wrong, "FILE: ..." for a file that cannot be read (not a regular file,
// larger than 1 MiB). What they quote of the file is cut short. Besides the
// fields' own rules, a file is refused for a key given twice in one object
// (also a number key spelt two ways, "0x10" and "16"), nesting deeper than
// 8 levels, and bus numbers no board has (CheckPciBusNumbers).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Sim/Scenario/Setup.h"
#include "Sim/Common/SimError.h"

namespace sim {

class BoardFileError : public SimError {
 public:
  explicit BoardFileError(const std::string& what) : SimError(what) {}
};

void ReadBoardFile(const std::filesystem::path& path, BoardSettings& setup);
// The same for text already read; name stands for the file in messages.
void ParseBoardDescription(std::string_view text, const std::string& name, BoardSettings& setup);

}  // namespace sim
