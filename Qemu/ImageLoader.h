// Loads a PE32+ EFI image as firmware does, with the firmware core's checks
// and mapping (Firmware/PeImage.h, shared with the simulator): checks the
// file, maps its headers and sections into the load buffer (zeroing what no
// file data covers), applies the base relocations for the buffer's address
// and finds the entry point.
#pragma once

#include <Uefi.h>

#include "Qemu/Console.h"

namespace fw {

struct LoadedImage {
  UINT8* Base;
  UINTN Size;            // SizeOfImage
  UINT64 PreferredBase;  // ImageBase of the file
  UINTN Relocations;     // DIR64 fix-ups applied
  UINT16 Subsystem;
  EFI_IMAGE_ENTRY_POINT EntryPoint;
};

// Buffer must be 4 KiB aligned and at least SizeOfImage bytes. Returns
// TRUE on success; FALSE with what is wrong with the file in Problem.
BOOLEAN LoadPeImage(const UINT8* File, UINTN FileSize, UINT8* Buffer, UINTN BufferSize, LoadedImage& Out,
                    Line& Problem);

}  // namespace fw
