// Reading our Value Change Dumps with tools we did not write, as a user runs
// them, on the file as written: sigrok-cli's UART decoder, GTKWave's
// converters (vcd2fst, fst2vcd) and GTKWave itself (headless, under
// xvfb-run, driven by a Tcl script); and a small reader of the file's
// signals, to compare two files change by change.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Tests/TempFiles.h"

namespace waveform {

struct Run {
  int status = -1;
  std::string out;  // stdout, as bytes
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file name in the test process's own temporary folder (TempFiles.h).
inline std::string TempFile(const std::string& name) { return testfiles::TempPath("waveform-" + name); }

// Runs a shell command line (its words quoted by the caller).
inline Run Shell(const std::string& command) {
  const std::string base = TempFile("shell");
  const int raw = std::system((command + " >'" + base + ".out' 2>'" + base + ".err' </dev/null").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(base + ".out"), Slurp(base + ".err")};
}

// Fails the test when a tool the suite relies on is missing.
inline bool Have(const std::string& tool, const std::string& package) {
  if (Shell("command -v '" + tool + "'").status == 0) return true;
  ADD_FAILURE() << tool << " is not installed (not on PATH): install the Debian package " << package
                << " (Tools/setup.sh, which bash .ci/run calls, installs it).";
  return false;
}

// What sigrok's UART decoder reads on signal (a reference name) of the VCD
// file at path: the data bytes, and every warning it raised (framing and
// parity errors). options: extra decoder options, e.g. ":parity=even".
struct Decoded {
  std::string bytes;
  std::string warnings;
};

//
// sigrok's VCD reader makes a sample of every time unit of the file (our
// files count in nanoseconds) from its first change to its last: a message
// at 9600 bit/s, some 60 ms of line, was 60 million samples and 0.9 s of
// processor time a run. It reads at a tenth of that rate (downsample=10,
// 100 MHz) and decodes the same bytes and warnings: a bit is still 868
// samples at 115200 bit/s, and the decoder samples each one in its middle.
// The edges' exact times, to the nanosecond, are the tests' own checks
// (ReadVcd, Values).
inline Decoded DecodeUart(const std::string& path, const std::string& signal, unsigned baud,
                          const std::string& options = "") {
  const std::string reader = "sigrok-cli -i '" + path + "' -I vcd:downsample=10";
  const std::string decoder = "uart:tx=" + signal + ":baudrate=" + std::to_string(baud) + options;
  Decoded d;
  const Run bytes = Shell(reader + " -P '" + decoder + "' -B uart=tx");
  EXPECT_EQ(bytes.status, 0) << bytes.err;
  d.bytes = bytes.out;
  const Run warnings = Shell(reader + " -P '" + decoder + "' -A uart=tx-warnings:tx-parity-err:tx-break");
  EXPECT_EQ(warnings.status, 0) << warnings.err;
  d.warnings = warnings.out;
  return d;
}

// The bytes that the README's command decodes on signal, exactly as a user
// types it: sigrok-cli -i FILE -P uart:rx=SIGNAL:baudrate=BAUD -A
// uart=rx-data, which prints a line "uart-1: XX" (hex) a byte.
inline std::string SigrokRxData(const std::string& path, const std::string& signal, unsigned baud) {
  const Run r = Shell("sigrok-cli -i '" + path + "' -P uart:rx=" + signal + ":baudrate=" + std::to_string(baud) +
                      " -A uart=rx-data");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string bytes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("uart-1: ", 0) != 0 || line.size() != 10) {
      ADD_FAILURE() << "sigrok-cli printed '" << line << "'";
      continue;
    }
    bytes += static_cast<char>(std::stoul(line.substr(8), nullptr, 16));
  }
  return bytes;
}

