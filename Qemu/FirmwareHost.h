// The QEMU firmware's host of the firmware core (Firmware/Core.h), which
// holds the system table, the boot services and runtime services tables,
// the configuration table with a HOB list (the hand-off information table
// HOB first, as earlier boot phases leave it), the protocol database, the
// events, the TPL and the PCD and variable access protocols, and keeps their
// rules. This host writes a log line for every service call ("svc NAME ...
// -> STATUS") and every notification, makes the install of the reset
// architectural protocol fail when the command line says so, waits for
// Stall in real time on the machine's 8254 timer, reports a fault and ends
// the run; its virtual address map is the identity.
//
// The processor's interrupt flag follows the TPL as firmware keeps it:
// set below TPL_HIGH_LEVEL, clear at it, so that the driver sees the
// interrupt state of the TPL it runs at. The firmware has no interrupt
// handlers: Main masks every line of both interrupt controllers first, so
// no interrupt arrives while the flag is set.
#pragma once

#include <Uefi.h>

#include "Qemu/CommandLine.h"

namespace fw {

void BuildServices(const Settings& S);

EFI_SYSTEM_TABLE* SystemTable();
EFI_HANDLE ImageHandle();
// The firmware's own ResetSystem entry (what the table holds until a driver
// replaces it); reaching it is a fault.
EFI_RESET_SYSTEM FirmwareResetSystem();
EFI_TPL CurrentTpl();

// The protocol database after the load.
// The handle of the first instance of Guid installed after the firmware
// built its tables (a driver's), with its interface; nullptr if none.
EFI_HANDLE FindInstalledByDriver(const EFI_GUID& Guid, void** Interface);
// The interface of Guid on Handle, if it is there.
BOOLEAN HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, void** Interface);
UINTN OpenEvents();

// Signals, in the OS loader's place: exit from boot services, then the
// switch to virtual addresses (a fault before exit). Each returns the
// number of notifications run.
UINTN SignalExitBootServices();
UINTN SignalVirtualAddressChange();

// "ColdResetNeeded" in the store: its first byte, or FALSE if absent.
BOOLEAN ColdResetNeeded(UINT8& Value);

}  // namespace fw
