/*
 * Cuts a recorded trace down by position, event, kind or port, returning copies in trace order and
 * leaving the source unchanged.
 */
#include "ScenarioSupport.h"

namespace resettest {

std::vector<sim::TraceEntry> Tail(const std::vector<sim::TraceEntry>& entries, std::size_t first) {
  // An index beyond size() would form an invalid iterator; After passes size() itself when its
  // event is the last entry, and gets an empty result.
  if (first >= entries.size()) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end()};
}

std::vector<sim::TraceEntry> After(const sim::Trace& trace, const std::string& event) {
  const std::vector<sim::TraceEntry>& entries = trace.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The first match wins, so a later event of the same name stays in the result.
    if (entries[i].kind == sim::TraceKind::Event && entries[i].name == event) return Tail(entries, i + 1);
  }
  return {};
}

std::vector<sim::TraceEntry> OnlyKind(const std::vector<sim::TraceEntry>& entries, sim::TraceKind kind) {
  std::vector<sim::TraceEntry> out;
  for (const auto& e : entries) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<sim::TraceEntry> ResetHardware(const std::vector<sim::TraceEntry>& entries) {
  std::vector<sim::TraceEntry> out;
  for (const auto& e : entries) {
    if (e.kind != sim::TraceKind::Io) continue;
    const unsigned p = e.port;
    // The range's upper bound is exclusive: 0x82F is kept, 0x830 is dropped.
    if (p == 0xCF9 || p == 0xCD6 || p == 0xCD7 || (p >= 0x800 && p < 0x830)) out.push_back(e);
  }
  return out;
}

}  // namespace resettest
