/** @file
  Brisel: the board's ResetSystem runtime service.

  The entry point takes over the ResetSystem entry of the runtime services
  table and installs the reset architectural protocol. ChipsetResetSystem
  performs cold and warm resets through the PM reset control register and
  the reset control port, and shutdown through the ACPI PM1 and GPE0 blocks.
  Before a warm reset at boot time it honours the platform's request, kept
  in the "ColdResetNeeded" variable, to make that reset a cold one.
**/
#include <Uefi.h>
#include <Guid/ColdResetNeeded.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeLib.h>
#include <Protocol/Pcd.h>
#include <Protocol/Reset.h>
#include <Protocol/VariableAccess.h>

#include "ResetNotification.h"
#include "ResetRegisters.h"

EFI_GUID gEfiResetArchProtocolGuid   = EFI_RESET_ARCH_PROTOCOL_GUID;
EFI_GUID gVariableAccessProtocolGuid = VARIABLE_ACCESS_PROTOCOL_GUID;
EFI_GUID gColdResetNeededGuid        = COLD_RESET_NEEDED_GUID;

//
// The variable access protocol's fourth argument for this one-byte variable.
//
#define COLD_RESET_NEEDED_READ_FLAGS  0
#define COLD_RESET_NEEDED_WRITE_FLAGS 8
#define COLD_RESET_NEEDED_REQUEST     1

STATIC CHAR16 mColdResetNeededName[] = u"ColdResetNeeded";

//
// ResetSystem may be called at any TPL up to TPL_HIGH_LEVEL, but the
// firmware it uses at boot time may not: the variable services, which the
// variable access protocol stands on, up to TPL_CALLBACK; LocateProtocol
// and the configuration database, a protocol interface, up to TPL_NOTIFY.
// Above its limit a service counts as unavailable.
//
#define COLD_RESET_REQUEST_TPL_LIMIT TPL_CALLBACK
#define FULL_RESET_SETTING_TPL_LIMIT TPL_NOTIFY

STATIC EFI_HANDLE mResetHandle = nullptr;

//
// The full-reset setting as it stood when boot services were exited. The
// configuration database is a boot-time service: after exit the cold reset
// takes the setting from here. It is captured at exit from boot services,
// not at load, because it is a dynamic value that other drivers may still
// set after this one has loaded. FALSE when it could not be captured.
//
STATIC BOOLEAN   mColdResetFullResetAtRuntime = FALSE;
STATIC EFI_EVENT mResetExitBootServicesEvent  = nullptr;
STATIC EFI_EVENT mResetVirtualAddressEvent    = nullptr;

//
// Values written to the reset control port, first then second.
//
typedef struct {
  UINT8 First;
  UINT8 Second;
} RESET_CONTROL_PAIR;

STATIC CONST RESET_CONTROL_PAIR mFullResetPair = {
  RESET_CONTROL_FULL_RST | RESET_CONTROL_SYS_RST,                        // 0x0A
  RESET_CONTROL_FULL_RST | RESET_CONTROL_SYS_RST | RESET_CONTROL_RST_CPU // 0x0E
};

STATIC CONST RESET_CONTROL_PAIR mSystemResetPair = {
  RESET_CONTROL_SYS_RST,                        // 0x02
  RESET_CONTROL_SYS_RST | RESET_CONTROL_RST_CPU // 0x06
};

/**
  Reads a 16-bit value from two consecutive PM registers, low byte first.
**/
UINT16
ReadPmRegister16 (
  IN UINT8 Index
)
{
  UINT8 Low;
  UINT8 High;

  Low  = IndexedIoRead8 (PM_INDEX_PORT, PM_DATA_PORT, Index);
  High = IndexedIoRead8 (PM_INDEX_PORT, PM_DATA_PORT, (UINT8)(Index + 1));
  return (UINT16)(High * 256 + Low);
}

