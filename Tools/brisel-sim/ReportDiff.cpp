#include "Tools/brisel-sim/ReportDiff.h"

#include <algorithm>
#include <unordered_map>

#include "Sim/Machine/Trace.h"

namespace brisel_sim {

namespace {

using Json = nlohmann::ordered_json;

// A message about a report's content quotes at most this much of it.
std::string Bounded(std::string text) {
  constexpr std::size_t kMax = 120;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// A trace entry of a report back as the simulator's entry, for the readable
// trace format (the inverse of the report's EntryJson).
sim::TraceEntry EntryFromJson(const Json& j) {
  constexpr sim::TraceKind kKinds[] = {sim::TraceKind::Io,   sim::TraceKind::Mmio,  sim::TraceKind::Service,
                                       sim::TraceKind::Cpu,  sim::TraceKind::Event, sim::TraceKind::Fault,
                                       sim::TraceKind::Hang, sim::TraceKind::Reset};
  sim::TraceEntry e;
  const auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) throw DiffInputError("a trace entry without a kind: " + Bounded(j.dump()));
  const auto known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](sim::TraceKind k) { return sim::KindName(k) == kind->get<std::string>(); });
  if (known == std::end(kKinds)) throw DiffInputError("a trace entry of an unknown kind: " + Bounded(j.dump()));
  e.kind = *known;
  for (const auto& item : j.items()) {
    // Named, not bound: clang 14 cannot capture a structured binding.
    const std::string& key = item.key();
    const auto& value = item.value();
    const bool number = value.is_number_unsigned();
    const auto u = [&] {
      if (!number) throw DiffInputError("trace entry field " + key + " is not a number: " + Bounded(j.dump()));
      return value.get<std::uint64_t>();
    };
    const auto text = [&] {
      if (!value.is_string()) throw DiffInputError("trace entry field " + key + " is not text: " + Bounded(j.dump()));
      return value.get<std::string>();
    };
    if (key == "kind") continue;
    if (key == "time_ns") {
      e.timeNs = u();
    } else if (key == "dir") {
      e.dir = text() == "out" ? sim::IoDir::Out : sim::IoDir::In;
    } else if (key == "width") {
      e.width = static_cast<std::uint8_t>(u());
    } else if (key == "port") {
      e.port = static_cast<std::uint16_t>(u());
    } else if (key == "address") {
      e.address = u();
    } else if (key == "name" || key == "op" || key == "reason" || key == "outcome") {
      e.name = text();
    } else if (key == "guid") {
      if (e.guids.empty()) e.guids.push_back(sim::Guid::Parse(text()));
    } else if (key == "guids") {
      if (!value.is_array()) throw DiffInputError("trace entry field guids is not a list: " + Bounded(j.dump()));
      e.guids.clear();
      for (const Json& g : value) {
        if (!g.is_string()) throw DiffInputError("a GUID that is not text: " + Bounded(j.dump()));
        e.guids.push_back(sim::Guid::Parse(g.get<std::string>()));
      }
    } else if (key == "status") {
      e.status = u();
    } else if (key == "value") {
      e.value = u();
    } else if (key == "variable") {
      e.variable = text();
    } else if (key == "processor") {
      e.processor = static_cast<std::uint8_t>(u());
    } else if (key == "depth") {
      e.depth = static_cast<std::uint8_t>(u());
    } else {
      e.details.push_back({key, u()});
    }
  }
  return e;
}

// The distinct entries of both reports, as compared (without the time and
// the ignored fields); the order of an entry's fields does not count.
class EntryTable {
 public:
  std::uint32_t Intern(const Json& entry) {
    const auto [at, added] =
        ids_.try_emplace(nlohmann::json(entry).dump(), static_cast<std::uint32_t>(entries_.size()));
    if (added) entries_.push_back(EntryFromJson(entry));
    return at->second;
  }
  const sim::TraceEntry& Entry(std::uint32_t id) const { return entries_[id]; }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<sim::TraceEntry> entries_;
};

// A report as the comparison holds it: each trace entry as what it holds
// (an index into the distinct entries) and its time.
struct Report {
  Json summary;  // every field but the trace
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> times;
};

// Whether an ignore setting leaves key out of entry (NAME.KEY) or out of
// every entry and the summary (KEY).
bool Ignored(const DiffSettings& s, const Json& entry, const std::string& key) {
  for (const std::string& field : s.ignore) {
    const auto dot = field.find('.');
    if (dot == std::string::npos) {
      if (field == key) return true;
      continue;
    }
    if (field.compare(dot + 1, std::string::npos, key) != 0) continue;
    const std::string name = field.substr(0, dot);
    for (const char* by : {"kind", "name", "op"}) {
      const auto v = entry.find(by);
      if (v != entry.end() && v->is_string() && v->get<std::string>() == name) return true;
    }
  }
  return false;
}

