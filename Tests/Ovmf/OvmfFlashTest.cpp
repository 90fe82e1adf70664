// Brisel as a board's firmware runs it: OVMF's flash with Brisel's firmware
// file in place of OVMF's own reset driver (bin/ovmf/OVMF_CODE_4M-Brisel.fd,
// made by brisel-fw), so that OVMF's DXE dispatcher starts it from the DXE
// volume, its memory attributes table describes it like every driver it
// dispatched, and every client that resets the machine calls it: the
// shell, a Linux kernel (also from its panic path), GRUB and systemd-boot.
// Nothing is loaded by hand and the table is left as OVMF made it.
//
// What is compared: the clients' and our probe's lines on the first UART,
// the driver's reset message on both UARTs after the line that asked for
// the reset, and how QEMU ended: QMP's SHUTDOWN event with its reason
// ("guest-reset" for a reset; under -no-reboot a power-off would end QEMU
// with the same exit status, as "guest-shutdown").
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Ovmf/OvmfRun.h"

namespace ovmftest {
namespace {

// Brisel's firmware file name (the README's), as the probe prints a
// firmware-file device path node: Data1-Data2-Data3-Data4.
constexpr const char* kBriselFileNode =
    "probe: file-path type=4 subtype=6 fv-file=0xe8531938-0xf81a-0x40af-0xb61ec1f8d97daa53";

class OvmfFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingFirmware();
    ASSERT_TRUE(missing.empty()) << missing;
    const std::string flash = MissingFlash("default") + MissingFlash("reset-notify") + MissingFlash("shipped");
    ASSERT_TRUE(flash.empty()) << flash;
  }
};

std::string Message(const char* type) { return kResetMessage + std::string(type) + "\n"; }

