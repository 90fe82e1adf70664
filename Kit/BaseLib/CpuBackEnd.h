/** @file
  The processor operations the base library is built on: x86 instructions in
  the image, the host connector in the host build.
**/
#ifndef BRISEL_CPU_BACK_END_H_
#define BRISEL_CPU_BACK_END_H_

#include <Base.h>

VOID    CpuBackEndBreakpoint (VOID);
VOID    CpuBackEndSetInterruptFlag (BOOLEAN Enable);
BOOLEAN CpuBackEndGetInterruptFlag (VOID);
VOID    CpuBackEndCpuid (UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

#endif
