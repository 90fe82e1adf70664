// Readable names of EFI_STATUS values ("Success", "Out of Resources"), for
// brisel-sim's summary and the trace text.
#pragma once

#include <string>

#include <Uefi/UefiBaseType.h>

namespace sim {

// The name of a status code, or "Status 0x..." for a code without a name.
std::string StatusName(EFI_STATUS status);

}  // namespace sim
