// What earlier firmware left in a UART, or what is wrong with it: the
// Super I/O's two UARTs (BoardSettings::uarts) and a UART on PCI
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
  // Programmed as Ready, but:
  OtherSpeed,  // at 38400 bit/s (divisor 3), a speed CMOS cannot select
  DlabBreak,   // with LCR 0xC3: DLAB and break (bits 7:6) left set over 8N1
  Shifting,    // as OtherSpeed, with its last byte, a line feed, entering the
               // shift register at power-on: LSR reads 0x20 (holding register
               // empty, transmitter not) for the 260.417 us it takes to leave
};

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
