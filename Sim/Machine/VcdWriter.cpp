/*
 * Writes a run of the simulator as a Value Change Dump waveform while it happens, and afterwards a
 * GTKWave save file that lays out its signals. Trace entries and UART callbacks turn into timed
 * changes in pending_; each new trace entry lets WriteBefore put out everything earlier, since a
 * dump's times may not run backwards. The constructor declares all signals and writes the header
 * before it starts to listen. Finish must be called to write what still waits, and before
 * WriteSaveFile, which relies on the end time it records. The machine has to outlive the writer's
 * use of it.
 */
#include "Sim/Machine/VcdWriter.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "Sim/Board/BoardFacts.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Board/Pci/PciConfigPorts.h"

namespace sim {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// LCR fields that shape a character on the line.
constexpr std::uint8_t kLcrWordLength = 0x03;  // data bits - 5
constexpr std::uint8_t kLcrStopBits = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr std::uint8_t kLcrParity = 0x08;
constexpr std::uint8_t kLcrEvenParity = 0x10;
constexpr std::uint8_t kLcrStickParity = 0x20;

// Identifier codes: printable ASCII from '!' to '~', in as few characters
// as the index needs.
std::string IdCode(std::size_t index) {
  // Counts in base 94 with the lowest digit first, so different indexes get different codes: 0
  // gives !, 93 gives ~ and 94 gives the two characters !". The loop runs at least once, so index
  // 0 is not empty.
  constexpr std::size_t kFirst = '!', kCount = '~' - '!' + 1;
  std::string id;
  do {
    id += static_cast<char>(kFirst + index % kCount);
    index /= kCount;
  } while (index != 0);
  return id;
}

// The time from a character's start to the start of its half-bit number
// halfBits, rounded to the nanosecond, at divisor.
std::uint64_t HalfBitsNs(unsigned halfBits, std::uint16_t divisor) {
  // Counting in half bits lets one and a half stop bits stay whole. Each time is computed from the
  // character's start, so rounding does not add up: for a base rate of 115200 and divisor 1, two
  // half bits give 8681 ns and four give 17361, not 17362.
  const std::uint64_t numerator = std::uint64_t{halfBits} * divisor * kNsPerSecond;
  const std::uint64_t denominator = 2ull * board::kUartBaudAtDivisorOne;
  // Adding half of the divisor before dividing rounds to the nearest nanosecond instead of down.
  return (2 * numerator + denominator) / (2 * denominator);
}

// The parity bit of the data bits of byte for line control lcr.
unsigned ParityBit(std::uint8_t data, std::uint8_t lcr) {
  // Stick parity ignores the data and sends a fixed bit: 0 with the even bit set, 1 without.
  if ((lcr & kLcrStickParity) != 0) return (lcr & kLcrEvenParity) != 0 ? 0 : 1;
  const bool oddOnes = std::popcount(data) % 2 != 0;
  // Makes the count of ones, parity included, even or odd. Data 0x41 has two ones, so even parity
  // sends 0 and odd parity sends 1. The caller has to clear bits above the word length, or they
  // would be counted.
  return (lcr & kLcrEvenParity) != 0 ? (oddOnes ? 1 : 0) : (oddOnes ? 0 : 1);
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Machine& m) : out_(out), machine_(m) {
  Board& board = m.GetBoard();
  boardReset_ = Add("board_reset", 1, 0);
  // This scope has to come first: WriteHeader opens the front scope as the outer module and nests
  // the others in it, and WriteSaveFile builds its paths the same way.
  scopes_.push_back({"board", {boardReset_}});
  AddUart("uart_3f8", board.Uart(board::kCom1Base));
  AddUart("uart_2f8", board.Uart(board::kCom2Base));
  PciHierarchy& pci = board.Pci();
  unsigned pciUarts = 0;
  for (std::size_t i = 0; i < pci.EndpointCount(); ++i) {
    const Uart16550* uart = pci.Endpoint(i).Uart();
    if (uart == nullptr) continue;
    ++pciUarts;
    // The first PCI UART has no number and the second is uart_pci2; endpoints without a UART do
    // not count.
    AddUart(pciUarts == 1 ? "uart_pci" : "uart_pci" + std::to_string(pciUarts), *uart);
  }

  lastTpl_ = m.GetFirmware().Tpl();
  cpuIf_ = Add("cpu_if", 1, board.Cpu().InterruptsEnabled() ? 1 : 0);
  cpuTpl_ = Add("cpu_tpl", 8, lastTpl_);
  scopes_.push_back({"cpu", {cpuIf_, cpuTpl_}});
  // Without an interrupt or a second processor these three signals are not declared, and
  // ScheduleEntry tests for kNoSignal before using them.
  if (m.Setup().interrupt || m.Setup().secondProcessor) {
    cpuProcessor_ = Add("cpu_processor", 1, 0);
    cpuDepth_ = Add("cpu_depth", 4, 0);
    cpuInterrupt_ = Add("cpu_interrupt", 1, std::nullopt, true);
    // Relies on the cpu scope being the last one pushed.
    for (const std::size_t signal : {cpuProcessor_, cpuDepth_, cpuInterrupt_}) scopes_.back().second.push_back(signal);
  }
  // The registers' power-on values; the driver's writes are what the file shows.
  portCf9_ = Add("port_cf9", 8, 0);
  portCf9Write_ = Add("port_cf9_write", 1, 0);
  scopes_.push_back({"reset_control", {portCf9_, portCf9Write_}});
  portCb0_ = Add("port_cb0", 8, 0);
  portE8_ = Add("port_e8", 32, 0);
  scopes_.push_back({"diagnostic_ports", {portCb0_, portE8_}});
  pciCf8_ = Add("pci_cf8", 32, board.PciConfig().Address());
  scopes_.push_back({"pci_config", {pciCf8_}});
  exitBootServices_ = Add("firmware_exit_boot_services", 1, std::nullopt, true);
  virtualAddressChange_ = Add("firmware_virtual_address_change", 1, std::nullopt, true);
  resetSystem_ = Add("firmware_reset_system", 1, std::nullopt, true);
  scopes_.push_back({"firmware", {exitBootServices_, virtualAddressChange_, resetSystem_}});

  // Every signal has to be declared by now, since the header lists them once. Listening starts
  // after it, when all indexes the callbacks use are set.
  WriteHeader();
  m.Trace().AddListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(this);
}

// Only detaches, so that the machine does not call a destroyed observer. Changes still pending are
// not written without Finish.
VcdWriter::~VcdWriter() {
  if (finished_) return;
  machine_.Trace().RemoveListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(nullptr);
}

std::size_t VcdWriter::Add(std::string name, unsigned width, std::optional<std::uint64_t> initial, bool event) {
  std::vector<std::string> ids;
  // Each bit is dumped as a variable of its own, so an 8-bit signal uses eight codes.
  for (unsigned i = 0; i < width; ++i) ids.push_back(IdCode(ids_++));
  signals_.push_back({std::move(name), width, event, std::move(ids), initial});
  return signals_.size() - 1;
}

void VcdWriter::AddUart(const std::string& prefix, const Uart16550& uart) {
  const ModemPins pins = uart.Pins();
  // Braces evaluate their members from left to right, so the signals get their codes in this order
  // on each run. The transmit line starts at 1, its idle level, and the data is unknown until a
  // character starts.
  Uart u{&uart,
         prefix,
         Add(prefix + "_tx", 1, 1),
         Add(prefix + "_data", 8, std::nullopt),
         Add(prefix + "_rts", 1, pins.rts),
         Add(prefix + "_dtr", 1, pins.dtr),
         Add(prefix + "_cts", 1, pins.cts),
         Add(prefix + "_dsr", 1, pins.dsr)};
  uarts_.push_back(u);
  scopes_.push_back({prefix, {u.tx, u.data, u.rts, u.dtr, u.cts, u.dsr}});
}

void VcdWriter::WriteHeader() {
  // No date: the same scenario gives the same file.
  out_ << "$version Brisel simulator $end\n$timescale 1 ns $end\n";
  out_ << "$scope module " << scopes_.front().first << " $end\n";
  for (std::size_t i = 0; i < scopes_.size(); ++i) {
    if (i != 0) out_ << "$scope module " << scopes_[i].first << " $end\n";
    for (std::size_t s : scopes_[i].second) {
      const Signal& signal = signals_[s];
      if (signal.width == 1) {
        out_ << "$var " << (signal.event ? "event" : "wire") << " 1 " << signal.ids[0] << " " << signal.name
             << " $end\n";
        continue;
      }
      // A wide signal appears as single wires such as cpu_tpl[0]; the save file joins them into
      // one vector again.
      for (unsigned bit = 0; bit < signal.width; ++bit) {
        out_ << "$var wire 1 " << signal.ids[bit] << " " << signal.name << "[" << bit << "] $end\n";
      }
    }
    if (i != 0) out_ << "$upscope $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
}

// uart has to be one that AddUart took, as the search result is dereferenced directly. The
// observer is set on those UARTs alone.
const VcdWriter::Uart& VcdWriter::UartOf(const Uart16550& uart) const {
  return *std::find_if(uarts_.begin(), uarts_.end(), [&](const Uart& u) { return u.uart == &uart; });
}

// ---------------------------------------------------------------------------
// What is scheduled.

void VcdWriter::Schedule(std::uint64_t atNs, std::size_t signal, std::optional<std::uint64_t> value) {
  // Nothing is written yet, and atNs may lie ahead, as the bits of a character do. Several changes
  // may share a time; WriteBefore settles which one counts.
  pending_.emplace(atNs, Change{signal, value});
}

void VcdWriter::Appended(const TraceEntry& e) {
  // Nothing that is still to come can be earlier than this entry: the
  // transmitters, once caught up, start their next characters from now on.
  CatchUpUarts();
  // Changes at exactly this time wait, because this entry and others with the same stamp may still
  // add to them.
  WriteBefore(e.timeNs);
  ScheduleEntry(e);
}

void VcdWriter::ScheduleEntry(const TraceEntry& e) {
  const std::uint64_t t = e.timeNs;
  const std::uint64_t tpl = machine_.GetFirmware().Tpl();
  // The entry carries no TPL, so the firmware is asked at each entry: a change between two entries
  // shows at the time of the later one.
  if (tpl != lastTpl_) {
    Schedule(t, cpuTpl_, tpl);
    lastTpl_ = tpl;
  }
  if (cpuProcessor_ != kNoSignal && (e.processor != lastProcessor_ || e.depth != lastDepth_)) {
    if (e.processor != lastProcessor_) Schedule(t, cpuProcessor_, e.processor);
    if (e.depth != lastDepth_) Schedule(t, cpuDepth_, e.depth);
    lastProcessor_ = e.processor;
    lastDepth_ = e.depth;
  }
  switch (e.kind) {
    case TraceKind::Io: {
      const std::uint64_t value = e.value.value_or(0);
      // Stands before the direction test, so a 32-bit read updates the signal as well as a write.
      // Narrower accesses are left out.
      if (e.port == ConfigAddress::kAddress && e.width == 32) Schedule(t, pciCf8_, value);
      if (e.dir != IoDir::Out) break;
      if (e.port == ResetControlRegister::kAddress && e.width == 8) {
        Schedule(t, portCf9_, value);
        // The value alone would hide a repeated write: 0x06 written twice changes port_cf9 once,
        // while this pulse shows both writes if they are more than kStrobeNs apart.
        Schedule(t, portCf9Write_, 1);
        Schedule(t + kStrobeNs, portCf9Write_, 0);
      } else if (e.port == board::kPostCodePort) {
        // The signal has eight bits, so a wider write shows its low byte.
        Schedule(t, portCb0_, value & 0xFF);
      } else if (e.port == board::kDiagnostic32Port) {
        Schedule(t, portE8_, value);
      }
      break;
    }
    case TraceKind::Cpu:
      if (e.name == "cli" || e.name == "sti") Schedule(t, cpuIf_, e.name == "sti" ? 1 : 0);
      // An interrupt gate clears IF; IRET brings back the interrupted code's.
      if (cpuInterrupt_ != kNoSignal && (e.name == "nmi" || e.name == "machine-check")) {
        Schedule(t, cpuInterrupt_, 1);
        Schedule(t, cpuIf_, 0);
      }
      if (e.name == "iret") Schedule(t, cpuIf_, machine_.GetBoard().Cpu().InterruptsEnabled() ? 1 : 0);
      break;
    case TraceKind::Event:
      if (e.name == "ExitBootServices") Schedule(t, exitBootServices_, 1);
      if (e.name == "SetVirtualAddressMap") Schedule(t, virtualAddressChange_, 1);
      if (e.name == "ResetSystem") {
        Schedule(t, resetSystem_, 1);
        // The first call is kept, since it marks where the view of the save file starts; a later
        // one still shows as an event.
        if (!resetSystemNs_) resetSystemNs_ = t;
      }
      break;
    case TraceKind::Reset:
      Schedule(t, boardReset_, 1);
      if (!boardResetNs_) boardResetNs_ = t;
      break;
    default: break;
  }
}

// Schedules the whole character ahead. With byte 0x41, eight data bits, no parity and one stop
// bit, the line falls at 0 and then changes at bit times 1, 2, 7, 8 and 9, and the character ends
// at 10.
void VcdWriter::CharacterStarts(const Uart16550& uart, std::uint64_t atNs, std::uint8_t byte, std::uint8_t lcr,
                                std::uint16_t divisor) {
  const Uart& u = UartOf(uart);
  const std::size_t tx = u.tx;
  const unsigned dataBits = 5 + (lcr & kLcrWordLength);
  // Bits above the word length are not sent: with five data bits only byte & 0x1F reaches the
  // line, the data signal and the parity.
  const std::uint8_t data = static_cast<std::uint8_t>(byte & ((1u << dataBits) - 1));
  // Bit k starts at k bit times from the start; the level changes only
  // where it differs from the bit before.
  unsigned level = 0;
  Schedule(atNs, tx, 0);  // start bit
  Schedule(atNs, u.data, data);
  unsigned k = 1;
  const auto bit = [&](unsigned b) {
    if (b != level) Schedule(atNs + HalfBitsNs(2 * k, divisor), tx, b);
    level = b;
    ++k;
  };
  // The lowest bit goes first. The lambda advances k even when the level stays, so the next edge
  // keeps its right time.
  for (unsigned i = 0; i < dataBits; ++i) bit((data >> i) & 1u);
  if ((lcr & kLcrParity) != 0) bit(ParityBit(data, lcr));
  bit(1);  // stop bits, then idle
  // In half bits: one stop bit is 2, two are 4, and with five data bits the longer setting is 3,
  // one and a half bits.
  const unsigned stopHalfBits = (lcr & kLcrStopBits) == 0 ? 2 : dataBits == 5 ? 3 : 4;
  // k already counts one stop bit, so its two half bits are taken off again. Five data bits
  // without parity and one and a half stop bits give k = 7 and 14 + 3 - 2 = 15 half bits, or 7.5
  // bit times.
  const std::uint64_t endNs = atNs + HalfBitsNs(2 * k + stopHalfBits - 2, divisor);
  // If the next character starts at this very time, its data is scheduled later and wins in
  // WriteBefore, so no unknown value shows between them.
  Schedule(endNs, u.data, std::nullopt);
  lastCharacterEndNs_ = std::max(lastCharacterEndNs_, endNs);
}

void VcdWriter::TransmitterEmptied(const Uart16550& uart, std::uint64_t atNs) {
  const Uart& u = UartOf(uart);
  // CharacterStarts scheduled edges that will no longer happen. Those of this UART's line and data
  // from atNs on are removed, including any at atNs itself, while other signals keep theirs; the
  // line then goes idle.
  for (auto it = pending_.lower_bound(atNs); it != pending_.end();) {
    it = it->second.signal == u.tx || it->second.signal == u.data ? pending_.erase(it) : std::next(it);
  }
  Schedule(atNs, u.tx, 1);
  Schedule(atNs, u.data, std::nullopt);
}

void VcdWriter::ModemPinsChanged(const Uart16550& uart, std::uint64_t atNs) {
  const Uart& u = UartOf(uart);
  const ModemPins pins = uart.Pins();
  // All four pins are scheduled without looking for the one that changed, because WriteBefore
  // drops values a signal already has.
  Schedule(atNs, u.rts, pins.rts);
  Schedule(atNs, u.dtr, pins.dtr);
  Schedule(atNs, u.cts, pins.cts);
  Schedule(atNs, u.dsr, pins.dsr);
}

void VcdWriter::CatchUpUarts() const {
  // Called for its effect on the transmitter, not its result: characters begun by now have to be
  // scheduled before earlier times are written out.
  for (const Uart& u : uarts_) u.uart->Line();
}

// ---------------------------------------------------------------------------
// What is written.

void VcdWriter::WriteValue(const Signal& s, std::optional<std::uint64_t> from, std::optional<std::uint64_t> to,
                           bool all) {
  // No value reads as x for every bit, so going from unknown to 0x41 writes all eight bits, while
  // 0x41 to 0x43 writes bit 1 alone.
  const auto level = [](const std::optional<std::uint64_t>& v, unsigned bit) {
    return !v ? 'x' : ((*v >> bit) & 1u) != 0 ? '1' : '0';
  };
  for (unsigned bit = 0; bit < s.width; ++bit) {
    const char now = level(to, bit);
    if (all || now != level(from, bit)) out_ << now << s.ids[bit] << '\n';
  }
}

// Has to run once, before any other change is written; dumped_ tells WriteBefore and Finish that
// it has.
void VcdWriter::WriteInitialValues() {
  out_ << "#0\n$dumpvars\n";
  for (const Signal& s : signals_) {
    if (s.event) continue;  // an event has no value, only occurrences
    WriteValue(s, std::nullopt, s.value, true);
  }
  out_ << "$end\n";
  dumped_ = true;
}

void VcdWriter::WriteBefore(std::uint64_t t) {
  while (!pending_.empty() && pending_.begin()->first < t) {
    const std::uint64_t time = pending_.begin()->first;
    // The last value each signal takes at this time, in the order first scheduled.
    std::vector<Change> group;
    auto end = pending_.begin();
    for (; end != pending_.end() && end->first == time; ++end) {
      // A signal set to 0 and then 1 at the same time ends as 1 alone, so steps without duration
      // leave no trace in the file.
      auto same =
          std::find_if(group.begin(), group.end(), [&](const Change& c) { return c.signal == end->second.signal; });
      if (same == group.end()) {
        group.push_back(end->second);
      } else {
        same->value = end->second.value;
      }
    }
    pending_.erase(pending_.begin(), end);

    if (!dumped_) {
      // The initial values, with what happens at time 0 already in them.
      if (time == 0) {
        // Values set at time 0 go straight into the dump, and the loop below then finds them
        // unchanged and writes only the events.
        for (const Change& c : group) {
          if (!signals_[c.signal].event) signals_[c.signal].value = c.value;
        }
      }
      WriteInitialValues();
    }
    // The time line is held back until something really changes, so a group of repeated values
    // writes nothing, and a time already written is not repeated.
    bool stamped = time == lastTimeNs_;
    for (const Change& c : group) {
      Signal& s = signals_[c.signal];
      // An event has no level to compare, so each occurrence is written.
      if (!s.event && s.value == c.value) continue;
      if (!stamped) {
        out_ << '#' << time << '\n';
        lastTimeNs_ = time;
        stamped = true;
      }
      WriteValue(s, s.value, c.value, s.event);
      if (!s.event) s.value = c.value;
    }
  }
}

void VcdWriter::Finish() {
  if (finished_) return;
  CatchUpUarts();
  // The transmitters report while this observer is still attached; detaching first would lose what
  // they have left to say.
  for (const Uart& u : uarts_) u.uart->TellDrain(*this);
  machine_.Trace().RemoveListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(nullptr);
  // Keeps the destructor from detaching again and makes a second call do nothing.
  finished_ = true;

  // The file runs to the latest of the machine's time, the end of the last character and the last
  // pending change, so a character still on the line at the end is shown whole.
  std::uint64_t end = std::max(machine_.NowNs(), lastCharacterEndNs_);
  if (!pending_.empty()) end = std::max(end, std::prev(pending_.end())->first);
  // WriteBefore stops short of its argument, so one more is needed to include changes at end
  // itself.
  WriteBefore(end + 1);
  if (!dumped_) WriteInitialValues();
  // A closing time line without changes makes the last values last until the end of the run.
  if (end != lastTimeNs_) out_ << '#' << end << '\n';
  endNs_ = end;
  out_.flush();
}

}  // namespace sim

namespace sim {

// ---------------------------------------------------------------------------
// The GTKWave save file.

namespace {

// GTKWave's trace flags (a save file's "@" lines, in hex): how a trace is
// shown, and the group markers.
constexpr unsigned kGtkwHex = 0x2, kGtkwDec = 0x4, kGtkwBin = 0x8, kGtkwRightJustify = 0x20, kGtkwBlank = 0x200,
                   kGtkwAscii = 0x800, kGtkwGroupBegin = 0x800000, kGtkwGroupEnd = 0x1000000;

// The width GTKWave's wave area is assumed to have, in pixels, for the zoom.
constexpr double kGtkwViewPixels = 1000;

}  // namespace

void VcdWriter::WriteSaveFile(std::ostream& out, const std::string& dumpFile) const {
  // The view: from the ResetSystem call to the board's reset, a twentieth
  // of that on each side; the whole file when the scenario had neither.
  std::uint64_t from = 0, to = std::max<std::uint64_t>(endNs_, 1);
  // Needs the reset strictly after the call, which also keeps the unsigned subtraction from
  // wrapping.
  if (resetSystemNs_ && boardResetNs_ && *boardResetNs_ > *resetSystemNs_) {
    // For a call at 100000 ns and a reset at 300000 ns the margin is 10000, so the view runs from
    // 90000 to 310000. Short gaps get at least 1000 ns on each side.
    const std::uint64_t margin = std::max<std::uint64_t>((*boardResetNs_ - *resetSystemNs_) / 20, 1000);
    from = *resetSystemNs_ > margin ? *resetSystemNs_ - margin : 0;
    to = *boardResetNs_ + margin;
  }
  // GTKWave shows 2^-zoom time units a pixel.
  const double zoom = -std::log2(static_cast<double>(to - from) / kGtkwViewPixels);
  const auto flags = [&](unsigned f) {
    char b[16];
    std::snprintf(b, sizeof b, "@%x\n", f);
    out << b;
  };
  std::map<std::size_t, std::string> scopeOf;
  for (const auto& [scope, members] : scopes_) {
    // The path has to match the nesting in the header, for example board.cpu.cpu_if, or GTKWave
    // will not find the signal.
    for (std::size_t s : members) scopeOf[s] = scope == "board" ? "board." : "board." + scope + ".";
  }
  const auto trace = [&](std::size_t index) {
    const Signal& s = signals_[index];
    const std::string path = scopeOf.at(index) + s.name;
    if (s.width == 1) {
      flags(kGtkwBin | kGtkwRightJustify);
      out << path << "\n";
      return;
    }
    const bool text = std::any_of(uarts_.begin(), uarts_.end(), [&](const Uart& u) { return u.data == index; });
    flags((text ? kGtkwAscii : index == cpuTpl_ ? kGtkwDec : kGtkwHex) | kGtkwRightJustify);
    // Names the vector and then lists its wires from the highest bit down, which is the order of
    // the digits shown.
    out << "#{" << path << "[" << s.width - 1 << ":0]}";
    for (unsigned bit = s.width; bit-- > 0;) out << " " << path << "[" << bit << "]";
    out << "\n";
  };
  const auto group = [&](const std::string& name, const std::vector<std::size_t>& members) {
    // Opening and closing lines carry the same name, so that GTKWave pairs them into one group.
    flags(kGtkwGroupBegin | kGtkwBlank);
    out << "-" << name << "\n";
    for (std::size_t s : members) trace(s);
    flags(kGtkwGroupEnd | kGtkwBlank);
    out << "-" << name << "\n";
  };

  char zoomText[32];
  std::snprintf(zoomText, sizeof zoomText, "%.6f", zoom);
  out << "[*] brisel-sim\n";
  out << "[dumpfile] \"" << dumpFile << "\"\n";
  out << "[timestart] " << from << "\n";
  out << "[size] 1400 800\n";
  out << "[signals_width] 260\n";
  out << "[sst_expanded] 1\n";
  // After the zoom comes the main marker, placed at the board's reset or at -1 for none, then the
  // 26 lettered markers, all unset.
  out << "*" << zoomText << " " << (boardResetNs_ ? static_cast<long long>(*boardResetNs_) : -1LL);
  for (int i = 0; i < 26; ++i) out << " -1";
  out << "\n";
  group("Reset", {resetSystem_, portCf9_, portCf9Write_, boardReset_});
  for (const Uart& u : uarts_) {
    std::string name = u.prefix;
    // Turns uart_3f8 into UART 3F8. The cast to unsigned char is needed because toupper does not
    // accept negative values other than EOF.
    for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    group(name, {u.tx, u.data, u.rts, u.dtr, u.cts, u.dsr});
  }
  group("CPU", {cpuIf_, cpuTpl_});
  group("Diagnostic ports", {portCb0_, portE8_});
  group("PCI configuration", {pciCf8_});
  group("Firmware", {exitBootServices_, virtualAddressChange_, resetSystem_});
}

}  // namespace sim
