/** @file
  Name of the GUID extension hand-off block that carries the debug print
  level from the earlier boot phases.
**/
#ifndef BRISEL_GUID_GENERIC_VARIABLE_H_
#define BRISEL_GUID_GENERIC_VARIABLE_H_

#include <Uefi.h>

#define EFI_GENERIC_VARIABLE_GUID                    \
  {                                                  \
    0x59D1C24F, 0x50F1, 0x401A,                      \
    {                                                \
      0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43 \
    }                                                \
  }

extern EFI_GUID gEfiGenericVariableGuid;

#endif
