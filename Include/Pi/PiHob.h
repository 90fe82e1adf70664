/** @file
  Hand-off block headers (PI 1.8, volume 3, chapter 5).
**/
#ifndef BRISEL_PI_HOB_H_
#define BRISEL_PI_HOB_H_

#include <Uefi.h>

#define EFI_HOB_TYPE_GUID_EXTENSION  0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// HobLength counts the whole block, this header included, so a walker adds it to the block's
// address to reach the next one and stops at type 0xFFFF.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

// HobLength minus 24 gives the data's size, padding included.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID               Name;
  // Data follows.
} EFI_HOB_GUID_TYPE;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "HOB header is 8 bytes");
static_assert (OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 8, "GUID extension name at byte 8");
static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID extension data at byte 24");

#endif
