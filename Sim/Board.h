// The simulated board: its devices plugged into the port bus, the processor,
// and the latch a device sets when the board resets or powers off.
#pragma once

#include <cstdint>

#include "Sim/AcpiGpe0.h"
#include "Sim/AcpiPm1Control.h"
#include "Sim/AcpiPm1Event.h"
#include "Sim/Cmos.h"
#include "Sim/DiagnosticPorts.h"
#include "Sim/Outcome.h"
#include "Sim/PmRegisters.h"
#include "Sim/PortBus.h"
#include "Sim/Processor.h"
#include "Sim/ResetControl.h"

namespace sim {

struct BoardSetup;

class Board {
 public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on state: every device reset, then the setup's register values.
  void PowerOn(const BoardSetup& setup);

  PortBus& Bus() { return bus_; }
  PmRegisters& Pm() { return pm_; }
  ResetControl& ResetCtl() { return resetControl_; }
  AcpiPm1Event& Pm1Event() { return pm1Event_; }
  AcpiPm1Control& Pm1Control() { return pm1Control_; }
  AcpiGpe0& Gpe0() { return gpe0_; }
  Cmos& CmosRam() { return cmos_; }
  DiagnosticPorts& Diagnostics() { return diagnostics_; }
  Processor& Cpu() { return cpu_; }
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
  Processor cpu_;
  PortBus bus_;
};

}  // namespace sim
