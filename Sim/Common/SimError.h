// Raised when the simulator itself cannot run a scenario (a module that is
// missing or does not load, a call out of order). brisel-sim reports it and
// exits with status 1. Never thrown through driver code.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class SimError : public std::runtime_error {
 public:
  explicit SimError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace sim
