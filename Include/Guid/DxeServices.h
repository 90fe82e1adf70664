/** @file
  Configuration table entry that points at the DXE services table (PI 1.8,
  volume 2, section 7.1).
**/
#ifndef BRISEL_GUID_DXE_SERVICES_H_
#define BRISEL_GUID_DXE_SERVICES_H_

#include <Uefi.h>

#define DXE_SERVICES_TABLE_GUID                      \
  {                                                  \
    0x05AD34BA, 0x6F02, 0x4214,                      \
    {                                                \
      0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9 \
    }                                                \
  }

extern EFI_GUID gEfiDxeServicesTableGuid;

#endif
