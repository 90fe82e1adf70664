// A 16550 UART, transmit side, at the I/O base its Super I/O logical device
// gives it while that device is active (otherwise its ports are undecoded:
// they read all ones and drop writes), or behind a PCI function's BAR, which
// maps its registers. Registers, one byte each at base+0..7 (the bus takes
// wider accesses to them through their byte lanes):
//
//   0  RBR (read; nothing is ever received: 0x00)  THR (write)   DLL while LCR bit 7 (DLAB) is set
//   1  IER (bits 3:0)                                            DLM while DLAB is set
//   2  IIR (read: 0x01, no interrupt pending, with bits 7:6 = 11 while the FIFOs are on)
//      FCR (write: bit 0 FIFOs on, bit 2 clears the transmit FIFO, bit 5 64-byte FIFO;
//      the other bits are taken only together with bit 0; switching bit 0 empties the FIFO;
//      bit 5, as on a 16750, is taken only while DLAB is set: written with DLAB clear it
//      keeps what it held, so a UART told 0x21 with DLAB clear keeps a 16-byte FIFO)
//   3  LCR   4  MCR (bits 4:0)   5  LSR   6  MSR   7  SCR
//
// Time: the transmitter follows the board's virtual clock. A character
// takes (1 start bit + 5..8 data bits + a parity bit if LCR bit 3 + 1 stop
// bit, or 2 with LCR bit 2, 1.5 for 5-bit characters) x divisor x 16 cycles
// of the 1.8432 MHz clock, that is bits / (115200 / divisor) seconds,
// rounded up to the nanosecond. With divisor 0 the UART does not shift at
// all. A byte written to THR goes into the holding register (FIFOs off) or
// the 16- or 64-byte transmit FIFO, and into the shift register as soon as
// that is free; the next character follows back to back. LSR bit 5 (THRE)
// is set while the holding register / FIFO is empty, bit 6 (TEMT) while the
// shift register is empty too; the other LSR bits read 0. A byte written
// while the FIFO is full is lost; with the FIFOs off, the holding register
// takes the new byte and the one it held is lost.
//
// The line: each character leaves with the LCR and divisor in force when it
// entered the shift register; what left is recorded with its baud rate and
// the time its stop bit ended. With MCR bit 4 (loopback) or LCR bit 6
// (break) set the line is not driven, and the characters shifted meanwhile
// never reach it.
//
// MSR bits 4 (CTS) and 5 (DSR) follow the board's lines (bits 6 RI and 7
// DCD read 0); in loopback, bits 7:4 follow MCR bits 3:0 (OUT2, OUT1, RTS,
// DTR). Bits 3:0 are the delta bits, set when those inputs change and
// cleared by a read of MSR. Interrupts are not modelled: IER is kept, but no
// interrupt is ever pending.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "Sim/Board/Bus.h"
#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"
#include "Sim/Scenario/UartSetup.h"

namespace sim {

class SuperIo;
class Uart16550;
class VirtualClock;

// The modem interface as it stands at the pins; true = asserted.
struct ModemPins {
  bool rts = false, dtr = false;  // outputs
  bool cts = false, dsr = false;  // inputs, as the board drives them
  friend bool operator==(const ModemPins&, const ModemPins&) = default;
};

// Told what a UART does at its pins, on the board's clock. The transmitter
// catches up with the clock only when something looks at the UART (an
// access, Line()), so a character is told then, with the time it really
// started, which is never earlier than that of the previous look.
class UartPinObserver {
 public:
  // The character byte enters the shift register at atNs and leaves on the
  // line (start bit, data bits LSB first, parity, stop bits) as lcr and
  // divisor set them; characters the line does not carry (loopback, break)
  // are not told.
  virtual void CharacterStarts(const Uart16550& uart, std::uint64_t atNs, std::uint8_t byte, std::uint8_t lcr,
                               std::uint16_t divisor) = 0;
  // The transmitter was emptied at atNs (the UART's reset): the character
  // it was shifting stops there, and the line goes idle.
  virtual void TransmitterEmptied(const Uart16550& uart, std::uint64_t atNs) = 0;
  // Pins() may have changed at atNs.
  virtual void ModemPinsChanged(const Uart16550& uart, std::uint64_t atNs) = 0;

