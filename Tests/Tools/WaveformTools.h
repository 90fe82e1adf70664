// Reading our Value Change Dumps with tools we did not write: sigrok-cli's
// UART decoder and GTKWave's converters (vcd2fst, fst2vcd), run as a user
// runs them, headless; and a small reader of the file's signals, to compare
// two files change by change.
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
#include "Tests/TestRegex.h"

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

// sigrok-cli 0.7.2 with libsigrok 0.5.2 (what Debian ships) reads only 1-bit
// signals from a VCD, and stops reading at the first value of a wider one
// ("Unexpected vector format"). Its copy of the file goes without those
// value lines; the 1-bit signals' lines are untouched.
inline std::string OneBitSignalsOnly(const std::string& vcd) {
  static const testregex::Regex kVectorValue("^[bB][01xXzZ]{2,} .*$\n?", true);
  return kVectorValue.Replace(vcd, "");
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
  const std::string input = TempFile("sigrok.vcd");
  Spit(input, OneBitSignalsOnly(Slurp(path)));
  const std::string reader = "sigrok-cli -i '" + input + "' -I vcd:downsample=10";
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

// The changes of signal name as (time, value) with values as numbers.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> Values(const Signals& signals, const std::string& name) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [time, bits] : signals.at(name).changes) out.push_back({time, std::stoull(bits, nullptr, 2)});
  return out;
}

}  // namespace waveform
