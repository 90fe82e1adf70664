/** @file
  Processor helpers: breakpoint, interrupt flag, CPUID.
**/
#include <Base.h>
#include <Library/BaseLib.h>

#include "CpuBackEnd.h"

// Wraps the processor back end and builds the nestable interrupt guard on it:
// SaveAndDisableInterrupts returns the previous state, which the caller later hands to
// SetInterruptState.
VOID
  EFIAPI
  CpuBreakpoint (
    VOID
  )
{
  CpuBackEndBreakpoint ();
}

VOID
  EFIAPI
  EnableInterrupts (
    VOID
  )
{
  CpuBackEndSetInterruptFlag (TRUE);
}

VOID
  EFIAPI
  DisableInterrupts (
    VOID
  )
{
  CpuBackEndSetInterruptFlag (FALSE);
}

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
)
{
  return CpuBackEndGetInterruptFlag ();
}

BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
)
{
  BOOLEAN InterruptState;

  // The flag has to be read before it is cleared; afterwards the earlier state would be lost and a
  // restore would leave interrupts off.
  InterruptState = GetInterruptState ();
  DisableInterrupts ();
  return InterruptState;
}

BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN InterruptState
)
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }

  return InterruptState;
}

UINT32
EFIAPI
AsmCpuid (
  IN UINT32               Index,
  OUT UINT32 *RegisterEax OPTIONAL,
  OUT UINT32 *RegisterEbx OPTIONAL,
  OUT UINT32 *RegisterEcx OPTIONAL,
  OUT UINT32 *RegisterEdx OPTIONAL
)
{
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;

  // The back end stores through all four pointers, so locals receive the registers and each
  // optional output may be NULL.
  CpuBackEndCpuid (Index, &Eax, &Ebx, &Ecx, &Edx);
  if (RegisterEax != nullptr) {
    *RegisterEax = Eax;
  }

  if (RegisterEbx != nullptr) {
    *RegisterEbx = Ebx;
  }

  if (RegisterEcx != nullptr) {
    *RegisterEcx = Ecx;
  }

  if (RegisterEdx != nullptr) {
    *RegisterEdx = Edx;
  }

  return Index;
}
