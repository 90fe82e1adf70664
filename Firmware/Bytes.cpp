/*
 * Works through memory one byte at a time, so a zero Count touches nothing.
 */
#include "Firmware/Bytes.h"

namespace fwcore {

// Copies in ascending order, so overlapping ranges survive only when Destination starts at or
// below Source.
void CopyBytes(void* Destination, const void* Source, UINTN Count) {
  auto* D = static_cast<UINT8*>(Destination);
  const auto* S = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Count; ++I) {
    D[I] = S[I];
  }
}

void ZeroBytes(void* Destination, UINTN Count) {
  auto* D = static_cast<UINT8*>(Destination);
  for (UINTN I = 0; I < Count; ++I) {
    D[I] = 0;
  }
}

BOOLEAN SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const auto* X = reinterpret_cast<const UINT8*>(&A);
  const auto* Y = reinterpret_cast<const UINT8*>(&B);
  // EFI_GUID has no padding (4 + 2 + 2 + 8 = 16 bytes), so raw bytes decide equality.
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) {
    if (X[I] != Y[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace fwcore
