/** @file
  Registers of a 16550-compatible UART, by their datasheet names. Each is an
  8-bit register at the UART's base plus its offset times the register
  stride. DLL and DLM take the place of THR/RBR and IER while LCR.DLAB is
  set.
**/
#ifndef BRISEL_UART_16550_H_
#define BRISEL_UART_16550_H_

#include <Base.h>

//
// Register offsets.
//
#define UART_THR            0 // transmit holding register (write)
#define UART_DLL            0 // divisor latch, low byte (DLAB = 1)
#define UART_IER            1 // interrupt enable
#define UART_DLM            1 // divisor latch, high byte (DLAB = 1)
#define UART_IIR            2 // interrupt identification (read)
#define UART_FCR            2 // FIFO control (write)
#define UART_LCR            3 // line control
#define UART_MCR            4 // modem control
#define UART_LSR            5 // line status
#define UART_MSR            6 // modem status
#define UART_REGISTER_COUNT 8 // THR/RBR to the scratch register

//
// IIR bits 7:6, FIFOs enabled: both set while the FIFOs are on, both clear
// while they are off.
//
#define UART_IIR_FIFOE (BIT7 | BIT6)

//
// FCR: FIFO enable, receiver and transmitter FIFO reset, and the 64-byte
// FIFO enable of the parts that have one.
//
#define UART_FCR_FIFOE  BIT0
#define UART_FCR_RFIFOR BIT1
#define UART_FCR_XFIFOR BIT2
#define UART_FCR_FIFO64 BIT5

//
// LCR: word length (WLS1:0), stop bits (STB), parity enable (PEN), even
// parity (EPS), stick parity (SP) form the line format; then set break (SB)
// and the divisor latch access bit (DLAB).
//
#define UART_LCR_WLS0 BIT0
#define UART_LCR_WLS1 BIT1
#define UART_LCR_STB  BIT2
#define UART_LCR_PEN  BIT3
#define UART_LCR_EPS  BIT4
#define UART_LCR_SP   BIT5
#define UART_LCR_SB   BIT6
#define UART_LCR_DLAB BIT7

#define UART_LCR_FORMAT (UART_LCR_WLS0 | UART_LCR_WLS1 | UART_LCR_STB | UART_LCR_PEN | UART_LCR_EPS | UART_LCR_SP)

//
// LSR: transmit holding register empty, transmitter (holding and shift
// register) empty.
//
#define UART_LSR_THRE BIT5
#define UART_LSR_TEMT BIT6

//
// MSR: clear to send, data set ready.
//
#define UART_MSR_CTS BIT4
#define UART_MSR_DSR BIT5

//
// Depth of the 16550's transmit FIFO.
//
#define UART_TX_FIFO_DEPTH 16

//
// The baud rate of divisor 1: the 1.8432 MHz reference clock divided by 16.
// Any other rate's divisor is this divided by the rate.
//
#define UART_DIVISOR_1_BAUD_RATE 115200

#endif
