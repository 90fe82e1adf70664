/** @file
  RemoveResetArch.efi: uninstalls the reset architectural protocol from every
  handle that carries it, so that a second reset driver (ours) can be loaded
  from the shell. The firmware's own ResetSystem entry stays in the runtime
  services table until that driver replaces it.

  Lines: "reset-arch: handles=N", one "reset-arch: uninstall ... status=S"
  per handle, then "reset-arch: locate status=S" as LocateProtocol answers
  afterwards (EFI_NOT_FOUND when none is left).
**/
#include "AppLib.h"

#include <Protocol/Reset.h>

STATIC EFI_GUID mResetArchProtocolGuid = EFI_RESET_ARCH_PROTOCOL_GUID;

extern "C" EFI_STATUS
  EFIAPI
  RemoveResetArchMain (
    IN EFI_HANDLE        ImageHandle,
    IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_BOOT_SERVICES *BootServices;
  EFI_HANDLE        *Handles;
  UINTN              Count;
  UINTN              Index;
  VOID              *Interface;
  EFI_STATUS         Status;

  AppInitialize (ImageHandle, SystemTable, "reset-arch");
  BootServices = SystemTable->BootServices;

  Status = AppLocateHandles (&mResetArchProtocolGuid, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    AppPrint ("handles=0 status=%x", Status);
    return Status;
  }

  AppPrint ("handles=%d", Count);
  for (Index = 0; Index < Count; Index++) {
    Interface = nullptr;
    BootServices->HandleProtocol (Handles[Index], &mResetArchProtocolGuid, &Interface);
    Status = BootServices->UninstallProtocolInterface (Handles[Index], &mResetArchProtocolGuid, Interface);
    AppPrint ("uninstall interface=%x status=%x", (UINT64)(UINTN)Interface, Status);
  }

  AppFreePool (Handles);

  Status = BootServices->LocateProtocol (&mResetArchProtocolGuid, nullptr, &Interface);
  AppPrint ("locate status=%x", Status);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : EFI_ABORTED;
}
