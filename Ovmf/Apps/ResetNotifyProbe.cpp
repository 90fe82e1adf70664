/** @file
  ResetNotifyProbe.efi: the reset notification protocol as a client uses
  it. It locates the protocol, registers three functions of its own (and
  tries what must be refused: a NULL function, a second registration of the
  same function, taking away one that is not registered), takes the second
  away again, and then, given the word "reset", calls ResetSystem for a warm
  reset: the functions still registered print a line each, with the
  arguments they were called with, before the machine resets.

  Lines (each after "notify: "):
    protocol status=S             LocateProtocol's answer
    register NAME status=S        NAME: first, second, third, null, first-again
    unregister NAME status=S      NAME: second, second-again
    called NAME type=T status=S size=N data=D   from a registered function
**/
#include "AppLib.h"

#include <Protocol/ResetNotification.h>

STATIC EFI_GUID mResetNotificationProtocolGuid = EFI_RESET_NOTIFICATION_PROTOCOL_GUID;

//
// The data given with the reset, a NUL-terminated UTF-16 string, as
// ResetSystem's ResetData starts.
//
STATIC CHAR16 mResetData[] = u"notify";

STATIC
VOID
PrintCall (
  IN CONST CHAR8   *Name,
  IN EFI_RESET_TYPE ResetType,
  IN EFI_STATUS     ResetStatus,
  IN UINTN          DataSize,
  IN VOID          *ResetData
)
{
  AppPrint (
    "called %a type=%d status=%x size=%d data=%a",
    Name,
    (UINT64)ResetType,
    ResetStatus,
    (UINT64)DataSize,
    ResetData == (VOID *)mResetData ? "ours" : (ResetData == nullptr ? "null" : "other")
  );
}

STATIC
VOID
  EFIAPI
  First (
    IN EFI_RESET_TYPE ResetType,
    IN EFI_STATUS     ResetStatus,
    IN UINTN          DataSize,
    IN VOID          *ResetData
  )
{
  PrintCall ("first", ResetType, ResetStatus, DataSize, ResetData);
}

STATIC
VOID
  EFIAPI
  Second (
    IN EFI_RESET_TYPE ResetType,
    IN EFI_STATUS     ResetStatus,
    IN UINTN          DataSize,
    IN VOID          *ResetData
  )
{
  PrintCall ("second", ResetType, ResetStatus, DataSize, ResetData);
}

STATIC
VOID
  EFIAPI
  Third (
    IN EFI_RESET_TYPE ResetType,
    IN EFI_STATUS     ResetStatus,
    IN UINTN          DataSize,
    IN VOID          *ResetData
  )
{
  PrintCall ("third", ResetType, ResetStatus, DataSize, ResetData);
}

extern "C" EFI_STATUS
  EFIAPI
  ResetNotifyProbeMain (
    IN EFI_HANDLE        ImageHandle,
    IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  CONST CHAR8                     *Words[4];
  UINTN                            WordCount;
  EFI_RESET_NOTIFICATION_PROTOCOL *Notify;
  EFI_STATUS                       Status;

  AppInitialize (ImageHandle, SystemTable, "notify");
  WordCount = AppArguments (Words, 4);

  Notify = nullptr;
  Status = SystemTable->BootServices->LocateProtocol (&mResetNotificationProtocolGuid, nullptr, (VOID **)&Notify);
  AppPrint ("protocol status=%x", Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  AppPrint ("register first status=%x", Notify->RegisterResetNotify (Notify, First));
  AppPrint ("register second status=%x", Notify->RegisterResetNotify (Notify, Second));
  AppPrint ("register third status=%x", Notify->RegisterResetNotify (Notify, Third));
  AppPrint ("register null status=%x", Notify->RegisterResetNotify (Notify, nullptr));
  AppPrint ("register first-again status=%x", Notify->RegisterResetNotify (Notify, First));
  AppPrint ("unregister second status=%x", Notify->UnregisterResetNotify (Notify, Second));
  AppPrint ("unregister second-again status=%x", Notify->UnregisterResetNotify (Notify, Second));

  if ((WordCount >= 2) && AppStringsEqual (Words[1], "reset")) {
    SystemTable->RuntimeServices->ResetSystem (EfiResetWarm, EFI_SUCCESS, sizeof mResetData, mResetData);
    AppPrint ("reset returned");
  }

  //
  // The functions live in this image, which the shell unloads when it
  // returns: they must not stay registered.
  //
  Notify->UnregisterResetNotify (Notify, First);
  Notify->UnregisterResetNotify (Notify, Third);
  return EFI_SUCCESS;
}
