/*
 * Models a UART whose transmitter advances on demand instead of by ticks. A byte written to the
 * transmit register waits in tx_.fifo; StartNext moves it to the shift register with a computed
 * end time, and Run retires characters whose end has passed, putting them on line_. Register reads
 * and writes call CatchUp first, so they meet the state as of the clock's present time. The modem
 * side compares its inputs before and after a change to latch the delta bits.
 */
#include "Sim/Board/Models/Uart16550.h"

#include <limits>

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Models/SuperIo.h"
#include "Sim/Board/VirtualClock.h"

namespace sim {

namespace {

// Offsets from the base of the registers the model keeps no fields of (the
// others carry theirs, Sim/Board/Models/Uart16550.h): the receive and
// transmit holding registers with the divisor latch's low byte, and the
// scratch register. The divisor latch's high byte shares IER's offset.
constexpr unsigned kRbrThrDll = 0;
constexpr unsigned kScr = 7;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

Uart16550::Uart16550(std::string_view name, const SuperIo& superIo, std::uint8_t ldn, const VirtualClock& clock)
    : name_(name), superIo_(&superIo), ldn_(ldn), clock_(clock) {}

// With no Super I/O to ask for a base, Map returns early and claims no ports.
Uart16550::Uart16550(std::string_view name, const VirtualClock& clock)
    : name_(name), superIo_(nullptr), ldn_(0), clock_(clock) {}

RegionOps Uart16550::Registers() {
  RegionOps ops = ByteOps<&Uart16550::Read, &Uart16550::Write>();
  ops.steadyUntilNs = [](void* d, unsigned offset, unsigned, std::uint32_t value, std::uint64_t nowNs) {
    return static_cast<const Uart16550*>(d)->SteadyUntilNs(offset, static_cast<std::uint8_t>(value), nowNs);
  };
  return ops;
}

void Uart16550::Map(RegionMap& map) {
  // The base is asked for on every call, so Map has to run again after the Super I/O or absent_
  // changes; DecodingMoved announces the latter.
  if (absent_ || superIo_ == nullptr) return;
  if (const std::optional<std::uint16_t> base = superIo_->DecodeBase(ldn_)) {
    map.Port(*this, *base, kRegisterCount, Registers());
  }
}

void Uart16550::Reset() {
  absent_ = stuck_ = fifosHeldOff_ = false;
  cts_ = dsr_ = true;
  // Emptied before ResetCore, whose CatchUp would otherwise finish old characters and put them on
  // the line_ just cleared.
  tx_ = {};
  line_.clear();
  lost_.clear();
  ResetCore();
  DecodingMoved();
}

void Uart16550::SetAbsent(bool absent) {
  absent_ = absent;
  DecodingMoved();
}

void Uart16550::ResetCore() {
  // Characters that ended before now still reach the line; the one in the shift register and those
  // queued are then dropped.
  CatchUp();
  lcr_ = {};
  mcr_ = {};
  msrDelta_ = {};
  ier_ = scr_ = dll_ = dlm_ = 0;
  fifoEnabled_ = fifo64_ = false;
  tx_ = {};
  if (observer_ != nullptr) {
    observer_->TransmitterEmptied(*this, clock_.NowNs());
    observer_->ModemPinsChanged(*this, clock_.NowNs());
  }
}

void Uart16550::HoldFifosOff(bool off) {
  fifosHeldOff_ = off;
  // Releasing the hold does not turn the FIFOs back on; that takes a later FCR write or Program
  // call.
  if (off) fifoEnabled_ = fifo64_ = false;
}

// Sets the registers directly, without the StartNext that ends a register write, so a waiting byte
// does not start here. A divisor of 0x0180 is stored as dll_ 0x80 and dlm_ 0x01.
void Uart16550::Program(uart::Lcr lcr, std::uint16_t divisor, bool fifos) {
  lcr_ = lcr;
  dll_ = static_cast<std::uint8_t>(divisor);
  dlm_ = static_cast<std::uint8_t>(divisor >> 8);
  fifoEnabled_ = fifos && !fifosHeldOff_;
  fifo64_ = false;
}

// Returns true for the states that program the UART. PowerOn changes nothing, so it counts on the
// UART having been reset before.
bool Uart16550::SetUp(UartState state, std::uint16_t readyDivisor) {
  switch (state) {
    case UartState::PowerOn: return false;
    case UartState::Absent: SetAbsent(true); return false;
    case UartState::Stuck: SetStuck(true); return false;
    case UartState::FifoOff: HoldFifosOff(true); return false;
    case UartState::Ready: Program(uart::Lcr::EightNoneOne(), readyDivisor, true); return true;
    case UartState::OtherSpeed: Program(uart::Lcr::EightNoneOne(), kOtherSpeedDivisor, true); return true;
    case UartState::DlabBreak:
      Program(uart::Lcr::EightNoneOne().SetDlab(1).SetBreak(1), readyDivisor, true);
      return true;
    case UartState::Shifting:
      Program(uart::Lcr::EightNoneOne(), kOtherSpeedDivisor, true);
      // Retires what is already due, so that a transmitter that has finished can take the new byte
      // at once.
      CatchUp();
      tx_.fifo.push_back(kShiftingByte);
      StartNext(tx_, clock_.NowNs(), observer_);
      return true;
  }
  return false;
}

void Uart16550::SetPinObserver(UartPinObserver* observer) {
  // Catching up first reports past character starts to the old observer. The new one is then told
  // of the character still on the line, with its original start time.
  CatchUp();
  observer_ = observer;
  if (observer_ != nullptr && tx_.shifting && tx_.shiftOnLine) {
    observer_->CharacterStarts(*this, tx_.shiftStartNs, tx_.shift.byte, lcr_.Value(), Divisor());
  }
}

void Uart16550::SetModemLines(bool cts, bool dsr) {
  // Taken before the pins change, to compare with afterwards. In loopback the inputs come from
  // MCR, so moving the pins latches no delta.
  const uart::Msr before = ModemInputs();
  cts_ = cts;
  dsr_ = dsr;
  ChangeInputs(before);
  if (observer_ != nullptr) observer_->ModemPinsChanged(*this, clock_.NowNs());
}

std::optional<std::uint32_t> Uart16550::Baud() const {
  if (Divisor() == 0) return std::nullopt;
  return board::kUartBaudAtDivisorOne / Divisor();
}

// ---------------------------------------------------------------------------
// The transmitter.

std::uint64_t Uart16550::CharacterNs() const {
  // In half bits, for the 1.5 stop bits of 5-bit characters.
  const unsigned dataBits = 5u + lcr_.WordLength();
  // With 8 data bits, no parity and one stop bit this is 2 * 9 = 18, and the stop bit makes 20
  // half bits, or 10 bit times. With 5 data bits and the stop bit flag set it is 12 + 3 = 15, or
  // 7.5 bit times.
  unsigned halfBits = 2 * (1 + dataBits + lcr_.Parity());
  halfBits += !lcr_.StopBits() ? 2 : dataBits == 5 ? 3 : 4;
  const std::uint64_t numerator = std::uint64_t{halfBits} * Divisor() * kNsPerSecond;
  const std::uint64_t denominator = 2ull * board::kUartBaudAtDivisorOne;
  // Rounds up, so a character does not end early. The numerator stays near 1.6e15 at most (24 half
  // bits, divisor 65535), well within 64 bits.
  return (numerator + denominator - 1) / denominator;
}

void Uart16550::StartNext(Transmitter& tx, std::uint64_t at, UartPinObserver* observer) const {
  // Shifts() must rule out a divisor of 0 before the next line dereferences Baud(), which is empty
  // in that case.
  if (tx.shifting || tx.fifo.empty() || !Shifts()) return;
  tx.shift = {tx.fifo.front(), *Baud(), at + CharacterNs()};
  tx.shiftStartNs = at;
  tx.fifo.pop_front();
  tx.shifting = true;
  // Decided once, at the start: a later change of loopback or break does not affect this
  // character. One kept off the line still takes its full time.
  tx.shiftOnLine = !mcr_.Loopback() && !lcr_.Break();
  if (observer != nullptr && tx.shiftOnLine) {
    observer->CharacterStarts(*this, at, tx.shift.byte, lcr_.Value(), Divisor());
  }
}

void Uart16550::Run(Transmitter& tx, std::vector<LineByte>& line, std::uint64_t now, UartPinObserver* observer) const {
  while (tx.shifting && tx.shift.endNs <= now) {
    if (tx.shiftOnLine) line.push_back(tx.shift);
    tx.shifting = false;
    // The next character starts at the end of the last one, not at now. With characters of 100 ns
    // from time 0 and now at 250, two are retired at 100 and 200, and the third is left shifting
    // until 300.
    StartNext(tx, tx.shift.endNs, observer);  // back to back
  }
}

void Uart16550::CatchUp() const { Run(tx_, line_, clock_.NowNs(), observer_); }

const std::vector<LineByte>& Uart16550::Line() const {
  CatchUp();
  return line_;
}

std::vector<LineByte> Uart16550::LineAfterDrain() const {
  CatchUp();
  Transmitter tx = tx_;
  std::vector<LineByte> line = line_;
  // Runs on copies, with no time limit and no observer, so the real transmitter is untouched. The
  // loop ends when nothing is shifting any more; bytes that cannot be clocked stay in the copy.
  Run(tx, line, std::numeric_limits<std::uint64_t>::max(), nullptr);
  return line;
}

void Uart16550::TellDrain(UartPinObserver& observer) const {
  CatchUp();
  Transmitter tx = tx_;
  std::vector<LineByte> line;
  // The observer hears the future start times of the queued characters. The one already shifting
  // started earlier and is not announced again.
  Run(tx, line, std::numeric_limits<std::uint64_t>::max(), &observer);
}

unsigned Uart16550::Held() const {
  CatchUp();
  return static_cast<unsigned>(tx_.fifo.size()) + (tx_.shifting ? 1u : 0u);
}

void Uart16550::WriteThr(std::uint8_t value) {
  if (tx_.fifo.size() < FifoCapacity()) {
    tx_.fifo.push_back(value);
  } else if (!fifoEnabled_) {
    // With 0x41 waiting, a write of 0x42 moves 0x41 to lost_ and leaves 0x42 to be sent. With the
    // FIFO on and full, the new byte is lost instead.
    lost_.push_back(tx_.fifo.front());  // the holding register is overwritten
    tx_.fifo.front() = value;
  } else {
    lost_.push_back(value);
  }
}

void Uart16550::WriteFcr(std::uint8_t value) {
  if (fifosHeldOff_) return;
  const uart::Fcr fcr = uart::Fcr::Of(value);
  const bool enable = fcr.Enable() != 0;
  // Switching the FIFO on or off discards the waiting bytes; writing the same enable value again
  // keeps them.
  if (enable != fifoEnabled_) tx_.fifo.clear();
  if (!enable) {
    fifoEnabled_ = false;
    return;
  }
  fifoEnabled_ = true;
  // The 64-byte setting changes only while DLAB is set; otherwise the earlier choice stands.
  if (lcr_.Dlab()) fifo64_ = fcr.Fifo64() != 0;
  if (fcr.ClearTransmit()) tx_.fifo.clear();  // the shift register keeps its character
}

// ---------------------------------------------------------------------------
// Modem status.

ModemPins Uart16550::Pins() const {
  // In loopback the RTS and DTR pins go inactive, whatever MCR holds; ModemInputs feeds the MCR
  // bits back internally instead.
  const bool loopback = mcr_.Loopback() != 0;
  return {!loopback && mcr_.Rts() != 0, !loopback && mcr_.Dtr() != 0, cts_, dsr_};
}

uart::Msr Uart16550::ModemInputs() const {
  uart::Msr inputs;
  if (mcr_.Loopback()) return inputs.SetCts(mcr_.Rts()).SetDsr(mcr_.Dtr()).SetRi(mcr_.Out1()).SetDcd(mcr_.Out2());
  return inputs.SetCts(cts_).SetDsr(dsr_);
}

void Uart16550::ChangeInputs(uart::Msr before) {
  const uart::Msr after = ModemInputs();
  if (before.Cts() != after.Cts()) msrDelta_.SetDeltaCts(1);
  if (before.Dsr() != after.Dsr()) msrDelta_.SetDeltaDsr(1);
  // RI latches on its falling edge alone, unlike the others. Leaving loopback with Out1 set counts
  // as one, since RI reads 0 outside loopback.
  if (before.Ri() && !after.Ri()) msrDelta_.SetTrailingRi(1);
  if (before.Dcd() != after.Dcd()) msrDelta_.SetDeltaDcd(1);
}

// ---------------------------------------------------------------------------
// Registers.

std::uint8_t Uart16550::ReadRegister(unsigned offset) {
  const bool dlab = lcr_.Dlab() != 0;
  switch (offset) {
    case kRbrThrDll: return dlab ? dll_ : 0x00;
    case uart::Ier::kAddress: return dlab ? dlm_ : ier_;
    case uart::Iir::kAddress: return uart::Iir{}.SetNoInterruptPending(1).SetFifosEnabled(fifoEnabled_ ? 3 : 0).Value();
    case uart::Lcr::kAddress: return lcr_.Value();
    case uart::Mcr::kAddress: return mcr_.Value();
    case uart::Lsr::kAddress: return LineStatus();
    case uart::Msr::kAddress: {
      // The deltas go into the result before being cleared, so each change is reported by one
      // read.
      const std::uint8_t msr = ModemInputs().Value() | msrDelta_.Value();
      msrDelta_ = {};
      return msr;
    }
    case kScr: return scr_;
    default: return 0xFF;  // no register (the bus maps only the eight)
  }
}

// Tells until when a repeated read would return the same value if nothing else touches the UART;
// nowNs promises nothing.
std::uint64_t Uart16550::SteadyUntilNs(unsigned offset, std::uint8_t value, std::uint64_t nowNs) const {
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  // The state is the one the read just met: it caught the transmitter up.
  switch (offset) {
    case uart::Lsr::kAddress: {
      if (LineStatus() != value) return nowNs;
      // While a character shifts, its end is the next moment the status may change.
      return !stuck_ && tx_.shifting ? tx_.shift.endNs : kForever;
    }
    case uart::Msr::kAddress: {
      const uart::Msr msr = uart::Msr::Of(value);
      const bool deltas = msr.DeltaCts() || msr.DeltaDsr() || msr.TrailingRi() || msr.DeltaDcd();
      // A value with delta bits was cleared by its own read, so the next read would differ.
      return !deltas && msrDelta_.Value() == 0 && ModemInputs().Value() == value ? kForever : nowNs;
    }
    default: return nowNs;
  }
}

void Uart16550::WriteRegister(unsigned offset, std::uint8_t value) {
  // Sampled before the write, since DLAB decides whether offsets 0 and 1 reach the divisor or the
  // data and interrupt registers.
  const bool dlab = lcr_.Dlab() != 0;
  switch (offset) {
    case kRbrThrDll:
      if (dlab) {
        dll_ = value;
      } else {
        WriteThr(value);
      }
      break;
    case uart::Ier::kAddress:
      if (dlab) {
        dlm_ = value;
      } else {
        ier_ = uart::Ier{}.SetEnables(value).Value();
      }
      break;
    case uart::Iir::kAddress: WriteFcr(value); break;
    case uart::Lcr::kAddress: lcr_.SetValue(value); break;
    case uart::Mcr::kAddress: {
      // Turning loopback on or off, or changing the outputs within it, can change the inputs and
      // so latch deltas.
      const uart::Msr before = ModemInputs();
      mcr_.SetValue(value & uart::Mcr::Mask<4, 0>());
      ChangeInputs(before);
      if (observer_ != nullptr) observer_->ModemPinsChanged(*this, clock_.NowNs());
      break;
    }
    case kScr: scr_ = value; break;
    default: break;  // LSR and MSR are read-only
  }
  // A freed or newly clocked transmitter takes the next byte at once.
  StartNext(tx_, clock_.NowNs(), observer_);
}

std::uint8_t Uart16550::Read(unsigned offset) {
  CatchUp();
  return ReadRegister(offset);
}

void Uart16550::Write(unsigned offset, std::uint8_t value) {
  // Characters due before this write are finished, and their successors started, under the old
  // settings; a new divisor must not alter them.
  CatchUp();
  WriteRegister(offset, value);
}

}  // namespace sim