/**
  Reads and clears the platform's request to make this warm reset a cold
  one. Returns TRUE when "ColdResetNeeded" held the request. A missing
  variable service or a failed read means no request; a failed clear is
  ignored.
**/
STATIC
BOOLEAN
ConsumeColdResetRequest (
  VOID
)
{
  EFI_STATUS                Status;
  VARIABLE_ACCESS_PROTOCOL *VariableAccess;
  UINT16                    Size;
  UINT8                     Value;

  Status = gBS->LocateProtocol (&gVariableAccessProtocolGuid, NULL, (VOID **)&VariableAccess);
  if (EFI_ERROR (Status)) {
    return FALSE;
  }

  Size   = sizeof (Value);
  Value  = 0;
  Status = VariableAccess->VariableRead (
    VariableAccess,
    &gColdResetNeededGuid,
    mColdResetNeededName,
    COLD_RESET_NEEDED_READ_FLAGS,
    &Size,
    &Value
  );
  if (EFI_ERROR (Status)) {
    return FALSE;
  }

  if (Value != COLD_RESET_NEEDED_REQUEST) {
    return FALSE;
  }

  Value = 0;
  VariableAccess->VariableWrite (
    VariableAccess,
    &gColdResetNeededGuid,
    mColdResetNeededName,
    COLD_RESET_NEEDED_WRITE_FLAGS,
    sizeof (Value),
    &Value
  );
  return TRUE;
}

/**
  The TPL of ResetSystem's caller at boot time.

  Firmware holds interrupts off at TPL_HIGH_LEVEL, so with interrupts off
  the caller is taken to be there without calling anything: a caller that
  masked interrupts itself is treated the same way, since RestoreTPL would
  turn them on behind its back. Otherwise the TPL is learnt by raising to
  TPL_HIGH_LEVEL and restoring at once, which is allowed at any TPL.
**/
STATIC
EFI_TPL
BootTimeCallerTpl (
  VOID
)
{
  EFI_TPL CallerTpl;

  if (!GetInterruptState ()) {
    return TPL_HIGH_LEVEL;
  }

  CallerTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (CallerTpl);
  return CallerTpl;
}

/**
  Whether a cold reset is a full reset (power cycle): from the configuration
  database at boot time, from the value captured at exit from boot services
  afterwards.

  At boot time above TPL_NOTIFY the database cannot be asked, and no earlier
  value can stand for it: the capture at exit has not happened yet, and the
  setting is dynamic, so a value read at load could be stale. The setting is
  then FALSE: the cold reset is a system reset, which still resets the
  board, only without the power cycle.
**/
STATIC
BOOLEAN
ColdResetIsFullReset (
  IN EFI_TPL CallerTpl
)
{
  if (EfiAtRuntime ()) {
    return mColdResetFullResetAtRuntime;
  }

  if (CallerTpl > FULL_RESET_SETTING_TPL_LIMIT) {
    return FALSE;
  }

  return PcdGetBool (PcdColdResetFullReset);
}

/**
  Soft off: all GPE0 event enables off, wake and power button status
  cleared, then sleep type 5 with sleep enable in PM1 control. Returns when
  the board did not power off.

  The three block bases are read first. A base of 0 is one the board never
  programmed: the block is not there, and the ports near 0 belong to the
  DMA controller. Then nothing is written and the shutdown returns, as one
  that does not take effect.
**/
STATIC
VOID
WriteSoftOff (
  VOID
)
{
  UINT16 Gpe0Base;
  UINT16 Pm1Status;
  UINT16 Pm1Control;
  UINT16 Value;

  Gpe0Base   = ReadPmRegister16 (PM_REG_ACPI_GPE0_BLK);
  Pm1Status  = ReadPmRegister16 (PM_REG_ACPI_PM1_EVT_BLK);
  Pm1Control = ReadPmRegister16 (PM_REG_ACPI_PM1_CNT_BLK);
  if ((Gpe0Base == 0) || (Pm1Status == 0) || (Pm1Control == 0)) {
    return;
  }

  IoWrite32 ((UINT16)(Gpe0Base + GPE0_EN_OFFSET), 0);
  IoWrite16 (Pm1Status, PM1_STS_WAK | PM1_STS_PWRBTN);

  Value = IoRead16 (Pm1Control);
  Value = (UINT16)((Value & ~PM1_CNT_SLP_TYP_MASK) | PM1_CNT_SLP_TYP_S5 | PM1_CNT_SLP_EN);
  IoWrite16 (Pm1Control, Value);
}

