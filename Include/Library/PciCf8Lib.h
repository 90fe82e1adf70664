/** @file
  PCI configuration access through configuration mechanism #1: the address
  port 0xCF8 and the data port 0xCFC.

  Each operation masks interrupts from its save of 0xCF8 to the restore of
  that value, around its one data access, and then gives the caller back the
  interrupt state it had.

  PciCf8Read16, PciCf8Read32 and PciCf8Write32 also reach the extended
  registers (offsets 0x100 to 0xFFF): register bits 11:8 travel in bits
  27:24 of 0xCF8, while the processor fabric's access control register lets
  them through. That register is switched on before and put back after the
  access, with interrupts as the caller has them; 0xCF8 is then left holding
  the fabric register's address. PciCf8Read8, PciCf8Or16 and PciCf8And16
  reach the standard registers only, and report an address that names an
  extended register (or has bits above 27, or an odd offset for the 16-bit
  forms) as an assertion.
**/
#ifndef BRISEL_PCI_CF8_LIB_H_
#define BRISEL_PCI_CF8_LIB_H_

#include <Base.h>
#include <Library/PciLib.h>

//
// The configuration mechanism's addresses are PCI library addresses.
//
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) PCI_LIB_ADDRESS (Bus, Device, Function, Register)

UINT8 EFIAPI  PciCf8Read8 (IN UINTN Address);
UINT16 EFIAPI PciCf8Read16 (IN UINTN Address);
UINT16 EFIAPI PciCf8Or16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI PciCf8And16 (IN UINTN Address, IN UINT16 AndData);
UINT32 EFIAPI PciCf8Read32 (IN UINTN Address);
UINT32 EFIAPI PciCf8Write32 (IN UINTN Address, IN UINT32 Data);

//
// Stores the 0xCF8 value that addresses the executing processor's fabric
// access control register.
//
VOID EFIAPI GetCurrentFabricCf8 (OUT UINT32 *FabricCf8);

#endif
