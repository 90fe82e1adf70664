/** @file
  The debug mask protocol: reads and replaces a driver's run-time debug print
  level. Installed on the driver's image handle.
**/
#ifndef BRISEL_PROTOCOL_DEBUG_MASK_H_
#define BRISEL_PROTOCOL_DEBUG_MASK_H_

#include <Uefi.h>

#define EFI_DEBUG_MASK_PROTOCOL_GUID                 \
  {                                                  \
    0x4C8A2451, 0xC207, 0x405B,                      \
    {                                                \
      0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41 \
    }                                                \
  }

#define EFI_DEBUG_MASK_REVISION 0x00010000

extern EFI_GUID gEfiDebugMaskProtocolGuid;

/* Named ahead of its body because the two function types take a pointer to the structure that
   holds them. */
typedef struct _EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;

/* The mask travels as a 64-bit UINTN while GetDebugPrintErrorLevel returns 32 bits, so bits 63:32
   have no counterpart in the level. */
typedef EFI_STATUS (EFIAPI *EFI_GET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
typedef EFI_STATUS (EFIAPI *EFI_SET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);

/* Callers in other images reach the functions by byte offset, so members must keep their order and
   width; the 8-byte Revision puts the first pointer at byte 8 without padding. */
struct _EFI_DEBUG_MASK_PROTOCOL {
  INT64              Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};

static_assert (OFFSET_OF (EFI_DEBUG_MASK_PROTOCOL, GetDebugMask) == 8, "GetDebugMask follows the revision");
static_assert (OFFSET_OF (EFI_DEBUG_MASK_PROTOCOL, SetDebugMask) == 16, "SetDebugMask");
static_assert (sizeof (EFI_DEBUG_MASK_PROTOCOL) == 24, "debug mask protocol record");

#endif
