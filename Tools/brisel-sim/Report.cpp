/*
 * Turns a machine's trace and final state into a report, as readable text or one JSON object.
 * Write takes the entries as they come: port accesses go to NoteWrite, which collects register
 * writes, other entries set or clear the reason for the ending, and with the trace on the entry is
 * printed at once. Finish settles the trace and then prints a summary from the machine's state and
 * the collected writes. In JSON the trace array is streamed by hand and the summary's fields are
 * joined to the same object, so Finish must come last and only once.
 */
#include "Tools/brisel-sim/Report.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Models/ResetControl.h"
#include "Sim/Common/Names.h"
#include "Sim/Scenario/Status.h"

namespace brisel_sim {

namespace {

constexpr std::uint16_t kSerialPorts[] = {sim::board::kCom1Base, sim::board::kCom2Base};

// Pads with zeros to at least the given digits and does not shorten a longer number: Hex(6, 2)
// gives 0x06, Hex(0x1234, 2) gives 0x1234.
std::string Hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

// The bytes a UART sent as readable text on one line: CR as \r, LF as \n,
// other control bytes and bytes from 0x7F as \xNN, and \ and " escaped, in
// double quotes.
std::string Escaped(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Where char is signed, the byte 0xE9 would reach the %02X below as FFFFFFE9; going through
    // unsigned char keeps it two digits.
    const auto b = static_cast<unsigned char>(c);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\\' || b == '"') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The configuration cycle a data-port access (0xCFC..0xCFF) makes, from the
// last address the trace shows written to 0xCF8: " ; cfg BB:DD.F reg 0xRR",
// the register of the access's first byte lane, with "ext N" for latch bits
// 27:24 (register bits 11:8 when the fabric lets them through); nothing
// while the latch's enable bit is clear.
std::string ConfigCycle(std::uint32_t latch, std::uint16_t port) {
  if ((latch & 0x80000000u) == 0) return "";
  char b[64];
  // The latch's low two bits are masked off and the port supplies them instead: latch 0x8000F840
  // with port 0xCFE gives cfg 00:1F.0 reg 0x42.
  std::snprintf(b, sizeof b, "   ; cfg %02X:%02X.%X reg 0x%02X", (latch >> 16) & 0xFF, (latch >> 11) & 0x1F,
                (latch >> 8) & 0x7, (latch & 0xFC) + (port & 3u));
  std::string s = b;
  if (((latch >> 24) & 0xF) != 0) s += " ext " + std::to_string((latch >> 24) & 0xF);
  return s;
}

// The UARTs on PCI: where their BAR points and whether they decode now.
struct PciUart {
  std::string place;
  unsigned bar;
  std::uint32_t barValue;
  std::uint16_t command;
  unsigned powerState;
  bool fifos;
};

// Reads the endpoints as they stand when called, so in the summary these are the values after the
// scenario. An endpoint with a UART must also name its BAR, because UartBar() is dereferenced
// unchecked by the null test on Uart() alone. BAR n is read at configuration offset 0x10 + 4n, so
// BAR1 at 0x14.
std::vector<PciUart> PciUarts(sim::Machine& m) {
  std::vector<PciUart> out;
  sim::PciHierarchy& pci = m.GetBoard().Pci();
  for (std::size_t i = 0; i < pci.EndpointCount(); ++i) {
    const sim::PciEndpoint& e = pci.Endpoint(i);
    if (e.Uart() == nullptr) continue;
    const unsigned bar = *e.UartBar();
    out.push_back({e.Name(), bar, e.Read32(static_cast<std::uint16_t>(0x10 + 4 * bar)), e.Command(), e.PowerState(),
                   e.Uart()->FifosEnabled()});
  }
  return out;
}

// JSON strings are Unicode: each byte becomes the character of the same code
// (U+0000 to U+00FF), so that every byte a UART sent comes through.
std::string BytesAsUtf8(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9. Raw bytes from 0x80 could form invalid UTF-8, on
      // which the JSON library's dump() throws by default.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// What became of a UART of the Super I/O, as the report names it.
enum class UartOutcome { Absent, Stuck, NeverProgrammed, Silent, Sent };
constexpr std::array<sim::Name<UartOutcome>, 5> kUartOutcomeNames = {{
    {UartOutcome::Absent, "absent", "not fitted, as the board was set up"},
    {UartOutcome::Stuck, "stuck", "its transmitter never empties"},
    {UartOutcome::NeverProgrammed, "never-programmed", "no divisor, nothing sent"},
    {UartOutcome::Silent, "silent", "programmed, nothing sent"},
    {UartOutcome::Sent, "sent", "bytes went out"},
}};

// The setup is asked first, so Absent and Stuck win over whatever the port sent; a port that the
// setup does not list counts as PowerOn. After that, sent text wins over the baud rate, which only
// tells a programmed but silent UART from one never programmed.
UartOutcome OutcomeOf(const sim::Machine& m, const sim::SerialOutput& s) {
  const auto setup = m.Setup().uarts.find(s.port);
  const sim::UartState state = setup == m.Setup().uarts.end() ? sim::UartState::PowerOn : setup->second.state;
  if (state == sim::UartState::Absent) return UartOutcome::Absent;
  if (state == sim::UartState::Stuck) return UartOutcome::Stuck;
  if (!s.text.empty()) return UartOutcome::Sent;
  return s.baud ? UartOutcome::Silent : UartOutcome::NeverProgrammed;
}

}  // namespace

// Builds the fields in a fixed order and leaves out what is zero or unset, such as processor 0 or
// depth 0. Port, MMIO, fault, hang and reset entries return from the switch, so GUIDs, status and
// details are added only for service, event and CPU entries. EntryFromJson in ReportDiff.cpp reads
// this back and takes a key it does not know for a detail with an unsigned number, so a new field
// of another type needs a branch there.
nlohmann::ordered_json EntryJson(const sim::TraceEntry& e) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(sim::KindName(e.kind));
  j["time_ns"] = e.timeNs;
  if (e.processor != 0) j["processor"] = e.processor;
  if (e.depth != 0) j["depth"] = e.depth;
  switch (e.kind) {
    case sim::TraceKind::Io:
    case sim::TraceKind::Mmio:
      j["dir"] = e.dir == sim::IoDir::Out ? "out" : "in";
      j["width"] = e.width;
      if (e.kind == sim::TraceKind::Io) {
        j["port"] = e.port;
      } else {
        j["address"] = e.address;
      }
      j["value"] = e.value.value_or(0);
      return j;
    case sim::TraceKind::Service:
    case sim::TraceKind::Event: j["name"] = e.name; break;
    case sim::TraceKind::Cpu: j["op"] = e.name; break;
    case sim::TraceKind::Fault:
    case sim::TraceKind::Hang: j["reason"] = e.name; return j;
    case sim::TraceKind::Reset: j["outcome"] = e.name; return j;
  }
  if (!e.guids.empty()) j["guid"] = e.guids.front().ToString();
  // A single GUID appears only as "guid"; with more, "guid" still holds the first and "guids"
  // lists them all, the first included.
  if (e.guids.size() > 1) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const sim::Guid& g : e.guids) all.push_back(g.ToString());
    j["guids"] = all;
  }
  if (e.status) j["status"] = *e.status;
  if (e.value) j["value"] = *e.value;
  if (!e.variable.empty()) j["variable"] = e.variable;
  // Details share the object with the fixed fields, so a detail whose key equals one of those
  // would replace its value.
  for (const sim::Detail& d : e.details) j[d.key] = d.value;
  return j;
}

