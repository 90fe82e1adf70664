// One PCI function's configuration space: 4 KB of registers (the 64-byte
// header, device-specific registers up to 0xFF, and the extended registers
// from 0x100, which read 0 unless the board gives one), each bit read-only,
// read/write or write-1-to-clear as the function's header type defines it.
// Configuration reads have no side effects; a write changes only the bytes
// its byte enables select.
//
// Common to both header types (offsets in the header):
//   0x00 vendor ID, 0x02 device ID, 0x08 revision and class code, 0x0E header
//        type (bit 7: a multi-function device), 0x2C/0x2E subsystem IDs
//        (0), read-only
//   0x04 command: bits 0 I/O space, 1 memory space, 2 bus master, 6 parity
//        error response, 8 SERR# enable, 10 interrupt disable are
//        read/write; the others read 0
//   0x06 status: read-only; bit 4 set when the function has a capability
//        list (the error bits are not modelled and read 0)
//   0x0C cache line size, 0x0D latency timer, 0x3C interrupt line: plain
//        read/write bytes; 0x34 capability pointer, 0x3D interrupt pin:
//        read-only
//
// Power management and its recovery time are described above the class.
//
// Registers that move decoding (the command register and PMCSR here; BARs
// and bridge windows in the header types) are marked, so that the hierarchy
// knows which configuration writes the bus's decode map must follow.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Sim/Scenario/PciSetup.h"

namespace sim {

class VirtualClock;

// Power management (PCI Power Management 1.2), for a function that has it:
// the capability at PMCSR - 4 (ID 0x01, no next capability, PMC 0x4803:
// version 1.2, PME from D0 and D3hot, no D1 or D2), then the PMCSR with
// bits 1:0 the power state (read/write; a write of D1 or D2, which the
// function does not support, leaves the state as it was), bit 3
// No_Soft_Reset (read-only, as the board builds the function), bit 8 PME_En
// (read/write) and bit 15 PME_Status (write 1 to clear); the rest read 0.
// A function out of D0 answers configuration accesses only: its BARs do not
// decode, and a bridge forwards nothing. Going from D3hot to D0 loses the
// function's device state (a UART comes back at power-on: FIFOs off), and,
// unless No_Soft_Reset is set, its configuration context as well: every
// register returns to its hardware default (BARs empty, command 0, D0), as
// after a reset.
//
// Recovery: for 10 ms after the PMCSR write that takes it from D3hot to D0
// the function is not ready, and software must not access it at all: not
// its configuration registers (the PMCSR included: a function in recovery
// may not answer a configuration cycle, or answer it with the retry status
// a PCI Express function gives while it initialises), not its BARs, and
// for a bridge nothing it would forward to its secondary side. The board
// does not carry such an access out (a read gives all ones, a write is
// dropped) and latches a fault naming the access and how soon it came
// (Sim/Board/Pci/PciHierarchy.h and Sim/Board/Pci/PciEndpoint.h check it).
class PciFunction {
 public:
  static constexpr unsigned kConfigBytes = 4096;

  virtual ~PciFunction() = default;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Where the board put it: "BB:DD.F" by its bus number at power-on.
  const std::string& Name() const { return name_; }
  std::uint8_t DeviceNumber() const { return device_; }
  std::uint8_t FunctionNumber() const { return function_; }

  // A configuration read of the dword at offset, a multiple of 4 below
  // 4 KB; a write of the bytes of value that byteEnables selects (bit n:
  // byte n of the dword).
  std::uint32_t ConfigRead(std::uint16_t offset) const;
  void ConfigWrite(std::uint16_t offset, std::uint32_t value, std::uint8_t byteEnables);
  // Does a write of these bytes of the dword at offset reach a register
  // that moves decoding?
  bool MovesDecoding(std::uint16_t offset, std::uint8_t byteEnables) const;

  // The registers as they stand (for the hierarchy, tests and reports).
  std::uint8_t Read8(std::uint16_t offset) const { return bytes_[offset]; }
  std::uint16_t Read16(std::uint16_t offset) const;
  std::uint32_t Read32(std::uint16_t offset) const;
  std::uint16_t Command() const { return Read16(kCommand); }
  bool IoSpaceEnabled() const { return (Command() & kCommandIo) != 0; }
  bool MemorySpaceEnabled() const { return (Command() & kCommandMemory) != 0; }
  // 0 (D0) to 3 (D3hot); D0 for a function without power management.
  unsigned PowerState() const;
  bool InD0() const { return PowerState() == 0; }
  std::uint16_t PmcsrOffset() const { return pmcsrOffset_; }

  // The recovery time from D3hot to D0, and whether the function is within
  // it now.
  static constexpr std::uint64_t kD3hotRecoveryNs = 10'000'000;
  bool Recovering() const;
  // The fault for an access made while the function recovers: the access as
  // the caller words it, and how long after the function left D3hot it came.
  std::string EarlyAccess(const std::string& access) const;

  static constexpr std::uint16_t kCommand = 0x04;
  static constexpr std::uint16_t kCommandIo = 0x0001;
  static constexpr std::uint16_t kCommandMemory = 0x0002;

 protected:
  PciFunction(const PciFunctionSetup& setup, bool multiFunction, const VirtualClock& clock);

  // Lays out bytes [offset, offset + bytes) at their hardware default: the
  // value, the bits software may write, and the bits a 1 clears.
  void Define(std::uint16_t offset, unsigned bytes, std::uint32_t value, std::uint32_t writable = 0,
              std::uint32_t writeOneToClear = 0);
  // The header both types share and the power management capability.
  void DefineCommon(std::uint16_t vendorId, std::uint16_t deviceId, std::uint32_t classCode, std::uint8_t headerType,
                    std::uint8_t interruptPin);
  // Ends the layout: what the registers hold now is the function's reset
  // state; then puts in the state earlier firmware left (command, PMCSR,
  // the board's further registers). A subclass sets its own registers
  // (BARs, bus numbers, windows) with Preset after this.
  void SealAndPreset();
  // Sets register bits past their masks, as earlier firmware left them.
  void Preset(std::uint16_t offset, unsigned bytes, std::uint32_t value);
  // Bytes [offset, offset + bytes) move decoding.
  void MarkDecoding(std::uint16_t offset, unsigned bytes);

  // Runs when the function goes from D3hot to D0, after its configuration
  // context has been reset if it was.
  virtual void LeftD3hot() {}

 private:
  static constexpr std::uint16_t kPmcsrState = 0x0003;
  static constexpr std::uint16_t kPmcsrNoSoftReset = 0x0008;

  std::string name_;
  const VirtualClock& clock_;
  std::optional<std::uint64_t> leftD3hotNs_;  // when the last D3hot -> D0 write came
  std::uint8_t device_;
  std::uint8_t function_;
  bool multiFunction_;
  std::uint16_t pmcsrOffset_;
  std::uint16_t pmcsrAtPowerOn_;
  std::uint16_t commandAtPowerOn_;
  std::map<std::uint16_t, std::uint32_t> registers_;
  std::array<std::uint8_t, kConfigBytes> bytes_{};
  std::array<std::uint8_t, kConfigBytes> writable_{};
  std::array<std::uint8_t, kConfigBytes> clear_{};
  std::array<std::uint8_t, kConfigBytes> defaults_{};
  std::bitset<kConfigBytes> decoding_;
};

}  // namespace sim
