/** @file
  The single accesses the I/O library is built on. Two back ends implement
  them: x86 instructions and plain memory accesses for the image, and the
  host connector for the host build.
**/
#ifndef BRISEL_IO_BACK_END_H_
#define BRISEL_IO_BACK_END_H_

#include <Base.h>

UINT8  IoBackEndRead8 (UINT16 Port);
UINT16 IoBackEndRead16 (UINT16 Port);
UINT32 IoBackEndRead32 (UINT16 Port);
VOID   IoBackEndWrite8 (UINT16 Port, UINT8 Value);
VOID   IoBackEndWrite16 (UINT16 Port, UINT16 Value);
VOID   IoBackEndWrite32 (UINT16 Port, UINT32 Value);

UINT8  MmioBackEndRead8 (UINTN Address);
UINT32 MmioBackEndRead32 (UINTN Address);
VOID   MmioBackEndWrite8 (UINTN Address, UINT8 Value);
VOID   MmioBackEndWrite32 (UINTN Address, UINT32 Value);

#endif
