/** @file
  Run-time debug print level, published on the driver's image handle through
  the debug mask protocol.

  The level is taken once, in this order: a non-zero PcdDebugPrintErrorLevel
  in the image; with an empty configuration table, PcdDebugPrintErrorLevelNoTable
  when its bit 63 marks it valid; otherwise the level hand-off block of the
  HOB list. Each of these settles the level in the constructor. Without one
  the level settles at the first lookup at or below TPL_CALLBACK, taken from
  CMOS bytes 0x7A (least significant) to 0x7D if it is still 0 then; a
  level still unsettled when boot services are exited settles in the exit
  notification, the same way. After that only SetDebugMask changes it, and
  neither the lookup nor the protocol calls any service or touches any
  hardware.

  The constructor runs before the kit's service table globals are filled: it
  reaches the boot services through the system table it is given, and keeps
  that pointer for the lookup.
**/
#include <Uefi.h>
#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiRuntimeLib.h>
#include <Pi/PiHob.h>
#include <Protocol/DebugMask.h>

EFI_GUID gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
EFI_GUID gEfiHobListGuid           = HOB_LIST_GUID;
EFI_GUID gEfiGenericVariableGuid   = EFI_GENERIC_VARIABLE_GUID;

//
// CMOS: offset written to the index port, value read from the data port.
// The level is the four bytes from CMOS_DEBUG_LEVEL_LOW, least significant
// first.
//
#define CMOS_INDEX_PORT        0x70
#define CMOS_DATA_PORT         0x71
#define CMOS_DEBUG_LEVEL_LOW   0x7A
#define CMOS_DEBUG_LEVEL_BYTES 4

//
// PcdDebugPrintErrorLevelNoTable: bit 63 marks the value valid, bits 31:0
// hold the level.
//
#define DEBUG_LEVEL_NO_TABLE_VALID BIT63

EFI_STATUS
EFIAPI
GetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN OUT UINTN               *CurrentDebugMask
);

EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN UINTN                    NewDebugMask
);

STATIC EFI_DEBUG_MASK_PROTOCOL mDebugMaskInterface = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask};

//
// The level in force, and whether it is final. Only SetDebugMask changes a
// settled level.
//
STATIC UINT32  mCurrentDebugLevel = 0;
STATIC BOOLEAN mDebugLevelSettled = FALSE;

//
// The system table given to the constructor; NULL until it has run. After
// exit from boot services it is only compared with NULL.
//
STATIC EFI_SYSTEM_TABLE *mDebugLevelSystemTable = nullptr;

//
// Created by the constructor when it leaves the level unsettled: its
// notification settles the level while boot services still exist.
//
STATIC EFI_EVENT mDebugLevelExitBootServicesEvent = nullptr;

//
// The calling sites' fast path (DebugPrintErrorLevelLib.h): the settled
// level, all ones until then. Written after every change of the level or of
// its settling, by UpdateDebugLevelFilter.
//
volatile UINTN gDebugPrintErrorLevelFilter = ~(UINTN)0;

STATIC
VOID
UpdateDebugLevelFilter (
  VOID
)
{
  gDebugPrintErrorLevelFilter = mDebugLevelSettled ? (UINTN)mCurrentDebugLevel : ~(UINTN)0;
}

STATIC
UINT32
ReadCmosDebugLevel (
  VOID
)
{
  UINT32 Level;
  UINTN  Index;

  Level = 0;
  for (Index = 0; Index < CMOS_DEBUG_LEVEL_BYTES; Index++) {
    Level |= (UINT32)IndexedIoRead8 (CMOS_INDEX_PORT, CMOS_DATA_PORT, (UINT8)(CMOS_DEBUG_LEVEL_LOW + Index)) << (8 * Index);
  }

  return Level;
}

//
// Settles the level: from now on it is final. A level still 0 is taken
// from CMOS, which is thus read at most once.
//
STATIC
VOID
SettleDebugLevel (
  VOID
)
{
  mDebugLevelSettled = TRUE;
  if (mCurrentDebugLevel == 0) {
    mCurrentDebugLevel = ReadCmosDebugLevel ();
  }

  UpdateDebugLevelFilter ();
}

