/** @file
  Host back end of the I/O library: every access goes to the machine through
  the host connector, unchanged.
**/
#include "IoBackEnd.h"
#include "../Host/HostBackEnd.h"

// Turns each sized port or memory access into a connector call that takes the width in bits as an
// argument. Ports go through one pair of helpers and memory through another; the sized functions
// supply the width and, for reads, a mask of that many one bits. The helpers test gHostConnector
// on every access, so calls made before a connector is attached still have a defined result.
STATIC
UINT32
HostPortRead (
  UINT16 Port,
  UINT8  Width,
  UINT32 AllOnes
)
{
  if (gHostConnector == NULL) {
    return AllOnes;
  }

  // AllOnes doubles as the width mask: a connector result of 0x1234 for an 8-bit read becomes
  // 0x34.
  return gHostConnector->PortRead (gHostConnector->Context, Port, Width) & AllOnes;
}

STATIC
VOID
HostPortWrite (
  UINT16 Port,
  UINT8  Width,
  UINT32 Value
)
{
  if (gHostConnector != NULL) {
    gHostConnector->PortWrite (gHostConnector->Context, Port, Width, Value);
  }
}

UINT8
IoBackEndRead8 (UINT16 Port)
{
  return (UINT8)HostPortRead (Port, 8, 0xFF);
}
UINT16
IoBackEndRead16 (UINT16 Port)
{
  return (UINT16)HostPortRead (Port, 16, 0xFFFF);
}
UINT32
IoBackEndRead32 (UINT16 Port)
{
  return HostPortRead (Port, 32, 0xFFFFFFFF);
}
VOID
IoBackEndWrite8 (UINT16 Port, UINT8 Value)
{
  HostPortWrite (Port, 8, Value);
}
VOID
IoBackEndWrite16 (UINT16 Port, UINT16 Value)
{
  HostPortWrite (Port, 16, Value);
}
VOID
IoBackEndWrite32 (UINT16 Port, UINT32 Value)
{
  HostPortWrite (Port, 32, Value);
}

// Address stays a full UINTN here, where the port helpers take 16 bits.
STATIC
UINT32
HostMemoryRead (
  UINTN  Address,
  UINT8  Width,
  UINT32 AllOnes
)
{
  if (gHostConnector == NULL) {
    return AllOnes;
  }

  return gHostConnector->MemoryRead (gHostConnector->Context, Address, Width) & AllOnes;
}

STATIC
VOID
HostMemoryWrite (
  UINTN  Address,
  UINT8  Width,
  UINT32 Value
)
{
  if (gHostConnector != NULL) {
    gHostConnector->MemoryWrite (gHostConnector->Context, Address, Width, Value);
  }
}

UINT8
MmioBackEndRead8 (UINTN Address)
{
  return (UINT8)HostMemoryRead (Address, 8, 0xFF);
}
UINT32
MmioBackEndRead32 (UINTN Address)
{
  return HostMemoryRead (Address, 32, 0xFFFFFFFF);
}
VOID
MmioBackEndWrite8 (UINTN Address, UINT8 Value)
{
  HostMemoryWrite (Address, 8, Value);
}
VOID
MmioBackEndWrite32 (UINTN Address, UINT32 Value)
{
  HostMemoryWrite (Address, 32, Value);
}
