// brisel-sim diff A B: compares two reports written by --json --trace. The
// summary fields (everything but the trace) compare as values; the traces
// are aligned entry by entry with a shortest edit script (Myers' algorithm
// in linear space), so that one inserted access makes that one entry differ
// and not everything after it.
//
// A report is read as a stream, nested at most kMaxReportDepth levels deep
// (deeper is bad input): each trace entry is reduced to a number
// standing for its content (the virtual time and the ignored fields left
// out) and its time as it is parsed, so a trace of millions of entries takes
// a few bytes an entry.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel_sim {

// A report that cannot be compared (not JSON, not a report, no trace).
class DiffInputError : public std::runtime_error {
 public:
  explicit DiffInputError(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr int kMaxReportDepth = 64;

struct DiffSettings {
  bool strictTime = false;  // compare the entries' virtual times too
  // FIELD: a summary field and a key of every trace entry; NAME.KEY: the
  // key of the trace entries whose kind or name (service, event, cpu op) is
  // NAME, e.g. ConvertPointer.value.
  std::vector<std::string> ignore;
  unsigned context = 3;    // entries shown around each place that differs
  bool firstOnly = false;  // show the first place only
};

// A run of entries that differ: a[aBegin, aEnd) in A stands where
// b[bBegin, bEnd) stands in B (either may be empty).
struct DiffHunk {
  std::size_t aBegin, aEnd, bBegin, bEnd;
};

struct SummaryDifference {
  std::string field;
  std::optional<nlohmann::ordered_json> a, b;  // empty: not in that report
};

struct DiffResult {
  std::vector<SummaryDifference> summary;
  std::size_t aEntries = 0, bEntries = 0;
  std::vector<DiffHunk> hunks;  // in order; empty when the traces agree
  // false when the traces differ in too many entries to align at a
  // bounded cost: hunks then holds one hunk from the first difference to
  // the ends, and the counts are an upper bound.
  bool aligned = true;
  // Where the traces part ways, as shown: hunks whose context meets are
  // one place. Each place's first entry in A and B (its first line's), and
  // its lines: the readable trace with context; none when the traces agree,
  // only the first with DiffSettings::firstOnly.
  struct Place {
    std::size_t a, b;
    std::vector<std::string> lines;
  };
  std::vector<Place> places;
  bool firstOnly = false;

  bool Same() const { return summary.empty() && hunks.empty(); }
  std::size_t OnlyInA() const;
  std::size_t OnlyInB() const;
};

// Throws DiffInputError naming which report ("A" or "B") is bad.
DiffResult CompareReports(std::istream& a, std::istream& b, const DiffSettings& settings);

void PrintDiff(std::ostream& out, const DiffResult& result);
nlohmann::ordered_json DiffJson(const DiffResult& result);

}  // namespace brisel_sim