//
// The HOB list of the system table's configuration table, or NULL when the
// table has no HOB list entry.
//
STATIC
CONST VOID *
FindHobList (
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  UINTN Index;

  if (SystemTable->ConfigurationTable == NULL) {
    return nullptr;
  }

  for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid (&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }

  return nullptr;
}

//
// Looks for the level hand-off block: the first GUID extension HOB named
// gEfiGenericVariableGuid, whose first four data bytes hold the level. Sets
// and settles the level when it is found.
//
// The walk ends at the end HOB, reading nothing of it but its type, and
// also at a HOB whose length is 0, which a well-formed list never has and
// which would otherwise send the walk round the same HOB for ever.
//
STATIC
VOID
TakeLevelFromHobList (
  IN CONST VOID *HobList
)
{
  CONST UINT8                  *Hob;
  CONST EFI_HOB_GENERIC_HEADER *Header;
  CONST EFI_HOB_GUID_TYPE      *GuidHob;
  CONST UINT8                  *Data;

  Hob = (CONST UINT8 *)HobList;
  while (TRUE) {
    Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }

    if (Header->HobLength == 0) {
      return;
    }

    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      GuidHob = (CONST EFI_HOB_GUID_TYPE *)Hob;
      if (CompareGuid (&GuidHob->Name, &gEfiGenericVariableGuid)) {
        //
        // Little-endian, byte by byte: the data need not be aligned.
        //
        Data               = Hob + sizeof (EFI_HOB_GUID_TYPE);
        mCurrentDebugLevel = (UINT32)Data[0] | ((UINT32)Data[1] << 8) | ((UINT32)Data[2] << 16) | ((UINT32)Data[3] << 24);
        mDebugLevelSettled = TRUE;
        return;
      }
    }

    Hob += Header->HobLength;
  }
}

//
// The caller's TPL, learnt by raising to the highest and restoring at once.
// With interrupts off the caller is taken to be at TPL_HIGH_LEVEL, and
// nothing is called: RestoreTPL below TPL_HIGH_LEVEL turns interrupts on,
// behind the back of a caller that turned them off (an interrupt handler,
// or code holding off interrupts around its own hardware access).
//
STATIC
EFI_TPL
ProbeCallerTpl (
  VOID
)
{
  EFI_BOOT_SERVICES *BootServices;
  EFI_TPL            CallerTpl;

  if (!GetInterruptState ()) {
    return TPL_HIGH_LEVEL;
  }

  BootServices = mDebugLevelSystemTable->BootServices;
  CallerTpl    = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  BootServices->RestoreTPL (CallerTpl);
  return CallerTpl;
}

//
// The lookup. CallerTpl, when not NULL, receives the TPL the lookup probed,
// or TPL_HIGH_LEVEL when it did not probe (settled, at runtime, interrupts
// off).
//
STATIC
UINT32
LookUpDebugLevel (
  OUT EFI_TPL *CallerTpl OPTIONAL
)
{
  EFI_TPL Tpl;

  if (CallerTpl != NULL) {
    *CallerTpl = TPL_HIGH_LEVEL;
  }

  if (mDebugLevelSystemTable == NULL) {
    return PcdGet32 (PcdDebugPrintErrorLevel);
  }

  if (mDebugLevelSettled) {
    return mCurrentDebugLevel;
  }

  //
  // Still unsettled after exit from boot services: the exit notification
  // could not be registered. The boot services, and with them the TPL
  // probe, are gone, and CMOS now belongs to the operating system's RTC
  // driver (a write of its index port would race it, and may clear the NMI
  // mask bit many chipsets keep there): the level settles as it stands.
  //
  if (EfiAtRuntime ()) {
    mDebugLevelSettled = TRUE;
    UpdateDebugLevelFilter ();
    return mCurrentDebugLevel;
  }

  //
  // A lookup above TPL_CALLBACK may have interrupted other code, even in
  // the middle of its own access through the one CMOS index/data pair: it
  // neither settles the level nor reads CMOS, and a later lookup tries
  // again.
  //
  Tpl = ProbeCallerTpl ();
  if (CallerTpl != NULL) {
    *CallerTpl = Tpl;
  }

  if (Tpl > TPL_CALLBACK) {
    return mCurrentDebugLevel;
  }

  SettleDebugLevel ();
  return mCurrentDebugLevel;
}

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
)
{
  return LookUpDebugLevel (nullptr);
}

