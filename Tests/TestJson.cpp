/*
 * Hands the text to nlohmann's parser and lets its parse_error reach the caller.
 */
#include "Tests/TestJson.h"

namespace testjson {

nlohmann::json Parse(std::string_view text) { return nlohmann::json::parse(text); }

}  // namespace testjson
