/** @file
  What our small UEFI shell applications share: console lines, the command
  line's words, numbers, GUID comparison and the boot services that the
  driver's table types leave untyped.

  Every line an application prints starts with its name and a colon, stays
  under 80 characters (the shell's serial terminal wraps longer ones) and
  is written with CR LF, so that a test finds it in the first UART's text.
**/
#ifndef BRISEL_OVMF_APP_LIB_H_
#define BRISEL_OVMF_APP_LIB_H_

#include <Uefi.h>
#include <Uefi/UefiBootServiceTypes.h>

extern EFI_SYSTEM_TABLE *gAppSystemTable;
extern EFI_HANDLE        gAppImageHandle;
extern CONST CHAR8      *gAppName;

//
// Called first by every application's entry point.
//
VOID
AppInitialize (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable,
  IN CONST CHAR8      *Name
);

//
// One console line: the application's name, ": ", then Format with %a (an
// ASCII string), %x (a UINT64 as 0x and lower-case hex digits) and %d (a
// UINT64 in decimal).
//
VOID
AppPrint (
  IN CONST CHAR8 *Format,
  ...
);

//
// The words of the command line the shell passed (the image's load
// options), the program's own name first. Returns their count.
//
UINTN
AppArguments (
  OUT CONST CHAR8 **Words,
  IN UINTN          MaxWords
);

//
// A decimal or 0x-prefixed hexadecimal number. FALSE when Text is not one.
//
BOOLEAN
AppParseNumber (
  IN CONST CHAR8 *Text,
  OUT UINT64     *Value
);

BOOLEAN
AppStringsEqual (
  IN CONST CHAR8 *Left,
  IN CONST CHAR8 *Right
);

BOOLEAN
AppGuidsEqual (
  IN CONST EFI_GUID *Left,
  IN CONST EFI_GUID *Right
);

//
// The handles that carry Protocol, in a pool buffer the caller frees with
// AppFreePool.
//
EFI_STATUS
AppLocateHandles (
  IN EFI_GUID     *Protocol,
  OUT UINTN       *Count,
  OUT EFI_HANDLE **Handles
);

VOID
AppFreePool (
  IN VOID *Buffer
);

//
// The firmware's memory map in a pool buffer the caller frees with
// AppFreePool.
//
EFI_STATUS
AppGetMemoryMap (
  OUT EFI_MEMORY_DESCRIPTOR **Map,
  OUT UINTN                  *MapSize,
  OUT UINTN                  *DescriptorSize
);

#endif