// Copies the ACPI bases once, so a block moved during the scenario is still looked up at its old
// ports. Starting latch_ from the machine's current address lets a data-port access be decoded
// even before the trace shows a write to 0xCF8.
ScenarioReport::ScenarioReport(std::ostream& out, bool json, bool withTrace, sim::Machine& m)
    : out_(out),
      json_(json),
      withTrace_(withTrace),
      latch_(m.GetBoard().PciConfig().Address()),
      pm1Event_(m.GetBoard().Pm1Event().Base()),
      pm1Control_(m.GetBoard().Pm1Control().Base()),
      gpe0_(m.GetBoard().Gpe0().Base()) {}

namespace {

// The ACPI blocks' registers by offset, as the ACPI specification lays them
// out: PM1_STS and PM1_EN (16-bit), PM1_CNT (16-bit), GPE0_STS and GPE0_EN
// (this board's 32-bit halves of its 8-byte block).
struct AcpiRegisterAt {
  unsigned offset, bytes;
  const char* name;
};
constexpr AcpiRegisterAt kPm1EventRegisters[] = {{0, 2, "PM1_STS"}, {2, 2, "PM1_EN"}};
constexpr AcpiRegisterAt kPm1ControlRegisters[] = {{0, 2, "PM1_CNT"}};
constexpr AcpiRegisterAt kGpe0Registers[] = {{0, 4, "GPE0_STS"}, {4, 4, "GPE0_EN"}};

}  // namespace

