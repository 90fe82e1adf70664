// What earlier firmware left in a UART, or what is wrong with it: the
// Super I/O's two UARTs (BoardSetup::uarts) and a UART on PCI
// (PciUartSetup) take the same states.
#pragma once

namespace sim {

enum class UartState {
  PowerOn,  // present, as at power-on: LCR 0x00, divisor latch 0, FIFOs off
  Absent,   // not fitted: never decodes, whatever the Super I/O says
  Ready,    // programmed: LCR 0x03 (8N1) and FIFOs on; a Super I/O UART at the
            // divisor for the speed CMOS byte 0x6F bits 2:1 select (1, 2, 6,
            // 12) with its logical device active, a UART on PCI at divisor 1
  Stuck,    // present, but THRE and TEMT never set (its transmitter never runs)
  FifoOff,  // present, FIFOs off and held off: FCR writes cannot enable them
};

struct UartSetup {
  UartState state = UartState::PowerOn;
  bool cts = true;  // MSR bit 4
  bool dsr = true;  // MSR bit 5
};

}  // namespace sim
