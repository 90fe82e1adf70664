/** @file
  The reset notification protocol: a fixed table of registered functions,
  kept in registration order, with no heap behind it.

  A registered function is called at boot time and, after the switch to
  virtual addresses, at its converted address. One that lies outside the
  runtime memory the operating system maps cannot be converted: it is
  dropped from the table at the switch, because calling it afterwards would
  fault in the operating system's reset path. The registrant of a boot-time
  function is expected to unregister it before boot services end.
**/
#include <Uefi.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "ResetNotification.h"

EFI_GUID gEfiResetNotificationProtocolGuid = EFI_RESET_NOTIFICATION_PROTOCOL_GUID;

//
// How many functions can be registered at once.
//
#define MAX_RESET_NOTIFICATIONS 16

STATIC EFI_RESET_SYSTEM mResetNotifications[MAX_RESET_NOTIFICATIONS];
STATIC UINTN            mResetNotificationCount = 0;

//
// Set while the registered functions are being called, so that a function
// that calls ResetSystem does not have the list called again.
//
STATIC BOOLEAN mResetNotifying = FALSE;

STATIC
UINTN
FindResetNotification (
  IN EFI_RESET_SYSTEM ResetFunction
)
{
  UINTN Index;

  for (Index = 0; Index < mResetNotificationCount; Index++) {
    if (mResetNotifications[Index] == ResetFunction) {
      return Index;
    }
  }

  return mResetNotificationCount;
}

STATIC
EFI_STATUS
EFIAPI
RegisterResetNotify (
  IN EFI_RESET_NOTIFICATION_PROTOCOL *This,
  IN EFI_RESET_SYSTEM                 ResetFunction
)
{
  if ((This == NULL) || (ResetFunction == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (FindResetNotification (ResetFunction) != mResetNotificationCount) {
    return EFI_ALREADY_STARTED;
  }

  if (mResetNotificationCount == MAX_RESET_NOTIFICATIONS) {
    return EFI_OUT_OF_RESOURCES;
  }

  mResetNotifications[mResetNotificationCount] = ResetFunction;
  mResetNotificationCount++;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
UnregisterResetNotify (
  IN EFI_RESET_NOTIFICATION_PROTOCOL *This,
  IN EFI_RESET_SYSTEM                 ResetFunction
)
{
  UINTN Index;

  if ((This == NULL) || (ResetFunction == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Index = FindResetNotification (ResetFunction);
  if (Index == mResetNotificationCount) {
    return EFI_NOT_FOUND;
  }

  for (; Index + 1 < mResetNotificationCount; Index++) {
    mResetNotifications[Index] = mResetNotifications[Index + 1];
  }

  mResetNotificationCount--;
  mResetNotifications[mResetNotificationCount] = nullptr;
  return EFI_SUCCESS;
}

EFI_RESET_NOTIFICATION_PROTOCOL mResetNotification = {
  RegisterResetNotify,
  UnregisterResetNotify};

VOID
NotifyResetFunctions (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID *ResetData OPTIONAL
)
{
  UINTN Index;

  if (mResetNotifying) {
    return;
  }

  mResetNotifying = TRUE;
  for (Index = 0; Index < mResetNotificationCount; Index++) {
    mResetNotifications[Index](ResetType, ResetStatus, DataSize, ResetData);
  }

  mResetNotifying = FALSE;
}

VOID
ConvertResetNotifications (
  VOID
)
{
  UINTN Index;
  UINTN Kept;

  Kept = 0;
  for (Index = 0; Index < mResetNotificationCount; Index++) {
    if (!EFI_ERROR (gRT->ConvertPointer (0, (VOID **)&mResetNotifications[Index]))) {
      mResetNotifications[Kept] = mResetNotifications[Index];
      Kept++;
    }
  }

  for (Index = Kept; Index < mResetNotificationCount; Index++) {
    mResetNotifications[Index] = nullptr;
  }

  mResetNotificationCount = Kept;
}