Report Read(std::istream& in, const char* which, const DiffSettings& settings, EntryTable& table) {
  Report r;
  bool inTrace = false, sawTrace = false;
  using Event = Json::parse_event_t;
  // Each trace entry is taken as it is parsed and left out of the parsed
  // object, so only the summary is kept whole.
  const Json::parser_callback_t take = [&](int depth, Event event, Json& parsed) {
    if (depth > kMaxReportDepth) {
      throw DiffInputError("not a report: nested more than " + std::to_string(kMaxReportDepth) + " levels deep");
    }
    if (depth == 1 && event == Event::key) {
      inTrace = parsed == "trace";
      sawTrace = sawTrace || inTrace;
      return true;
    }
    if (!inTrace || depth != 2) return true;
    if (event == Event::value || event == Event::array_start) {
      throw DiffInputError("a trace entry that is not an object: " + Bounded(parsed.dump()));
    }
    if (event != Event::object_end) return true;
    const auto time = parsed.find("time_ns");
    if (time == parsed.end() || !time->is_number_unsigned()) {
      throw DiffInputError("a trace entry without time_ns: " + Bounded(parsed.dump()));
    }
    const std::uint64_t ns = time->get<std::uint64_t>();
    Json compared = Json::object();
    for (const auto& [key, value] : parsed.items()) {
      if (key != "time_ns" && !Ignored(settings, parsed, key)) compared[key] = value;
    }
    r.ids.push_back(table.Intern(compared));
    r.times.push_back(ns);
    return false;
  };
  try {
    try {
      r.summary = Json::parse(in, take);
    } catch (const Json::exception& e) {
      throw DiffInputError(std::string("not a JSON report: ") + Bounded(e.what()));
    }
    if (!r.summary.is_object()) throw DiffInputError("not a JSON report: not an object");
    if (!sawTrace || !r.summary["trace"].is_array()) {
      throw DiffInputError("no trace (record the report with --json --trace)");
    }
  } catch (const DiffInputError& e) {
    throw DiffInputError(std::string(which) + ": " + e.what());
  }
  r.summary.erase("trace");
  for (auto field = r.summary.begin(); field != r.summary.end();) {
    field = Ignored(settings, Json::object(), field.key()) ? r.summary.erase(field) : std::next(field);
  }
  return r;
}

// The fields that differ, in A's order; the order of fields does not count.
std::vector<SummaryDifference> CompareSummaries(const Json& a, const Json& b) {
  std::vector<SummaryDifference> out;
  for (const auto& [key, value] : a.items()) {
    const auto other = b.find(key);
    if (other == b.end()) {
      out.push_back({key, value, std::nullopt});
    } else if (nlohmann::json(*other) != nlohmann::json(value)) {
      out.push_back({key, value, *other});
    }
  }
  for (const auto& [key, value] : b.items()) {
    if (!a.contains(key)) out.push_back({key, std::nullopt, value});
  }
  return out;
}

// How many differing entries an alignment may look for: its time grows with
// the length of the part that differs times that number, its memory with the
// number squared. Beyond it the traces are too different for an alignment
// to say much.
std::size_t MaxDifferences(std::size_t entries) {
  constexpr std::size_t kWork = 400'000'000, kMost = 4000;
  return std::min(kMost, std::max<std::size_t>(100, kWork / std::max<std::size_t>(entries, 1)));
}

