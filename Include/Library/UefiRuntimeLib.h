/** @file
  Runtime library: tells runtime code whether boot services have been exited
  and whether the firmware has switched to virtual addresses.
**/
#ifndef BRISEL_UEFI_RUNTIME_LIB_H_
#define BRISEL_UEFI_RUNTIME_LIB_H_

#include <Uefi.h>

//
// TRUE once the firmware has signalled exit from boot services.
//
BOOLEAN EFIAPI EfiAtRuntime (VOID);

//
// TRUE once the firmware has signalled the switch to virtual addresses.
//
BOOLEAN EFIAPI EfiGoneVirtual (VOID);

#endif