/**
  The soft off, leaving the PM index port as it found it when the board
  stays on. This call may have interrupted another user of the PM register
  pair on this processor (an NMI or machine check handler that resets while
  a ResetSystem call, or the operating system, was between writing the
  index and reaching the data port): that one's next data access must
  still reach the register it selected. A cold or warm reset does not
  return, so only the shutdown restores the index. No lock: an interrupted
  holder on the same processor could never release it.
**/
STATIC
VOID
EnterSoftOff (
  VOID
)
{
  UINT8 Index;

  Index = IoRead8 (PM_INDEX_PORT);
  WriteSoftOff ();
  IoWrite8 (PM_INDEX_PORT, Index);
}

/**
  The ResetSystem runtime service. A cold or warm reset does not return;
  a shutdown that does not take effect and any other reset type return.
**/
VOID
  EFIAPI
  ChipsetResetSystem (
    IN EFI_RESET_TYPE  ResetType,
    IN EFI_STATUS      ResetStatus,
    IN UINTN           DataSize,
    IN VOID *ResetData OPTIONAL
  )
{
  EFI_RESET_TYPE            WorkingType;
  EFI_TPL                   CallerTpl;
  CONST RESET_CONTROL_PAIR *Pair;
  UINT8                     ResetControl;
  volatile UINTN            Spin;

  DEBUG ((DEBUG_INFO, "[ZelBrisel] ResetSystem invoked:  ResetType = %d\n", (UINT32)ResetType));

  if (FixedPcdGetBool (PcdResetNotificationProtocol)) {
    NotifyResetFunctions (ResetType, ResetStatus, DataSize, ResetData);
  }

  //
  // Only a cold or warm reset at boot time calls the firmware; the caller's
  // TPL decides which of those calls are allowed. Above the limit of the
  // variable services "ColdResetNeeded" counts as absent: the warm reset
  // stays warm.
  //
  CallerTpl = TPL_HIGH_LEVEL;
  if (!EfiAtRuntime () && ((ResetType == EfiResetWarm) || (ResetType == EfiResetCold))) {
    CallerTpl = BootTimeCallerTpl ();
  }

  WorkingType = ResetType;
  if (!EfiAtRuntime () && (ResetType == EfiResetWarm) && (CallerTpl <= COLD_RESET_REQUEST_TPL_LIMIT)) {
    if (ConsumeColdResetRequest ()) {
      WorkingType = EfiResetCold;
    }
  }

  switch (WorkingType) {
    case EfiResetCold:
      Pair         = ColdResetIsFullReset (CallerTpl) ? &mFullResetPair : &mSystemResetPair;
      ResetControl = IndexedIoRead8 (PM_INDEX_PORT, PM_DATA_PORT, PM_REG_RESET_CONTROL);
      IoWrite8 (PM_DATA_PORT, (UINT8)(ResetControl | PM_RESET_CONTROL_COLD_RESET));
      break;

    case EfiResetWarm:
      Pair         = &mSystemResetPair;
      ResetControl = IndexedIoRead8 (PM_INDEX_PORT, PM_DATA_PORT, PM_REG_RESET_CONTROL);
      IoWrite8 (PM_DATA_PORT, (UINT8)(ResetControl & ~PM_RESET_CONTROL_COLD_RESET));
      break;

    case EfiResetShutdown:
      EnterSoftOff ();
      return;

    default:
      return;
  }

  IoWrite8 (RESET_CONTROL_PORT, Pair->First);
  IoWrite8 (RESET_CONTROL_PORT, Pair->Second);

  Spin = 1;
  while (Spin != 0) {
  }
}

