/** @file
  Host back end of the processor operations: each one is handed to the
  machine through the host connector.
**/
#include "CpuBackEnd.h"
#include "../Host/HostBackEnd.h"

VOID
CpuBackEndBreakpoint (
  VOID
)
{
  if (gHostConnector != NULL) {
    gHostConnector->Breakpoint (gHostConnector->Context);
  }
}

VOID
CpuBackEndSetInterruptFlag (
  BOOLEAN Enable
)
{
  if (gHostConnector != NULL) {
    gHostConnector->SetInterruptFlag (gHostConnector->Context, Enable);
  }
}

BOOLEAN
CpuBackEndGetInterruptFlag (
  VOID
)
{
  if (gHostConnector == NULL) {
    return FALSE;
  }

  return gHostConnector->GetInterruptFlag (gHostConnector->Context);
}

VOID
CpuBackEndCpuid (
  UINT32  Leaf,
  UINT32 *Eax,
  UINT32 *Ebx,
  UINT32 *Ecx,
  UINT32 *Edx
)
{
  *Eax = *Ebx = *Ecx = *Edx = 0;
  if (gHostConnector != NULL) {
    gHostConnector->Cpuid (gHostConnector->Context, Leaf, Eax, Ebx, Ecx, Edx);
  }
}
