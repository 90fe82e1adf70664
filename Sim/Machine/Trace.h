// The machine's single trace: every port access, service call, processor
// event and firmware event, in program order, each stamped with the virtual
// time at which it happened. Tests and brisel-sim read the same entries.
//
// Entry kinds and their fields (the names are an interface: brisel-sim's JSON
// uses them as keys):
//   io       dir (in/out), width (8/16/32), port, value
//   mmio     dir, width, address, value (memory-mapped register accesses)
//   service  name, guid (where a protocol GUID passes), status (where the call
//            returns one), value (the byte VariableWrite writes, the byte a
//            VariableRead returns, the result of GetBool), details
//   cpu      op (breakpoint, cli, sti, cpuid), details (leaf of cpuid)
//   event    name (ResetSystem with detail type, ExitBootServices,
//            SetVirtualAddressMap)
//   fault    reason; the scenario ends with outcome "fault"
//   hang     reason; the scenario ends with outcome "hang"
//   reset    outcome (full-reset, cold-reset, warm-reset, cpu-reset,
//            power-off): the board's terminal event
// Every entry also carries the processor that made it (0, the boot
// processor, or 1, the second processor of a scenario that has one) and
// its nesting depth (0, or 1 and more inside an interrupt handler that
// called the driver again); both 0 are left out of the text and the JSON.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Sim/Common/Guid.h"

namespace sim {

enum class TraceKind : std::uint8_t { Io, Mmio, Service, Cpu, Event, Fault, Hang, Reset };
enum class IoDir : std::uint8_t { In, Out };

std::string_view KindName(TraceKind kind);

// A named number an entry carries beyond the common fields, e.g. the event
// type and TPL of CreateEvent or the handle an install used.
struct Detail {
  std::string key;
  std::uint64_t value = 0;
  friend bool operator==(const Detail&, const Detail&) = default;
};

struct TraceEntry {
  // Copies and moves are compiled once, in the simulator (Trace.cpp), as is
  // std::vector<TraceEntry> below: the test programs, built without
  // optimisation, copy traces of a million entries, and call these
  // optimised copies instead of compiling their own.
  TraceEntry() = default;
  TraceEntry(const TraceEntry&);
  TraceEntry(TraceEntry&&) noexcept;
  TraceEntry& operator=(const TraceEntry&);
  TraceEntry& operator=(TraceEntry&&) noexcept;
  ~TraceEntry();

  TraceKind kind = TraceKind::Io;
  std::uint64_t timeNs = 0;  // virtual time; not part of equality
  // io and mmio
  IoDir dir = IoDir::In;
  std::uint8_t width = 0;
  std::uint16_t port = 0;
  std::uint64_t address = 0;
  // service name, cpu op, event name, fault or hang reason, reset outcome
  std::string name;
  std::vector<Guid> guids;  // the GUIDs the call passed, in argument order
  std::optional<EFI_STATUS> status;
  std::optional<std::uint64_t> value;  // io value, or the service's value
  std::vector<Detail> details;
  std::string variable;  // the variable name of VariableRead and VariableWrite
  std::uint8_t processor = 0;
  std::uint8_t depth = 0;

  // The first GUID the call passed, if any.
  std::optional<Guid> guid() const { return guids.empty() ? std::nullopt : std::optional<Guid>(guids.front()); }
  // The detail named key, if present.
  std::optional<std::uint64_t> Get(std::string_view key) const;

  // Builders for expected entries in tests.
  TraceEntry WithStatus(EFI_STATUS s) const;
  TraceEntry WithValue(std::uint64_t v) const;
  TraceEntry With(std::string key, std::uint64_t v) const;

  // Equal in everything but the time.
  friend bool operator==(const TraceEntry& a, const TraceEntry& b);
};

}  // namespace sim

extern template class std::vector<sim::TraceEntry>;

namespace sim {

// One line of readable text, e.g. "     12.000us  out8  0xCF9 <- 0x06".
std::string FormatEntry(const TraceEntry& e);
std::ostream& operator<<(std::ostream& os, const TraceEntry& e);  // for test failure messages

// Expected entries, written as literals in tests.
TraceEntry In8(std::uint16_t port, std::uint8_t value);
TraceEntry In16(std::uint16_t port, std::uint16_t value);
TraceEntry In32(std::uint16_t port, std::uint32_t value);
TraceEntry Out8(std::uint16_t port, std::uint8_t value);
TraceEntry Out16(std::uint16_t port, std::uint16_t value);
TraceEntry Out32(std::uint16_t port, std::uint32_t value);
TraceEntry Io(IoDir dir, std::uint8_t width, std::uint16_t port, std::uint32_t value);
// A service call as Trace::Services() shows it: name, GUID and status.
TraceEntry Service(std::string name, std::string_view guid = {}, std::optional<EFI_STATUS> status = std::nullopt);
TraceEntry Cpu(std::string op);
TraceEntry Event(std::string name);
TraceEntry Fault(std::string reason);
TraceEntry Reset(std::string outcome);

// A port access as the trace keeps it: the bulk of a trace (a driver
// polling until the virtual time bound makes two million of them), recorded
// without building a full entry.
struct PortAccess {
  std::uint64_t timeNs = 0;
  std::uint32_t value = 0;
  std::uint16_t port = 0;
  IoDir dir = IoDir::In;
  std::uint8_t width = 0;
  std::uint8_t processor = 0;
  std::uint8_t depth = 0;
};

// The full entry of a port access, with its time.
TraceEntry EntryOf(const PortAccess& access);

// Told of each entry as it is appended, before later entries exist: a
// writer that streams the trace (e.g. as a waveform) instead of reading it
// once the scenario is over. Fields that a service fills in after its
// entry was added (its status, its details) are not there yet.
class TraceListener {
 public:
  virtual void Appended(const TraceEntry& e) = 0;

