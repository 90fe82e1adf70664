#include "Sim/Machine/VcdWriter.h"

#include <algorithm>
#include <bit>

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
  const std::uint64_t numerator = std::uint64_t{halfBits} * divisor * kNsPerSecond;
  const std::uint64_t denominator = 2ull * board::kUartBaudAtDivisorOne;
  return (2 * numerator + denominator) / (2 * denominator);
}

// The parity bit of the data bits of byte for line control lcr.
unsigned ParityBit(std::uint8_t data, std::uint8_t lcr) {
  if ((lcr & kLcrStickParity) != 0) return (lcr & kLcrEvenParity) != 0 ? 0 : 1;
  const bool oddOnes = std::popcount(data) % 2 != 0;
  return (lcr & kLcrEvenParity) != 0 ? (oddOnes ? 1 : 0) : (oddOnes ? 0 : 1);
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Machine& m) : out_(out), machine_(m) {
  Board& board = m.GetBoard();
  boardReset_ = Add("board_reset", 1, 0);
  scopes_.push_back({"board", {boardReset_}});
  AddUart("uart_3f8", board.Uart(board::kCom1Base));
  AddUart("uart_2f8", board.Uart(board::kCom2Base));
  PciHierarchy& pci = board.Pci();
  unsigned pciUarts = 0;
  for (std::size_t i = 0; i < pci.EndpointCount(); ++i) {
    const Uart16550* uart = pci.Endpoint(i).Uart();
    if (uart == nullptr) continue;
    ++pciUarts;
    AddUart(pciUarts == 1 ? "uart_pci" : "uart_pci" + std::to_string(pciUarts), *uart);
  }

  lastTpl_ = m.GetFirmware().Tpl();
  cpuIf_ = Add("cpu_if", 1, board.Cpu().InterruptsEnabled() ? 1 : 0);
  cpuTpl_ = Add("cpu_tpl", 8, lastTpl_);
  scopes_.push_back({"cpu", {cpuIf_, cpuTpl_}});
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

  WriteHeader();
  m.Trace().AddListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(this);
}

VcdWriter::~VcdWriter() {
  if (finished_) return;
  machine_.Trace().RemoveListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(nullptr);
}

std::size_t VcdWriter::Add(std::string name, unsigned width, std::optional<std::uint64_t> initial, bool event) {
  signals_.push_back({std::move(name), width, event, IdCode(signals_.size()), initial});
  return signals_.size() - 1;
}

void VcdWriter::AddUart(const std::string& prefix, const Uart16550& uart) {
  const ModemPins pins = uart.Pins();
  Uart u{&uart,
         Add(prefix + "_tx", 1, 1),
         Add(prefix + "_rts", 1, pins.rts),
         Add(prefix + "_dtr", 1, pins.dtr),
         Add(prefix + "_cts", 1, pins.cts),
         Add(prefix + "_dsr", 1, pins.dsr)};
  uarts_.push_back(u);
  scopes_.push_back({prefix, {u.tx, u.rts, u.dtr, u.cts, u.dsr}});
}

