// The board's hardware facts as the tests spell them, each value written out
// as the datasheet or the board's documentation gives it: the Super I/O's
// configuration ports and registers, the two 16550 UARTs' registers at their
// legacy bases, PCI configuration mechanism #1 and the configuration header's
// registers, the reset control port and the PM and CMOS index/data pairs.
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

// A 16550's registers as offsets from its base, for UARTs whose base is
// assigned (a PCI UART's BAR): IIR reads and FCR writes share offset 2.
inline constexpr std::uint8_t kUartIirOffset = 2;
inline constexpr std::uint8_t kUartFcrOffset = 2;
inline constexpr std::uint8_t kUartLcrOffset = 3;

// PCI configuration mechanism #1: the address latch (bit 31 enable, bus in
// 23:16, device 15:11, function 10:8, register 7:2) and the data window
// 0xCFC..0xCFF, of which a register's byte n is at 0xCFC + n.
inline constexpr std::uint16_t kPciConfigAddressPort = 0xCF8;
inline constexpr std::uint16_t kPciConfigDataPort = 0xCFC;
inline constexpr std::uint16_t kPciConfigDataLastPort = 0xCFF;

// Configuration header registers: the common ones, a device's (type 0)
// BARs, and a PCI-to-PCI bridge's (type 1) bus numbers and windows.
inline constexpr std::uint8_t kPciCommand = 0x04;  // bit 0 I/O space, bit 1 memory space
inline constexpr std::uint8_t kPciBar0 = 0x10;
inline constexpr std::uint8_t kPciBar1 = 0x14;
inline constexpr std::uint8_t kPciBar2 = 0x18;  // BARs 2 to 5: a device's header only
inline constexpr std::uint8_t kPciBar3 = 0x1C;
inline constexpr std::uint8_t kPciBar4 = 0x20;
inline constexpr std::uint8_t kPciBar5 = 0x24;
inline constexpr std::uint8_t kPciPrimaryBus = 0x18;
inline constexpr std::uint8_t kPciSecondaryBus = 0x19;
inline constexpr std::uint8_t kPciSubordinateBus = 0x1A;
inline constexpr std::uint8_t kPciIoBase = 0x1C;
inline constexpr std::uint8_t kPciIoLimit = 0x1D;
inline constexpr std::uint8_t kPciMemoryBase = 0x20;
inline constexpr std::uint8_t kPciMemoryLimit = 0x22;
inline constexpr std::uint8_t kPciPrefetchableBase = 0x24;
inline constexpr std::uint8_t kPciIoBaseUpper16 = 0x30;
inline constexpr std::uint8_t kPciIoLimitUpper16 = 0x32;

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
