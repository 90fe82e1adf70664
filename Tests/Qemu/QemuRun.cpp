#include "Tests/Qemu/QemuRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>
#include <sstream>

namespace qemutest {

namespace {

constexpr const char* kReportPrefix = "BRISEL-FW: ";
constexpr unsigned kLogPort = 0xE9;        // the firmware's isa-debugcon
constexpr unsigned kDebugExitPort = 0xF4;  // isa-debug-exit
constexpr int kTimeBoundSeconds = 60;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// The number after `key` in line ("... addr 0xcf9 ..."), read in base; false
// when the key is missing or no digit follows it.
bool Field(const std::string& line, const char* key, int base, std::uint64_t& value) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const char* digits = line.c_str() + at + std::char_traits<char>::length(key);
  char* stop = nullptr;
  value = std::strtoull(digits, &stop, base);
  return stop != digits;
}

// QEMU's trace lines of port accesses look like
//   memory_region_ops_write cpu 0 mr 0x... addr 0xcf9 value 0x6 size 1 name 'lpc-reset-control'
// (a read of an unassigned port shows all ones in 64 bits, cut here to the
// access size; accesses from no processor show cpu -1 and are not the
// guest's). Accesses before the firmware's first log port write belong to
// the BIOS that QEMU ran first and are dropped; the log port's own writes
// become logLines instead. A trace holds thousands of lines, most of them
// the BIOS's: they are read field by field, not through a regular
// expression, which costs more than the QEMU run in a sanitized build.
void ParseTrace(const std::string& text, QemuRun& run) {
  static const std::string kRead = "memory_region_ops_read cpu ", kWrite = "memory_region_ops_write cpu ";
  bool started = false;
  std::string current;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    PortAccess a;
    std::size_t cpu = line.find(kRead);
    if (cpu != std::string::npos) {
      cpu += kRead.size();
    } else if ((cpu = line.find(kWrite)) != std::string::npos) {
      cpu += kWrite.size();
      a.write = true;
    } else {
      continue;
    }
    if (cpu >= line.size() || !std::isdigit(static_cast<unsigned char>(line[cpu]))) continue;
    std::uint64_t port = 0, size = 0;
    const std::size_t name = line.find(" name '");
    if (name == std::string::npos || !Field(line, " addr 0x", 16, port) || !Field(line, " value 0x", 16, a.value) ||
        !Field(line, " size ", 10, size)) {
      continue;
    }
    a.port = static_cast<unsigned>(port);
    a.size = static_cast<unsigned>(size);
    if (line.compare(name + 7, 13, "isa-debugcon'") == 0 || (a.write && port == kLogPort)) {
      started = true;
      if (a.value == '\n') {
        run.logLines.emplace_back(current, run.accesses.size());
        current.clear();
      } else {
        current += static_cast<char>(a.value);
      }
      continue;
    }
    // Accesses while a log line is being written are the firmware's report
    // going to the first UART.
    if (!started || !current.empty()) continue;
    // Port I/O only (the I/O space is 64 KiB); memory-mapped accesses of
    // the machine's devices are not the driver's business here.
    if (port > 0xFFFF) continue;
    if (a.size < 8) a.value &= (1ull << (8 * a.size)) - 1;
    run.accesses.push_back(a);
  }
}

}  // namespace

std::string Describe(const PortAccess& a) {
  return std::string(a.write ? "out" : "in") + std::to_string(8 * a.size) + "(" + Hex(a.port) + ", " + Hex(a.value) +
         ")";
}

std::string Describe(const std::vector<PortAccess>& accesses) {
  std::string s;
  for (const PortAccess& a : accesses) s += "  " + Describe(a) + "\n";
  return s;
}

std::vector<std::string> QemuRun::Reports() const {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(com1)) {
    if (StartsWith(line, kReportPrefix)) out.push_back(line.substr(std::string(kReportPrefix).size()));
  }
  return out;
}

std::optional<std::string> QemuRun::Report(const std::string& prefix) const {
  for (const std::string& r : Reports()) {
    if (StartsWith(r, prefix)) return r;
  }
  return std::nullopt;
}

std::string QemuRun::DriverTextOnCom1() const {
  // The report lines start at the beginning of a line and end in CR LF;
  // everything else is the driver's, byte for byte.
  std::string out;
  std::size_t at = 0;
  while (at < com1.size()) {
    std::size_t end = com1.find('\n', at);
    end = end == std::string::npos ? com1.size() : end + 1;
    const std::string line = com1.substr(at, end - at);
    if (!StartsWith(line, kReportPrefix)) out += line;
    at = end;
  }
  return out;
}

std::vector<PortAccess> QemuRun::AccessesBetween(const std::string& from, const std::string& to) const {
  std::size_t begin = 0, end = accesses.size();
  bool found = false;
  for (const auto& [line, index] : logLines) {
    if (!found && StartsWith(line, from)) {
      begin = index;
      found = true;
    } else if (found && StartsWith(line, to)) {
      end = index;
      break;
    }
  }
  if (!found) return {};
  std::vector<PortAccess> out;
  for (std::size_t i = begin; i < end; ++i) {
    if (accesses[i].port != kDebugExitPort) out.push_back(accesses[i]);
  }
  return out;
}

