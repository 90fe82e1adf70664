/*
 * Builds, compares and prints trace entries, and stores or passes on those that are recorded. Port
 * accesses live in compact slots and other entries in others_, with a slot holding the index, so
 * slots_ gives the program order and a slot's position plus first_ is its index in the whole
 * trace. Adding tells the listeners first; with sinks, HandOn writes entries up to settled_, and
 * Forget drops them and renumbers what stays. Sinks must be added while the trace is empty, and an
 * entry must be filled in through Mutable before it is settled.
 */
#include "Sim/Machine/Trace.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Sim/Scenario/Status.h"

// Supplies the instantiation that the header declares extern; without it, code relying on that
// declaration would not link.
template class std::vector<sim::TraceEntry>;

namespace sim {

std::string Guid::ToString() const {
  char buf[40];
  // The 32 hex digits and four hyphens make 36 characters, so 40 bytes hold them and the
  // terminator.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", value.Data1, value.Data2,
                value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3], value.Data4[4],
                value.Data4[5], value.Data4[6], value.Data4[7]);
  return buf;
}

std::string_view KindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Io: return "io";
    case TraceKind::Mmio: return "mmio";
    case TraceKind::Service: return "service";
    case TraceKind::Cpu: return "cpu";
    case TraceKind::Event: return "event";
    case TraceKind::Fault: return "fault";
    case TraceKind::Hang: return "hang";
    case TraceKind::Reset: return "reset";
  }
  return "?";
}

// Searches from the front, so when With added a key twice the first value is returned. A missing
// key gives nullopt, which differs from a detail whose value is 0.
std::optional<std::uint64_t> TraceEntry::Get(std::string_view key) const {
  for (const Detail& d : details) {
    if (d.key == key) return d.value;
  }
  return std::nullopt;
}

TraceEntry TraceEntry::WithStatus(EFI_STATUS s) const {
  TraceEntry e = *this;
  e.status = s;
  return e;
}

TraceEntry TraceEntry::WithValue(std::uint64_t v) const {
  TraceEntry e = *this;
  e.value = v;
  return e;
}

TraceEntry TraceEntry::With(std::string key, std::uint64_t v) const {
  TraceEntry e = *this;
  e.details.push_back({std::move(key), v});
  return e;
}

// GUIDs and details compare as ordered lists, so the same details added in another order make two
// entries unequal.
bool operator==(const TraceEntry& a, const TraceEntry& b) {
  return a.kind == b.kind && a.dir == b.dir && a.width == b.width && a.port == b.port && a.address == b.address &&
         a.name == b.name && a.guids == b.guids && a.status == b.status && a.value == b.value &&
         a.details == b.details && a.variable == b.variable && a.processor == b.processor && a.depth == b.depth;
}

