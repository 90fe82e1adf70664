// Byte copies and fills. The compiler may also call memcpy and memset for
// structure copies; Memory.cpp provides them, as nothing else does here.
#pragma once

#include <Base.h>

namespace fw {

void CopyBytes(void* Destination, const void* Source, UINTN Count);
void SetBytes(void* Destination, UINT8 Value, UINTN Count);
BOOLEAN SameBytes(const void* A, const void* B, UINTN Count);

}  // namespace fw
