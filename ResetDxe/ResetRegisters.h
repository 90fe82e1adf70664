/** @file
  The chipset registers the reset service drives: the reset control
  register, the PM register block behind its index/data pair, and the ACPI
  PM1 and GPE0 blocks whose I/O bases the PM registers hold.
**/
#ifndef BRISEL_RESET_REGISTERS_H_
#define BRISEL_RESET_REGISTERS_H_

#include <Base.h>

//
// Reset control register (I/O port, 8 bits). The write that sets RST_CPU
// starts the reset; SYS_RST and FULL_RST select its kind.
//
#define RESET_CONTROL_PORT     0xCF9
#define RESET_CONTROL_SYS_RST  BIT1 // system reset, not only the processor
#define RESET_CONTROL_RST_CPU  BIT2 // reset processor: starts the reset
#define RESET_CONTROL_FULL_RST BIT3 // full reset: power cycle

//
// PM register block: 8-bit registers, index written to the index port, data
// at the data port.
//
#define PM_INDEX_PORT 0xCD6
#define PM_DATA_PORT  0xCD7

#define PM_REG_RESET_CONTROL        0x10
#define PM_RESET_CONTROL_COLD_RESET BIT1 // the next system reset is a cold one
#define PM_REG_ACPI_PM1_EVT_BLK     0x60 // 16-bit I/O base, low byte first
#define PM_REG_ACPI_PM1_CNT_BLK     0x62
#define PM_REG_ACPI_GPE0_BLK        0x68

//
// ACPI fixed hardware registers (ACPI 6.5, section 4.8).
//
#define GPE0_EN_OFFSET       4      // the enable half follows the 32-bit status half
#define PM1_STS_PWRBTN       BIT8   // power button status, write one to clear
#define PM1_STS_WAK          BIT15  // wake status, write one to clear
#define PM1_CNT_SLP_TYP_MASK 0x1C00 // bits 12:10
#define PM1_CNT_SLP_TYP_S5   0x1400 // sleep type 5: soft off on this board
#define PM1_CNT_SLP_EN       BIT13

#endif
