// The firmware the driver runs on: the system table; boot services with a
// protocol database (handles, protocol instances), events with their
// signals, and the TPL; runtime services (the ResetSystem entry, which
// starts at the firmware's own stub, and ConvertPointer); the configuration
// table with a HOB list; the PCD protocol and the variable access protocol
// over a small store.
//
// Every table slot this firmware does not implement points at a stub that
// reports the slot's name as a fault and ends the run. Once exit from boot
// services has been signalled, every boot service and every member of the
// boot-time protocols (PCD, variable access) is a fault too.
//
// Interrupts stay disabled throughout (the firmware has no interrupt
// handlers); the TPL is kept as a number only.
#pragma once

#include <Uefi.h>

#include "Qemu/CommandLine.h"

namespace fw {

void BuildServices (const Settings &S, UINTN ImageBase, UINTN ImageSize);

EFI_SYSTEM_TABLE *SystemTable ();
EFI_HANDLE ImageHandle ();
// The firmware's own ResetSystem entry (what the table holds until a driver
// replaces it); reaching it is a fault.
EFI_RESET_SYSTEM FirmwareResetSystem ();
EFI_TPL CurrentTpl ();

// The protocol database after the load.
// The handle of the first instance of Guid installed after the firmware
// built its tables (a driver's), with its interface; nullptr if none.
EFI_HANDLE FindInstalledByDriver (const EFI_GUID &Guid, void **Interface);
// The interface of Guid on Handle, if it is there.
BOOLEAN HandleHasProtocol (EFI_HANDLE Handle, const EFI_GUID &Guid, void **Interface);
UINTN OpenEvents ();

// Signals, in the OS loader's place: run the notification functions of the
// group's events (highest notify TPL first, then in creation order, each at
// its notify TPL). Each returns the number of notifications run.
UINTN SignalExitBootServices ();
UINTN SignalVirtualAddressChange ();

// "ColdResetNeeded" in the store: its first byte, or FALSE if absent.
BOOLEAN ColdResetNeeded (UINT8 &Value);

}  // namespace fw
