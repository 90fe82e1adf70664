// The board's PCI topology and the state earlier firmware left it in, as a
// scenario sets it (in C++, or through a board file: Sim/Scenario/BoardFile.h and
// boards/README.md, whose fields have the same names).
//
// Places: a function is named by the bus number it is reached at when the
// board starts, its device (0..31) and its function (0..7). A function on bus
// N > 0 sits on the secondary side of the bridge whose secondary bus number
// is N at power-on; that placement is physical and stays, while the routing
// follows the bus numbers and windows the bridges hold at each access. Bus
// 0, devices 0x18 to 0x1F, function 4 are the processor fabric's own
// functions and cannot be taken.
//
// Windows and BARs are written as addresses: a bridge's I/O window as its
// first and last port (base a multiple of 4 KB, limit 4 KB - 1 above one),
// its memory window likewise in 1 MB units. A window whose base lies above
// its limit is closed; the defaults are closed windows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Sim/Scenario/UartSetup.h"

namespace sim {

// A base address register of a type-0 function.
struct PciBarSetup {
  enum class Kind { None, Io, Memory };
  Kind kind = Kind::None;     // None: not implemented (reads 0, ignores writes)
  std::uint32_t size = 0;     // bytes, a power of two: I/O 4..256, memory 16..2 GB
  std::uint32_t initial = 0;  // the address it holds at power-on, a multiple of size; 0: empty
  bool prefetchable = false;  // memory only: bit 3
};

// The 16550 behind one of an endpoint's BARs, at BAR + register offset.
struct PciUartSetup {
  unsigned bar = 0;  // which BAR (0..5) maps its registers
  // Any state but Absent, which is not a state of a function that exists
  // (Ready: LCR 0x03, divisor 1, FIFOs on), and the modem lines.
  UartSetup uart;
};

// What both kinds of function have.
struct PciFunctionSetup {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::optional<std::uint16_t> vendorId;  // default 0x1B36
  std::optional<std::uint16_t> deviceId;  // default: bridge 0x0001, UART 0x0002, other 0x0005
  std::uint16_t command = 0;  // writable bits only: 0x0547 (I/O, memory, bus master, parity, SERR, INTx off)
  // Power management: the PMCSR's offset (0: no power management
  // capability), a multiple of 4 from 0x44 to 0xFC; the capability header
  // sits 4 bytes below it. The PMCSR's power-on value: bits 1:0 power state
  // (0 D0 or 3 D3hot; D1 and D2 are not supported), bit 3 No_Soft_Reset,
  // bit 8 PME_En, bit 15 PME_Status.
  std::uint16_t pmcsrOffset = 0;
  std::uint16_t pmcsr = 0;
  // Further dwords of configuration space (offset, a multiple of 4 from 0x40
  // to 0xFFC, outside the capability): plain read/write registers.
  std::map<std::uint16_t, std::uint32_t> registers;
};

struct PciBridgeSetup : PciFunctionSetup {
  std::optional<std::uint8_t> primaryBus;  // default: bus
  std::uint8_t secondaryBus = 0;
  std::uint8_t subordinateBus = 0;
  bool io32 = false;  // 32-bit I/O decoding (I/O base/limit bits 3:0 read 1; upper halves at 0x30/0x32)
  std::uint32_t ioBase = 0xF000, ioLimit = 0x0FFF;
  std::uint32_t memoryBase = 0xFFF00000, memoryLimit = 0x000FFFFF;
};

struct PciEndpointSetup : PciFunctionSetup {
  std::optional<std::uint32_t> classCode;  // default: UART 0x070002 (16550 serial), other 0xFF0000
  std::array<PciBarSetup, 6> bars{};
  std::optional<PciUartSetup> uart;  // none: not a UART
};

struct PciSetup {
  std::uint32_t configAddress = 0;  // 0xCF8 at power-on
  // The fabric access-control register (register 0x44 of bus 0, device
  // 0x18 + n, function 4) by device number, 0x18..0x1F; default 0.
  std::map<std::uint8_t, std::uint32_t> fabricAccessControl;
  std::vector<PciBridgeSetup> bridges;
  std::vector<PciEndpointSetup> devices;
};

// Throws SimError naming the field, as a board file writes it
// ("devices[1].bars[0].size: expected a power of two"), for a setup the
// board cannot take.
void CheckPciSetup(const PciSetup& setup);

// Throws SimError as CheckPciSetup does for bus numbers no board is wired
// with, which a board file therefore cannot describe: a bridge whose
// subordinate bus lies below its secondary bus, a bridge whose secondary bus
// is the bus it is on (bus 0 too: the same shape on another bus is refused
// by CheckPciSetup, as reachable only through itself), and two bridges on one bus
// whose bus ranges (secondary to subordinate bus) overlap, so that a
// configuration cycle for a bus in both could go down either. A setup built
// in code may still have them (the board takes what CheckPciSetup takes),
// to show how software copes with bridges that firmware left misprogrammed.
void CheckPciBusNumbers(const PciSetup& setup);

}  // namespace sim
