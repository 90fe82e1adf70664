/** @file
  The PCI configuration registers the PCI UART discovery uses, by their
  names in the PCI Local Bus and PCI-to-PCI Bridge specifications: offsets
  in the standard (type 0) and bridge (type 1) headers, and the power
  management control/status register's power state.
**/
#ifndef BRISEL_PCI_REGISTERS_H_
#define BRISEL_PCI_REGISTERS_H_

#include <Base.h>

//
// Command register (16 bits): I/O space and memory space decoding.
//
#define PCI_COMMAND_OFFSET       0x04
#define PCI_COMMAND_IO_SPACE     0x0001
#define PCI_COMMAND_MEMORY_SPACE 0x0002

//
// Base address registers (32 bits each) of a type 0 header; bit 0 set marks
// an I/O BAR, clear a memory BAR.
//
#define PCI_BASE_ADDRESS_0_OFFSET 0x10
#define PCI_BASE_ADDRESS_SIZE     4
#define PCI_MAX_BARS              6
#define PCI_BASE_ADDRESS_IO_SPACE BIT0

//
// Type 1 header: bus numbers (8 bits each).
//
#define PCI_BRIDGE_SECONDARY_BUS_OFFSET   0x19
#define PCI_BRIDGE_SUBORDINATE_BUS_OFFSET 0x1A

//
// Type 1 header, I/O window: 8-bit base and limit, whose bits 7:4 are
// address bits 15:12 and whose bit 0 says the bridge decodes 32-bit I/O
// addresses; then the upper 16 address bits of each.
//
#define PCI_BRIDGE_IO_BASE_OFFSET        0x1C
#define PCI_BRIDGE_IO_LIMIT_OFFSET       0x1D
#define PCI_BRIDGE_IO_BASE_UPPER_OFFSET  0x30
#define PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET 0x32
#define PCI_BRIDGE_IO_DECODE_32          BIT0
#define PCI_BRIDGE_IO_ADDRESS_SHIFT      4 // bits 7:4 hold address bits 15:12
#define PCI_BRIDGE_IO_UPPER_SHIFT        4 // address bits 31:16 above bits 15:12

//
// Type 1 header, memory window: 16-bit base and limit, whose bits 15:4 are
// address bits 31:20.
//
#define PCI_BRIDGE_MEMORY_BASE_OFFSET  0x20
#define PCI_BRIDGE_MEMORY_LIMIT_OFFSET 0x22
#define PCI_BRIDGE_MEMORY_ADDRESS      0xFFF0

//
// Power management control/status register (16 bits, at the offset the
// device's power management capability gives): bits 1:0 power state, 0 is
// D0 and 3 D3hot; bit 15 PME_Status, cleared by writing 1 to it. After the
// write that takes a function from D3hot to D0 it needs 10 ms to recover
// before it may be accessed.
//
#define PCI_PMCSR_POWER_STATE (BIT1 | BIT0)
#define PCI_PMCSR_D0          0
#define PCI_PMCSR_D3HOT       (BIT1 | BIT0)
#define PCI_PMCSR_PME_STATUS  BIT15
#define PCI_D3HOT_RECOVERY_US 10000

#endif
