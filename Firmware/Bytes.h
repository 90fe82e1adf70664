// Byte copies, fills and GUID comparison for the firmware core, which has
// no library to lean on.
#pragma once

#include <Uefi/UefiBaseType.h>

namespace fwcore {

void CopyBytes(void* Destination, const void* Source, UINTN Count);
void ZeroBytes(void* Destination, UINTN Count);
BOOLEAN SameGuid(const EFI_GUID& A, const EFI_GUID& B);

}  // namespace fwcore
