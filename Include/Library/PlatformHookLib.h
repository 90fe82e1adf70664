/** @file
  The platform's hook into serial port set-up: called by the serial port
  library before it touches any port, to make the ports reachable (for
  example by turning them on in a Super I/O controller).
**/
#ifndef BRISEL_PLATFORM_HOOK_LIB_H_
#define BRISEL_PLATFORM_HOOK_LIB_H_

#include <Base.h>

//
// RETURN_SUCCESS, or an error that the serial port library returns unchanged
// without touching the ports.
//
RETURN_STATUS EFIAPI PlatformHookSerialPortInitialize (VOID);

#endif