std::vector<std::string> QemuRun::ServiceCalls() const {
  std::vector<std::string> out;
  for (const auto& [line, index] : logLines) {
    if (StartsWith(line, "svc ")) out.push_back(line.substr(4));
  }
  return out;
}

std::string QemuRun::Summary() const {
  std::string s = "qemu -machine " + machine + " -append '" + append + "': exit status " + std::to_string(status) +
                  (timedOut ? " (killed by the time bound)" : "") + "\n--- first UART:\n" + com1 +
                  "--- second UART:\n" + com2 + "--- firmware log:\n" + log;
  if (!qemuErrors.empty()) s += "--- QEMU's messages:\n" + qemuErrors;
  return s;
}

std::string QemuBinary() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// Runs QEMU with its files in dir (which exists) and writes QEMU's exit
// status to dir/status once it has ended.
void RunInto(const std::string& dir, const std::string& machine, const std::string& append, const std::string& variant,
             const std::string& extraArguments) {
  const std::string firmware = std::string(BRISEL_QEMU_FIRMWARE_DIR) + "/BriselQemu-" + variant + ".bin";
  // -no-reboot: a reset of the guest ends QEMU (exit status 0).
  // -nodefaults: no NIC (and no option ROM), no VGA; the two UARTs, the
  // exit device and the log port are added by hand.
  const std::string command =
      "timeout " + std::to_string(kTimeBoundSeconds) + " '" + QemuBinary() + "' -machine " + machine +
      " -accel tcg -m 128 -nodefaults -display none -no-reboot" + " -serial file:" + dir + "/com1" +
      " -serial file:" + dir + "/com2" + " -device isa-debug-exit,iobase=0xf4,iosize=4" +
      " -chardev file,id=log,path=" + dir + "/log" + " -device isa-debugcon,iobase=0xe9,chardev=log" +
      " -trace 'memory_region_ops_*' -D " + dir + "/trace " + extraArguments + " -kernel '" + firmware + "' -append '" +
      append + "' </dev/null >" + dir + "/stdout 2>" + dir + "/stderr";
  const int raw = std::system(command.c_str());
  std::ofstream(dir + "/status") << (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
}

QemuRun Collect(const std::string& dir, const std::string& machine, const std::string& append) {
  QemuRun run;
  run.machine = machine;
  run.append = append;
  std::ifstream(dir + "/status") >> run.status;
  run.timedOut = run.status == 124;
  run.com1 = Slurp(dir + "/com1");
  run.com2 = Slurp(dir + "/com2");
  run.log = Slurp(dir + "/log");
  run.qemuErrors = Slurp(dir + "/stderr") + Slurp(dir + "/stdout");
  ParseTrace(Slurp(dir + "/trace"), run);
  return run;
}

// Cases that boot QEMU with the same inputs share one run when
// BRISEL_QEMU_RUNS names a folder: CTest sets it for its tests and empties
// the folder first in each of its invocations (Tests/Qemu/CMakeLists.txt),
// so a run is never older than the build it tests. The
// two simulator loaders compare against the same QEMU run, and several
// reset and console cases boot what an agreement case boots; each case
// still makes all of its own checks on the run. The first case to need a
// run makes it while holding the entry's lock; a case that needs it too
// waits on the lock, without using the processor, and reads the files.
QemuRun SharedRun(const std::string& folder, const std::string& machine, const std::string& append,
                  const std::string& variant, const std::string& extraArguments) {
  const std::string key = machine + "\n" + append + "\n" + variant + "\n" + extraArguments + "\n";
  const std::string entry = folder + "/" + Hex(std::hash<std::string>{}(key));
  std::filesystem::create_directories(folder);
  const int lock = open((entry + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << entry << ".lock";
    if (lock >= 0) close(lock);
    return {};
  }
  // Another key with the same hash: its entry is made again for this one.
  if (!std::filesystem::exists(entry + "/status") || Slurp(entry + "/key") != key) {
    std::filesystem::remove_all(entry);
    std::filesystem::create_directories(entry);
    std::ofstream(entry + "/key") << key;
    RunInto(entry, machine, append, variant, extraArguments);
  }
  QemuRun run = Collect(entry, machine, append);
  close(lock);
  return run;
}

}  // namespace

QemuRun RunQemu(const std::string& machine, const std::string& append, const std::string& variant,
                const std::string& extraArguments) {
  const char* shared = std::getenv("BRISEL_QEMU_RUNS");
  if (shared != nullptr && *shared != '\0') return SharedRun(shared, machine, append, variant, extraArguments);

  static std::atomic<unsigned> counter{0};
  const std::string dir =
      ::testing::TempDir() + "/brisel-qemu-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  RunInto(dir, machine, append, variant, extraArguments);
  QemuRun run = Collect(dir, machine, append);
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace qemutest
