/** @file
  Vendor GUID of the "ColdResetNeeded" variable: a one-byte request, set by
  other platform firmware, to make the next warm reset a cold one.
**/
#ifndef BRISEL_GUID_COLD_RESET_NEEDED_H_
#define BRISEL_GUID_COLD_RESET_NEEDED_H_

#include <Uefi.h>

#define COLD_RESET_NEEDED_GUID                       \
  {                                                  \
    0xDB4B9AA9, 0x459A, 0x488C,                      \
    {                                                \
      0xA3, 0xE6, 0x07, 0xE6, 0x3C, 0xF2, 0x03, 0x08 \
    }                                                \
  }

extern EFI_GUID gColdResetNeededGuid;

#endif