// Searches the blocks in turn, and the first match wins. With the PM1 event block at 0x400, port
// 0x403 is offset 3, which falls in PM1_EN (offsets 2 and 3) and gives byte 1. A base of 0 means
// no block, and ports below a base are turned away before the subtraction.
std::optional<std::pair<std::string, unsigned>> ScenarioReport::AcpiRegister(std::uint16_t port) const {
  const auto find = [&](std::uint16_t base, const auto& registers) -> std::optional<std::pair<std::string, unsigned>> {
    if (base == 0 || port < base) return std::nullopt;
    for (const AcpiRegisterAt& r : registers) {
      if (port - base >= static_cast<int>(r.offset) && port - base < static_cast<int>(r.offset + r.bytes)) {
        return std::pair{std::string(r.name), static_cast<unsigned>(port - base - r.offset)};
      }
    }
    return std::nullopt;
  };
  if (auto r = find(pm1Event_, kPm1EventRegisters)) return r;
  if (auto r = find(pm1Control_, kPm1ControlRegisters)) return r;
  return find(gpe0_, kGpe0Registers);
}

std::vector<std::uint16_t> ScenarioReport::WatchedPorts() const {
  std::vector<std::uint16_t> ports = {sim::ResetControlRegister::kAddress, sim::board::kPmIndexPort,
                                      sim::board::kPmDataPort};
  // Lists each byte's port, since a write may start inside a register. The lengths 4, 2 and 8 must
  // match the register tables above. 0xCF8 is not needed here, because latch_ is used only when
  // the trace is shown.
  for (const auto& [base, bytes] : {std::pair{pm1Event_, 4}, std::pair{pm1Control_, 2}, std::pair{gpe0_, 8}}) {
    if (base == 0) continue;
    for (int i = 0; i < bytes; ++i) ports.push_back(static_cast<std::uint16_t>(base + i));
  }
  return ports;
}

// Keeps the earliest writes and only counts the later ones: 70 writes leave 64 in the list and 6
// in more.
void ScenarioReport::Writes::Add(BoardWrite w) {
  if (first.size() < kMaxWrites) {
    first.push_back(std::move(w));
  } else {
    ++more;
  }
}

// Sorts port writes by register and ignores reads. An index write is not listed itself; its low
// byte is remembered and copied into the data writes that follow, so each keeps the index in force
// when it was made. The fixed ports are tested before the ACPI blocks and so take precedence.
void ScenarioReport::NoteWrite(const sim::TraceEntry& e) {
  if (e.kind != sim::TraceKind::Io || e.dir != sim::IoDir::Out) return;
  const std::uint64_t value = e.value.value_or(0);
  if (e.port == sim::ResetControlRegister::kAddress) {
    resetWrites_.Add({e.port, value, e.width, std::nullopt, "", 0});
  } else if (e.port == sim::board::kPmIndexPort) {
    pmIndex_ = static_cast<std::uint8_t>(value);
  } else if (e.port == sim::board::kPmDataPort) {
    pmWrites_.Add({e.port, value, e.width, pmIndex_, "", 0});
  } else if (const auto r = AcpiRegister(e.port)) {
    acpiWrites_.Add({e.port, value, e.width, std::nullopt, r->first, r->second});
  }
}

std::string ScenarioReport::BoardWrite::Text() const {
  // Widths are in bits and a hexadecimal digit covers four, so an 8-bit write of 6 shows as 0x06
  // and a 32-bit one as 0x00000006.
  const std::string v = Hex(static_cast<unsigned>(value), static_cast<int>(width / 4));
  if (port == sim::board::kPmDataPort) return (pmIndex ? "PM " + Hex(*pmIndex, 2) : "PM (no index)") + " <- " + v;
  if (!acpiRegister.empty()) {
    return acpiRegister + (byte != 0 ? " byte " + std::to_string(byte) : "") + " (" + Hex(port, 3) + ") <- " + v;
  }
  return Hex(port, 3) + " <- " + v;
}

