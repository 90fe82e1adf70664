/** @file
  The image entry point of a UEFI driver: library constructors, the module's
  entry point, and the library destructors when that entry point fails. The
  three lists come from the module's build (AutoGen.cpp).

  No revision check and no unload function: a driver loaded through this
  entry stays resident.
**/
#include <Uefi.h>
#include <Library/UefiDriverEntryPoint.h>

extern "C" BRISEL_HOST_EXPORT
  EFI_STATUS
    EFIAPI
    _ModuleEntryPoint (
      IN EFI_HANDLE        ImageHandle,
      IN EFI_SYSTEM_TABLE *SystemTable
    )
{
  EFI_STATUS Status;

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}
