// Raised when the simulator itself cannot run a scenario (a module that is
// missing or does not load, a call out of order). brisel-sim reports it and
// exits with status 3 (2 for a SimInputError). Never thrown through driver
// code.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class SimError : public std::runtime_error {
 public:
  explicit SimError(const std::string& what) : std::runtime_error(what) {}
};

// A file the user named is not one the simulator can take (an image that
// is missing or fails its checks): bad input, not a fault of the run.
class SimInputError : public SimError {
 public:
  explicit SimInputError(const std::string& what) : SimError(what) {}
};

}  // namespace sim