nlohmann::ordered_json ScenarioReport::BoardWrite::Json() const {
  nlohmann::ordered_json j;
  j["port"] = port;
  // Null marks a data write made before any index write was seen.
  if (port == sim::board::kPmDataPort) j["index"] = pmIndex ? nlohmann::ordered_json(*pmIndex) : nullptr;
  if (!acpiRegister.empty()) {
    j["register"] = acpiRegister;
    j["byte"] = byte;
  }
  j["width"] = width;
  j["value"] = value;
  return j;
}

void ScenarioReport::BeginTrace() { out_ << (json_ ? "{\n  \"trace\": [" : "Trace:\n"); }

void ScenarioReport::Write(const sim::TraceEntry& e) {
  // The summary names the reason when the trace ends with a fault or a hang
  // (Finish drops it when port accesses, which this report may not get,
  // came after it).
  if (e.kind == sim::TraceKind::Io) {
    NoteWrite(e);
  } else {
    // Any entry other than a port access replaces the reason, so a fault or hang followed by, say,
    // a service entry is forgotten.
    reason_ = e.kind == sim::TraceKind::Fault || e.kind == sim::TraceKind::Hang ? std::optional(e.name) : std::nullopt;
  }
  // Comes after the bookkeeping above, which the summary needs even when no trace is printed.
  if (!withTrace_) return;
  // The header waits for the first entry. The count is already 1 when that entry is written, which
  // is how the JSON branch knows to put no comma before it.
  if (entries_++ == 0) BeginTrace();
  if (json_) {
    out_ << (entries_ == 1 ? "\n    " : ",\n    ") << EntryJson(e).dump();
    return;
  }
  out_ << sim::FormatEntry(e);
  // Only a 32-bit write to exactly 0xCF8 loads the configuration address; narrower writes leave
  // latch_ alone. The update follows the JSON return because only the readable trace shows
  // configuration cycles.
  if (e.kind == sim::TraceKind::Io && e.port == 0xCF8 && e.width == 32 && e.dir == sim::IoDir::Out) {
    latch_ = static_cast<std::uint32_t>(e.value.value_or(0));
  } else if (e.kind == sim::TraceKind::Io && e.port >= 0xCFC && e.port <= 0xCFF) {
    out_ << ConfigCycle(latch_, e.port);
  }
  out_ << "\n";
}

void ScenarioReport::Finish(sim::Machine& m) {
  // Must come first: entries are written as they settle, and the reason, the collected writes and
  // the entry count are read below.
  m.SettleTrace();
  if (m.Trace().LastKind() == sim::TraceKind::Io) reason_.reset();
  if (!json_) {
    PrintSummary(m);
    return;
  }
  const std::string summary = SummaryJson(m).dump(2);
  if (!withTrace_) {
    out_ << summary << "\n";
    return;
  }
  // The summary's fields follow the array in the same object.
  if (entries_ == 0) BeginTrace();
  // The summary text starts with a brace and a line break. BeginTrace has already written the
  // brace, so substr(1) drops just that one and the fields follow the comma. With no entries the
  // array closes on its own line as "trace": [].
  out_ << (entries_ == 0 ? "]," : "\n  ],") << summary.substr(1) << "\n";
}

