// The scenario as a Value Change Dump (IEEE 1364), for waveform viewers and
// logic-analyser software: written while the scenario runs, fed by the
// trace as entries are appended and by the UARTs' pins as their
// transmitters shift, so memory does not grow with the scenario.
//
//   std::ofstream file("out.vcd");
//   sim::Machine m(image, setup);
//   sim::VcdWriter vcd(file, m);   // before Load
//   m.Load(); m.ResetSystem(EfiResetWarm);
//   vcd.Finish();                  // after the last step
//   vcd.WriteSaveFile(gtkw, "out.vcd");  // a GTKWave save file, if wanted
//
// Timescale 1 ns on the virtual clock. One scope per device under "board";
// every reference name is unique in the file, since some tools read only
// those. Every signal is one bit wide: logic-analyser software (sigrok's
// VCD reader, and so PulseView) reads only such signals, and stops at the
// first value of a wider one. A value of N bits is N signals NAME[0] (the
// least significant bit) to NAME[N-1]; the save file joins them again.
//   uart_3f8, uart_2f8, uart_pci (a PCI UART, when the board has one; more
//   of them are uart_pci2, uart_pci3, ...): NAME_tx, the serial output
//       (idle high; each character as the transmitter shifts it: start bit,
//       data bits LSB first, parity if any, stop bits, at its divisor);
//       NAME_data (8 bits: that character's data bits, from its start bit
//       to the end of its stop bits, unknown between characters);
//       NAME_rts, NAME_dtr (outputs) and NAME_cts, NAME_dsr (the board's
//       inputs), 1 = asserted
//   cpu: cpu_if (the interrupt flag, from cli and sti), cpu_tpl (8 bits: the
//       firmware's TPL as of each trace entry, so a change shows at the
//       first entry after it); in a scenario with an interruption or a
//       second processor also cpu_processor (which processor makes the
//       entry), cpu_depth (4 bits: its interrupt nesting depth) and
//       cpu_interrupt (an event at each NMI or machine check taken)
//   reset_control: port_cf9 (8 bits: the last byte written to 0xCF9) and
//       port_cf9_write (high for kStrobeNs from each such write)
//   diagnostic_ports: port_cb0 (8 bits) and port_e8 (32 bits), the last
//       value written
//   pci_config: pci_cf8 (32 bits), the CONFIG_ADDRESS latch as 32-bit
//       accesses to 0xCF8 write and read it
//   board_reset: high from the board's reset or power-off on
//   firmware: firmware_exit_boot_services, firmware_virtual_address_change
//       and firmware_reset_system, events at the firmware's own
//
// Characters still in a transmitter when the scenario ends are shifted out
// by Finish (as the report counts them sent), so the file may run past the
// scenario's last entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Sim/Machine/Trace.h"
#include "Sim/Board/Models/Uart16550.h"

namespace sim {

class Machine;

class VcdWriter final : private TraceListener, private UartPinObserver {
 public:
  // The strobe's width: half a port access, so that back-to-back writes
  // give separate pulses.
  static constexpr std::uint64_t kStrobeNs = 500;

  // Writes the header and watches m's trace and UARTs; m must not have
  // started its scenario yet, and outlives the writer.
  VcdWriter(std::ostream& out, Machine& m);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Shifts out what the UARTs still hold, writes the rest of the changes and
  // the end time, and stops watching. Call once, after the last step.
  void Finish();

  // After Finish: a GTKWave save file (.gtkw) for the file written, named
  // dumpFile there: the signals grouped by device (the reset first), each
  // wider value joined from its bits (hex; a UART's data as characters), the
  // view from the ResetSystem call to just past the board's reset, the
  // marker at the reset (without either, the whole file).
  void WriteSaveFile(std::ostream& out, const std::string& dumpFile) const;

 private:
  // A value of width bits, written as width 1-bit signals (ids[i] for bit
  // i), or as one when width is 1.
  struct Signal {
    std::string name;
    unsigned width = 1;
    bool event = false;
    std::vector<std::string> ids;
    std::optional<std::uint64_t> value;  // none: unknown (x)
  };
  struct Uart {
    const Uart16550* uart;
    std::string prefix;
    std::size_t tx, data, rts, dtr, cts, dsr;  // signal indices
  };
  struct Change {
    std::size_t signal;
    std::optional<std::uint64_t> value;  // none: unknown
  };

  void Appended(const TraceEntry& e) override;
  void CharacterStarts(const Uart16550& uart, std::uint64_t atNs, std::uint8_t byte, std::uint8_t lcr,
                       std::uint16_t divisor) override;
  void TransmitterEmptied(const Uart16550& uart, std::uint64_t atNs) override;
  void ModemPinsChanged(const Uart16550& uart, std::uint64_t atNs) override;

  std::size_t Add(std::string name, unsigned width, std::optional<std::uint64_t> initial, bool event = false);
  void AddUart(const std::string& prefix, const Uart16550& uart);
  void WriteHeader();
  const Uart& UartOf(const Uart16550& uart) const;
  void Schedule(std::uint64_t atNs, std::size_t signal, std::optional<std::uint64_t> value);
  void ScheduleEntry(const TraceEntry& e);
  // Brings every transmitter up to the board's clock, so that all changes
  // before it are scheduled.
  void CatchUpUarts() const;
  // Writes the scheduled changes before time t.
  void WriteBefore(std::uint64_t t);
  void WriteInitialValues();
  // The bits of s whose level differs between from and to (every bit when
  // all is set).
  void WriteValue(const Signal& s, std::optional<std::uint64_t> from, std::optional<std::uint64_t> to, bool all);

  std::ostream& out_;
  Machine& machine_;
  std::vector<Signal> signals_;
  // The scopes in header order: a name and its signals.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> scopes_;
  std::vector<Uart> uarts_;
  static constexpr std::size_t kNoSignal = ~std::size_t{0};
  std::size_t cpuProcessor_ = kNoSignal, cpuDepth_ = kNoSignal, cpuInterrupt_ = kNoSignal;
  std::uint8_t lastProcessor_ = 0, lastDepth_ = 0;
  std::size_t cpuIf_ = 0, cpuTpl_ = 0, portCf9_ = 0, portCf9Write_ = 0, portCb0_ = 0, portE8_ = 0, pciCf8_ = 0,
              boardReset_ = 0, exitBootServices_ = 0, virtualAddressChange_ = 0, resetSystem_ = 0;
  std::uint64_t lastTpl_ = 0;
  // Changes not yet written, by time; equal times in the order scheduled.
  std::multimap<std::uint64_t, Change> pending_;
  bool dumped_ = false;                   // the initial values are out
  std::uint64_t lastTimeNs_ = 0;          // of the last timestamp written
  std::uint64_t lastCharacterEndNs_ = 0;  // when the last stop bit scheduled ends
  bool finished_ = false;
  std::size_t ids_ = 0;  // identifier codes given out
  // For the save file: the first ResetSystem call, the board's reset, the end.
  std::optional<std::uint64_t> resetSystemNs_, boardResetNs_;
  std::uint64_t endNs_ = 0;
};

}  // namespace sim
