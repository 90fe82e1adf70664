#include "Qemu/ImageLoader.h"

#include "Firmware/PeImage.h"

namespace fw {

namespace {

// The layout of the one image this firmware loads (too large for the
// stack).
fwcore::PeLayout mLayout;

}  // namespace

BOOLEAN LoadPeImage(const UINT8* File, UINTN FileSize, UINT8* Buffer, UINTN BufferSize, LoadedImage& Out,
                    Line& Problem) {
  if ((reinterpret_cast<UINTN>(Buffer) & (fwcore::kPePageSize - 1)) != 0) {
    Problem.Text("load buffer not 4 KiB aligned");
    return FALSE;
  }
  fwcore::Text Reason;
  if (!fwcore::PeCheck(File, FileSize, mLayout, Reason)) {
    Problem.Text(Reason.Get());
    return FALSE;
  }
  if (mLayout.SizeOfImage > BufferSize) {
    Problem.Text("size of image ").Hex(mLayout.SizeOfImage).Text(" is larger than the load buffer");
    return FALSE;
  }
  fwcore::PeMap(File, mLayout, Buffer);
  Out.Base = Buffer;
  Out.Size = mLayout.SizeOfImage;
  Out.PreferredBase = mLayout.ImageBase;
  Out.Relocations = fwcore::PeRelocate(File, mLayout, Buffer, reinterpret_cast<UINT64>(Buffer));
  Out.Subsystem = mLayout.Subsystem;
  Out.EntryPoint = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Buffer + mLayout.EntryPointRva);
  return TRUE;
}

}  // namespace fw