namespace {

std::string Hex(std::uint64_t v, int digits) {
  char buf[24];
  // digits is a zero-padded minimum, not a limit: Hex(6, 2) gives 0x06, Hex(0x1234, 2) gives
  // 0x1234 and Hex(0, 0) gives 0x0.
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string FormatEntry(const TraceEntry& e) {
  char time[32];
  // Eleven columns, the unit and two spaces make the 15 characters that operator<< cuts off, so
  // the two have to change together.
  std::snprintf(time, sizeof time, "%11.3fus  ", static_cast<double>(e.timeNs) / 1000.0);
  std::string s = time;
  if (e.processor != 0 || e.depth != 0) {
    s += "[processor " + std::to_string(e.processor) + ", depth " + std::to_string(e.depth) + "]  ";
  }
  // One hex digit for four bits: width 8 gives 2 digits, 16 gives 4 and 32 gives 8.
  const int digits = e.width / 4;
  switch (e.kind) {
    case TraceKind::Io:
    case TraceKind::Mmio: {
      // "out8  0xCF9 <- 0x06", "in16  0x0800 -> 0x8100", "read32 0xFED00000 -> 0x..."
      std::string op =
          e.kind == TraceKind::Io ? (e.dir == IoDir::Out ? "out" : "in") : (e.dir == IoDir::Out ? "write" : "read");
      op += std::to_string(e.width);
      // Pads to six columns but leaves at least one space: out8 gets two spaces, read32 gets one.
      op.resize(std::max<std::size_t>(op.size() + 1, 6), ' ');
      s += op;
      s += e.kind == TraceKind::Io ? Hex(e.port, 3) : Hex(e.address, 8);
      s += e.dir == IoDir::Out ? " <- " : " -> ";
      s += Hex(e.value.value_or(0), digits);
      return s;
    }
    case TraceKind::Service: s += "service " + e.name; break;
    case TraceKind::Cpu: s += "cpu     " + e.name; break;
    case TraceKind::Event: s += "event   " + e.name; break;
    // Faults, hangs and resets return with their name alone; the GUIDs, details, value and status
    // below are not printed for them.
    case TraceKind::Fault: return s + "fault   " + e.name;
    case TraceKind::Hang: return s + "hang    " + e.name;
    case TraceKind::Reset: return s + "reset   " + e.name;
  }
  for (std::size_t i = 0; i < e.guids.size(); ++i) s += (i == 0 ? " " : ", ") + e.guids[i].ToString();
  if (!e.variable.empty()) s += " \"" + e.variable + "\"";
  for (const Detail& d : e.details) s += " " + d.key + "=" + Hex(d.value, 0);
  if (e.value) s += " value=" + Hex(*e.value, 0);
  if (e.status) s += " -> " + StatusName(*e.status);
  return s;
}

std::ostream& operator<<(std::ostream& os, const TraceEntry& e) {
  // Without the time: expected entries carry none.
  return os << FormatEntry(e).substr(15);
}

TraceEntry Io(IoDir dir, std::uint8_t width, std::uint16_t port, std::uint32_t value) {
  TraceEntry e;
  e.kind = TraceKind::Io;
  e.dir = dir;
  e.width = width;
  e.port = port;
  e.value = value;
  return e;
}

TraceEntry In8(std::uint16_t port, std::uint8_t value) { return Io(IoDir::In, 8, port, value); }
TraceEntry In16(std::uint16_t port, std::uint16_t value) { return Io(IoDir::In, 16, port, value); }
TraceEntry In32(std::uint16_t port, std::uint32_t value) { return Io(IoDir::In, 32, port, value); }
TraceEntry Out8(std::uint16_t port, std::uint8_t value) { return Io(IoDir::Out, 8, port, value); }
TraceEntry Out16(std::uint16_t port, std::uint16_t value) { return Io(IoDir::Out, 16, port, value); }
TraceEntry Out32(std::uint16_t port, std::uint32_t value) { return Io(IoDir::Out, 32, port, value); }

namespace {

TraceEntry Named(TraceKind kind, std::string name) {
  TraceEntry e;
  e.kind = kind;
  e.name = std::move(name);
  return e;
}

}  // namespace

TraceEntry Service(std::string name, std::string_view guid, std::optional<EFI_STATUS> status) {
  TraceEntry e = Named(TraceKind::Service, std::move(name));
  // An empty guid adds nothing, so the literal equals only a call that passed no GUID.
  if (!guid.empty()) e.guids.push_back(Guid::Parse(guid));
  e.status = status;
  return e;
}

TraceEntry Cpu(std::string op) { return Named(TraceKind::Cpu, std::move(op)); }
TraceEntry Event(std::string name) { return Named(TraceKind::Event, std::move(name)); }
TraceEntry Fault(std::string reason) { return Named(TraceKind::Fault, std::move(reason)); }
TraceEntry Reset(std::string outcome) { return Named(TraceKind::Reset, std::move(outcome)); }

TraceEntry::TraceEntry(const TraceEntry&) = default;
// Being noexcept, this lets a growing std::vector move its entries instead of copying their
// strings and lists.
TraceEntry::TraceEntry(TraceEntry&&) noexcept = default;
TraceEntry& TraceEntry::operator=(const TraceEntry&) = default;
TraceEntry& TraceEntry::operator=(TraceEntry&&) noexcept = default;
TraceEntry::~TraceEntry() = default;

TraceEntry EntryOf(const PortAccess& a) {
  TraceEntry e = Io(a.dir, a.width, a.port, a.value);
  e.timeNs = a.timeNs;
  e.processor = a.processor;
  e.depth = a.depth;
  return e;
}

// A port access given as a full entry is cut down to the fields of PortAccess: a missing value
// becomes 0, and a name or details are lost.
std::size_t Trace::Add(TraceEntry e) {
  if (e.kind == TraceKind::Io) {
    return AddPortAccess(
        {e.timeNs, static_cast<std::uint32_t>(e.value.value_or(0)), e.port, e.dir, e.width, e.processor, e.depth});
  }
  last_ = e.kind;
  for (TraceListener* l : listeners_) l->Appended(e);
  // others_.size() is taken before the push below, so it is the index the entry is about to get.
  slots_.push_back(
      {e.timeNs, static_cast<std::uint32_t>(others_.size()), e.port, e.kind, e.dir, e.width, e.processor, e.depth});
  others_.push_back(std::move(e));
  return size_++;
}

// The slower path of AddPortAccess, which has already set last_. An entry is built only if a
// listener, a port sink or a watcher of this port takes it.
std::size_t Trace::AddObservedPortAccess(const PortAccess& access) {
  const bool handOn = !sinks_.empty() && slots_.empty();  // everything before it was handed on
  if (!listeners_.empty() || (handOn && (!portSinks_.empty() || watched_.test(access.port)))) {
    const TraceEntry e = EntryOf(access);
    for (TraceListener* l : listeners_) l->Appended(e);
    if (handOn) WritePortAccess(e);
  }
  if (handOn) {
    // With slots_ empty, settled_ equals first_, so both step together and size_ stays first_ plus
    // the number of slots.
    ++first_;
    ++settled_;
  } else {
    // There are no sinks, or something earlier still waits, so the access is stored to keep its
    // place in the order.
    slots_.push_back({access.timeNs, access.value, access.port, TraceKind::Io, access.dir, access.width,
                      access.processor, access.depth});
  }
  return size_++;
}

// Caches the test that AddPortAccess makes for each access; it has to run after every change to
// the listeners or sinks. Watched ports need no part in it, since AddPortAccess tests them
// separately.
void Trace::Watched() const { unobserved_ = listeners_.empty() && portSinks_.empty() && !sinks_.empty(); }

TraceEntry& Trace::Mutable(std::size_t index) {
  if (index < settled_) throw std::logic_error("a settled trace entry does not change");
  const Slot& slot = SlotAt(index);
  if (slot.kind == TraceKind::Io) throw std::logic_error("a port access in the trace does not change");
  // Moves the cache of Entries back before the caller writes. Finish writing before the next call
  // of Entries, which would cache the entry as it then stands; the reference also dies when
  // others_ grows or Forget runs.
  kept_ = std::min(kept_, index - first_);
  return others_[slot.value];
}

// Sinks and listeners stay attached, but entries not yet handed on are dropped without reaching a
// sink. last_ may keep its old value because LastKind looks at size_ first.
void Trace::Clear() {
  slots_.clear();
  others_.clear();
  entries_.clear();
  kept_ = 0;
  size_ = first_ = settled_ = 0;
}

void Trace::AddSink(TraceSink& sink) {
  if (size() > 0) throw std::logic_error("a trace sink is added before the first entry");
  sinks_.push_back(&sink);
  // A sink that refuses port accesses and names no ports joins neither list, yet still gets the
  // other entries through sinks_.
  if (sink.TakesPortAccesses()) {
    portSinks_.push_back(&sink);
  } else if (const std::vector<std::uint16_t> ports = sink.WatchedPorts(); !ports.empty()) {
    PortWatcher watcher{&sink, {}};
    for (std::uint16_t port : ports) watcher.ports.set(port);
    watched_ |= watcher.ports;
    watchers_.push_back(watcher);
  }
  Watched();
}

// For port accesses, the sinks that take them all come before the watchers, whatever the order in
// which they were added.
void Trace::WritePortAccess(const TraceEntry& e) const {
  for (TraceSink* sink : portSinks_) sink->Write(e);
  for (const PortWatcher& w : watchers_) {
    if (w.ports.test(e.port)) w.sink->Write(e);
  }
}

void Trace::HandOn(std::size_t end) {
  end = std::min(end, size());
  for (; settled_ < end; ++settled_) {
    const Slot& slot = SlotAt(settled_);
    if (slot.kind == TraceKind::Io) {
      // Nobody takes this access, so no entry is built, but the loop still counts it as settled.
      if (portSinks_.empty() && !watched_.test(slot.port)) continue;
      WritePortAccess(FromSlot(slot));
    } else {
      for (TraceSink* sink : sinks_) sink->Write(others_[slot.value]);
    }
  }
  Forget();
}

void Trace::Forget() {
  // Dropping from the front moves what is left: wait until that is little
  // (everything was handed on) or it frees a good block.
  const std::size_t handed = settled_ - first_;
  // With 10 slots, 4 handed on stay stored and readable through At, while all 10 are dropped; with
  // 6000 slots, 4096 handed on are enough. This keeps the cost of moving the rest low for each
  // entry dropped.
  if (handed == 0 || (handed < slots_.size() && handed < 4096)) return;
  std::vector<Slot> rest(slots_.begin() + static_cast<std::ptrdiff_t>(handed), slots_.end());
  std::vector<TraceEntry> others;
  for (Slot& slot : rest) {
    if (slot.kind == TraceKind::Io) continue;
    others.push_back(std::move(others_[slot.value]));
    // others starts again at 0, so each remaining slot needs its new index: if others_[0] to [2]
    // were handed on, the slot that held 3 now holds 0.
    slot.value = static_cast<std::uint32_t>(others.size() - 1);
  }
  if (rest.empty()) {
    slots_.clear();  // keeps the capacity for the entries to come
    others_.clear();
  } else {
    slots_ = std::move(rest);
    others_ = std::move(others);
  }
  first_ = settled_;
  // Positions in slots_ have shifted, so nothing in entries_ matches any more and the next Entries
  // builds it anew.
  kept_ = 0;
}

// Turns an index of the whole trace into a position in slots_. A forgotten index throws with its
// own message; one past the end throws from at().
const Trace::Slot& Trace::SlotAt(std::size_t index) const {
  if (index < first_) throw std::out_of_range("trace entry " + std::to_string(index) + " was handed on to the sinks");
  return slots_.at(index - first_);
}

void Trace::AddListener(TraceListener& listener) const {
  listeners_.push_back(&listener);
  Watched();
}

void Trace::RemoveListener(TraceListener& listener) const {
  // Removes every registration of this listener and does nothing if there is none. Neither this
  // nor AddListener may be called from Appended, because the loops there are walking listeners_.
  std::erase(listeners_, &listener);
  Watched();
}

TraceEntry Trace::FromSlot(const Slot& s) {
  return EntryOf({s.timeNs, s.value, s.port, s.dir, s.width, s.processor, s.depth});
}

TraceEntry Trace::At(std::size_t index) const {
  const Slot& slot = SlotAt(index);
  return slot.kind == TraceKind::Io ? FromSlot(slot) : others_[slot.value];
}

const std::vector<TraceEntry>& Trace::Entries() const {
  // With 10 entries cached, Mutable(7) in a trace without sinks sets kept_ to 7: the last three go
  // here and are rebuilt below along with newer ones. Although const, this changes the shared
  // cache, so threads must not call it at the same time.
  if (kept_ < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept_), entries_.end());
  if (entries_.empty()) entries_.reserve(slots_.size());
  for (std::size_t i = entries_.size(); i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    entries_.push_back(slot.kind == TraceKind::Io ? FromSlot(slot) : others_[slot.value]);
  }
  kept_ = entries_.size();
  return entries_;
}

std::vector<TraceEntry> Trace::OfKind(TraceKind kind) const {
  std::vector<TraceEntry> out;
  for (const Slot& slot : slots_) {
    if (slot.kind != kind) continue;
    out.push_back(kind == TraceKind::Io ? FromSlot(slot) : others_[slot.value]);
  }
  return out;
}

std::vector<TraceEntry> Trace::Io() const { return OfKind(TraceKind::Io); }

// An empty list of ports matches nothing; use the overload without arguments for all of them.
std::vector<TraceEntry> Trace::Io(std::initializer_list<std::uint16_t> ports) const {
  std::vector<TraceEntry> out;
  for (const Slot& slot : slots_) {
    if (slot.kind == TraceKind::Io && std::find(ports.begin(), ports.end(), slot.port) != ports.end()) {
      out.push_back(FromSlot(slot));
    }
  }
  return out;
}

std::vector<TraceEntry> Trace::Services() const {
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : others_) {
    if (e.kind != TraceKind::Service) continue;
    // Starting from a fresh entry leaves processor and depth at 0, so a call made by the second
    // processor or inside a handler still equals a Service literal.
    TraceEntry r = Named(TraceKind::Service, e.name);
    r.timeNs = e.timeNs;
    r.guids = e.guids;
    r.status = e.status;
    r.value = e.value;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Trace::ServiceNames() const {
  std::vector<std::string> out;
  for (const TraceEntry& e : others_) {
    if (e.kind == TraceKind::Service) out.push_back(e.name);
  }
  return out;
}

}  // namespace sim
