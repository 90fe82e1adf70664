// Runs the shipped driver image under QEMU with our own firmware
// (bin/qemu/BriselQemu-<variant>.bin, see Qemu/README.md), one QEMU process
// per run, and collects what came out:
//   - both UARTs, captured to files;
//   - the firmware's log port (QEMU's isa-debugcon at 0xE9): every service
//     call and every report line;
//   - QEMU's own record of every port access that reached a device or the
//     unassigned I/O space (its memory_region_ops trace events), from which
//     the accesses made by the driver are cut out by the firmware's log
//     lines that come right before and after them.
// Under CTest, runs with the same inputs are shared between the cases that
// need them (RunQemu, BRISEL_QEMU_RUNS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qemutest {

struct PortAccess {
  bool write = false;
  unsigned port = 0;
  std::uint64_t value = 0;
  unsigned size = 0;  // bytes
  friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

std::string Describe(const PortAccess& a);
std::string Describe(const std::vector<PortAccess>& accesses);

// The PCI UART card behind a PCI-to-PCI bridge at 00:1C.0, as the PCI build
// variants name the path (the card lands on the bridge's secondary bus 1).
inline constexpr const char* kPciUartBehindBridge =
    "-device pci-bridge,id=bridge1c,chassis_nr=1,addr=0x1c "
    "-device pci-serial,bus=bridge1c,addr=0x0";

struct QemuRun {
  std::string machine;
  std::string append;
  int status = -1;        // QEMU's exit status
  bool timedOut = false;  // killed by the time bound
  std::string com1, com2, log, qemuErrors;
  // Port accesses after the firmware started, without the log port and
  // without the firmware's report lines (which it writes to the first UART
  // within a log line).
  std::vector<PortAccess> accesses;
  // Each log line with the index into accesses at which it ended.
  std::vector<std::pair<std::string, std::size_t>> logLines;

  // The firmware's report lines (first UART, "BRISEL-FW: " removed).
  std::vector<std::string> Reports() const;
  // The first report line that starts with prefix, or nullopt.
  std::optional<std::string> Report(const std::string& prefix) const;
  // What the first UART received apart from the firmware's report lines.
  std::string DriverTextOnCom1() const;
  // Port accesses between the first log line starting with `from` and the
  // next log line starting with `to` (or the end of the run), the
  // firmware's exit port excluded.
  std::vector<PortAccess> AccessesBetween(const std::string& from, const std::string& to) const;
  // The driver's accesses during its load, and during ResetSystem.
  std::vector<PortAccess> LoadAccesses() const { return AccessesBetween("enter image", "BRISEL-FW: before"); }
  std::vector<PortAccess> ResetAccesses() const {
    return AccessesBetween("BRISEL-FW: calling ResetSystem", "BRISEL-FW: done");
  }
  // The log lines of the service calls (the "svc ..." lines).
  std::vector<std::string> ServiceCalls() const;
  // Everything, for failure messages.
  std::string Summary() const;
};

// Exit status of QEMU when the guest reset the machine under -no-reboot,
// and when our firmware ended the run through isa-debug-exit.
inline constexpr int kExitOnReset = 0;
inline constexpr int kExitFirmwareDone = (0x10 << 1) | 1;   // 33
inline constexpr int kExitFirmwareFault = (0x11 << 1) | 1;  // 35

// The QEMU binary on PATH, or empty.
std::string QemuBinary();

// One run: machine "q35" or "pc", the firmware of variant, the kernel
// command line append, extra QEMU arguments.
QemuRun RunQemu(const std::string& machine, const std::string& append, const std::string& variant = "default",
                const std::string& extraArguments = "");

}  // namespace qemutest
