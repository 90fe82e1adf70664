/** @file
  The board's Super I/O controller: configuration registers reached through
  an index/data port pair, and the logical devices of the two console UARTs.
**/
#ifndef BRISEL_SUPER_IO_H_
#define BRISEL_SUPER_IO_H_

#include <Base.h>

//
// Configuration ports: a register's index is written to the index port,
// then its value read or written at the data port.
//
#define SIO_INDEX_PORT 0x4E
#define SIO_DATA_PORT  0x4F

//
// Configuration registers. Those from 0x30 up belong to the logical device
// that SIO_REG_LOGICAL_DEVICE selects.
//
#define SIO_REG_LOGICAL_DEVICE 0x07
#define SIO_REG_ACTIVATE       0x30
#define SIO_REG_BASE_HIGH      0x60
#define SIO_REG_BASE_LOW       0x61
#define SIO_REG_IRQ            0x70

#define SIO_ACTIVATE 0x01 // SIO_REG_ACTIVATE: the device decodes

//
// The two UART logical devices and the I/O base and interrupt line each is
// given.
//
#define SIO_LDN_UART_A  0x03
#define SIO_UART_A_BASE 0x3F8
#define SIO_UART_A_IRQ  4

#define SIO_LDN_UART_B  0x02
#define SIO_UART_B_BASE 0x2F8
#define SIO_UART_B_IRQ  3

//
// Turns both UARTs on unless either is already active.
//
VOID EFIAPI SuperIoUartSetup (VOID);

#endif
