/** @file
  PCI serial device discovery: not written yet.

  This build's configuration has an empty PCI serial device list, so the
  register base lookup never calls this. Until the PCI discovery replaces
  this file, a non-empty list finds no UART: the lookup returns 0, the
  console's initialisation reports RETURN_DEVICE_ERROR and every write
  returns 0.
**/
#include <Base.h>

#include "PciSerialDiscovery.h"

UINTN
EFIAPI
DiscoverPciSerialRegisterBase (
  VOID
  )
{
  return 0;
}
