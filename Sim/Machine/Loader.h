// Which build of a variant the machine runs: the host build (HostModule) or
// the PE32+ image (ImageModule). Scenario tests take the process-wide choice
// from the environment, so that one test program runs on either build:
//
//   BRISEL_SIM_LOADER=host    the host build (also when the variable is unset)
//   BRISEL_SIM_LOADER=image   the PE32+ image
#pragma once

#include <memory>
#include <string>

#include "Sim/Common/DriverPort.h"

namespace sim {

enum class Loader { Host, Image };

// The environment's choice; SimError for a value that is neither.
Loader LoaderFromEnvironment();
const char* LoaderName(Loader loader);

// The build of variant the environment chooses, or the one named.
std::unique_ptr<DriverRunner> DriverImageForVariant(const std::string& variant);
std::unique_ptr<DriverRunner> DriverImageForVariant(const std::string& variant, Loader loader);

}  // namespace sim
