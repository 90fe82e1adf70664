// What earlier firmware left in a UART, or what is wrong with it: the
// Super I/O's two UARTs (BoardSettings::uarts) and a UART on PCI
// (PciUartSetup) take the same states.
#pragma once

#include <array>

#include "Sim/Common/Names.h"

namespace sim {

enum class UartState { PowerOn, Absent, Ready, Stuck, FifoOff, OtherSpeed, DlabBreak, Shifting };

// The names board files, the command line and reports give the states, and
// what each means. The UART model (Uart16550::SetUp) is the one place that
// puts a state into effect.
inline constexpr std::array<Name<UartState>, 8> kUartStateNames = {{
    {UartState::PowerOn, "power-on", "present, as at power-on: LCR 0x00, divisor latch 0, FIFOs off"},
    {UartState::Absent, "absent", "not fitted: never decodes, whatever the Super I/O says"},
    {UartState::Ready, "ready",
     "already programmed 8N1 with FIFOs on: a Super I/O UART at the speed CMOS byte 0x6F selects with its logical "
     "device active, a UART on PCI at divisor 1"},
    {UartState::Stuck, "stuck", "present, but never reports an empty transmitter"},
    {UartState::FifoOff, "fifo-off", "FIFOs off, and FCR writes cannot enable them"},
    {UartState::OtherSpeed, "other-speed", "as ready, but at 38400 bit/s, divisor 3, which CMOS cannot select"},
    {UartState::DlabBreak, "dlab-break", "as ready, but LCR 0xC3: DLAB and break left set"},
    {UartState::Shifting, "shifting",
     "as other-speed, with its last byte, a line feed, still in the shift register: LSR 0x20 for 260 us"},
}};

// The divisor OtherSpeed and Shifting leave in the latch.
inline constexpr unsigned kOtherSpeedDivisor = 3;
// The byte Shifting leaves in the shift register.
inline constexpr unsigned char kShiftingByte = 0x0A;

struct UartSetup {
  UartState state = UartState::PowerOn;
  bool cts = true;  // MSR bit 4
  bool dsr = true;  // MSR bit 5
};

}  // namespace sim
