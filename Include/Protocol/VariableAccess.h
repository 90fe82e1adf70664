/** @file
  The variable access protocol of the platform's variable component. The
  interface structure is a row of 8-byte function pointers; this platform uses
  two of them: the read at byte offset 8 and the write at byte offset 0x20.
  Each is called with the interface pointer itself as its first argument.
**/
#ifndef BRISEL_PROTOCOL_VARIABLE_ACCESS_H_
#define BRISEL_PROTOCOL_VARIABLE_ACCESS_H_

#include <Uefi.h>

#define VARIABLE_ACCESS_PROTOCOL_GUID                \
  {                                                  \
    0x85A3C2A8, 0x0B8A, 0x41D9,                      \
    {                                                \
      0x91, 0x53, 0x14, 0x47, 0xAC, 0x37, 0x5E, 0xFF \
    }                                                \
  }

extern EFI_GUID gVariableAccessProtocolGuid;

typedef struct _VARIABLE_ACCESS_PROTOCOL VARIABLE_ACCESS_PROTOCOL;

//
// Reads a variable into Data. DataSize gives the buffer size on entry. The
// fourth argument is 0 on a read.
//
typedef EFI_STATUS (EFIAPI *VARIABLE_ACCESS_READ) (
  IN VARIABLE_ACCESS_PROTOCOL *This,
  IN EFI_GUID                 *VendorGuid,
  IN CHAR16                   *VariableName,
  IN UINTN                     Flags,
  IN OUT UINT16               *DataSize,
  OUT VOID                    *Data
);

//
// Writes DataSize bytes of Data to a variable. The fourth argument is 8 on a
// write.
//
typedef EFI_STATUS (EFIAPI *VARIABLE_ACCESS_WRITE) (
  IN VARIABLE_ACCESS_PROTOCOL *This,
  IN EFI_GUID                 *VendorGuid,
  IN CHAR16                   *VariableName,
  IN UINTN                     Flags,
  IN UINT16                    DataSize,
  IN VOID                     *Data
);

typedef VOID (EFIAPI *VARIABLE_ACCESS_UNUSED) (VOID);

struct _VARIABLE_ACCESS_PROTOCOL {
  VARIABLE_ACCESS_UNUSED Reserved0;
  VARIABLE_ACCESS_READ   VariableRead;
  VARIABLE_ACCESS_UNUSED Reserved2;
  VARIABLE_ACCESS_UNUSED Reserved3;
  VARIABLE_ACCESS_WRITE  VariableWrite;
};

static_assert (OFFSET_OF (VARIABLE_ACCESS_PROTOCOL, VariableRead) == 8, "read entry at byte 8");
static_assert (OFFSET_OF (VARIABLE_ACCESS_PROTOCOL, VariableWrite) == 0x20, "write entry at byte 0x20");

#endif
