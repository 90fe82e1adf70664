/** @file
  Port and memory-mapped I/O. Each routine performs exactly one access of its
  width (the Or and And forms one read and one write of the same port). The
  16- and 32-bit port routines assert natural alignment of the port.
**/
#ifndef BRISEL_IO_LIB_H_
#define BRISEL_IO_LIB_H_

#include <Base.h>

UINT8 EFIAPI  IoRead8 (IN UINTN Port);
UINT8 EFIAPI  IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT16 EFIAPI IoOr16 (IN UINTN Port, IN UINT16 OrData);
UINT16 EFIAPI IoAnd16 (IN UINTN Port, IN UINT16 AndData);
UINT32 EFIAPI IoRead32 (IN UINTN Port);
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);

UINT8 EFIAPI  MmioRead8 (IN UINTN Address);
UINT8 EFIAPI  MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT32 EFIAPI MmioRead32 (IN UINTN Address);
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);

/**
  Reads the register Index behind an index/data port pair (the PM registers
  at 0xCD6/0xCD7, CMOS at 0x70/0x71, the Super I/O configuration at
  0x4E/0x4F): the index write, then the data read. The register stays
  selected, so a data write right after goes to the same register.
**/
STATIC inline UINT8
IndexedIoRead8 (
  IN UINTN IndexPort,
  IN UINTN DataPort,
  IN UINT8 Index
)
{
  IoWrite8 (IndexPort, Index);
  return IoRead8 (DataPort);
}

#endif
