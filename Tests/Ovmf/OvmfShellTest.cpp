// The shipped image loaded from OVMF's shell, beside the firmware's own
// reset provider or after it was removed (one QEMU run per case,
// Ovmf/README.md; the cases with Brisel dispatched from the flash are in
// OvmfFlashTest.cpp). What is compared:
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
