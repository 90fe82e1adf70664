/** @file
  Image back end of the I/O library: the x86 in and out instructions, and
  mov instructions for memory-mapped registers.
**/
#include "IoBackEnd.h"

UINT8
IoBackEndRead8 (
  UINT16 Port
)
{
  UINT8 Value;

  __asm__ __volatile__("inb %w1, %b0"
                       : "=a"(Value)
                       : "Nd"(Port));
  return Value;
}

UINT16
IoBackEndRead16 (
  UINT16 Port
)
{
  UINT16 Value;

  __asm__ __volatile__("inw %w1, %w0"
                       : "=a"(Value)
                       : "Nd"(Port));
  return Value;
}

UINT32
IoBackEndRead32 (
  UINT16 Port
)
{
  UINT32 Value;

  __asm__ __volatile__("inl %w1, %k0"
                       : "=a"(Value)
                       : "Nd"(Port));
  return Value;
}

VOID
IoBackEndWrite8 (
  UINT16 Port,
  UINT8  Value
)
{
  __asm__ __volatile__("outb %b0, %w1"
                       :
                       : "a"(Value), "Nd"(Port));
}

VOID
IoBackEndWrite16 (
  UINT16 Port,
  UINT16 Value
)
{
  __asm__ __volatile__("outw %w0, %w1"
                       :
                       : "a"(Value), "Nd"(Port));
}

VOID
IoBackEndWrite32 (
  UINT16 Port,
  UINT32 Value
)
{
  __asm__ __volatile__("outl %k0, %w1"
                       :
                       : "a"(Value), "Nd"(Port));
}

//
// Each memory-mapped access is one mov of its width, written out: the
// compiler may neither fold a read and the write that follows it into one
// read-modify-write instruction nor split or widen an access, whatever it
// inlines where.
//
UINT8
MmioBackEndRead8 (
  UINTN Address
)
{
  UINT8 Value;

  __asm__ __volatile__("movb %1, %0"
                       : "=r"(Value)
                       : "m"(*(volatile UINT8 *)Address)
                       : "memory");
  return Value;
}

UINT32
MmioBackEndRead32 (
  UINTN Address
)
{
  UINT32 Value;

  __asm__ __volatile__("movl %1, %0"
                       : "=r"(Value)
                       : "m"(*(volatile UINT32 *)Address)
                       : "memory");
  return Value;
}

VOID
MmioBackEndWrite8 (
  UINTN Address,
  UINT8 Value
)
{
  __asm__ __volatile__("movb %1, %0"
                       : "=m"(*(volatile UINT8 *)Address)
                       : "r"(Value)
                       : "memory");
}

VOID
MmioBackEndWrite32 (
  UINTN  Address,
  UINT32 Value
)
{
  __asm__ __volatile__("movl %1, %0"
                       : "=m"(*(volatile UINT32 *)Address)
                       : "r"(Value)
                       : "memory");
}
