/*
 * Turns the environment's choice of build, or the caller's, into a driver runner for a variant,
 * which is not opened here.
 */
#include "Sim/Machine/Loader.h"

#include <cstdlib>

#include "Sim/Machine/HostModule.h"
#include "Sim/Sandbox/ImageDriver.h"
#include "Sim/Common/SimError.h"

namespace sim {

Loader LoaderFromEnvironment() {
  const char* value = std::getenv("BRISEL_SIM_LOADER");
  // An empty variable counts as unset. The comparison is exact, so "Host" or "image " ends in the
  // SimError below.
  if (value == nullptr || *value == '\0' || std::string(value) == "host") return Loader::Host;
  if (std::string(value) == "image") return Loader::Image;
  throw SimError("BRISEL_SIM_LOADER='" + std::string(value) + "': expected host or image");
}

const char* LoaderName(Loader loader) { return loader == Loader::Image ? "image" : "host"; }

std::unique_ptr<DriverRunner> DriverImageForVariant(const std::string& variant) {
  // The environment is read anew at each call, not cached.
  return DriverImageForVariant(variant, LoaderFromEnvironment());
}

std::unique_ptr<DriverRunner> DriverImageForVariant(const std::string& variant, Loader loader) {
  if (loader == Loader::Image) return ImageDriver::ForVariant(variant);
  return HostModule::ForVariant(variant);
}

}  // namespace sim