 protected:
  ~TraceListener() = default;
};

// Receives a trace's entries in program order, each once it can no longer
// change (a listener hears of it earlier, before it is complete). The
// writers of brisel-sim's report plug in here (the readable lines, the JSON
// array), so that the report is written as the scenario runs and memory
// does not grow with the trace.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(const TraceEntry& entry) = 0;
  // False: the sink gets only the entries that are not port accesses, and
  // the trace builds no entry for a port access that nobody else watches
  // (asked once, when the sink is added).
  virtual bool TakesPortAccesses() const { return true; }
  // With TakesPortAccesses false: the ports whose accesses the sink takes
  // all the same (asked once, when the sink is added).
  virtual std::vector<std::uint16_t> WatchedPorts() const { return {}; }
};

// Port accesses are stored in 24 bytes each; the other entries in full.
// Entries() builds the full list on demand and keeps it: the next call
// builds only what was added since, and again from the first entry changed
// through Mutable.
//
// A trace without sinks keeps every entry (tests read them). A trace with
// sinks hands each entry to every sink, in the order added, once whoever
// records the trace settles it (an entry is settled when nothing will fill
// in more of it), and then forgets it: indexes stay those of the whole
// trace, but At, Entries and the queries below see only the entries not yet
// handed on. A port access never changes: when every entry before it was
// handed on, it goes to the sinks at once and is never stored.
class Trace {
 public:
  // Appends an entry and returns its index.
  std::size_t Add(TraceEntry e);
  // Appends a port access and returns its index: the path of every access
  // the processor makes, which builds no full entry unless a listener or a
  // sink takes one.
  [[gnu::always_inline]] std::size_t AddPortAccess(const PortAccess& access) {
    last_ = TraceKind::Io;
    if (unobserved_ && slots_.empty() && !watched_.test(access.port)) {
      // Nothing waits before it and no sink takes it: handed on at once.
      ++first_;
      ++settled_;
      return size_++;
    }
    return AddObservedPortAccess(access);
  }
  // A recorded entry that is not a port access, to fill in what a service
  // learns after nested entries were added (e.g. its status); never one that
  // was settled.
  TraceEntry& Mutable(std::size_t index);
  void Clear();
  // Listeners are told in the order they were added; each stays until
  // removed, and must outlive its place here. Watching does not change the
  // trace, so a read-only trace takes listeners too.
  void AddListener(TraceListener& listener) const;
  void RemoveListener(TraceListener& listener) const;

  // Add the sinks before the first entry.
  void AddSink(TraceSink& sink);
  // The entries before index end are final: hands those not yet handed on
  // to the sinks (no effect without sinks).
  void Settle(std::size_t end) {
    if (!sinks_.empty() && settled_ < end && settled_ < size()) HandOn(end);
  }

  // Entries added, including those handed on.
  std::size_t size() const { return size_; }
  // The kind of the last entry added, if any.
  std::optional<TraceKind> LastKind() const { return size_ == 0 ? std::nullopt : std::optional(last_); }
  TraceEntry At(std::size_t index) const;
  const std::vector<TraceEntry>& Entries() const;

  std::vector<TraceEntry> OfKind(TraceKind kind) const;
  // Port accesses, all or only those to the given ports.
  std::vector<TraceEntry> Io() const;
  std::vector<TraceEntry> Io(std::initializer_list<std::uint16_t> ports) const;
  // Service calls reduced to name, GUIDs, status and value (no details, no
  // variable name): compare them with Service(...) literals.
  std::vector<TraceEntry> Services() const;
  std::vector<std::string> ServiceNames() const;

 private:
  struct Slot {
    std::uint64_t timeNs;
    std::uint32_t value;  // the port value, or the index into others_
    std::uint16_t port;
    TraceKind kind;
    IoDir dir;
    std::uint8_t width;
    std::uint8_t processor;
    std::uint8_t depth;
  };
  static_assert(sizeof(Slot) == 24, "a port access in 24 bytes");
  static TraceEntry FromSlot(const Slot& s);
  std::size_t AddObservedPortAccess(const PortAccess& access);
  void Watched() const;  // the listeners or sinks changed
  void HandOn(std::size_t end);
  const Slot& SlotAt(std::size_t index) const;
  void Forget();  // drops the entries handed on

  std::vector<Slot> slots_;  // the entries from index first_ on
  std::vector<TraceEntry> others_;
  mutable std::vector<TraceListener*> listeners_;
  std::vector<TraceSink*> sinks_;
  std::vector<TraceSink*> portSinks_;  // those of sinks_ that take port accesses
  // Those of sinks_ that take the accesses to some ports only, with the
  // ports; watched_ is every port one of them takes.
  struct PortWatcher {
    TraceSink* sink;
    std::bitset<0x10000> ports;
  };
  std::vector<PortWatcher> watchers_;
  std::bitset<0x10000> watched_;
  // Hands a port access on to the sinks that take it.
  void WritePortAccess(const TraceEntry& e) const;
  TraceKind last_ = TraceKind::Io;  // of the last entry, when there is one
  // There are sinks, none takes port accesses, and nobody listens.
  mutable bool unobserved_ = false;
  std::size_t size_ = 0;     // first_ + slots_.size()
  std::size_t first_ = 0;    // entries forgotten
  std::size_t settled_ = 0;  // entries handed on
  mutable std::vector<TraceEntry> entries_;
  // entries_ up to here still match slots_ (an entry changed, or the
  // entries forgotten, move it back).
  mutable std::size_t kept_ = 0;
};

}  // namespace sim
