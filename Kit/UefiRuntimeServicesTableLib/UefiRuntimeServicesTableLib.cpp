/** @file
  Fills gRT from the system table.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Null until the constructor copies the table's pointer; RuntimeLibConstructor asserts and saves
// gRT, so it must run afterwards.
EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  gRT = SystemTable->RuntimeServices;
  ASSERT (gRT != NULL);

  return EFI_SUCCESS;
}