/**
  Captures the full-reset setting while the configuration database can
  still be called.

  This runs inside ExitBootServices, where an assertion report and its
  breakpoint would stop the hand-off to the operating system on a board
  without a debugger. The configuration library reports a missing database
  that way, so whether there is one is asked first, silently: without it
  the setting stays FALSE, and a cold reset at runtime is a system reset.
  At boot time a cold reset still reads the setting through the library,
  reports included.
**/
STATIC
VOID
  EFIAPI
  ResetExitBootServicesNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  EFI_STATUS Status;
  VOID      *Interface;

  Status = gBS->LocateProtocol (&gPcdProtocolGuid, NULL, &Interface);
  if (EFI_ERROR (Status)) {
    return;
  }

  mColdResetFullResetAtRuntime = PcdGetBool (PcdColdResetFullReset);
}

/**
  Converts the reset notification table for the operating system's virtual
  address map.
**/
STATIC
VOID
  EFIAPI
  ResetVirtualAddressChangeNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  ConvertResetNotifications ();
}

/**
  Entry point: takes over ResetSystem unless another reset provider is
  present, and announces the service with the reset architectural protocol.
**/
EFI_STATUS
EFIAPI
InitializeResetDriver (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  EFI_STATUS       Status;
  EFI_STATUS       EventStatus;
  VOID            *Interface;
  EFI_RESET_SYSTEM PreviousResetSystem;

  //
  // ResetSystem tells boot time from runtime by the runtime library's
  // at-runtime flag, and so does the print level of its debug message. If
  // the library could not register for exit from boot services (its event
  // could not be created), the flag never turns TRUE, and under the
  // operating system the service would call boot services that are gone.
  // The driver then does not load, with the status of that creation: the
  // table and the protocol database are left as they are, and the
  // destructors undo the constructors.
  //
  Status = EfiAtRuntimeTracking ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->LocateProtocol (&gEfiResetArchProtocolGuid, NULL, &Interface);
  if (Status != EFI_NOT_FOUND) {
    return EFI_UNSUPPORTED;
  }

  PreviousResetSystem                       = SystemTable->RuntimeServices->ResetSystem;
  SystemTable->RuntimeServices->ResetSystem = ChipsetResetSystem;

  if (FixedPcdGetBool (PcdResetNotificationProtocol)) {
    Status = gBS->InstallMultipleProtocolInterfaces (
      &mResetHandle,
      &gEfiResetArchProtocolGuid,
      NULL,
      &gEfiResetNotificationProtocolGuid,
      &mResetNotification,
      NULL
    );
  } else {
    Status = gBS->InstallMultipleProtocolInterfaces (
      &mResetHandle,
      &gEfiResetArchProtocolGuid,
      NULL,
      NULL
    );
  }
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    //
    // The image is about to be unloaded: the table must not keep pointing
    // into it.
    //
    SystemTable->RuntimeServices->ResetSystem = PreviousResetSystem;
    return Status;
  }

  //
  // Without this event a cold reset after exit from boot services is not a
  // full reset; the load itself has succeeded and stands.
  //
  EventStatus = gBS->CreateEvent (
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    TPL_NOTIFY,
    ResetExitBootServicesNotify,
    NULL,
    &mResetExitBootServicesEvent
  );
  ASSERT_EFI_ERROR (EventStatus);

  //
  // The registered functions are called under the operating system too, at
  // their converted addresses. Without this event they could not be
  // converted, and one called at its boot-time address would fault: they are
  // then not called after the switch to virtual addresses.
  //
  if (FixedPcdGetBool (PcdResetNotificationProtocol)) {
    EventStatus = gBS->CreateEvent (
      EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
      TPL_NOTIFY,
      ResetVirtualAddressChangeNotify,
      NULL,
      &mResetVirtualAddressEvent
    );
    ASSERT_EFI_ERROR (EventStatus);
  }

  return Status;
}
