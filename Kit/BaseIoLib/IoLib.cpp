/** @file
  Port and memory-mapped I/O routines: one access each (the Or and And forms
  one read and one write), with the alignment checks of the wider ports.
**/
#include <Base.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>

#include "IoBackEnd.h"

// Forwards port and memory-mapped accesses to whichever back end is linked in, so the same code
// serves the image and the host build. Port numbers are narrowed to 16 bits on the way. The write
// routines return the value they were given, without reading the register back.
UINT8
EFIAPI
IoRead8 (
  IN UINTN Port
)
{
  return IoBackEndRead8 ((UINT16)Port);
}

UINT8
EFIAPI
IoWrite8 (
  IN UINTN Port,
  IN UINT8 Value
)
{
  IoBackEndWrite8 ((UINT16)Port, Value);
  return Value;
}

UINT16
EFIAPI
IoRead16 (
  IN UINTN Port
)
{
  // A 16-bit port must be even: 0x71 has bit 0 set and trips the assertion.
  ASSERT ((Port & 1) == 0);
  return IoBackEndRead16 ((UINT16)Port);
}

UINT16
EFIAPI
IoWrite16 (
  IN UINTN  Port,
  IN UINT16 Value
)
{
  ASSERT ((Port & 1) == 0);
  IoBackEndWrite16 ((UINT16)Port, Value);
  return Value;
}

UINT16
EFIAPI
IoOr16 (
  IN UINTN  Port,
  IN UINT16 OrData
)
{
  UINT16 Value;

  ASSERT ((Port & 1) == 0);
  // The result is what was written, not a fresh read: 0x0012 with OrData 0x0001 writes and returns
  // 0x0013. The read and the write are separate accesses, so the pair is not atomic.
  Value = (UINT16)(IoBackEndRead16 ((UINT16)Port) | OrData);
  IoBackEndWrite16 ((UINT16)Port, Value);
  return Value;
}

UINT16
EFIAPI
IoAnd16 (
  IN UINTN  Port,
  IN UINT16 AndData
)
{
  UINT16 Value;

  ASSERT ((Port & 1) == 0);
  Value = (UINT16)(IoBackEndRead16 ((UINT16)Port) & AndData);
  IoBackEndWrite16 ((UINT16)Port, Value);
  return Value;
}

UINT32
EFIAPI
IoRead32 (
  IN UINTN Port
)
{
  // Both low bits must be clear, so 0xCFA fails although it is even.
  ASSERT ((Port & 3) == 0);
  return IoBackEndRead32 ((UINT16)Port);
}

UINT32
EFIAPI
IoWrite32 (
  IN UINTN  Port,
  IN UINT32 Value
)
{
  ASSERT ((Port & 3) == 0);
  IoBackEndWrite32 ((UINT16)Port, Value);
  return Value;
}

UINT8
EFIAPI
MmioRead8 (
  IN UINTN Address
)
{
  return MmioBackEndRead8 (Address);
}

UINT8
EFIAPI
MmioWrite8 (
  IN UINTN Address,
  IN UINT8 Value
)
{
  MmioBackEndWrite8 (Address, Value);
  return Value;
}

UINT32
EFIAPI
MmioRead32 (
  IN UINTN Address
)
{
  return MmioBackEndRead32 (Address);
}

UINT32
EFIAPI
MmioWrite32 (
  IN UINTN  Address,
  IN UINT32 Value
)
{
  MmioBackEndWrite32 (Address, Value);
  return Value;
}
