/** @file
  Image back end of the processor operations.
**/
#include "CpuBackEnd.h"

// Runs the breakpoint, interrupt flag and CPUID operations as inline instructions; this mask picks
// bit 9 of RFLAGS, the interrupt enable flag.
#define EFLAGS_IF 0x200ull

VOID
CpuBackEndBreakpoint (
  VOID
)
{
  __asm__ __volatile__("int3");
}

VOID
CpuBackEndSetInterruptFlag (
  BOOLEAN Enable
)
{
  if (Enable) {
    // The memory clobber keeps the compiler from moving memory accesses across the flag change.
    __asm__ __volatile__("sti"
                         :
                         :
                         : "memory");
  } else {
    __asm__ __volatile__("cli"
                         :
                         :
                         : "memory");
  }
}

BOOLEAN
CpuBackEndGetInterruptFlag (
  VOID
)
{
  UINT64 Flags;

  __asm__ __volatile__("pushfq\n\tpopq %0"
                       : "=r"(Flags));
  return (Flags & EFLAGS_IF) != 0;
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
  // ECX is an input too: zero selects subleaf 0 on leaves that have subleaves.
  __asm__ __volatile__("cpuid"
                       : "=a"(*Eax), "=b"(*Ebx), "=c"(*Ecx), "=d"(*Edx)
                       : "a"(Leaf), "c"(0));
}
