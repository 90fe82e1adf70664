/** @file
  The serial port library interface: the console that debug output is
  written to.
**/
#ifndef BRISEL_SERIAL_PORT_LIB_H_
#define BRISEL_SERIAL_PORT_LIB_H_

#include <Base.h>

//
// Sets up the serial hardware. RETURN_SUCCESS, or an error when there is no
// usable port.
//
RETURN_STATUS EFIAPI SerialPortInitialize (VOID);

//
// Writes NumberOfBytes bytes from Buffer unchanged and returns the number of
// bytes written. NumberOfBytes 0 asks for a flush: it returns when the bytes
// written before have left, and returns 0.
//
UINTN EFIAPI SerialPortWrite (IN UINT8 *Buffer, IN UINTN NumberOfBytes);

#endif
