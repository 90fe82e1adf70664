/** @file
  The reset architectural protocol (PI 1.8, volume 2, section 12.11). It has no
  interface structure: a driver installs it with a NULL interface to tell the
  DXE core that the ResetSystem runtime service is in place.
**/
#ifndef BRISEL_PROTOCOL_RESET_H_
#define BRISEL_PROTOCOL_RESET_H_

#include <Uefi.h>

#define EFI_RESET_ARCH_PROTOCOL_GUID                 \
  {                                                  \
    0x27CFAC88, 0x46CC, 0x11D4,                      \
    {                                                \
      0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }

extern EFI_GUID gEfiResetArchProtocolGuid;

#endif