// GTKWave opening file (a VCD or a save file) with no display of its own
// (xvfb-run) and running the Tcl script tcl, which must end with
// gtkwave::/File/Quit; returns what the script printed.
inline std::string Gtkwave(const std::string& file, const std::string& tcl) {
  const std::string script = TempFile("gtkwave.tcl");
  Spit(script, tcl);
  const Run r = Shell("timeout 60 xvfb-run -a gtkwave -S '" + script + "' '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// vcd2fst then fst2vcd; returns the VCD that comes back.
inline std::string FstRoundTrip(const std::string& path) {
  const std::string fst = TempFile("round-trip.fst");
  const std::string back = TempFile("round-trip.vcd");
  const Run to = Shell("vcd2fst '" + path + "' '" + fst + "'");
  EXPECT_EQ(to.status, 0) << to.err;
  const Run from = Shell("fst2vcd -o '" + back + "' '" + fst + "'");
  EXPECT_EQ(from.status, 0) << from.err;
  return back;
}

// A VCD's signals by reference name: width, kind and every change (time,
// value as a number; 'x' bits give an empty value), the initial value at 0.
struct SignalChanges {
  std::string kind;  // wire, event, ...
  unsigned width = 0;
  std::vector<std::pair<std::uint64_t, std::string>> changes;  // value: binary digits without leading zeros
  friend bool operator==(const SignalChanges&, const SignalChanges&) = default;
};
using Signals = std::map<std::string, SignalChanges>;

inline std::string Normal(std::string bits) {
  const auto first = bits.find_first_not_of('0');
  return first == std::string::npos ? "0" : bits.substr(first);
}

inline Signals ReadVcd(const std::string& path) {
  std::istringstream in(Slurp(path));
  Signals signals;
  std::map<std::string, std::string> byId;
  std::string word;
  std::uint64_t time = 0;
  while (in >> word) {
    if (word == "$var") {
      std::string kind, width, id, name, end;
      in >> kind >> width >> id >> name >> end;
      while (end != "$end") in >> end;  // a bit range may follow the name
      byId[id] = name;
      signals[name].kind = kind;
      signals[name].width = static_cast<unsigned>(std::stoul(width));
    } else if (word[0] == '#') {
      time = std::stoull(word.substr(1));
    } else if (word[0] == 'b' || word[0] == 'B') {
      std::string id;
      in >> id;
      signals[byId.at(id)].changes.push_back({time, Normal(word.substr(1))});
    } else if (word.size() >= 2 && std::string("01xXzZ").find(word[0]) != std::string::npos) {
      signals[byId.at(word.substr(1))].changes.push_back({time, std::string(1, word[0])});
    } else if (word[0] == '$' && word != "$dumpvars" && word != "$end") {
      while (in >> word && word != "$end") {  // a section's text: $date, $version, $comment, ...
      }
    }
  }
  return signals;
}

// The changes of signal name as (time, value) with values as numbers: a
// 1-bit signal's, or of a value written as its bits name[0] (least
// significant) to name[N-1], the value at each time one of them changes
// (times when a bit is unknown are left out; a value after them counts
// again, even when it is the value before).
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> Values(const Signals& signals, const std::string& name) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (signals.count(name) != 0) {
    for (const auto& [time, bits] : signals.at(name).changes) out.push_back({time, std::stoull(bits, nullptr, 2)});
    return out;
  }
  // time -> (bit, level)
  std::multimap<std::uint64_t, std::pair<unsigned, char>> changes;
  unsigned width = 0;
  for (; signals.count(name + "[" + std::to_string(width) + "]") != 0; ++width) {
    const SignalChanges& bit = signals.at(name + "[" + std::to_string(width) + "]");
    EXPECT_EQ(bit.width, 1u) << name << "[" << width << "]";
    for (const auto& [time, level] : bit.changes) changes.insert({time, {width, level[0]}});
  }
  EXPECT_GT(width, 0u) << "no signal " << name << " nor " << name << "[0]";
  std::string levels(width, 'x');
  bool gap = true;  // unknown since the last value
  for (auto it = changes.begin(); it != changes.end();) {
    const std::uint64_t time = it->first;
    for (; it != changes.end() && it->first == time; ++it) levels[it->second.first] = it->second.second;
    if (levels.find_first_not_of("01") != std::string::npos) {
      gap = true;
      continue;
    }
    std::uint64_t value = 0;
    for (unsigned b = 0; b < width; ++b) value |= std::uint64_t{levels[b] == '1'} << b;
    if (gap || out.back().second != value) out.push_back({time, value});
    gap = false;
  }
  return out;
}

}  // namespace waveform
