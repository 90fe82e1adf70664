// What a run does, from the kernel command line (QEMU's -append): words
// NAME=VALUE separated by blanks. Numbers are decimal or 0x hexadecimal.
//
//   reset=cold|warm|shutdown|N    after the load, call ResetSystem with this type
//                                 (absent: load only)
//   cmos=OFF:VAL[,OFF:VAL...]     CMOS bytes written before the load (OFF < 0x80)
//   variable=VAL                  "ColdResetNeeded" holds the byte VAL (absent: no variable)
//   full-reset=0|1                dynamic PCD token 313 (default 0)
//   level-hob=VAL                 the HOB list holds the level hand-off block with the 32-bit VAL
//   exit-boot-services=0|1        signal exit from boot services after the load (default 0)
//   virtual=0|1                   then also signal the switch to virtual addresses (identity map)
//   reset-protocol-present=0|1    another driver has installed the reset architectural protocol
//   fail-install=0|1              installing the reset architectural protocol fails
//                                 with EFI_OUT_OF_RESOURCES
//   pci-uart-fifo=0|1             turn on the FIFOs of the first PCI 16550 UART before the
//                                 load, as earlier firmware may leave them
//
// A first word without '=' is the kernel's name, which QEMU's loader puts
// before the -append text; it is skipped.
#pragma once

#include <Uefi.h>

#include "Qemu/Console.h"

namespace fw {

struct CmosSetting {
  UINT8 Offset;
  UINT8 Value;
};

struct Settings {
  BOOLEAN HasReset;
  UINT32 ResetType;
  UINTN CmosCount;
  CmosSetting Cmos[32];
  BOOLEAN HasVariable;
  UINT8 Variable;
  BOOLEAN FullReset;
  BOOLEAN HasLevelHob;
  UINT32 LevelHob;
  BOOLEAN ExitBootServices;
  BOOLEAN VirtualAddressChange;
  BOOLEAN ResetProtocolPresent;
  BOOLEAN FailInstall;
  BOOLEAN PciUartFifo;
};

// Fills Out from Text. On a bad word returns FALSE with the reason in Error.
BOOLEAN ParseCommandLine(const char* Text, Settings& Out, Line& Error);

}  // namespace fw
