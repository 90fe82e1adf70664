/** @file
  Service table globals filled by the boot services table library's
  constructor.
**/
#ifndef BRISEL_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define BRISEL_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE  *gST;
extern EFI_BOOT_SERVICES *gBS;

#endif