// The shortest edit script between a and b (Myers' O((N+M)D) greedy
// algorithm), after the common beginning and end are set aside: the hunks,
// or nullopt when more than MaxDifferences entries differ. Memory: the
// sequences, and the furthest point of each diagonal for every number of
// differences up to the answer (D*D/2 numbers).
// sameAt(i, j): entry i of a and entry j of b are the same.
template <class SameAt>
std::optional<std::vector<DiffHunk>> Align(std::size_t aSize, std::size_t bSize, const SameAt& sameAt) {
  std::size_t pre = 0;
  while (pre < aSize && pre < bSize && sameAt(pre, pre)) ++pre;
  std::size_t post = 0;
  while (post < aSize - pre && post < bSize - pre && sameAt(aSize - 1 - post, bSize - 1 - post)) ++post;
  const auto n = static_cast<std::ptrdiff_t>(aSize - pre - post);
  const auto m = static_cast<std::ptrdiff_t>(bSize - pre - post);
  if (n == 0 && m == 0) return std::vector<DiffHunk>{};
  if (n == 0 || m == 0) {
    return std::vector<DiffHunk>{{pre, pre + static_cast<std::size_t>(n), pre, pre + static_cast<std::size_t>(m)}};
  }
  const auto same = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    return sameAt(pre + static_cast<std::size_t>(x), pre + static_cast<std::size_t>(y));
  };
  // furthest[d][(k + d) / 2]: the furthest x reached on diagonal k = x - y
  // with d differences.
  std::vector<std::vector<std::ptrdiff_t>> furthest;
  const auto at = [&](std::ptrdiff_t d, std::ptrdiff_t k) {
    return furthest[static_cast<std::size_t>(d)][static_cast<std::size_t>((k + d) / 2)];
  };
  // Whether the d-difference path on diagonal k came down (an entry only
  // in b) from diagonal k + 1, rather than across from k - 1.
  const auto down = [&](std::ptrdiff_t d, std::ptrdiff_t k) {
    return k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1));
  };
  const auto limit = static_cast<std::ptrdiff_t>(
      std::min(MaxDifferences(static_cast<std::size_t>(n + m)), static_cast<std::size_t>(n + m)));
  for (std::ptrdiff_t d = 0; d <= limit; ++d) {
    furthest.emplace_back(static_cast<std::size_t>(d + 1));
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = d == 0 ? 0 : down(d, k) ? at(d - 1, k + 1) : at(d - 1, k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && same(x, y)) ++x, ++y;
      furthest.back()[static_cast<std::size_t>((k + d) / 2)] = x;
      if (x < n || y < m) continue;
      // Found: walk back, one difference a step.
      std::vector<DiffHunk> edits;
      for (std::ptrdiff_t e = d, ek = k; e > 0; --e) {
        const bool fromAbove = down(e, ek);
        const std::ptrdiff_t pk = fromAbove ? ek + 1 : ek - 1;
        const auto px = static_cast<std::size_t>(at(e - 1, pk));
        const auto py = static_cast<std::size_t>(at(e - 1, pk) - pk);
        edits.push_back(fromAbove ? DiffHunk{pre + px, pre + px, pre + py, pre + py + 1}
                                  : DiffHunk{pre + px, pre + px + 1, pre + py, pre + py});
        ek = pk;
      }
      std::vector<DiffHunk> hunks;
      for (auto h = edits.rbegin(); h != edits.rend(); ++h) {
        if (!hunks.empty() && hunks.back().aEnd == h->aBegin && hunks.back().bEnd == h->bBegin) {
          hunks.back().aEnd = h->aEnd;
          hunks.back().bEnd = h->bEnd;
        } else {
          hunks.push_back(*h);
        }
      }
      return hunks;
    }
  }
  return std::nullopt;
}

std::string Line(char mark, const EntryTable& table, const Report& r, std::size_t i) {
  sim::TraceEntry e = table.Entry(r.ids[i]);
  e.timeNs = r.times[i];
  return std::string(1, mark) + " " + sim::FormatEntry(e);
}

// The places where the traces part ways: runs of hunks whose context
// entries meet, each with context entries before and after. Common entries
// are marked ' ', entries only in A '-', only in B '+'.
std::vector<DiffResult::Place> Places(const DiffResult& d, const EntryTable& table, const Report& a, const Report& b,
                                      unsigned context, bool firstOnly) {
  std::vector<DiffResult::Place> places;
  constexpr std::size_t kShown = 12;  // of each side of a long hunk
  const auto side = [&](std::vector<std::string>& out, char mark, const Report& r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < std::min(end, begin + kShown); ++i) out.push_back(Line(mark, table, r, i));
    if (end - begin > kShown)
      out.push_back(std::string(1, mark) + " ... " + std::to_string(end - begin - kShown) + " more");
  };
  for (std::size_t h = 0; h < d.hunks.size();) {
    const DiffHunk& first = d.hunks[h];
    const std::size_t before = std::min<std::size_t>(first.aBegin, context);
    DiffResult::Place place{first.aBegin - before, first.bBegin - before, {}};
    for (std::size_t i = first.aBegin - before; i < first.aBegin; ++i) place.lines.push_back(Line(' ', table, a, i));
    for (;; ++h) {
      const DiffHunk& hunk = d.hunks[h];
      side(place.lines, '-', a, hunk.aBegin, hunk.aEnd);
      side(place.lines, '+', b, hunk.bBegin, hunk.bEnd);
      const std::size_t next = h + 1 < d.hunks.size() ? d.hunks[h + 1].aBegin : a.ids.size();
      // The common entries up to the next hunk: all of them when the two
      // contexts meet, else the context after this one.
      const bool joined = !firstOnly && h + 1 < d.hunks.size() && next - hunk.aEnd <= 2 * std::size_t{context};
      const std::size_t until = joined ? next : std::min(next, hunk.aEnd + context);
      for (std::size_t i = hunk.aEnd; i < until; ++i) place.lines.push_back(Line(' ', table, a, i));
      if (!joined) {
        ++h;
        break;
      }
    }
    places.push_back(std::move(place));
    if (firstOnly) break;
  }
  return places;
}

