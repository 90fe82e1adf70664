/** @file
  The platform configuration database protocol of the firmware kit: getters of
  dynamic configuration values by token number. Only the leading members are
  declared; the getter of booleans sits at byte offset 0x30.
**/
#ifndef BRISEL_PROTOCOL_PCD_H_
#define BRISEL_PROTOCOL_PCD_H_

#include <Uefi.h>

#define PCD_PROTOCOL_GUID                            \
  {                                                  \
    0x11B34006, 0xD85B, 0x4D0A,                      \
    {                                                \
      0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 \
    }                                                \
  }

extern EFI_GUID gPcdProtocolGuid;

typedef VOID (EFIAPI *PCD_PROTOCOL_SET_SKU) (IN UINTN SkuId);
typedef UINT8 (EFIAPI *PCD_PROTOCOL_GET8) (IN UINTN TokenNumber);
typedef UINT16 (EFIAPI *PCD_PROTOCOL_GET16) (IN UINTN TokenNumber);
typedef UINT32 (EFIAPI *PCD_PROTOCOL_GET32) (IN UINTN TokenNumber);
typedef UINT64 (EFIAPI *PCD_PROTOCOL_GET64) (IN UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER) (IN UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PROTOCOL_GET_BOOLEAN) (IN UINTN TokenNumber);
typedef UINTN (EFIAPI *PCD_PROTOCOL_GET_SIZE) (IN UINTN TokenNumber);

typedef struct {
  PCD_PROTOCOL_SET_SKU     SetSku;
  PCD_PROTOCOL_GET8        Get8;
  PCD_PROTOCOL_GET16       Get16;
  PCD_PROTOCOL_GET32       Get32;
  PCD_PROTOCOL_GET64       Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE    GetSize;
} PCD_PROTOCOL;

static_assert (OFFSET_OF (PCD_PROTOCOL, GetBool) == 0x30, "GetBool is the seventh member, at byte 0x30");

#endif
