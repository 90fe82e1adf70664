// Parsing brisel-sim's JSON reports in the test programs. A report with its
// trace holds tens of thousands of entries, and the test programs are built
// without optimisation (Tests/CMakeLists.txt): parsed there, one report took
// about 90 ms, and 325 ms under the sanitizers. The parser is compiled once,
// optimised, in the BriselTestJson library, so that the programs never
// instantiate it themselves; call Parse, not nlohmann::json::parse.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace testjson {

// The JSON value text holds; throws nlohmann::json::parse_error when it is
// not JSON.
nlohmann::json Parse(std::string_view text);

}  // namespace testjson
