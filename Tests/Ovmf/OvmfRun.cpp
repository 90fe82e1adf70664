#include "Tests/Ovmf/OvmfRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Tests/TestRegex.h"

namespace ovmftest {

namespace fs = std::filesystem;

namespace {

const std::string kFirmwareCode = std::string(BRISEL_OVMF_FIRMWARE_DIR) + "/OVMF_CODE_4M.fd";
const std::string kFirmwareVars = std::string(BRISEL_OVMF_FIRMWARE_DIR) + "/OVMF_VARS_4M.fd";

// The firmware's boot manager starts the shell once a boot.
constexpr const char* kSecondBoot = "BdsDxe: starting Boot0002";
// The shell's countdown before startup.nsh ("Press ESC in 5 seconds to skip
// startup.nsh or any other key to continue."): the processor spins through
// it under software emulation, about 5 s of a core per run.
constexpr const char* kCountdown = " seconds to skip ";
// The key the harness types to end the countdown at once: any key but ESC
// runs startup.nsh.
constexpr char kContinueKey = ' ';

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell's console is a terminal: colours, cursor moves and screen
// clears are escape sequences, and lines end in CR LF.
std::string Plain(const std::string& raw) {
  static const testregex::Regex kEscape("\x1b\\[[0-9;=?]*[A-Za-z]");
  std::string text = kEscape.Replace(raw, "");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The flash image with a variant of Brisel in it (Ovmf/CMakeLists.txt).
std::string FlashImage(const std::string& variant) {
  return std::string(BRISEL_OVMF_DIR) + "/OVMF_CODE_4M-Brisel-" + variant + ".fd";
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

void Copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The image copy for the drive, its print level patched by the build's
// tool, as a firmware build patches a module.
void PlaceImage(const OvmfCase& c, const std::string& to) {
  const std::string image = std::string(BRISEL_IMAGE_DIR) + "/Brisel-default.efi";
  if (c.level.empty()) {
    Copy(image, to);
    return;
  }
  const std::string command =
      "'" + std::string(BRISEL_PATCH_IMAGE) + "' '" + image + "' '" + to + "' PcdDebugPrintErrorLevel=" + c.level;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

std::vector<std::string> OvmfRun::Lines(const std::string& prefix) const {
  std::vector<std::string> out;
  std::istringstream in(com1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

std::optional<std::string> OvmfRun::Line(const std::string& prefix) const {
  const auto lines = Lines(prefix);
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

std::string OvmfRun::Summary() const {
  std::string s = "OVMF" + (what.flash.empty() ? std::string() : " with Brisel (" + what.flash + ") in its flash") +
                  " on " + what.machine + ", level " + (what.level.empty() ? "as built" : what.level) +
                  ", startup.nsh:\n";
  for (const std::string& line : what.script) s += "  " + line + "\n";
  s += "QEMU exit status " + std::to_string(status) + (timedOut ? " (killed by the time bound)" : "") +
       (stoppedOn.empty() ? "" : " (stopped on \"" + stoppedOn + "\")") +
       (shutdownReason.empty() ? ", no SHUTDOWN event" : ", SHUTDOWN event reason " + shutdownReason) +
       "\n--- first UART:\n" + com1 + "\n--- second UART:\n" + com2 + "\n";
  if (!qemuErrors.empty()) s += "--- QEMU's messages:\n" + qemuErrors;
  return s;
}

std::string MissingFirmware() {
  if (QemuBinary().empty()) {
    return "qemu-system-x86_64 is not on PATH: install the Debian package qemu-system-x86 (bash .ci/run does)";
  }
  if (!fs::exists(kFirmwareCode) || !fs::exists(kFirmwareVars)) {
    return kFirmwareCode + " or " + kFirmwareVars + " is missing: install the Debian package ovmf (bash .ci/run does)";
  }
  return "";
}

std::string MissingFlash(const std::string& variant) {
  if (!fs::exists(FlashImage(variant))) {
    return FlashImage(variant) + " is missing: the build makes it from " + kFirmwareCode +
           " with brisel-fw (install the Debian package ovmf, then build again)";
  }
  return "";
}

std::string MissingKernel() {
  if (!fs::exists(BRISEL_LINUX_KERNEL)) {
    return std::string("the Linux kernel is not at ") + BRISEL_LINUX_KERNEL +
           ": bash Tools/setup.sh fetches Debian's cloud kernel there (it needs Debian's package archive)";
  }
  return "";
}

std::size_t Count(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

std::size_t FindAfter(const std::string& haystack, const std::string& anchor, const std::string& text) {
  const std::size_t a = haystack.find(anchor);
  if (a == std::string::npos) return std::string::npos;
  return haystack.find(text, a + anchor.size());
}

std::uint64_t HexField(const std::string& line, const std::string& name) {
  const auto m = testregex::Regex(name + "=(0x[0-9a-fA-F]+)").Search(line);
  if (!m) return 0;
  return std::stoull((*m)[1], nullptr, 16);
}

OvmfRun RunOvmf(const OvmfCase& c) {
  static int counter = 0;
  OvmfRun run;
  run.what = c;
  const std::string dir =
      ::testing::TempDir() + "/brisel-ovmf-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const std::string drive = dir + "/drive";
  fs::remove_all(dir);
  fs::create_directories(drive);

  PlaceImage(c, drive + "/Brisel.efi");
  for (const char* app : {"RemoveResetArch.efi", "BriselProbe.efi", "ResetNotifyProbe.efi"}) {
    Copy(std::string(BRISEL_OVMF_DIR) + "/" + app, drive + "/" + app);
  }
  if (c.kernel) {
    Copy(BRISEL_LINUX_KERNEL, drive + "/vmlinuz");
    Copy(std::string(BRISEL_OVMF_DIR) + "/initramfs.img", drive + "/initramfs.img");
  }
  for (const auto& [from, to] : c.files) {
    fs::create_directories(fs::path(drive + "/" + to).parent_path());
    Copy(from, drive + "/" + to);
  }
  {
    std::ofstream script(drive + "/startup.nsh", std::ios::binary);
    script << "fs0:\r\n";
    for (const std::string& line : c.script) script << line << "\r\n";
  }
  // The variable store is written by the firmware: each run has its own.
  Copy(kFirmwareVars, dir + "/vars.fd");

  // The first UART is a pipe device: QEMU writes what the guest sends to
  // com1.out (a plain file, read as the run goes) and reads the guest's
  // input from com1.in, a FIFO that the harness holds open for writing
  // (open read-write: neither side waits for the other to open it).
  const std::string com1 = dir + "/com1.out";
  std::ofstream(com1, std::ios::binary).flush();
  const std::string keys = dir + "/com1.in";
  if (mkfifo(keys.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << keys;
  const int keyboard = open(keys.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(keyboard, 0) << "open " << keys;
  // QMP on a pipe device the same way: its events go to qmp.out once the
  // capabilities command, written ahead, has been read.
  const std::string qmp = dir + "/qmp.out";
  std::ofstream(qmp, std::ios::binary).flush();
  const std::string qmpIn = dir + "/qmp.in";
  if (mkfifo(qmpIn.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << qmpIn;
  const int monitor = open(qmpIn.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(monitor, 0) << "open " << qmpIn;
  static const char kCapabilities[] = "{\"execute\": \"qmp_capabilities\"}\n";
  if (monitor >= 0) EXPECT_EQ(write(monitor, kCapabilities, sizeof kCapabilities - 1), sizeof kCapabilities - 1);

  // Software emulation (TCG): see Ovmf/README.md for why not KVM.
  const std::vector<std::string> arguments = {
      QemuBinary(),
      "-machine",
      c.machine,
      "-accel",
      "tcg",
      "-m",
      "512",
      "-smp",
      std::to_string(c.processors),
      "-nodefaults",
      "-display",
      "none",
      "-no-reboot",
      "-drive",
      "if=pflash,format=raw,unit=0,readonly=on,file=" + (c.flash.empty() ? kFirmwareCode : FlashImage(c.flash)),
      "-drive",
      "if=pflash,format=raw,unit=1,file=" + dir + "/vars.fd",
      "-drive",
      "file=fat:" + drive + ",format=raw,readonly=on,if=virtio",
      "-chardev",
      "pipe,id=com1,path=" + dir + "/com1",
      "-serial",
      "chardev:com1",
      "-serial",
      "file:" + dir + "/com2",
      "-chardev",
      "pipe,id=qmp,path=" + dir + "/qmp",
      "-mon",
      "chardev=qmp,mode=control"};

  std::vector<std::string> command = arguments;
  if (c.nvme) {
    const std::string disk = dir + "/nvme.img";
    std::ofstream(disk, std::ios::binary).flush();
    fs::resize_file(disk, 1 << 20);
    for (const std::string& a : {std::string("-drive"), "file=" + disk + ",if=none,format=raw,id=nvme",
                                 std::string("-device"), std::string("nvme,drive=nvme,serial=brisel"),
                                 std::string("-trace"), std::string("pci_nvme_mmio_shutdown_set")}) {
      command.push_back(a);
    }
  }

  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir + "/qemu.txt";
    if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr ||
        freopen("/dev/null", "r", stdin) == nullptr) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeBoundSeconds);
  bool keyed = false;
  for (;;) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    const std::string text = Slurp(com1);
    // One key, once the shell counts down (a shell that starts over is a
    // second boot, which ends the run below).
    if (!keyed && keyboard >= 0 && text.find(kCountdown) != std::string::npos) {
      keyed = write(keyboard, &kContinueKey, 1) == 1;
    }
    for (const std::string& stop : c.stopOn) {
      if (run.stoppedOn.empty() && text.find(stop) != std::string::npos) run.stoppedOn = stop;
    }
    // The firmware started over without QEMU seeing a reset (the kernel
    // jumps back to the firmware's entry when all else fails).
    if (run.stoppedOn.empty() && Count(text, kSecondBoot) > 1) run.stoppedOn = kSecondBootStop;
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (!run.stoppedOn.empty() || late) {
      // Let the UART catch up with the line that matched.
      if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      run.timedOut = run.stoppedOn.empty();
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (keyboard >= 0) close(keyboard);
  if (monitor >= 0) close(monitor);

  run.com1 = Plain(Slurp(com1));
  run.com2 = Plain(Slurp(dir + "/com2"));
  run.qemuErrors = Slurp(dir + "/qemu.txt");
  // {"timestamp": ..., "event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-reset"}}
  static const testregex::Regex kShutdown("\"event\": *\"SHUTDOWN\".*\"reason\": *\"([a-z-]+)\"");
  if (const auto m = kShutdown.Search(Slurp(qmp))) run.shutdownReason = (*m)[1];
  if (c.keepVariables) run.variables = Slurp(dir + "/vars.fd");
  fs::remove_all(dir);
  return run;
}

}  // namespace ovmftest
