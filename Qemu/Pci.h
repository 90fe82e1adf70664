// The firmware's own look at PCI (configuration mechanism #1 at
// 0xCF8/0xCFC), to report what the driver's PCI UART discovery left: the
// first 16550-compatible serial function (class 07, subclass 00, interface
// 02) on buses 0 to 7 and the bridges above it.
#pragma once

#include <Uefi.h>

namespace fw {

struct PciLocation {
  UINT8 Bus, Device, Function;
};

// One configuration read; 0xCF8 holds its old value again afterwards.
UINT32 PciRead32(PciLocation At, UINT8 Offset);
UINT16 PciRead16(PciLocation At, UINT8 Offset);

// The first 16550 serial function; FALSE if there is none.
BOOLEAN FindPciUart(PciLocation& Out);
// Its I/O base from the first I/O BAR, 0 if it has none.
UINT16 PciUartIoBase(PciLocation At);
// "pci uart BB:DD.F ..." and a line for each bridge on the way to its bus.
void ReportPciUart(const char* When);

}  // namespace fw
