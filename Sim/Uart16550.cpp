/*
 * Models a 16550 UART's transmitter, registers and modem status against a virtual clock. Nothing
 * ticks: CatchUp() replays on demand whatever the transmitter has done since the last call. A byte
 * written to THR waits in tx_.fifo, StartNext() moves it to the shift register with a fixed end
 * time, and Run() retires it to line_ and starts the next. Bus accesses catch up before they touch
 * a register, so characters already started keep the settings they began with. An observer, if
 * set, is told of character starts, modem pin changes and resets.
 */
#include "Sim/Uart16550.h"

#include <limits>

#include "Sim/BoardFacts.h"
#include "Sim/SuperIo.h"
#include "Sim/VirtualClock.h"

namespace sim {

namespace {

// Register offsets from the base.
constexpr unsigned kRbrThrDll = 0;
constexpr unsigned kIerDlm = 1;
constexpr unsigned kIirFcr = 2;
constexpr unsigned kLcr = 3;
constexpr unsigned kMcr = 4;
constexpr unsigned kLsr = 5;
constexpr unsigned kMsr = 6;
constexpr unsigned kScr = 7;

// LCR fields.
constexpr std::uint8_t kLcrWordLength = 0x03;  // data bits - 5
constexpr std::uint8_t kLcrStopBits = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr std::uint8_t kLcrParity = 0x08;
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;
// FCR fields.
constexpr std::uint8_t kFcrEnable = 0x01;
constexpr std::uint8_t kFcrClearTransmit = 0x04;
constexpr std::uint8_t kFcr64Byte = 0x20;
// IIR values.
constexpr std::uint8_t kIirNoInterrupt = 0x01;
constexpr std::uint8_t kIirFifosOn = 0xC0;
// MCR fields.
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;
constexpr std::uint8_t kMcrLoopback = 0x10;
constexpr std::uint8_t kMcrImplemented = 0x1F;
// IER: bits 3:0 exist.
constexpr std::uint8_t kIerImplemented = 0x0F;
// LSR bits.
constexpr std::uint8_t kLsrThre = 0x20;
constexpr std::uint8_t kLsrTemt = 0x40;
// MSR bits: inputs in 7:4, their delta bits in 3:0.
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;
constexpr std::uint8_t kMsrDeltaCts = 0x01;
constexpr std::uint8_t kMsrDeltaDsr = 0x02;
constexpr std::uint8_t kMsrTrailingRi = 0x04;  // RI went from on to off
constexpr std::uint8_t kMsrDeltaDcd = 0x08;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

// Keeps a pointer to superIo, which must outlive the UART: Map() asks it for the base address each
// time.
Uart16550::Uart16550(std::string_view name, const SuperIo& superIo, std::uint8_t ldn, const VirtualClock& clock)
    : name_(name), superIo_(&superIo), ldn_(ldn), clock_(clock) {}

// A UART with no Super I/O behind it: Map() returns on the null pointer before it would use ldn_,
// so the 0 selects nothing.
Uart16550::Uart16550(std::string_view name, const VirtualClock& clock)
    : name_(name), superIo_(nullptr), ldn_(0), clock_(clock) {}

RegionOps Uart16550::Registers() { return ByteOps<&Uart16550::Read, &Uart16550::Write>(); }

void Uart16550::Map(RegionMap& map) {
  if (absent_ || superIo_ == nullptr) return;
  if (const std::optional<std::uint16_t> base = superIo_->DecodeBase(ldn_)) {
    map.Port(*this, *base, kRegisterCount, Registers());
  }
}

void Uart16550::Reset() {
  absent_ = stuck_ = fifosHeldOff_ = false;
  cts_ = dsr_ = true;
  // Emptied before ResetCore() catches up; otherwise characters that had already ended would land
  // in the line_ cleared next.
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

// Resets registers and transmitter but keeps line_, lost_, the modem lines and the absent, stuck
// and held-off states. Catching up first lets characters that ended before the reset reach line_;
// the rest, even one partly shifted, are dropped.
void Uart16550::ResetCore() {
  CatchUp();
  ier_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
  msrDelta_ = 0;
  fifoEnabled_ = fifo64_ = false;
  tx_ = {};
  if (observer_ != nullptr) {
    observer_->TransmitterEmptied(*this, clock_.NowNs());
    observer_->ModemPinsChanged(*this, clock_.NowNs());
  }
}

void Uart16550::HoldFifosOff(bool off) {
  fifosHeldOff_ = off;
  if (off) fifoEnabled_ = fifo64_ = false;
}

void Uart16550::Program(std::uint8_t lcr, std::uint16_t divisor, bool fifos) {
  lcr_ = lcr;
  dll_ = static_cast<std::uint8_t>(divisor);
  dlm_ = static_cast<std::uint8_t>(divisor >> 8);
  // A hold on the FIFOs wins over the caller's request, as it does over FCR writes.
  fifoEnabled_ = fifos && !fifosHeldOff_;
  fifo64_ = false;
}

// The old inputs are sampled before the lines change, so that ChangeInputs() can find the edges.
// In loopback the inputs come from MCR, so a change here sets no delta bit.
void Uart16550::SetModemLines(bool cts, bool dsr) {
  const std::uint8_t before = ModemInputs();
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
  const unsigned dataBits = 5 + (lcr_ & kLcrWordLength);
  unsigned halfBits = 2 * (1 + dataBits + ((lcr_ & kLcrParity) != 0 ? 1 : 0));
  halfBits += (lcr_ & kLcrStopBits) == 0 ? 2 : dataBits == 5 ? 3 : 4;
  const std::uint64_t numerator = std::uint64_t{halfBits} * Divisor() * kNsPerSecond;
  const std::uint64_t denominator = 2ull * board::kUartBaudAtDivisorOne;
  // Rounded up, so that no character ends early: 8N1 is 2 * (1 + 8) + 2 = 20 half bits, which at
  // 38400 bit/s (divisor 3) take 260416.67 ns and give 260417.
  return (numerator + denominator - 1) / denominator;
}

void Uart16550::StartNext(Transmitter& tx, std::uint64_t at, UartPinObserver* observer) const {
  if (tx.shifting || tx.fifo.empty() || !Shifts()) return;
  // Speed and end time are fixed here, so a later write to LCR or the divisor affects only the
  // characters after this one. Baud() is empty at divisor 0, so Shifts() must be false then.
  tx.shift = {tx.fifo.front(), *Baud(), at + CharacterNs()};
  tx.fifo.pop_front();
  tx.shifting = true;
  // Also fixed at the start: under loopback or break the byte takes its full time to shift but
  // does not reach the line.
  tx.shiftOnLine = (mcr_ & kMcrLoopback) == 0 && (lcr_ & kLcrBreak) == 0;
  if (observer != nullptr && tx.shiftOnLine) observer->CharacterStarts(*this, at, tx.shift.byte, lcr_, Divisor());
}

void Uart16550::Run(Transmitter& tx, std::vector<LineByte>& line, std::uint64_t now,
                    UartPinObserver* observer) const {
  // Each character starts where the last one ended, not at now, so a late catch-up leaves no gaps.
  // With three bytes of 86806 ns started at 0 and now at 200000, two are retired and the third
  // shifts until 260418.
  while (tx.shifting && tx.shift.endNs <= now) {
    if (tx.shiftOnLine) line.push_back(tx.shift);
    tx.shifting = false;
    StartNext(tx, tx.shift.endNs, observer);  // back to back
  }
}

// Const so that queries can call it, yet it advances tx_ and line_ and may call the observer.
void Uart16550::CatchUp() const { Run(tx_, line_, clock_.NowNs(), observer_); }

// The reference is to the live vector: a later catch-up can append to it and move its elements.
const std::vector<LineByte>& Uart16550::Line() const {
  CatchUp();
  return line_;
}

// Runs copies to the end of time without an observer, so the real transmitter and line_ stay as
// they are.
std::vector<LineByte> Uart16550::LineAfterDrain() const {
  CatchUp();
  Transmitter tx = tx_;
  std::vector<LineByte> line = line_;
  Run(tx, line, std::numeric_limits<std::uint64_t>::max(), nullptr);
  return line;
}

// Like LineAfterDrain(), but reports the starts still to come, with their future times, and
// discards the bytes. The character now shifting has already started and is not reported.
void Uart16550::TellDrain(UartPinObserver& observer) const {
  CatchUp();
  Transmitter tx = tx_;
  std::vector<LineByte> line;
  Run(tx, line, std::numeric_limits<std::uint64_t>::max(), &observer);
}

unsigned Uart16550::Held() const {
  CatchUp();
  return static_cast<unsigned>(tx_.fifo.size()) + (tx_.shifting ? 1u : 0u);
}

// On overrun one byte goes to lost_: with FIFOs off the waiting one, which the new byte replaces;
// with FIFOs on the new one, and the queue stays as it was.
void Uart16550::WriteThr(std::uint8_t value) {
  if (tx_.fifo.size() < FifoCapacity()) {
    tx_.fifo.push_back(value);
  } else if (!fifoEnabled_) {
    lost_.push_back(tx_.fifo.front());  // the holding register is overwritten
    tx_.fifo.front() = value;
  } else {
    lost_.push_back(value);
  }
}

void Uart16550::WriteFcr(std::uint8_t value) {
  if (fifosHeldOff_) return;
  const bool enable = (value & kFcrEnable) != 0;
  // Switching the FIFOs on or off drops the waiting bytes; rewriting the same enable bit keeps
  // them unless the clear bit is set.
  if (enable != fifoEnabled_) tx_.fifo.clear();
  if (!enable) {
    fifoEnabled_ = fifo64_ = false;
    return;
  }
  fifoEnabled_ = true;
  fifo64_ = (value & kFcr64Byte) != 0;
  if ((value & kFcrClearTransmit) != 0) tx_.fifo.clear();  // the shift register keeps its character
}

// ---------------------------------------------------------------------------
// Modem status.

ModemPins Uart16550::Pins() const {
  const bool loopback = (mcr_ & kMcrLoopback) != 0;
  return {!loopback && (mcr_ & kMcrRts) != 0, !loopback && (mcr_ & kMcrDtr) != 0, cts_, dsr_};
}

// Loopback wires the MCR outputs to the inputs: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD.
// Otherwise RI and DCD read as off.
std::uint8_t Uart16550::ModemInputs() const {
  if ((mcr_ & kMcrLoopback) != 0) {
    std::uint8_t v = 0;
    if ((mcr_ & kMcrRts) != 0) v |= kMsrCts;
    if ((mcr_ & kMcrDtr) != 0) v |= kMsrDsr;
    if ((mcr_ & kMcrOut1) != 0) v |= kMsrRi;
    if ((mcr_ & kMcrOut2) != 0) v |= kMsrDcd;
    return v;
  }
  return static_cast<std::uint8_t>((cts_ ? kMsrCts : 0) | (dsr_ ? kMsrDsr : 0));
}

// Adds delta bits to those not yet read. Entering loopback with CTS and DSR on and MCR otherwise 0
// takes the inputs from 0x30 to 0x00 and sets 0x03. RI counts only when it goes off: MCR 0x14 to
// 0x10 sets 0x04, the reverse sets nothing.
void Uart16550::ChangeInputs(std::uint8_t before) {
  const std::uint8_t after = ModemInputs();
  const std::uint8_t changed = before ^ after;
  if ((changed & kMsrCts) != 0) msrDelta_ |= kMsrDeltaCts;
  if ((changed & kMsrDsr) != 0) msrDelta_ |= kMsrDeltaDsr;
  if ((before & kMsrRi) != 0 && (after & kMsrRi) == 0) msrDelta_ |= kMsrTrailingRi;
  if ((changed & kMsrDcd) != 0) msrDelta_ |= kMsrDeltaDcd;
}

// ---------------------------------------------------------------------------
// Registers.

std::uint8_t Uart16550::ReadRegister(unsigned offset) {
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThrDll: return dlab ? dll_ : 0x00;
    case kIerDlm: return dlab ? dlm_ : ier_;
    case kIirFcr: return static_cast<std::uint8_t>(kIirNoInterrupt | (fifoEnabled_ ? kIirFifosOn : 0));
    case kLcr: return lcr_;
    case kMcr: return mcr_;
    case kLsr: {
      // Neither THRE nor TEMT, whatever tx_ holds, so a wait for either ends only by the waiting
      // code's own limit.
      if (stuck_) return 0x00;
      std::uint8_t lsr = 0;
      if (tx_.fifo.empty()) lsr |= kLsrThre;
      if (tx_.fifo.empty() && !tx_.shifting) lsr |= kLsrTemt;
      return lsr;
    }
    case kMsr: {
      // Reading consumes the delta bits, so a second read shows only the input levels until
      // something changes again.
      const std::uint8_t msr = ModemInputs() | msrDelta_;
      msrDelta_ = 0;
      return msr;
    }
    case kScr: return scr_;
    default: return 0xFF;  // no register (the bus maps only the eight)
  }
}

void Uart16550::WriteRegister(unsigned offset, std::uint8_t value) {
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThrDll:
      if (dlab) {
        dll_ = value;
      } else {
        WriteThr(value);
      }
      break;
    case kIerDlm:
      if (dlab) {
        dlm_ = value;
      } else {
        ier_ = value & kIerImplemented;
      }
      break;
    case kIirFcr: WriteFcr(value); break;
    case kLcr: lcr_ = value; break;
    case kMcr: {
      // Taken before mcr_ changes, since the loopback bit itself switches where the inputs come
      // from.
      const std::uint8_t before = ModemInputs();
      mcr_ = value & kMcrImplemented;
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
  CatchUp();
  WriteRegister(offset, value);
}

}  // namespace sim
