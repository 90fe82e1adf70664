/** @file
  Runtime library of a runtime driver. Two event notifications keep track of
  the firmware's life: exit from boot services sets the at-runtime flag, and
  the switch to virtual addresses converts the library's own runtime services
  pointer and sets the gone-virtual flag. The destructor closes the events
  it created when the driver fails to load.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

STATIC EFI_RUNTIME_SERVICES *mRuntimeLibRT                    = nullptr;
STATIC EFI_EVENT             mRuntimeLibVirtualChangeEvent    = nullptr;
STATIC EFI_EVENT             mRuntimeLibExitBootServicesEvent = nullptr;
STATIC BOOLEAN               mRuntimeLibAtRuntime             = FALSE;
STATIC BOOLEAN               mRuntimeLibGoneVirtual           = FALSE;

//
// The status of the exit-boot-services event's creation; EFI_NOT_STARTED
// until the constructor has tried.
//
STATIC EFI_STATUS mRuntimeLibExitBootServicesStatus = EFI_NOT_STARTED;

STATIC
VOID
  EFIAPI
  RuntimeLibVirtualAddressChangeNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  gRT->ConvertPointer (0, (VOID **)&mRuntimeLibRT);
  mRuntimeLibGoneVirtual = TRUE;
}

STATIC
VOID
  EFIAPI
  RuntimeLibExitBootServicesNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  mRuntimeLibAtRuntime = TRUE;
}

EFI_STATUS
EFIAPI
RuntimeLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  EFI_STATUS Status;

  ASSERT (gRT != NULL);
  ASSERT (gBS != NULL);

  mRuntimeLibRT = gRT;

  Status = gBS->CreateEvent (
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
    TPL_NOTIFY,
    RuntimeLibVirtualAddressChangeNotify,
    NULL,
    &mRuntimeLibVirtualChangeEvent
  );
  ASSERT_EFI_ERROR (Status);

  Status = gBS->CreateEvent (
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    TPL_NOTIFY,
    RuntimeLibExitBootServicesNotify,
    NULL,
    &mRuntimeLibExitBootServicesEvent
  );
  ASSERT_EFI_ERROR (Status);
  mRuntimeLibExitBootServicesStatus = Status;

  return Status;
}

EFI_STATUS
EFIAPI
RuntimeLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  EFI_STATUS Status;

  ASSERT (gBS != NULL);

  //
  // An event the constructor could not create is not closed: there is
  // nothing to close, and the firmware would refuse the NULL handle.
  //
  Status = EFI_SUCCESS;
  if (mRuntimeLibVirtualChangeEvent != NULL) {
    Status = gBS->CloseEvent (mRuntimeLibVirtualChangeEvent);
    ASSERT_EFI_ERROR (Status);
  }

  if (mRuntimeLibExitBootServicesEvent != NULL) {
    Status = gBS->CloseEvent (mRuntimeLibExitBootServicesEvent);
    ASSERT_EFI_ERROR (Status);
  }

  return Status;
}

BOOLEAN
EFIAPI
EfiAtRuntime (
  VOID
)
{
  return mRuntimeLibAtRuntime;
}

EFI_STATUS
EFIAPI
EfiAtRuntimeTracking (
  VOID
)
{
  if (mRuntimeLibExitBootServicesEvent != NULL) {
    return EFI_SUCCESS;
  }

  //
  // A creation that reported success but gave no event still leaves the
  // flag untracked.
  //
  return EFI_ERROR (mRuntimeLibExitBootServicesStatus) ? mRuntimeLibExitBootServicesStatus : EFI_NOT_STARTED;
}

BOOLEAN
EFIAPI
EfiGoneVirtual (
  VOID
)
{
  return mRuntimeLibGoneVirtual;
}
