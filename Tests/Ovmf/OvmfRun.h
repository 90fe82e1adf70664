// Runs the shipped driver image under OVMF (Debian's prebuilt UEFI firmware
// for QEMU), one QEMU process per run (Ovmf/README.md):
//   - the firmware's code (Debian's, or the copy with Brisel in its flash
//     in place of OVMF's reset driver), and a fresh copy of its variable
//     store;
//   - a FAT drive (QEMU's directory drive) with a copy of the driver image,
//     its print level patched into the copy, our UEFI applications, for the
//     kernel cases Debian's cloud kernel and our initramfs, and a
//     startup.nsh that the firmware's shell runs;
//   - both UARTs captured to files, QEMU's QMP events to a file (a reset
//     and a power-off end QEMU alike under -no-reboot; the SHUTDOWN event's
//     reason tells them apart), a time
//     bound, and texts on the first UART that end the run at once (a
//     kernel oops, a firmware exception);
//   - a key typed on the first UART when the shell counts down before
//     startup.nsh, so that the script runs at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovmftest {

// What the driver prints for each reset (followed by the type's number),
// QEMU's exit status when the board resets (-no-reboot), and the reasons of
// QMP's SHUTDOWN event for a reset and a power-off by the guest: the cases
// of every program expect them (a power-off by the guest is
// "guest-shutdown").
inline constexpr const char* kResetMessage = "[ZelBrisel] ResetSystem invoked:  ResetType = ";
inline constexpr int kExitOnReset = 0;
inline constexpr const char* kGuestReset = "guest-reset";
// UEFI status codes as our applications print them.
inline constexpr const char* kNotFound = "0x800000000000000e";          // EFI_NOT_FOUND
inline constexpr const char* kInvalidParameter = "0x8000000000000002";  // EFI_INVALID_PARAMETER
inline constexpr const char* kAlreadyStarted = "0x8000000000000014";    // EFI_ALREADY_STARTED
// OVMF's exception handler's first line.
inline constexpr const char* kFirmwareException = "!!!! X64 Exception";

struct OvmfCase {
  std::string machine = "q35";
  // Boot the flash image with this variant of Brisel in it
  // (bin/ovmf/OVMF_CODE_4M-Brisel-VARIANT.fd) instead of Debian's; empty:
  // Debian's.
  std::string flash;
  int processors = 1;
  // The print level patched into the image copy (PcdDebugPrintErrorLevel);
  // empty: the image as built.
  std::string level = "0x80000040";
  // startup.nsh, after "fs0:".
  std::vector<std::string> script;
  // Put the kernel and the initramfs on the drive.
  bool kernel = false;
  // More files for the drive: {file, its path on the drive with '/'}.
  std::vector<std::pair<std::string, std::string>> files;
  // Keep the variable store as the run left it (OvmfRun::variables).
  bool keepVariables = false;
  // An NVMe controller with a small blank disk, and QEMU tracing when the
  // controller is told to shut down (the line
  // "pci_nvme_mmio_shutdown_set ..." in OvmfRun::qemuErrors).
  bool nvme = false;
  // Any of these on the first UART ends the run (QEMU is killed); so does
  // a second start of the firmware's shell in the same run.
  std::vector<std::string> stopOn;
  int timeBoundSeconds = 60;
};

struct OvmfRun {
  OvmfCase what;
  int status = -1;        // QEMU's exit status; -1 when it was killed
  bool timedOut = false;  // killed by the time bound
  std::string stoppedOn;  // the stopOn text that ended the run, if one did
  // The reason of QMP's SHUTDOWN event ("guest-reset", "guest-shutdown"),
  // empty when there was none.
  std::string shutdownReason;
  std::string variables;  // the variable store after the run, if kept
  // What each UART received, with the terminal's escape sequences and the
  // carriage returns taken out.
  std::string com1, com2;
  std::string qemuErrors;

  // The lines of the first UART that start with prefix.
  std::vector<std::string> Lines(const std::string& prefix) const;
  // The first such line, or nullopt.
  std::optional<std::string> Line(const std::string& prefix) const;
  std::string Summary() const;
};

// Where the lane's inputs are, and whether they are there: an empty string
// when everything a run needs is present, else what is missing and how to
// get it.
std::string MissingFirmware();
std::string MissingKernel();
std::string MissingFlash(const std::string& variant);

OvmfRun RunOvmf(const OvmfCase& c);

// How often text occurs in haystack, and where the first occurrence after
// the first occurrence of anchor starts (npos when either is missing).
std::size_t Count(const std::string& haystack, const std::string& text);
// stoppedOn after a second start of the shell.
inline constexpr const char* kSecondBootStop = "a second boot";
std::size_t FindAfter(const std::string& haystack, const std::string& anchor, const std::string& text);
// The number after "name=0x" in line, 0 when there is none.
std::uint64_t HexField(const std::string& line, const std::string& name);

}  // namespace ovmftest
