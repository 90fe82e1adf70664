/** @file
  The PCI serial device list of the fixed configuration, and the discovery
  that follows it to a UART on PCI.
**/
#ifndef BRISEL_PCI_SERIAL_DISCOVERY_H_
#define BRISEL_PCI_SERIAL_DISCOVERY_H_

#include <Base.h>

//
// One entry of PcdSerialPciDeviceInfo: the bridges from bus 0 down, topmost
// first, then the UART, then an entry whose Device is
// PCI_SERIAL_DEVICE_LIST_END. A list of the terminator alone is empty: the
// console then uses the fixed register base.
//
typedef struct {
  UINT8     Device;
  UINT8     Function;
  UINT16    PmcsrOffset;   // power management control/status register; 0: none
} PCI_SERIAL_DEVICE_ENTRY;

static_assert (sizeof (PCI_SERIAL_DEVICE_ENTRY) == 4, "PCI serial device list entries are 4 bytes");
static_assert (OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, PmcsrOffset) == 2, "PmcsrOffset is bytes 2 and 3");

#define PCI_SERIAL_DEVICE_LIST_END  0xFF

//
// The register base of the UART that the list names, with the bridges on
// its path and the UART itself set up to decode it; 0 when that fails.
// Called only for a non-empty list.
//
UINTN EFIAPI DiscoverPciSerialRegisterBase (VOID);

#endif
