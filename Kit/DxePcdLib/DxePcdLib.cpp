/** @file
  Dynamic configuration values through the platform configuration database
  protocol, located through gBS on first use and kept in mPcd.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Pcd.h>

EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;

STATIC PCD_PROTOCOL *mPcd = nullptr;

//
// The protocol, or NULL when the database cannot be found. The lookup is
// tried again on every use until it succeeds.
//
STATIC
PCD_PROTOCOL *
GetPcdProtocol (
  VOID
)
{
  EFI_STATUS Status;

  if (mPcd == NULL) {
    Status = gBS->LocateProtocol (&gPcdProtocolGuid, NULL, (VOID **)&mPcd);
    ASSERT_EFI_ERROR (Status);
    ASSERT (mPcd != NULL);
    if (EFI_ERROR (Status)) {
      mPcd = nullptr;
    }
  }

  return mPcd;
}

//
// Without a database the value reads FALSE, the value of a boolean that
// nobody has set, rather than calling through a NULL protocol pointer.
//
BOOLEAN
EFIAPI
LibPcdGetBool (
  IN UINTN TokenNumber
)
{
  PCD_PROTOCOL *Pcd;

  Pcd = GetPcdProtocol ();
  if (Pcd == NULL) {
    return FALSE;
  }

  return Pcd->GetBool (TokenNumber);
}
