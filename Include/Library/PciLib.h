/** @file
  The generic PCI configuration interface: the configuration operations the
  driver uses, by PCI library address. The instance the module description
  picks decides how the configuration space is reached.
**/
#ifndef BRISEL_PCI_LIB_H_
#define BRISEL_PCI_LIB_H_

#include <Base.h>

//
// PCI library address: register offset in bits 11:0 (bits 11:8 non-zero
// only for the extended registers 0x100 to 0xFFF), function in bits 14:12,
// device in bits 19:15, bus in bits 27:20; bits 63:28 zero. Each field is
// cut to its width.
//
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)&0xFF) << 20) |                         \
   (((UINTN)(Device)&0x1F) << 15) |                      \
   (((UINTN)(Function)&0x07) << 12) |                    \
   ((UINTN)(Register)&0xFFF))

//
// One configuration access each; the Or and And forms read, modify and
// write the register as one operation and return the value written. The
// write returns the value written.
//
UINT8 EFIAPI  PciRead8 (IN UINTN Address);
UINT16 EFIAPI PciRead16 (IN UINTN Address);
UINT16 EFIAPI PciOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI PciAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT32 EFIAPI PciRead32 (IN UINTN Address);
UINT32 EFIAPI PciWrite32 (IN UINTN Address, IN UINT32 Data);

#endif
