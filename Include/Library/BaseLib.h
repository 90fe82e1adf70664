/** @file
  Processor helpers and string routines of the kit's base library.
**/
#ifndef BRISEL_BASE_LIB_H_
#define BRISEL_BASE_LIB_H_

#include <Base.h>

//
// Executes the breakpoint instruction; returns when execution resumes.
//
VOID EFIAPI CpuBreakpoint (VOID);

//
// Interrupt flag. SaveAndDisableInterrupts returns whether interrupts were
// enabled and disables them; SetInterruptState enables them for TRUE and
// disables them otherwise, and returns its argument.
//
VOID EFIAPI    EnableInterrupts (VOID);
VOID EFIAPI    DisableInterrupts (VOID);
BOOLEAN EFIAPI GetInterruptState (VOID);
BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID);
BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState);

//
// CPUID with sub-leaf 0. Any of the out pointers may be NULL. Returns Index.
//
UINT32 EFIAPI AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL);

//
// Number of characters before the terminating NUL.
//
UINTN EFIAPI AsciiStrLen (IN CONST CHAR8 *String);

#endif
