/** @file
  Fills gImageHandle, gST and gBS from the image entry's arguments.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

// All three stay null until the constructor runs, so constructors that use gBS, such as
// RuntimeLibConstructor, must come later.
EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE  *gST          = nullptr;
EFI_BOOT_SERVICES *gBS          = nullptr;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  // The assertion on gST comes first because this line dereferences the same pointer.
  gBS = SystemTable->BootServices;
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}
