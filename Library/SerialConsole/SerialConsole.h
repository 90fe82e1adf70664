/** @file
  The dual-UART serial console's own routines, shared by the console and
  the PCI serial device discovery of the same instance.
**/
#ifndef BRISEL_SERIAL_CONSOLE_H_
#define BRISEL_SERIAL_CONSOLE_H_

#include <Base.h>

//
// One 8-bit UART register at Base + Offset times the register stride: a port
// access, or a memory access of the configured width. Exactly one access a
// call.
//
UINT8 EFIAPI UartReadRegister (IN UINTN Base, IN UINTN Offset);
VOID EFIAPI  UartWriteRegister (IN UINTN Base, IN UINTN Offset, IN UINT8 Value);

//
// Whether the modem status lets the UART at Base transmit; always TRUE, with
// no register access, without hardware flow control.
//
BOOLEAN EFIAPI UartWritable (IN UINTN Base);

//
// The register base of the UART that the configuration describes: the fixed
// base when the PCI serial device list is empty, otherwise what the PCI
// discovery finds. 0 when there is none. After exit from boot services: what
// the last lookup at boot time found, converted to its virtual address once
// the operating system has switched, with no hardware access.
//
UINTN EFIAPI FindSerialRegisterBase (VOID);

#endif