void VcdWriter::WriteHeader() {
  // No date: the same scenario gives the same file.
  out_ << "$version Brisel simulator $end\n$timescale 1 ns $end\n";
  out_ << "$scope module " << scopes_.front().first << " $end\n";
  for (std::size_t i = 0; i < scopes_.size(); ++i) {
    if (i != 0) out_ << "$scope module " << scopes_[i].first << " $end\n";
    for (std::size_t s : scopes_[i].second) {
      const Signal& signal = signals_[s];
      out_ << "$var " << (signal.event ? "event" : "wire") << " " << signal.width << " " << signal.id << " "
           << signal.name << " $end\n";
    }
    if (i != 0) out_ << "$upscope $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
}

const VcdWriter::Uart& VcdWriter::UartOf(const Uart16550& uart) const {
  return *std::find_if(uarts_.begin(), uarts_.end(), [&](const Uart& u) { return u.uart == &uart; });
}

// ---------------------------------------------------------------------------
// What is scheduled.

void VcdWriter::Schedule(std::uint64_t atNs, std::size_t signal, std::uint64_t value) {
  pending_.emplace(atNs, Change{signal, value});
}

void VcdWriter::Appended(const TraceEntry& e) {
  // Nothing that is still to come can be earlier than this entry: the
  // transmitters, once caught up, start their next characters from now on.
  CatchUpUarts();
  WriteBefore(e.timeNs);
  ScheduleEntry(e);
}

void VcdWriter::ScheduleEntry(const TraceEntry& e) {
  const std::uint64_t t = e.timeNs;
  const std::uint64_t tpl = machine_.GetFirmware().Tpl();
  if (tpl != lastTpl_) {
    Schedule(t, cpuTpl_, tpl);
    lastTpl_ = tpl;
  }
  switch (e.kind) {
    case TraceKind::Io: {
      const std::uint64_t value = e.value.value_or(0);
      if (e.port == ConfigAddress::kAddress && e.width == 32) Schedule(t, pciCf8_, value);
      if (e.dir != IoDir::Out) break;
      if (e.port == ResetControlRegister::kAddress && e.width == 8) {
        Schedule(t, portCf9_, value);
        Schedule(t, portCf9Write_, 1);
        Schedule(t + kStrobeNs, portCf9Write_, 0);
      } else if (e.port == board::kPostCodePort) {
        Schedule(t, portCb0_, value & 0xFF);
      } else if (e.port == board::kDiagnostic32Port) {
        Schedule(t, portE8_, value);
      }
      break;
    }
    case TraceKind::Cpu:
      if (e.name == "cli" || e.name == "sti") Schedule(t, cpuIf_, e.name == "sti" ? 1 : 0);
      break;
    case TraceKind::Event:
      if (e.name == "ExitBootServices") Schedule(t, exitBootServices_, 1);
      if (e.name == "SetVirtualAddressMap") Schedule(t, virtualAddressChange_, 1);
      if (e.name == "ResetSystem") Schedule(t, resetSystem_, 1);
      break;
    case TraceKind::Reset: Schedule(t, boardReset_, 1); break;
    default: break;
  }
}

void VcdWriter::CharacterStarts(const Uart16550& uart, std::uint64_t atNs, std::uint8_t byte, std::uint8_t lcr,
                                std::uint16_t divisor) {
  const std::size_t tx = UartOf(uart).tx;
  const unsigned dataBits = 5 + (lcr & kLcrWordLength);
  const std::uint8_t data = static_cast<std::uint8_t>(byte & ((1u << dataBits) - 1));
  // Bit k starts at k bit times from the start; the level changes only
  // where it differs from the bit before.
  unsigned level = 0;
  Schedule(atNs, tx, 0);  // start bit
  unsigned k = 1;
  const auto bit = [&](unsigned b) {
    if (b != level) Schedule(atNs + HalfBitsNs(2 * k, divisor), tx, b);
    level = b;
    ++k;
  };
  for (unsigned i = 0; i < dataBits; ++i) bit((data >> i) & 1u);
  if ((lcr & kLcrParity) != 0) bit(ParityBit(data, lcr));
  bit(1);  // stop bits, then idle
  const unsigned stopHalfBits = (lcr & kLcrStopBits) == 0 ? 2 : dataBits == 5 ? 3 : 4;
  lastCharacterEndNs_ = std::max(lastCharacterEndNs_, atNs + HalfBitsNs(2 * k + stopHalfBits - 2, divisor));
}

void VcdWriter::TransmitterEmptied(const Uart16550& uart, std::uint64_t atNs) {
  const std::size_t tx = UartOf(uart).tx;
  for (auto it = pending_.lower_bound(atNs); it != pending_.end();) {
    it = it->second.signal == tx ? pending_.erase(it) : std::next(it);
  }
  Schedule(atNs, tx, 1);
}

void VcdWriter::ModemPinsChanged(const Uart16550& uart, std::uint64_t atNs) {
  const Uart& u = UartOf(uart);
  const ModemPins pins = uart.Pins();
  Schedule(atNs, u.rts, pins.rts);
  Schedule(atNs, u.dtr, pins.dtr);
  Schedule(atNs, u.cts, pins.cts);
  Schedule(atNs, u.dsr, pins.dsr);
}

void VcdWriter::CatchUpUarts() const {
  for (const Uart& u : uarts_) u.uart->Line();
}

// ---------------------------------------------------------------------------
// What is written.

void VcdWriter::WriteValue(const Signal& s, std::uint64_t value) {
  if (s.width == 1) {
    out_ << (value != 0 ? '1' : '0') << s.id << '\n';
    return;
  }
  // Binary without leading zeros (a shorter value extends with zeros).
  char bits[65];
  int n = 0;
  do {
    bits[n++] = static_cast<char>('0' + (value & 1));
    value >>= 1;
  } while (value != 0);
  out_ << 'b';
  while (n > 0) out_ << bits[--n];
  out_ << ' ' << s.id << '\n';
}

void VcdWriter::WriteInitialValues() {
  out_ << "#0\n$dumpvars\n";
  for (const Signal& s : signals_) {
    if (s.event) continue;  // an event has no value, only occurrences
    if (s.value) {
      WriteValue(s, *s.value);
    } else {
      out_ << (s.width == 1 ? "x" : "bx ") << s.id << '\n';
    }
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
        for (const Change& c : group) {
          if (!signals_[c.signal].event) signals_[c.signal].value = c.value;
        }
      }
      WriteInitialValues();
    }
    bool stamped = time == lastTimeNs_;
    for (const Change& c : group) {
      Signal& s = signals_[c.signal];
      if (!s.event && s.value == c.value) continue;
      if (!stamped) {
        out_ << '#' << time << '\n';
        lastTimeNs_ = time;
        stamped = true;
      }
      WriteValue(s, c.value);
      if (!s.event) s.value = c.value;
    }
  }
}

void VcdWriter::Finish() {
  if (finished_) return;
  CatchUpUarts();
  for (const Uart& u : uarts_) u.uart->TellDrain(*this);
  machine_.Trace().RemoveListener(*this);
  for (const Uart& u : uarts_) const_cast<Uart16550*>(u.uart)->SetPinObserver(nullptr);
  finished_ = true;

  std::uint64_t end = std::max(machine_.NowNs(), lastCharacterEndNs_);
  if (!pending_.empty()) end = std::max(end, std::prev(pending_.end())->first);
  WriteBefore(end + 1);
  if (!dumped_) WriteInitialValues();
  if (end != lastTimeNs_) out_ << '#' << end << '\n';
  out_.flush();
}

}  // namespace sim