// The message once on each UART, after the text that asked for the reset
// (on the second UART, where the kernel's console is not, after
// afterOnCom2), and QEMU ended by the reset.
void ExpectResetThroughBrisel(const OvmfRun& run, const std::string& after, const char* type,
                              const std::string& afterOnCom2 = "") {
  for (const std::string* uart : {&run.com1, &run.com2}) {
    EXPECT_EQ(Count(*uart, kResetMessage), 1u) << run.Summary();
    const std::string& anchor = uart == &run.com2 && !afterOnCom2.empty() ? afterOnCom2 : after;
    EXPECT_NE(FindAfter(*uart, anchor, Message(type)), std::string::npos) << run.Summary();
  }
  EXPECT_EQ(run.shutdownReason, kGuestReset) << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

// ---------------------------------------------------------------------------
// The shell's reset -c and reset -w. Before them, the probe finds the debug
// mask protocol on one handle, the image handle that the dispatcher gave
// Brisel (its loaded image's file path is the firmware file's name, its
// code and data in runtime memory), ResetSystem points into that image, and
// the runtime services table's header CRC32 is right: the DXE core computes
// it again when the reset architectural protocol appears.

struct ShellResetCase {
  const char* machine;
  const char* command;
  const char* type;
};

void PrintTo(const ShellResetCase& c, std::ostream* os) { *os << c.machine << " " << c.command; }

class FlashShellResetTest : public OvmfFlashTest, public ::testing::WithParamInterface<ShellResetCase> {};

TEST_P(FlashShellResetTest, DispatchedBriselResetsTheMachine) {
  const ShellResetCase& c = GetParam();
  const OvmfRun run = RunOvmf({.machine = c.machine,
                               .flash = "default",
                               .script = {"ResetNotifyProbe.efi", "BriselProbe.efi get crc", c.command},
                               .stopOn = {kFirmwareException}});
  // The default build provides no reset notification protocol.
  EXPECT_TRUE(run.Line(std::string("notify: protocol status=") + kNotFound)) << run.Summary();
  const auto image = run.Line("probe: image base=");
  ASSERT_TRUE(image) << run.Summary();
  EXPECT_NE(image->find(" code-type=5 data-type=6"), std::string::npos) << *image;
  EXPECT_TRUE(run.Line(kBriselFileNode)) << run.Summary();
  EXPECT_TRUE(run.Line("probe: reset-system image+")) << "ResetSystem does not point into Brisel\n" << run.Summary();
  EXPECT_TRUE(run.Line("probe: mask revision=0x10000 level=0x80000040 status=0x0")) << run.Summary();
  const auto crc = run.Line("probe: rt-crc stored=");
  ASSERT_TRUE(crc) << run.Summary();
  EXPECT_EQ(HexField(*crc, "stored"), HexField(*crc, "computed")) << *crc;
  EXPECT_NE(HexField(*crc, "stored"), 0u) << *crc;
  ExpectResetThroughBrisel(run, std::string("FS0:\\> ") + c.command + "\n", c.type);
}

const ShellResetCase kShellResetCases[] = {
    {"q35", "reset -c", "0"},
    {"q35", "reset -w", "1"},
    {"pc", "reset -c", "0"},
    {"pc", "reset -w", "1"},
};

INSTANTIATE_TEST_SUITE_P(Flash, FlashShellResetTest, ::testing::ValuesIn(kShellResetCases), [](const auto& info) {
  return std::string(info.param.machine) + "_" + (info.param.type[0] == '0' ? "Cold" : "Warm");
});

// ---------------------------------------------------------------------------
// The firmware file as the build ships it (bin/image/Brisel-default.ffs,
// the image at print level 0): dispatched and resetting the same way, in
// silence.

TEST_F(OvmfFlashTest, ShippedFirmwareFileResetsSilently) {
  const OvmfRun run =
      RunOvmf({.flash = "shipped", .script = {"BriselProbe.efi get", "reset -c"}, .stopOn = {kFirmwareException}});
  EXPECT_TRUE(run.Line(kBriselFileNode)) << run.Summary();
  EXPECT_TRUE(run.Line("probe: reset-system image+")) << run.Summary();
  EXPECT_TRUE(run.Line("probe: mask revision=0x10000 level=0x0 status=0x0")) << run.Summary();
  EXPECT_NE(run.com1.find("FS0:\\> reset -c\n"), std::string::npos) << run.Summary();
  EXPECT_EQ(Count(run.com1, kResetMessage), 0u) << run.Summary();
  EXPECT_EQ(Count(run.com2, kResetMessage), 0u) << run.Summary();
  EXPECT_EQ(run.shutdownReason, kGuestReset) << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

// ---------------------------------------------------------------------------
// Shutdown (reset -s). Brisel finds the ACPI blocks through this board's PM
// registers behind 0xCD6/0xCD7, which neither of QEMU's machines has (their
// ACPI PM blocks are elsewhere, and no register there powers them off the
// way this board's does):
//   - q35: the ports read 0 (they lie in QEMU's ACPI hotplug block), the
//     three ACPI writes land on low ports, nothing powers off, ResetSystem
//     returns and the shell goes on; QEMU sends no SHUTDOWN event until the
//     reset after it;
//   - pc: they read 0xFF, the GPE0 enable register comes out at 0xFFFF + 4
//     = 0x0003, the 32-bit write there fails its alignment check, and the
//     assertion's breakpoint stops in the firmware's exception handler: no
//     SHUTDOWN event at all.

TEST_F(OvmfFlashTest, ShutdownOnQ35ReturnsToTheShell) {
  const OvmfRun run = RunOvmf(
      {.flash = "default", .script = {"reset -s", "echo after-shutdown", "reset -w"}, .stopOn = {kFirmwareException}});
  for (const std::string* uart : {&run.com1, &run.com2}) {
    EXPECT_NE(FindAfter(*uart, "FS0:\\> reset -s\n", Message("2")), std::string::npos) << run.Summary();
    EXPECT_NE(FindAfter(*uart, Message("2"), "FS0:\\> echo after-shutdown\nafter-shutdown\n"), std::string::npos)
        << run.Summary();
    EXPECT_NE(FindAfter(*uart, "after-shutdown\n", Message("1")), std::string::npos) << run.Summary();
    EXPECT_EQ(Count(*uart, "ASSERT"), 0u) << run.Summary();
  }
  EXPECT_EQ(run.shutdownReason, kGuestReset) << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

TEST_F(OvmfFlashTest, ShutdownOnPcStopsAtTheAlignmentAssertion) {
  const OvmfRun run = RunOvmf({.machine = "pc",
                               .flash = "default",
                               .script = {"reset -s", "echo after-shutdown"},
                               .stopOn = {"X64 Exception Type - 03(#BP - Breakpoint)"}});
  for (const std::string* uart : {&run.com1, &run.com2}) {
    const std::size_t message = uart->find(Message("2"));
    ASSERT_NE(message, std::string::npos) << run.Summary();
    const std::size_t report = uart->find("ASSERT [Brisel] Kit/BaseIoLib/IoLib.cpp(", message);
    ASSERT_NE(report, std::string::npos) << run.Summary();
    EXPECT_NE(uart->find("): (Port & 3) == 0\n", report), std::string::npos) << run.Summary();
    EXPECT_EQ(Count(*uart, "after-shutdown\n"), 0u) << run.Summary();
  }
  EXPECT_EQ(run.stoppedOn, "X64 Exception Type - 03(#BP - Breakpoint)") << run.Summary();
  EXPECT_EQ(run.shutdownReason, "") << run.Summary();
}

// ---------------------------------------------------------------------------
// The debug mask protocol changes the level of the dispatched driver: with
// DEBUG_INFO (0x40) taken away, the shutdown's message is not written; set
// to 0x100000040, the level keeps bits 31:0 and the warm reset's message is.

TEST_F(OvmfFlashTest, DebugMaskFiltersTheNextMessage) {
  const OvmfRun run = RunOvmf({.flash = "default",
                               .script = {"BriselProbe.efi get set 0x80000000 get", "reset -s",
                                          "BriselProbe.efi set 0x100000040 get", "reset -w"},
                               .stopOn = {kFirmwareException}});
  const auto levels = run.Lines("probe: mask revision=0x10000 level=");
  ASSERT_EQ(levels.size(), 3u) << run.Summary();
  EXPECT_EQ(levels[0], "probe: mask revision=0x10000 level=0x80000040 status=0x0");
  EXPECT_EQ(levels[1], "probe: mask revision=0x10000 level=0x80000000 status=0x0");
  EXPECT_EQ(levels[2], "probe: mask revision=0x10000 level=0x40 status=0x0");
  ExpectResetThroughBrisel(run, "FS0:\\> reset -w\n", "1");
}

// ---------------------------------------------------------------------------
// With Brisel in the flash, a copy loaded from the shell finds the reset
// architectural protocol installed and refuses to load; the dispatched one
// still resets.

TEST_F(OvmfFlashTest, ShellLoadedCopyIsRefused) {
  const OvmfRun run =
      RunOvmf({.flash = "default", .script = {"load Brisel.efi", "reset -w"}, .stopOn = {kFirmwareException}});
  EXPECT_TRUE(run.Line("Image 'FS0:\\Brisel.efi' error in StartImage: Unsupported")) << run.Summary();
  ExpectResetThroughBrisel(run, "FS0:\\> reset -w\n", "1");
}

// ---------------------------------------------------------------------------
// The reset-notify variant in the flash: our application registers three
// functions with the reset notification protocol, takes the second away,
// and resets warm; the other two are called in the order they were
// registered, with ResetSystem's own arguments (its reset data: 14 bytes,
// the application's own string), before the machine resets. NULL, a second
// registration and taking away what is not registered are refused with
// the UEFI status codes.

class FlashResetNotifyTest : public OvmfFlashTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FlashResetNotifyTest, RegisteredFunctionsRunBeforeTheReset) {
  const OvmfRun run = RunOvmf({.machine = GetParam(),
                               .flash = "reset-notify",
                               .script = {"ResetNotifyProbe.efi reset"},
                               .stopOn = {kFirmwareException}});
  const std::vector<std::string> expected = {
      "notify: protocol status=0x0",
      "notify: register first status=0x0",
      "notify: register second status=0x0",
      "notify: register third status=0x0",
      std::string("notify: register null status=") + kInvalidParameter,
      std::string("notify: register first-again status=") + kAlreadyStarted,
      "notify: unregister second status=0x0",
      std::string("notify: unregister second-again status=") + kNotFound,
      "notify: called first type=1 status=0x0 size=14 data=ours",
      "notify: called third type=1 status=0x0 size=14 data=ours",
  };
  EXPECT_EQ(run.Lines("notify: "), expected) << run.Summary();
  ExpectResetThroughBrisel(run, "FS0:\\> ResetNotifyProbe.efi reset\n", "1");
  // Both functions ran before the machine reset, on the second UART too.
  EXPECT_NE(FindAfter(run.com2, "notify: called first type=1", "notify: called third type=1"), std::string::npos)
      << run.Summary();
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashResetNotifyTest, ::testing::Values("q35", "pc"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// What OVMF's drivers do with the protocol: OVMF's NVMe driver registers a
// function that shuts the controller down (CC.SHN, which QEMU traces) before
// the reset. With the reset-notify variant the controller is shut down
// before the shell's warm reset; with the default variant, which has no
// such protocol, it is not.

struct NvmeCase {
  const char* variant;
  std::size_t shutdowns;
};

void PrintTo(const NvmeCase& c, std::ostream* os) { *os << c.variant; }

class FlashNvmeTest : public OvmfFlashTest, public ::testing::WithParamInterface<NvmeCase> {};

TEST_P(FlashNvmeTest, ControllerShutDownBeforeTheResetOnlyWithTheProtocol) {
  const NvmeCase& c = GetParam();
  const OvmfRun run =
      RunOvmf({.flash = c.variant, .script = {"reset -w"}, .nvme = true, .stopOn = {kFirmwareException}});
  ExpectResetThroughBrisel(run, "FS0:\\> reset -w\n", "1");
  EXPECT_EQ(Count(run.qemuErrors, "pci_nvme_mmio_shutdown_set"), c.shutdowns) << run.Summary();
}

const NvmeCase kNvmeCases[] = {{"default", 0}, {"reset-notify", 1}};

INSTANTIATE_TEST_SUITE_P(Flash, FlashNvmeTest, ::testing::ValuesIn(kNvmeCases), [](const auto& info) {
  return std::string(info.param.shutdowns == 0 ? "Default" : "ResetNotify");
});

// ---------------------------------------------------------------------------
// GRUB (a standalone image) started from the shell: its reboot command
// calls ResetSystem with a cold reset.

class FlashGrubTest : public OvmfFlashTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FlashGrubTest, RebootGoesThroughBrisel) {
  const OvmfRun run = RunOvmf({.machine = GetParam(),
                               .flash = "default",
                               .script = {"grub.efi"},
                               .files = {{std::string(BRISEL_OVMF_DIR) + "/grub.efi", "grub.efi"}},
                               .stopOn = {kFirmwareException}});
  EXPECT_NE(FindAfter(run.com1, "FS0:\\> grub.efi\n", "grub: reboot\n"), std::string::npos) << run.Summary();
  ExpectResetThroughBrisel(run, "grub: reboot\n", "0");
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashGrubTest, ::testing::Values("q35", "pc"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// systemd-boot, its default entry the reboot into the firmware's setup: it
// sets EFI_OS_INDICATIONS_BOOT_TO_FW_UI (bit 0) in OsIndications and resets
// cold. The variable is in the store after the reset: a record of the
// authenticated variable store (start 0x55AA, state 0x3F: added), vendor
// EFI_GLOBAL_VARIABLE, its data the UINT64 1.

class FlashSystemdBootTest : public OvmfFlashTest, public ::testing::WithParamInterface<std::string> {};

std::string Utf16z(const std::string& text) {
  std::string out;
  for (char c : text) out += {c, '\0'};
  return out + std::string(2, '\0');
}

TEST_P(FlashSystemdBootTest, RebootIntoFirmwareSetupKeepsOsIndications) {
  const OvmfRun run =
      RunOvmf({.machine = GetParam(),
               .flash = "default",
               .script = {"systemd-bootx64.efi"},
               .files = {{BRISEL_SYSTEMD_BOOT, "systemd-bootx64.efi"}, {BRISEL_LOADER_CONF, "loader/loader.conf"}},
               .keepVariables = true,
               .stopOn = {kFirmwareException}});
  ExpectResetThroughBrisel(run, "FS0:\\> systemd-bootx64.efi\n", "0");

  // Header (60 bytes): StartId, State, Reserved, Attributes,
  // MonotonicCount, TimeStamp, PubKeyIndex, NameSize at 36, DataSize at 40,
  // VendorGuid at 44; then the name, then the data.
  const std::string name = Utf16z("OsIndications");
  const std::string globalVariable("\x61\xDF\xE4\x8B\xCA\x93\xD2\x11\xAA\x0D\x00\xE0\x98\x03\x2B\x8C", 16);
  int added = 0;
  for (std::size_t at = run.variables.find(name); at != std::string::npos; at = run.variables.find(name, at + 1)) {
    if (at < 60) continue;
    const std::string header = run.variables.substr(at - 60, 60);
    if (header.substr(0, 3) != std::string("\xAA\x55\x3F", 3)) continue;
    ++added;
    EXPECT_EQ(header.substr(44, 16), globalVariable);
    EXPECT_EQ(header.substr(36, 4), std::string("\x1C\x00\x00\x00", 4));
    EXPECT_EQ(header.substr(40, 4), std::string("\x08\x00\x00\x00", 4));
    EXPECT_EQ(run.variables.substr(at + name.size(), 8), std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
  }
  EXPECT_EQ(added, 1) << "OsIndications is not in the variable store once, as added";
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashSystemdBootTest, ::testing::Values("q35", "pc"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// A Linux kernel restarts through Brisel in virtual mode, the memory
// attributes table as OVMF made it: reboot=efi alone (the kernel's default
// reboot mode, cold), efi,warm and efi,cold.

const std::vector<std::string> kFlashKernelStops = {"Oops", "Kernel panic", "failed to invoke"};

std::string KernelLine(const std::string& options) {
  return "vmlinuz console=ttyS0 initrd=\\initramfs.img rdinit=/init " + options;
}

struct KernelCase {
  const char* machine;
  const char* reboot;
  const char* type;
  const char* variant = "default";
  bool nvme = false;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.variant << " " << c.machine << " reboot=" << c.reboot; }

class FlashKernelTest : public OvmfFlashTest, public ::testing::WithParamInterface<KernelCase> {
 protected:
  void SetUp() override {
    OvmfFlashTest::SetUp();
    const std::string kernel = MissingKernel();
    ASSERT_TRUE(kernel.empty()) << kernel;
  }
};

TEST_P(FlashKernelTest, RestartsThroughBriselInVirtualMode) {
  const KernelCase& c = GetParam();
  const std::string command = KernelLine(std::string("reboot=") + c.reboot + " panic=-1");
  const OvmfRun run = RunOvmf({.machine = c.machine,
                               .flash = c.variant,
                               .script = {"BriselProbe.efi", command},
                               .kernel = true,
                               .nvme = c.nvme,
                               .stopOn = kFlashKernelStops,
                               .timeBoundSeconds = 90});
  EXPECT_TRUE(run.stoppedOn.empty()) << run.Summary();
  const auto image = run.Line("probe: image base=");
  ASSERT_TRUE(image) << run.Summary();
  // SetVirtualAddressMap gave the runtime code region that holds Brisel a
  // virtual address of its own.
  const std::uint64_t base = HexField(*image, "base");
  bool mapped = false;
  for (const std::string& region : run.Lines("brisel-init: runtime-code ")) {
    const std::uint64_t physical = HexField(region, "phys_addr");
    if (base >= physical && base < physical + HexField(region, "num_pages") * 4096) {
      mapped = true;
      EXPECT_NE(HexField(region, "virt_addr"), physical) << region;
      EXPECT_NE(HexField(region, "virt_addr"), 0u) << region;
    }
  }
  EXPECT_TRUE(mapped) << "no runtime code region holds Brisel at " << base << "\n" << run.Summary();
  ExpectResetThroughBrisel(run, "reboot: Restarting system\n", c.type, command + "\n");
  for (const char* bad :
       {"Oops", "BUG:", "NX-protected", "failed to invoke", "Unable to switch EFI into virtual mode"}) {
    EXPECT_EQ(run.com1.find(bad), std::string::npos) << bad << "\n" << run.Summary();
  }
}

const KernelCase kKernelCases[] = {
    {"q35", "efi", "0"},
    {"q35", "efi,warm", "1"},
    {"q35", "efi,cold", "0"},
    {"pc", "efi", "0"},
    {"pc", "efi,warm", "1"},
    {"pc", "efi,cold", "0"},
    // The reset notification protocol's list at runtime: OVMF's NVMe
    // driver registered a function in boot-time memory (FlashNvmeTest),
    // which the list must not call once the kernel owns that memory.
    {"q35", "efi,warm", "1", "reset-notify", true},
};

INSTANTIATE_TEST_SUITE_P(Flash, FlashKernelTest, ::testing::ValuesIn(kKernelCases), [](const auto& info) {
  std::string name = std::string(info.param.variant == std::string("default") ? "" : "ResetNotify_") +
                     info.param.machine + "_" + info.param.reboot;
  for (char& ch : name) {
    if (ch == ',') ch = '_';
  }
  return name;
});

// ---------------------------------------------------------------------------
// The kernel's panic path on two processors: init moves to one of them and
// crashes the kernel there (SysRq c); the kernel stops the other processor,
// waits a second (panic=1) and restarts through EFI (reboot=efi) from the
// processor that panicked, with the kernel's default reboot mode (cold).

struct PanicCase {
  const char* machine;
  const char* cpu;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.machine << " cpu " << c.cpu; }

class FlashPanicCaseTest : public OvmfFlashTest, public ::testing::WithParamInterface<PanicCase> {
 protected:
  void SetUp() override {
    OvmfFlashTest::SetUp();
    const std::string kernel = MissingKernel();
    ASSERT_TRUE(kernel.empty()) << kernel;
  }
};

TEST_P(FlashPanicCaseTest, EmergencyRestartFromThePanickingCpu) {
  const PanicCase& c = GetParam();
  const std::string command = KernelLine(std::string("reboot=efi panic=1 -- crash ") + c.cpu);
  const OvmfRun run = RunOvmf({.machine = c.machine,
                               .flash = "default",
                               .processors = 2,
                               .script = {command},
                               .kernel = true,
                               .stopOn = {"failed to invoke"},
                               .timeBoundSeconds = 90});
  EXPECT_TRUE(run.stoppedOn.empty()) << run.Summary();
  EXPECT_TRUE(run.Line(std::string("brisel-init: crash on cpu ") + c.cpu)) << run.Summary();
  const std::size_t panic = run.com1.find("Kernel panic - not syncing: sysrq triggered crash\n");
  ASSERT_NE(panic, std::string::npos) << run.Summary();
  // The panic's report, after its first line, names the processor it runs on.
  const std::size_t report = run.com1.find(std::string("CPU: ") + c.cpu + " PID: 1 ", panic);
  EXPECT_NE(report, std::string::npos) << run.Summary();
  EXPECT_NE(FindAfter(run.com1, "Kernel panic - not syncing: sysrq triggered crash\n", "Rebooting in 1 seconds.."),
            std::string::npos)
      << run.Summary();
  ExpectResetThroughBrisel(run, "Rebooting in 1 seconds..", "0", command + "\n");
}

const PanicCase kPanicCases[] = {{"q35", "0"}, {"q35", "1"}, {"pc", "0"}, {"pc", "1"}};

INSTANTIATE_TEST_SUITE_P(Flash, FlashPanicCaseTest, ::testing::ValuesIn(kPanicCases),
                         [](const auto& info) { return std::string(info.param.machine) + "_Cpu" + info.param.cpu; });

}  // namespace
}  // namespace ovmftest
