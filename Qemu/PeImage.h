// Loads a PE32+ EFI image as firmware does: checks the headers, copies the
// headers and sections to the load buffer (zeroing what no file data
// covers), applies the base relocations for the new address and finds the
// entry point. Only what an x86-64 EFI runtime driver with no imports needs:
// the DIR64 relocation (and the padding type ABSOLUTE).
#pragma once

#include <Uefi.h>

namespace fw {

struct LoadedImage {
  UINT8                  *Base;
  UINTN                  Size;            // SizeOfImage
  UINT64                 PreferredBase;   // ImageBase of the file
  UINTN                  Relocations;     // DIR64 fix-ups applied
  UINT16                 Subsystem;
  EFI_IMAGE_ENTRY_POINT  EntryPoint;
};

// Buffer must be 4 KiB aligned and at least SizeOfImage bytes. Returns
// nullptr on success, or what is wrong with the file.
const char *LoadPeImage (const UINT8 *File, UINTN FileSize, UINT8 *Buffer, UINTN BufferSize, LoadedImage &Out);

}  // namespace fw