 protected:
  ~UartPinObserver() = default;
};

// The registers whose bits the model reads, as the 16550 datasheet names them.
namespace uart {

struct Lcr : Register<Lcr, std::uint8_t> {  // line control
  static constexpr unsigned kAddress = 3;
  SIM_REG_FIELD(1, 0, WordLength);  // data bits - 5
  SIM_REG_BIT(2, StopBits);         // 2 stop bits (1.5 with 5 data bits)
  SIM_REG_BIT(3, Parity);
  SIM_REG_BIT(6, Break);
  SIM_REG_BIT(7, Dlab);  // divisor latch access
  // 8 data bits, no parity, 1 stop bit.
  static constexpr Lcr EightNoneOne() { return Of(0).SetWordLength(3); }
};

struct Fcr : Register<Fcr, std::uint8_t> {  // FIFO control (write)
  static constexpr unsigned kAddress = 2;
  SIM_REG_BIT(0, Enable);
  SIM_REG_BIT(2, ClearTransmit);
  SIM_REG_BIT(5, Fifo64);
};

struct Iir : Register<Iir, std::uint8_t> {  // interrupt identification (read)
  static constexpr unsigned kAddress = 2;
  SIM_REG_BIT(0, NoInterruptPending);
  SIM_REG_FIELD(7, 6, FifosEnabled);  // 11 while the FIFOs are on
};

struct Ier : Register<Ier, std::uint8_t> {  // interrupt enable; bits 7:4 do not exist
  static constexpr unsigned kAddress = 1;
  SIM_REG_FIELD(3, 0, Enables);
};

struct Mcr : Register<Mcr, std::uint8_t> {  // modem control; bits 7:5 do not exist
  static constexpr unsigned kAddress = 4;
  SIM_REG_BIT(0, Dtr);
  SIM_REG_BIT(1, Rts);
  SIM_REG_BIT(2, Out1);
  SIM_REG_BIT(3, Out2);
  SIM_REG_BIT(4, Loopback);
};

struct Lsr : Register<Lsr, std::uint8_t> {  // line status
  static constexpr unsigned kAddress = 5;
  SIM_REG_BIT(5, Thre);  // holding register (or FIFO) empty
  SIM_REG_BIT(6, Temt);  // shift register empty too
};

struct Msr : Register<Msr, std::uint8_t> {  // modem status
  static constexpr unsigned kAddress = 6;
  SIM_REG_BIT(0, DeltaCts);
  SIM_REG_BIT(1, DeltaDsr);
  SIM_REG_BIT(2, TrailingRi);  // RI went from on to off
  SIM_REG_BIT(3, DeltaDcd);
  SIM_REG_BIT(4, Cts);
  SIM_REG_BIT(5, Dsr);
  SIM_REG_BIT(6, Ri);
  SIM_REG_BIT(7, Dcd);
};

}  // namespace uart

// A character that left on the line.
struct LineByte {
  std::uint8_t byte = 0;
  std::uint32_t baud = 0;   // the line rate it left at
  std::uint64_t endNs = 0;  // virtual time at which its last stop bit ended
  friend bool operator==(const LineByte&, const LineByte&) = default;
};

// The UART beyond its registers.
//
// Board states besides power-on (LCR 0x00, divisor latch 0, FIFOs off):
// absent (never decodes), stuck (THRE and TEMT never set; nothing shifts),
// FIFOs held off (FCR cannot enable them, as on a UART without FIFOs), and
// the states earlier firmware leaves (SetUp, Sim/Scenario/UartSetup.h): programmed,
// at another speed, with DLAB and break set, or still shifting a byte.
//
// Steady reads: LSR and MSR tell the bus how long a read of them keeps its
// value (RegionOps::steadyUntilNs). LSR of a stuck UART, or of one whose
// transmitter does not move, stays as it is until a register write; while
// a character shifts, until its stop bit ends (THRE and TEMT may change
// then). MSR stays once a read found its delta bits clear, until a write
// (MCR's loopback) or the board's lines change; a read that returned
// delta bits cleared them, so it promises nothing.
//
// Pins: a UartPinObserver is told what the UART drives and sees, for a
// waveform of its serial line and modem lines. The modem outputs RTS and
// DTR are MCR bits 1 and 0, forced inactive in loopback, as the line itself
// stays idle then.
class Uart16550 final : public Device {
 public:
  // The UART of Super I/O logical device ldn; name is a string literal.
  Uart16550(std::string_view name, const SuperIo& superIo, std::uint8_t ldn, const VirtualClock& clock);
  // A UART that a PCI function maps (Region()): it decodes no port of its
  // own. name outlives it.
  Uart16550(std::string_view name, const VirtualClock& clock);

  static constexpr unsigned kRegisterCount = 8;

  std::string_view Name() const override { return name_; }
  void Map(RegionMap& map) override;
  void Reset() override;

  // The register at offset 0..7, as an access reaches it.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);
  // The handlers of its eight registers, for whoever maps them.
  static RegionOps Registers();
  // Until when reads of the register at offset, the last of which gave
  // value, keep giving it (see above); nowNs when it promises nothing.
  std::uint64_t SteadyUntilNs(unsigned offset, std::uint8_t value, std::uint64_t nowNs) const;
  // The UART's own reset, as when its PCI function loses its device state:
  // registers at their power-on values and the transmitter emptied; the
  // board state and what already left on the line stay.
  void ResetCore();

