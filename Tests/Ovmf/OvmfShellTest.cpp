// The shipped image under OVMF, driven from the firmware's shell (one QEMU
// run per case, Ovmf/README.md). What is compared:
//   - the shell's own lines and our applications' lines on the first UART
//     (the firmware's console);
//   - the driver's reset message on both UARTs, which the driver writes to
//     the ports itself (the firmware's console runs on both UARTs as well,
//     so the message is looked for after the command that caused it);
//   - how QEMU ended: exit status 0 when the guest reset the machine
//     (-no-reboot), killed when a firmware exception or the time bound
//     ended it.
// Expected values are the firmware's and the hardware's facts: status
// codes, memory types and attributes, the reset message's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Ovmf/OvmfRun.h"

namespace ovmftest {
namespace {

constexpr const char* kFirmwareException = "!!!! X64 Exception";
constexpr const char* kNotFound = "0x800000000000000e";  // EFI_NOT_FOUND

class OvmfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingFirmware();
    ASSERT_TRUE(missing.empty()) << missing;
  }
};

// The firmware's own reset provider removed, the driver loaded, the probe
// run: the steps every case below starts with.
std::vector<std::string> LoadBrisel(std::vector<std::string> more) {
  std::vector<std::string> script = {"RemoveResetArch.efi", "load Brisel.efi"};
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

void ExpectLoaded(const OvmfRun& run) {
  EXPECT_EQ(run.Lines("reset-arch: handles=1").size(), 1u) << run.Summary();
  EXPECT_TRUE(run.Line("reset-arch: uninstall interface=0x0 status=0x0")) << run.Summary();
  EXPECT_TRUE(run.Line(std::string("reset-arch: locate status=") + kNotFound)) << run.Summary();
  const auto load = run.Line("Image 'FS0:\\Brisel.efi' loaded at ");
  ASSERT_TRUE(load) << run.Summary();
  EXPECT_NE(load->find(" - Success"), std::string::npos) << *load;
}

// ---------------------------------------------------------------------------
// OVMF installs its own reset architectural protocol: the driver refuses to
// load (EFI_UNSUPPORTED), its destructors take the debug mask protocol off
// again, the firmware unloads it, and the firmware's ResetSystem still
// resets the machine.

class FirmwareResetProtocolTest : public OvmfTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FirmwareResetProtocolTest, LoadIsUnsupportedAndTheFirmwareStillResets) {
  const OvmfRun run = RunOvmf({.machine = GetParam(),
                               .script = {"load Brisel.efi", "BriselProbe.efi get", "reset -w"},
                               .stopOn = {kFirmwareException}});
  EXPECT_TRUE(run.Line("Image 'FS0:\\Brisel.efi' error in StartImage: Unsupported")) << run.Summary();
  EXPECT_TRUE(run.Line(std::string("probe: no debug mask protocol status=") + kNotFound)) << run.Summary();
  EXPECT_EQ(Count(run.com1, kResetMessage), 0u) << run.Summary();
  EXPECT_EQ(Count(run.com2, kResetMessage), 0u) << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

INSTANTIATE_TEST_SUITE_P(Ovmf, FirmwareResetProtocolTest, ::testing::Values("q35", "pc"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// With the firmware's reset protocol removed the driver loads and takes
// over the runtime services table's ResetSystem entry: the shell's reset -c
// and reset -w reach it, its message (level 0x80000040 patched into the
// image) is on both UARTs, and its writes to the reset control port reset
// QEMU's machine.

struct ShellResetCase {
  const char* machine;
  const char* command;
  const char* type;
};

void PrintTo(const ShellResetCase& c, std::ostream* os) { *os << c.machine << " " << c.command; }

class ShellResetTest : public OvmfTest, public ::testing::WithParamInterface<ShellResetCase> {};

TEST_P(ShellResetTest, GoesThroughBrisel) {
  const ShellResetCase& c = GetParam();
  const OvmfRun run = RunOvmf(
      {.machine = c.machine, .script = LoadBrisel({"BriselProbe.efi", c.command}), .stopOn = {kFirmwareException}});
  ExpectLoaded(run);
  EXPECT_TRUE(run.Line("probe: reset-system image+")) << "ResetSystem does not point into the driver\n"
                                                      << run.Summary();
  const std::string echo = std::string("FS0:\\> ") + c.command + "\n";
  const std::string message = kResetMessage + std::string(c.type) + "\n";
  for (const std::string* uart : {&run.com1, &run.com2}) {
    EXPECT_EQ(Count(*uart, kResetMessage), 1u) << run.Summary();
    EXPECT_NE(FindAfter(*uart, echo, message), std::string::npos) << run.Summary();
  }
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

const ShellResetCase kShellResetCases[] = {
    {"q35", "reset -c", "0"},
    {"q35", "reset -w", "1"},
    {"pc", "reset -c", "0"},
    {"pc", "reset -w", "1"},
};

INSTANTIATE_TEST_SUITE_P(Ovmf, ShellResetTest, ::testing::ValuesIn(kShellResetCases), [](const auto& info) {
  return std::string(info.param.machine) + "_" + (info.param.type[0] == '0' ? "Cold" : "Warm");
});

// ---------------------------------------------------------------------------
// Shutdown through the shell (reset -s). The driver finds the ACPI blocks
// through this board's PM registers behind 0xCD6/0xCD7, which QEMU's
// machines do not have: on q35 the ports read 0 (they lie in QEMU's ACPI
// hotplug block), so the three ACPI writes land on low ports, nothing powers
// off and ResetSystem returns to the shell; on pc they read 0xFF, so the
// GPE0 enable register comes out at 0xFFFF + 4 = 0x0003, the 32-bit write
// there fails its alignment check, and the assertion's breakpoint stops in
// the firmware's exception handler.

TEST_F(OvmfTest, ShutdownOnQ35ReturnsToTheShell) {
  const OvmfRun run =
      RunOvmf({.script = LoadBrisel({"reset -s", "echo after-shutdown", "reset -w"}), .stopOn = {kFirmwareException}});
  ExpectLoaded(run);
  for (const std::string* uart : {&run.com1, &run.com2}) {
    EXPECT_NE(FindAfter(*uart, "FS0:\\> reset -s\n", std::string(kResetMessage) + "2\n"), std::string::npos)
        << run.Summary();
    EXPECT_NE(FindAfter(*uart, std::string(kResetMessage) + "2\n", "FS0:\\> echo after-shutdown\nafter-shutdown\n"),
              std::string::npos)
        << run.Summary();
    EXPECT_EQ(Count(*uart, "ASSERT"), 0u) << run.Summary();
  }
  // The warm reset after it still works.
  EXPECT_NE(FindAfter(run.com2, "after-shutdown\n", std::string(kResetMessage) + "1\n"), std::string::npos)
      << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

TEST_F(OvmfTest, ShutdownOnPcStopsAtTheAlignmentAssertion) {
  const OvmfRun run = RunOvmf({.machine = "pc",
                               .script = LoadBrisel({"reset -s", "echo after-shutdown"}),
                               .stopOn = {"X64 Exception Type - 03(#BP - Breakpoint)"}});
  ExpectLoaded(run);
  for (const std::string* uart : {&run.com1, &run.com2}) {
    const std::size_t message = uart->find(std::string(kResetMessage) + "2\n");
    ASSERT_NE(message, std::string::npos) << run.Summary();
    const std::size_t report = uart->find("ASSERT [Brisel] Kit/BaseIoLib/IoLib.cpp(", message);
    ASSERT_NE(report, std::string::npos) << run.Summary();
    EXPECT_NE(uart->find("): (Port & 3) == 0\n", report), std::string::npos) << run.Summary();
    EXPECT_EQ(Count(*uart, "after-shutdown\n"), 0u) << run.Summary();
  }
  EXPECT_EQ(run.stoppedOn, "X64 Exception Type - 03(#BP - Breakpoint)") << run.Summary();
}

// ---------------------------------------------------------------------------
// The debug mask protocol, found by our application on the driver's image
// handle: it reads the level patched into the image, changes it, and the
// next message is filtered by the new level. SetDebugMask keeps bits 31:0.

struct MaskCase {
  const char* name;
  const char* patched;   // the level in the image
  const char* set;       // given to SetDebugMask
  const char* readBack;  // GetDebugMask afterwards
  bool messageExpected;  // the level has DEBUG_INFO (0x40)
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class DebugMaskTest : public OvmfTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(DebugMaskTest, LevelReadAndChangedThroughTheImageHandle) {
  const MaskCase& c = GetParam();
  const OvmfRun run = RunOvmf(
      {.level = c.patched,
       .script = LoadBrisel({"BriselProbe.efi get", std::string("BriselProbe.efi set ") + c.set + " get", "reset -w"}),
       .stopOn = {kFirmwareException}});
  ExpectLoaded(run);
  // The protocol sits on a runtime driver's image handle: code in
  // EfiRuntimeServicesCode (5), data in EfiRuntimeServicesData (6).
  const auto image = run.Line("probe: image base=");
  ASSERT_TRUE(image) << run.Summary();
  EXPECT_NE(image->find("code-type=5 data-type=6"), std::string::npos) << *image;
  const auto levels = run.Lines("probe: mask revision=0x10000 level=");
  ASSERT_EQ(levels.size(), 2u) << run.Summary();
  EXPECT_EQ(levels[0], std::string("probe: mask revision=0x10000 level=") + c.patched + " status=0x0");
  EXPECT_TRUE(run.Line(std::string("probe: mask set ") + c.set + " status=0x0")) << run.Summary();
  EXPECT_EQ(levels[1], std::string("probe: mask revision=0x10000 level=") + c.readBack + " status=0x0");
  const std::size_t expected = c.messageExpected ? 1 : 0;
  EXPECT_EQ(Count(run.com1, kResetMessage), expected) << run.Summary();
  EXPECT_EQ(Count(run.com2, kResetMessage), expected) << run.Summary();
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

const MaskCase kMaskCases[] = {
    {"InfoTurnedOff", "0x80000040", "0x80000000", "0x80000000", false},
    {"InfoTurnedOnUpperBitsDropped", "0x80000000", "0x100000040", "0x40", true},
};

INSTANTIATE_TEST_SUITE_P(Ovmf, DebugMaskTest, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the firmware tells the operating system about the driver's pages.
// The memory map: runtime services code with the runtime attribute. The
// memory attributes table: OVMF builds it before the shell runs and never
// again for a driver loaded later, so the one entry that covers the whole
// image is that of the free runtime code pages it was carved from:
// not executable (EFI_MEMORY_XP), not read-only. An operating system that
// honours the table cannot run the driver's code (OvmfKernelTest pins what
// Linux then does).

TEST_F(OvmfTest, AttributesTableMarksTheShellLoadedDriverNotExecutable) {
  const OvmfRun run =
      RunOvmf({.script = LoadBrisel({"BriselProbe.efi pages", "reset -w"}), .stopOn = {kFirmwareException}});
  ExpectLoaded(run);
  const auto memmap = run.Lines("probe: memmap ");
  ASSERT_EQ(memmap.size(), 1u) << run.Summary();
  EXPECT_NE(memmap[0].find(" type=5 attributes=0x8"), std::string::npos) << memmap[0];  // EFI_MEMORY_RUNTIME
  const auto mat = run.Lines("probe: mat start=");
  ASSERT_EQ(mat.size(), 1u) << run.Summary();
  // Starts below the image (free pages of the same kind lie before it).
  EXPECT_EQ(mat[0].find("probe: mat start=image+"), std::string::npos) << mat[0];
  EXPECT_NE(mat[0].find(" type=5 attributes=0x8000000000004000"), std::string::npos) << mat[0];
}

}  // namespace
}  // namespace ovmftest
