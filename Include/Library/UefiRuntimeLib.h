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
// EFI_SUCCESS when the library follows exit from boot services, that is
// when it could create its event for the signal; otherwise the error status
// of that creation (EFI_NOT_STARTED before the constructor has run). When
// it could not, EfiAtRuntime stays FALSE for ever: code that must call no
// boot service after exit cannot rely on it.
//
EFI_STATUS EFIAPI EfiAtRuntimeTracking (VOID);

//
// TRUE once the firmware has signalled the switch to virtual addresses.
//
BOOLEAN EFIAPI EfiGoneVirtual (VOID);

#endif