std::string Value(const std::optional<Json>& v) { return v ? Bounded(v->dump()) : "(none)"; }

}  // namespace

std::size_t DiffResult::OnlyInA() const {
  std::size_t n = 0;
  for (const DiffHunk& h : hunks) n += h.aEnd - h.aBegin;
  return n;
}

std::size_t DiffResult::OnlyInB() const {
  std::size_t n = 0;
  for (const DiffHunk& h : hunks) n += h.bEnd - h.bBegin;
  return n;
}

DiffResult CompareReports(std::istream& a, std::istream& b, const DiffSettings& settings) {
  EntryTable table;
  const Report ra = Read(a, "A", settings, table);
  const Report rb = Read(b, "B", settings, table);
  DiffResult d;
  d.summary = CompareSummaries(ra.summary, rb.summary);
  d.aEntries = ra.ids.size();
  d.bEntries = rb.ids.size();
  const auto same = [&](std::size_t i, std::size_t j) {
    return ra.ids[i] == rb.ids[j] && (!settings.strictTime || ra.times[i] == rb.times[j]);
  };
  if (auto hunks = Align(d.aEntries, d.bEntries, same)) {
    d.hunks = std::move(*hunks);
  } else {
    // Too different to align: from the first difference on, all differs.
    std::size_t first = 0;
    while (first < d.aEntries && first < d.bEntries && same(first, first)) ++first;
    d.hunks = {{first, d.aEntries, first, d.bEntries}};
    d.aligned = false;
  }
  d.places = Places(d, table, ra, rb, settings.context, settings.firstOnly);
  d.firstOnly = settings.firstOnly;
  return d;
}

void PrintDiff(std::ostream& out, const DiffResult& d) {
  if (d.Same()) {
    out << "The reports agree (" << d.aEntries << " trace entries).\n";
    return;
  }
  if (!d.summary.empty()) {
    out << "Summary fields that differ:\n";
    for (const SummaryDifference& s : d.summary) {
      out << "  " << s.field << ": A " << Value(s.a) << ", B " << Value(s.b) << "\n";
    }
  }
  if (d.hunks.empty()) {
    out << "The traces agree (" << d.aEntries << " entries).\n";
    return;
  }
  const DiffHunk& first = d.hunks.front();
  const std::string counts =
      std::to_string(d.aEntries) + " and " + std::to_string(d.bEntries) + " entries; - only in A, + only in B";
  if (d.firstOnly) {
    out << "The traces part ways at entry " << first.aBegin << " of A and " << first.bBegin << " of B (" << counts
        << "):\n";
    for (const std::string& line : d.places.front().lines) out << line << "\n";
  } else {
    out << "The traces part ways in " << d.hunks.size() << (d.hunks.size() == 1 ? " place" : " places") << " ("
        << counts << "):\n";
    for (const DiffResult::Place& place : d.places) {
      out << "@@ entry " << place.a << " of A, " << place.b << " of B @@\n";
      for (const std::string& line : place.lines) out << line << "\n";
    }
  }
  const std::size_t all = d.OnlyInA() + d.OnlyInB();
  out << (d.aligned ? "" : "At most ") << all << (all == 1 ? " entry differs" : " entries differ")
      << " in all: " << d.OnlyInA() << " only in A, " << d.OnlyInB() << " only in B, in " << d.hunks.size()
      << (d.hunks.size() == 1 ? " place" : " places")
      << (d.aligned ? "" : " (too different to align: all from the first difference on)") << ".\n";
}

Json DiffJson(const DiffResult& d) {
  Json j;
  j["same"] = d.Same();
  Json summary = Json::array();
  for (const SummaryDifference& s : d.summary) {
    summary.push_back({{"field", s.field}, {"a", s.a ? *s.a : Json()}, {"b", s.b ? *s.b : Json()}});
  }
  j["summary"] = summary;
  Json trace;
  trace["a_entries"] = d.aEntries;
  trace["b_entries"] = d.bEntries;
  trace["aligned"] = d.aligned;
  trace["only_in_a"] = d.OnlyInA();
  trace["only_in_b"] = d.OnlyInB();
  Json hunks = Json::array();
  for (const DiffHunk& h : d.hunks) {
    hunks.push_back({{"a", h.aBegin}, {"a_count", h.aEnd - h.aBegin}, {"b", h.bBegin}, {"b_count", h.bEnd - h.bBegin}});
  }
  trace["hunks"] = hunks;
  Json places = Json::array();
  for (const DiffResult::Place& place : d.places)
    places.push_back({{"a", place.a}, {"b", place.b}, {"lines", place.lines}});
  trace["places"] = places;
  j["trace"] = trace;
  return j;
}

}  // namespace brisel_sim