//
// Exit from boot services with the level still unsettled (every lookup so
// far ran above TPL_CALLBACK or with interrupts off): it settles now, at
// boot time, from CMOS if it is still 0, before the operating system owns
// CMOS.
//
STATIC
VOID
  EFIAPI
  DebugLevelExitBootServicesNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  if (!mDebugLevelSettled) {
    SettleDebugLevel ();
  }
}

EFI_STATUS
EFIAPI
GetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN OUT UINTN               *CurrentDebugMask
)
{
  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The level in force now; the lookup is not run, so a level not yet
  // settled is given as it stands.
  //
  *CurrentDebugMask = mCurrentDebugLevel;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN UINTN                    NewDebugMask
)
{
  //
  // The level is 32 bits wide: the upper half of the mask is dropped. A
  // level not yet settled stays so, and a 0 set now is replaced by the CMOS
  // level when it settles.
  //
  mCurrentDebugLevel = (UINT32)NewDebugMask;
  UpdateDebugLevelFilter ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
DebugLevelLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  EFI_STATUS  Status;
  EFI_STATUS  EventStatus;
  EFI_TPL     CallerTpl;
  UINT64      NoTableLevel;
  CONST VOID *HobList;

  mCurrentDebugLevel = PcdGet32 (PcdDebugPrintErrorLevel);
  if (mCurrentDebugLevel != 0) {
    mDebugLevelSettled = TRUE;
  } else if (SystemTable->NumberOfTableEntries == 0) {
    NoTableLevel = PcdGet64 (PcdDebugPrintErrorLevelNoTable);
    if ((NoTableLevel & DEBUG_LEVEL_NO_TABLE_VALID) != 0) {
      mCurrentDebugLevel = (UINT32)NoTableLevel;
      mDebugLevelSettled = TRUE;
    }
  } else {
    HobList = FindHobList (SystemTable);
    if (HobList != NULL) {
      TakeLevelFromHobList (HobList);
    }
  }

  mDebugLevelSystemTable = SystemTable;
  UpdateDebugLevelFilter ();

  Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces (
    &ImageHandle,
    &gEfiDebugMaskProtocolGuid,
    &mDebugMaskInterface,
    NULL
  );

  //
  // Settles the level now if the TPL allows it, whether the installation
  // succeeded or not.
  //
  LookUpDebugLevel (&CallerTpl);

  //
  // Left unsettled, the level is to settle at the exit from boot services
  // at the latest. Without the event (above the limit of CreateEvent, or
  // when the creation fails) it settles at runtime as it stands.
  //
  if (!mDebugLevelSettled && (CallerTpl <= TPL_NOTIFY)) {
    EventStatus = SystemTable->BootServices->CreateEvent (
      EVT_SIGNAL_EXIT_BOOT_SERVICES,
      TPL_NOTIFY,
      DebugLevelExitBootServicesNotify,
      NULL,
      &mDebugLevelExitBootServicesEvent
    );
    if (EFI_ERROR (EventStatus)) {
      mDebugLevelExitBootServicesEvent = nullptr;
    }
  }

  return Status;
}

EFI_STATUS
EFIAPI
DebugLevelLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  if (mDebugLevelExitBootServicesEvent != NULL) {
    SystemTable->BootServices->CloseEvent (mDebugLevelExitBootServicesEvent);
    mDebugLevelExitBootServicesEvent = nullptr;
  }

  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces (
    ImageHandle,
    &gEfiDebugMaskProtocolGuid,
    &mDebugMaskInterface,
    NULL
  );
}