  // --- Board states, set at power-on ---
  void SetAbsent(bool absent);
  void SetStuck(bool stuck) { stuck_ = stuck; }
  void HoldFifosOff(bool off);
  // As earlier firmware left it: line control, divisor latch, FIFOs on
  // (16-byte) or off.
  void Program(uart::Lcr lcr, std::uint16_t divisor, bool fifos);
  // Puts the UART in a board state (Sim/Scenario/UartSetup.h), the one place
  // that interprets one; a ready UART runs at readyDivisor. Returns whether
  // earlier firmware left it programmed (a Super I/O UART's logical device
  // is then active). The modem lines are set apart.
  bool SetUp(UartState state, std::uint16_t readyDivisor);
  // The modem status inputs (true = asserted) at power-on, and as they
  // change later (a change sets the delta bits).
  void SetInitialModemLines(bool cts, bool dsr) { cts_ = cts, dsr_ = dsr; }
  void SetModemLines(bool cts, bool dsr);

  // --- What it holds and what it sent, as of the board's clock ---
  std::uint8_t Lcr() const { return lcr_.Value(); }
  std::uint16_t Divisor() const { return static_cast<std::uint16_t>(dlm_ << 8 | dll_); }
  std::uint8_t Ier() const { return ier_; }
  std::uint8_t Mcr() const { return mcr_.Value(); }
  bool FifosEnabled() const { return fifoEnabled_; }
  // Bytes the holding register or transmit FIFO takes.
  unsigned FifoCapacity() const { return fifoEnabled_ ? (fifo64_ ? 64u : 16u) : 1u; }
  // Does the transmitter shift (a divisor other than 0, not stuck)?
  bool Shifts() const { return !stuck_ && Divisor() != 0; }
  // 115200 / divisor; none at divisor 0.
  std::optional<std::uint32_t> Baud() const;
  // The characters whose stop bits ended by now, in order.
  const std::vector<LineByte>& Line() const;
  // The line once the transmitter has shifted out what it holds now, at
  // its current settings (nothing more leaves a UART that does not shift).
  std::vector<LineByte> LineAfterDrain() const;
  // Bytes in the holding register or FIFO and the shift register, as of now.
  unsigned Held() const;
  // Bytes written to THR that were lost (FIFO full), in order.
  const std::vector<std::uint8_t>& Lost() const { return lost_; }
  ModemPins Pins() const;

  // --- Pins, for a waveform ---
  // One observer at a time (null: none); it stays across resets. A new
  // observer is told the character being shifted, with its real start.
  void SetPinObserver(UartPinObserver* observer);
  // Tells observer the characters that LineAfterDrain adds to Line(), as
  // they would start; the UART itself does not change.
  void TellDrain(UartPinObserver& observer) const;

 private:
  struct Transmitter {
    std::deque<std::uint8_t> fifo;  // the holding register, or the transmit FIFO
    bool shifting = false;
    LineByte shift;  // the character in the shift register; endNs: when it has left
    std::uint64_t shiftStartNs = 0;
    bool shiftOnLine = false;  // the line is driven for this character
  };

  // The state as of now: the transmitter moves on with the clock, so each
  // access (and each look at the line) first brings it up to date.
  void CatchUp() const;
  // Runs tx until time now with the current settings, appending what
  // leaves to line and telling observer (if any) what starts.
  void Run(Transmitter& tx, std::vector<LineByte>& line, std::uint64_t now, UartPinObserver* observer) const;
  // Starts the next character of tx at time at, if it shifts.
  void StartNext(Transmitter& tx, std::uint64_t at, UartPinObserver* observer) const;
  std::uint64_t CharacterNs() const;
  uart::Msr ModemInputs() const;  // MSR bits 7:4 as the inputs stand
  // LSR as the transmitter stands (inline: every status poll reads it).
  std::uint8_t LineStatus() const {
    if (stuck_) return 0x00;
    return uart::Lsr{}.SetThre(tx_.fifo.empty()).SetTemt(tx_.fifo.empty() && !tx_.shifting).Value();
  }
  void ChangeInputs(uart::Msr before);

  std::uint8_t ReadRegister(unsigned offset);
  void WriteRegister(unsigned offset, std::uint8_t value);
  void WriteFcr(std::uint8_t value);
  void WriteThr(std::uint8_t value);

  std::string_view name_;
  const SuperIo* superIo_;  // null behind a PCI function
  std::uint8_t ldn_;
  const VirtualClock& clock_;
  UartPinObserver* observer_ = nullptr;

  // Board state.
  bool absent_ = false;
  bool stuck_ = false;
  bool fifosHeldOff_ = false;
  bool cts_ = true;
  bool dsr_ = true;

  // Registers.
  uart::Lcr lcr_;
  uart::Mcr mcr_;
  uart::Msr msrDelta_;  // bits 3:0
  std::uint8_t ier_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  bool fifoEnabled_ = false;
  bool fifo64_ = false;  // FCR bit 5 as last taken (with DLAB set); counts while the FIFOs are on

  mutable Transmitter tx_;
  mutable std::vector<LineByte> line_;
  std::vector<std::uint8_t> lost_;
};

}  // namespace sim
