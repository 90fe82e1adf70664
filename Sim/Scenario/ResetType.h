// The reset types a scenario's ResetSystem call can be asked for by name;
// any other type is given as its number (the driver must cope with those
// too).
#pragma once

#include <array>

#include <Uefi.h>

#include "Sim/Common/Names.h"

namespace sim {

inline constexpr std::array<Name<EFI_RESET_TYPE>, 4> kResetTypeNames = {{
    {EfiResetCold, "cold", "EfiResetCold"},
    {EfiResetWarm, "warm", "EfiResetWarm"},
    {EfiResetShutdown, "shutdown", "EfiResetShutdown"},
    {EfiResetPlatformSpecific, "platform-specific", "EfiResetPlatformSpecific"},
}};

}  // namespace sim
