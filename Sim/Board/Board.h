// The simulated board: its devices plugged into the bus (port and memory
// space), the PCI hierarchy with its configuration ports, the processor, the
// virtual clock, and the latch a device sets when the board resets or powers
// off.
#pragma once

#include <cstdint>

#include "Sim/Board/Models/AcpiGpe0.h"
#include "Sim/Board/Models/AcpiPm1Control.h"
#include "Sim/Board/Models/AcpiPm1Event.h"
#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Board/Models/Cmos.h"
#include "Sim/Board/Models/DiagnosticPorts.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Board/Pci/PciConfigPorts.h"
#include "Sim/Board/Pci/PciHierarchy.h"
#include "Sim/Board/Models/PmRegisters.h"
#include "Sim/Board/Models/Processor.h"
#include "Sim/Board/Models/ResetControl.h"
#include "Sim/Board/Models/SuperIo.h"
#include "Sim/Board/Models/Uart16550.h"
#include "Sim/Board/VirtualClock.h"

namespace sim {

struct BoardSettings;

class Board {
 public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on state: the clock at 0, every device reset, then the setup's
  // register values, UART states and PCI topology. Throws SimError for a
  // setup the board cannot take (a logical device or UART it does not have,
  // a PCI setup that CheckPciSetup refuses).
  void PowerOn(const BoardSettings& setup);

  // Memory space: what a memory BAR decodes through the bridges above it;
  // an address nobody decodes reads all ones and drops writes.
  std::uint32_t MemoryRead(std::uint64_t address, unsigned width) { return bus_.MemoryRead(address, width); }
  void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
    bus_.MemoryWrite(address, width, value);
  }

  sim::Bus& Bus() { return bus_; }
  PmRegisters& Pm() { return pm_; }
  ResetControl& ResetCtl() { return resetControl_; }
  AcpiPm1Event& Pm1Event() { return pm1Event_; }
  AcpiPm1Control& Pm1Control() { return pm1Control_; }
  AcpiGpe0& Gpe0() { return gpe0_; }
  Cmos& CmosRam() { return cmos_; }
  DiagnosticPorts& Diagnostics() { return diagnostics_; }
  Processor& Cpu() { return cpu_; }
  SuperIo& SuperIoConfig() { return superIo_; }
  PciHierarchy& Pci() { return pci_; }
  const PciHierarchy& Pci() const { return pci_; }
  PciConfigPorts& PciConfig() { return pciConfig_; }
  // The UART named by its legacy base, 0x3F8 (logical device 3) or 0x2F8
  // (logical device 2), wherever it decodes now; SimError for another port.
  Uart16550& Uart(std::uint16_t legacyBase);
  const Uart16550& Uart(std::uint16_t legacyBase) const;
  VirtualClock& Clock() { return clock_; }
  const VirtualClock& Clock() const { return clock_; }
  TerminalLatch& Terminal() { return terminal_; }

 private:
  TerminalLatch terminal_;
  PmRegisters pm_;
  ResetControl resetControl_{pm_, terminal_};
  AcpiPm1Event pm1Event_{pm_};
  AcpiPm1Control pm1Control_{pm_, terminal_};
  AcpiGpe0 gpe0_{pm_};
  Cmos cmos_;
  DiagnosticPorts diagnostics_;
  VirtualClock clock_;
  SuperIo superIo_;
  Uart16550 com1_{"uart-0x3F8", superIo_, board::kCom1LogicalDevice, clock_};
  Uart16550 com2_{"uart-0x2F8", superIo_, board::kCom2LogicalDevice, clock_};
  Processor cpu_;
  PciHierarchy pci_{clock_, terminal_};
  PciConfigPorts pciConfig_{pci_, cpu_};
  sim::Bus bus_{terminal_};
};

}  // namespace sim
