// This board's hardware facts, written from its hardware documents: where
// each device decodes and the power-on values of its registers. Every other
// file takes these numbers from here.
#pragma once

#include <cstdint>

#include "Sim/Board/Register.h"

namespace sim::board {

// Power-management registers: 256 bytes behind an index and a data port.
inline constexpr std::uint16_t kPmIndexPort = 0xCD6;
inline constexpr std::uint16_t kPmDataPort = 0xCD7;

// PM registers that matter to the board model (the reset policy, 0x10, is
// PmResetPolicy in Sim/Board/Models/PmRegisters.h).
inline constexpr std::uint8_t kPmPm1EventBlock = 0x60;    // 0x60/0x61: PM1 event block base (little endian)
inline constexpr std::uint8_t kPmPm1ControlBlock = 0x62;  // 0x62/0x63: PM1 control block base
inline constexpr std::uint8_t kPmPmTimerBlock = 0x64;     // 0x64/0x65: PM timer block base (no model yet)
inline constexpr std::uint8_t kPmCpuControlBlock = 0x66;  // 0x66/0x67: CPU control block base (no model yet)
inline constexpr std::uint8_t kPmGpe0Block = 0x68;        // 0x68/0x69: GPE0 block base

// Power-on ACPI block bases of this board, as the PM registers above hold them.
inline constexpr std::uint16_t kDefaultPm1EventBase = 0x0800;
inline constexpr std::uint16_t kDefaultPm1ControlBase = 0x0804;
inline constexpr std::uint16_t kDefaultPmTimerBase = 0x0808;
inline constexpr std::uint16_t kDefaultCpuControlBase = 0x0810;
inline constexpr std::uint16_t kDefaultGpe0Base = 0x0820;

// The ACPI blocks' registers are defined with their devices (Sim/Board/Models/AcpiPm1Event.h,
// Sim/Board/Models/AcpiPm1Control.h, Sim/Board/Models/AcpiGpe0.h).
inline constexpr std::uint16_t kSleepTypeSoftOff = 5;  // this board's S5 (soft off) sleep type, PM1_CNT SLP_TYP

// CMOS: 128 bytes behind the index port (CmosIndex, Sim/Board/Models/Cmos.h)
// and the data port after it.
inline constexpr unsigned kCmosSize = 128;

// Diagnostic ports: an 8-bit post code port and a 32-bit one.
inline constexpr std::uint16_t kPostCodePort = 0xCB0;
inline constexpr std::uint16_t kDiagnostic32Port = 0xE8;

// CMOS byte that earlier firmware reads for the console speed: bits 2:1
// select 115200 (00), 57600 (01), 19200 (10) or 9600 (11) bit/s, that is
// these UART divisors.
struct CmosConsoleSpeed : Register<CmosConsoleSpeed, std::uint8_t> {
  static constexpr std::uint8_t kAddress = 0x6F;  // CMOS index
  SIM_REG_FIELD(2, 1, Select);
};
inline constexpr std::uint16_t kConsoleDivisors[] = {1, 2, 6, 12};

// CMOS bytes 0x7A (least significant) to 0x7D: the 32-bit debug print level
// the platform keeps for the firmware's debug output.
inline constexpr std::uint8_t kCmosDebugLevel = 0x7A;

// Super I/O controller: configuration index and data ports. It answers at
// once (this board's controller needs no entry key).
inline constexpr std::uint16_t kSuperIoIndexPort = 0x4E;
inline constexpr std::uint16_t kSuperIoDataPort = 0x4F;
// Configuration registers: the global logical device select, and the
// registers of the selected logical device.
inline constexpr std::uint8_t kSioLogicalDeviceSelect = 0x07;
inline constexpr std::uint8_t kSioActivate = 0x30;  // the device decodes while its bit 0 is set
inline constexpr std::uint8_t kSioIoBaseHigh = 0x60;
inline constexpr std::uint8_t kSioIoBaseLow = 0x61;
inline constexpr std::uint8_t kSioInterruptLine = 0x70;
inline constexpr std::uint8_t kSioActiveValue = 0x01;  // what firmware writes to activate
inline constexpr std::uint8_t kSioActivateBit = 0x01;  // the bit the controller decodes on

// The two UARTs are logical devices of the Super I/O; their power-on bases
// are the legacy COM1 and COM2 ports, which also name them.
inline constexpr std::uint8_t kCom1LogicalDevice = 3;
inline constexpr std::uint16_t kCom1Base = 0x3F8;
inline constexpr std::uint8_t kCom1Irq = 4;
inline constexpr std::uint8_t kCom2LogicalDevice = 2;
inline constexpr std::uint16_t kCom2Base = 0x2F8;
inline constexpr std::uint8_t kCom2Irq = 3;

// The UARTs' 1.8432 MHz clock divided by 16: the line rate at divisor 1.
inline constexpr std::uint32_t kUartBaudAtDivisorOne = 115200;

}  // namespace sim::board
