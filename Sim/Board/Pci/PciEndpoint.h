// A PCI function with a type-0 header (header type 0x00), and the 16550
// behind one of its BARs when the board says it is a UART.
//
// Its own registers (past the common header of Sim/Board/Pci/PciFunction.h):
//   0x10 + 4n  BAR n, n = 0..5. An I/O BAR of size S (4..256 bytes) reads
//              bit 0 as 1 and bits log2(S)-1..1 as 0; a 32-bit memory BAR
//              of size S (16 bytes..2 GB) reads bit 0 as 0, bits 2:1 as 00
//              (anywhere in 32-bit space), bit 3 as its prefetchable flag and
//              bits log2(S)-1..4 as 0. Only the address bits from log2(S) up
//              are writable, so writing all ones and reading back gives the
//              size. A BAR that is not implemented reads 0 and ignores writes.
//   0x28 CardBus CIS pointer, 0x30 expansion ROM BAR (none), 0x3E/0x3F
//        Min_Gnt, Max_Lat: 0, read-only. The interrupt pin reads 1 (INTA#)
//        for a UART, else 0.
//
// Decoding: an I/O BAR answers the ports from its address for its size
// while command bit 0 is set, a memory BAR the addresses while bit 1 is set,
// and neither while the function is out of D0. The bridges above it decide
// whether an access gets here (Sim/Board/Pci/PciHierarchy.h). The UART's registers lie
// at BAR + offset, one byte each (stride 1); the rest of a UART's BAR, and
// every BAR of a function that is not a UART, reads 0 and ignores writes,
// whatever the width. Where two BARs overlap, the lower-numbered answers.
//
// While the function, or a bridge above it, recovers from D3hot
// (Sim/Board/Pci/PciFunction.h), its BARs are mapped through a check: an access in
// that time reads all ones, drops its write and latches a fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sim/Board/Bus.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Board/Pci/PciFunction.h"
#include "Sim/Board/Models/Uart16550.h"

namespace sim {

class VirtualClock;

class PciEndpoint final : public PciFunction {
 public:
  // The setup must have passed CheckPciSetup.
  PciEndpoint(const PciEndpointSetup& setup, bool multiFunction, const VirtualClock& clock, TerminalLatch& terminal);

  // The address BAR n holds now (its writable bits), if it is implemented.
  std::optional<std::uint32_t> BarAddress(unsigned n) const;
  std::uint32_t BarSize(unsigned n) const { return bars_[n].size; }

  // Adds what the BARs of the space's kind decode now (command bit, D0),
  // inside [first, last]: the part of the space the bridges above forward.
  // bridgeRecovering: a bridge above that is recovering from D3hot, or null.
  void MapBars(RegionMap& map, Space space, std::uint64_t first, std::uint64_t last,
               const PciFunction* bridgeRecovering);
  // What the BARs answer besides the UART's registers.
  std::uint32_t ReadNothing(unsigned offset, unsigned width);
  void WriteNothing(unsigned offset, unsigned width, std::uint32_t value);
  // The same and the UART's registers, each behind the recovery check.
  std::uint32_t ReadNothingChecked(unsigned offset, unsigned width);
  void WriteNothingChecked(unsigned offset, unsigned width, std::uint32_t value);
  std::uint32_t ReadUartChecked(unsigned offset, unsigned width);
  void WriteUartChecked(unsigned offset, unsigned width, std::uint32_t value);

  // The UART, or null when the function is not one.
  Uart16550* Uart() { return uart_.get(); }
  const Uart16550* Uart() const { return uart_.get(); }
  std::optional<unsigned> UartBar() const { return uartBar_; }

 private:
  void LeftD3hot() override;
  // FALSE, with the fault latched, while this function or the bridge above
  // it that was recovering when the BARs were mapped still recovers.
  bool Ready(bool write, unsigned offset);

  TerminalLatch& terminal_;
  const PciFunction* bridgeRecovering_ = nullptr;

  std::array<PciBarSetup, 6> bars_;
  std::string uartName_;
  std::unique_ptr<Uart16550> uart_;
  std::optional<unsigned> uartBar_;
};

}  // namespace sim
