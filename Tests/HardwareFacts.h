// The board's hardware facts as the tests spell them, each value written out
// as the datasheet or the board's documentation gives it: the Super I/O's
// configuration ports and registers, the two 16550 UARTs' registers at their
// legacy bases, the reset control port and the PM and CMOS index/data pairs.
// The tests name these so that an expected trace reads as the datasheet
// does; the values are deliberately not taken from the driver or the
// simulator, so a wrong constant on either side fails a test.
#pragma once

#include <cstdint>

namespace hw {

// Super I/O configuration: an index/data pair and the registers behind it.
inline constexpr std::uint16_t kSuperIoIndexPort = 0x4E;
inline constexpr std::uint16_t kSuperIoDataPort = 0x4F;
inline constexpr std::uint8_t kSioLogicalDevice = 0x07;  // selects the device the registers below belong to
inline constexpr std::uint8_t kSioActivate = 0x30;       // bit 0: the device decodes its ports
inline constexpr std::uint8_t kSioBaseHigh = 0x60;
inline constexpr std::uint8_t kSioBaseLow = 0x61;
inline constexpr std::uint8_t kSioIrq = 0x70;
inline constexpr std::uint8_t kSioUart1Device = 0x03;  // the UART at 0x3F8
inline constexpr std::uint8_t kSioUart2Device = 0x02;  // the UART at 0x2F8

// The first UART (COM1): its base and its eight registers. THR/RBR and IER
// are the divisor latch (DLL, DLM) while LCR bit 7 (DLAB) is set; IIR reads
// and FCR writes share one port.
inline constexpr std::uint16_t kUart1 = 0x3F8;
inline constexpr std::uint16_t kUart1Thr = 0x3F8;
inline constexpr std::uint16_t kUart1Dll = 0x3F8;
inline constexpr std::uint16_t kUart1Ier = 0x3F9;
inline constexpr std::uint16_t kUart1Dlm = 0x3F9;
inline constexpr std::uint16_t kUart1Iir = 0x3FA;
inline constexpr std::uint16_t kUart1Fcr = 0x3FA;
inline constexpr std::uint16_t kUart1Lcr = 0x3FB;
inline constexpr std::uint16_t kUart1Mcr = 0x3FC;
inline constexpr std::uint16_t kUart1Lsr = 0x3FD;
inline constexpr std::uint16_t kUart1Msr = 0x3FE;
inline constexpr std::uint16_t kUart1Scr = 0x3FF;

// The second UART (COM2), the same registers.
inline constexpr std::uint16_t kUart2 = 0x2F8;
inline constexpr std::uint16_t kUart2Thr = 0x2F8;
inline constexpr std::uint16_t kUart2Dll = 0x2F8;
inline constexpr std::uint16_t kUart2Ier = 0x2F9;
inline constexpr std::uint16_t kUart2Dlm = 0x2F9;
inline constexpr std::uint16_t kUart2Iir = 0x2FA;
inline constexpr std::uint16_t kUart2Fcr = 0x2FA;
inline constexpr std::uint16_t kUart2Lcr = 0x2FB;
inline constexpr std::uint16_t kUart2Mcr = 0x2FC;
inline constexpr std::uint16_t kUart2Lsr = 0x2FD;
inline constexpr std::uint16_t kUart2Msr = 0x2FE;
inline constexpr std::uint16_t kUart2Scr = 0x2FF;

// Reset control, and the index/data pairs of the PM registers and of CMOS.
inline constexpr std::uint16_t kResetControlPort = 0xCF9;
inline constexpr std::uint16_t kPmIndexPort = 0xCD6;
inline constexpr std::uint16_t kPmDataPort = 0xCD7;
inline constexpr std::uint8_t kPmResetControl = 0x10;  // the PM register holding the cold-reset bit
inline constexpr std::uint16_t kCmosIndexPort = 0x70;
inline constexpr std::uint16_t kCmosDataPort = 0x71;

// CMOS bytes the firmware reads: the debug level (0x7A its least significant
// byte, up to 0x7D) and the serial speed select (bits 2:1).
inline constexpr std::uint8_t kCmosDebugLevel = 0x7A;
inline constexpr std::uint8_t kCmosDebugLevelHigh = 0x7D;
inline constexpr std::uint8_t kCmosSerialSpeed = 0x6F;

}  // namespace hw
