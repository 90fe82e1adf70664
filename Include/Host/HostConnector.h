/** @file
  The host back end's connector: how the host build of a driver hands its
  hardware accesses to whatever plays the machine (the simulator).

  On the image build these accesses are processor instructions (in, out, cli,
  sti, int3, cpuid) and plain memory accesses; on the host build the kit's
  back-end routines call through this record instead. The record carries no
  knowledge of any device: ports, widths and values pass through unchanged.

  A host build exports BRISEL_HOST_ATTACH_SYMBOL; the machine calls it once
  after loading the build and before calling the image entry point.
**/
#ifndef BRISEL_HOST_CONNECTOR_H_
#define BRISEL_HOST_CONNECTOR_H_

#include <Base.h>

typedef struct {
  VOID *Context;
  //
  // One port access of Width bits (8, 16 or 32). A read returns the value in
  // its low Width bits.
  //
  UINT32 (EFIAPI *PortRead)
  (VOID *Context, UINT16 Port, UINT8 Width);
  VOID (EFIAPI *PortWrite)
  (VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  //
  // One memory-mapped register access of Width bits (8 or 32).
  //
  UINT32 (EFIAPI *MemoryRead)
  (VOID *Context, UINT64 Address, UINT8 Width);
  VOID (EFIAPI *MemoryWrite)
  (VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);
  //
  // Processor: the breakpoint instruction, the interrupt flag (cli/sti and a
  // read of it), and CPUID.
  //
  VOID (EFIAPI *Breakpoint)
  (VOID *Context);
  VOID (EFIAPI *SetInterruptFlag)
  (VOID *Context, BOOLEAN Enable);
  BOOLEAN (EFIAPI *GetInterruptFlag)
  (VOID *Context);
  VOID (EFIAPI *Cpuid)
  (VOID *Context, UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
} BRISEL_HOST_CONNECTOR;

typedef VOID (EFIAPI *BRISEL_HOST_ATTACH) (CONST BRISEL_HOST_CONNECTOR *Connector);

#define BRISEL_HOST_ATTACH_SYMBOL "BriselHostAttach"

#endif
