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
// console then uses the fixed register base. The first bridge sits on bus
// 0, every further entry on the secondary bus of the one before it.
//
#pragma pack(1)
typedef struct {
  UINT8  Device;      // bits 4:0 used
  UINT8  Function;    // bits 2:0 used
  UINT16 PmcsrOffset; // power management control/status register; 0: none
} PCI_SERIAL_DEVICE_ENTRY;
#pragma pack()

static_assert (sizeof (PCI_SERIAL_DEVICE_ENTRY) == 4, "PCI serial device list entries are 4 bytes");
static_assert (OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Device) == 0, "Device is byte 0");
static_assert (OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Function) == 1, "Function is byte 1");
static_assert (OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, PmcsrOffset) == 2, "PmcsrOffset is bytes 2 and 3");

#define PCI_SERIAL_DEVICE_LIST_END 0xFF

//
// The register base of the UART that the list names, with the UART and then
// the bridges on its path, from the top down, set up to decode it and in
// D0; 0 when a check on the way fails. Called only for a non-empty list.
//
UINTN EFIAPI DiscoverPciSerialRegisterBase (VOID);

//
// The bits of Mask in the 32-bit configuration register at PciAddress when
// any of them is set; otherwise the register is written with Value AND
// Mask and read back, and the bits of Mask it then holds are returned (0
// for a register that ignores the write). A BAR that holds an address keeps
// it.
//
UINT32 EFIAPI UpdatePciRegister32 (IN UINTN PciAddress, IN UINT32 Value, IN UINT32 Mask);

#endif
