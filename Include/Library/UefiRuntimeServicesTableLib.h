/** @file
  The runtime services table global, filled by its library's constructor.
**/
#ifndef BRISEL_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define BRISEL_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_RUNTIME_SERVICES *gRT;

#endif
