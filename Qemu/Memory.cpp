#include "Qemu/Memory.h"

#include "Qemu/Console.h"

namespace fw {

void CopyBytes(void* Destination, const void* Source, UINTN Count) {
  auto* D = static_cast<volatile UINT8*>(Destination);
  const auto* S = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Count; ++I) {
    D[I] = S[I];
  }
}

void SetBytes(void* Destination, UINT8 Value, UINTN Count) {
  auto* D = static_cast<volatile UINT8*>(Destination);
  for (UINTN I = 0; I < Count; ++I) {
    D[I] = Value;
  }
}

BOOLEAN SameBytes(const void* A, const void* B, UINTN Count) {
  const auto* X = static_cast<const UINT8*>(A);
  const auto* Y = static_cast<const UINT8*>(B);
  for (UINTN I = 0; I < Count; ++I) {
    if (X[I] != Y[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace fw

// The volatile stores above keep the compiler from turning these loops into
// calls of the very functions below.
extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Count) {
  fw::CopyBytes(Destination, Source, Count);
  return Destination;
}

extern "C" void* memset(void* Destination, int Value, __SIZE_TYPE__ Count) {
  fw::SetBytes(Destination, static_cast<UINT8>(Value), Count);
  return Destination;
}

// A call of a pure virtual function (of the firmware core's host
// interface) is a firmware bug.
extern "C" void __cxa_pure_virtual() {
  fw::Line L;
  L.Text("pure virtual function called");
  fw::Fault(L);
}