// Unknown values are written as null rather than left out, and empty lists stay as empty arrays,
// so the fields are the same for every scenario apart from trace_entries, which needs the trace.
nlohmann::ordered_json ScenarioReport::SummaryJson(sim::Machine& m) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["module"] = m.Image().Describe();
  j["load_status"] = m.LoadStatus() ? Json(*m.LoadStatus()) : Json(nullptr);
  j["load_status_name"] = m.LoadStatus() ? Json(sim::StatusName(*m.LoadStatus())) : Json(nullptr);
  j["reset_system_replaced"] = m.ResetSystemReplaced();
  j["outcome"] = std::string(sim::OutcomeName(m.Result()));
  j["reason"] = reason_ ? Json(*reason_) : Json(nullptr);
  Json serial = Json::array();
  for (std::uint16_t port : kSerialPorts) {
    const sim::SerialOutput s = m.Serial(port);
    Json entry;
    entry["port"] = s.port;
    entry["state"] = std::string(sim::NameOf(kUartOutcomeNames, OutcomeOf(m, s)));
    entry["baud"] = s.baud ? Json(*s.baud) : Json(nullptr);
    entry["text"] = BytesAsUtf8(s.text);
    // Counts the bytes sent, not the size of the encoded text: 0xE9 counts once here but takes two
    // bytes in "text".
    entry["bytes"] = s.text.size();
    entry["lost"] = s.lost;
    serial.push_back(entry);
  }
  j["serial"] = serial;
  Json pciUarts = Json::array();
  for (const PciUart& u : PciUarts(m)) {
    pciUarts.push_back({{"function", u.place},
                        {"bar", u.bar},
                        {"bar_value", u.barValue},
                        {"command", u.command},
                        {"power_state", u.powerState},
                        {"fifos", u.fifos}});
  }
  j["pci_uarts"] = pciUarts;
  for (const auto& [name, writes] : {std::pair{"reset_control_writes", &resetWrites_},
                                     std::pair{"pm_writes", &pmWrites_}, std::pair{"acpi_writes", &acpiWrites_}}) {
    Json list = Json::array();
    for (const BoardWrite& w : writes->first) list.push_back(w.Json());
    j[name] = list;
  }
  // One total for all three lists; the readable summary gives the number for each list instead.
  j["writes_left_out"] = resetWrites_.more + pmWrites_.more + acpiWrites_.more;
  if (withTrace_) j["trace_entries"] = entries_;
  return j;
}

void ScenarioReport::PrintSummary(sim::Machine& m) {
  out_ << "Module:        " << m.Image().Describe() << "\n";
  out_ << "Load status:   "
       << (m.LoadStatus() ? sim::StatusName(*m.LoadStatus()) : std::string("none (the entry point did not return)"))
       << "\n";
  out_ << "ResetSystem:   " << (m.ResetSystemReplaced() ? "replaced by the driver" : "the firmware's stub") << "\n";
  for (std::uint16_t port : kSerialPorts) {
    const sim::SerialOutput s = m.Serial(port);
    const UartOutcome state = OutcomeOf(m, s);
    out_ << "Serial " << Hex(port, 3) << ":  ";
    // An absent port gets no baud rate, count or text. A stuck one goes on, without its baud rate
    // but with its counts.
    if (state == UartOutcome::Absent) {
      out_ << "absent (never decodes)\n";
      continue;
    }
    if (state == UartOutcome::Stuck) {
      out_ << "stuck (its transmitter never empties)";
    } else {
      out_ << (s.baud ? std::to_string(*s.baud) + " baud" : "never programmed");
    }
    if (s.text.empty()) {
      out_ << ", nothing sent";
    } else {
      out_ << ", " << s.text.size() << (s.text.size() == 1 ? " byte" : " bytes");
    }
    if (s.lost > 0) out_ << ", " << s.lost << " lost (written while the FIFO was full)";
    out_ << "\n";
    // The count above is of raw bytes, so a lone line feed reads "1 byte" although it is shown
    // here as the two characters \n.
    if (!s.text.empty()) out_ << "               " << Escaped(s.text) << "\n";
  }
  for (const PciUart& u : PciUarts(m)) {
    out_ << "PCI UART " << u.place << ": BAR" << u.bar << " " << Hex(u.barValue, 8) << ", command " << Hex(u.command, 4)
         << ", D" << u.powerState << ", FIFOs " << (u.fifos ? "on" : "off") << "\n";
  }
  // Pointers avoid copying the lists. A group without writes gets no line, unlike in the JSON
  // object.
  for (const auto& [label, writes] :
       {std::pair{"Reset control: ", &resetWrites_}, std::pair{"PM registers:  ", &pmWrites_},
        std::pair{"ACPI:          ", &acpiWrites_}}) {
    if (writes->first.empty()) continue;
    out_ << label;
    for (std::size_t i = 0; i < writes->first.size(); ++i) out_ << (i == 0 ? "" : ", ") << writes->first[i].Text();
    if (writes->more > 0) out_ << ", and " << writes->more << " more";
    out_ << "\n";
  }
  out_ << "Outcome:       " << sim::OutcomeName(m.Result()) << "\n";
  // Finish has already dropped a reason that port accesses followed, so this line appears only
  // when the trace ended in the fault or hang.
  if (reason_) out_ << "Reason:        " << *reason_ << "\n";
  if (withTrace_) out_ << "Trace entries: " << entries_ << "\n";
}

}  // namespace brisel_sim
