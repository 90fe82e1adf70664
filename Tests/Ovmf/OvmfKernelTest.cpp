// A Linux kernel (Debian's cloud kernel) booted by OVMF from the shell after
// the driver was loaded from the shell, made to restart through the
// ResetSystem runtime service (reboot=efi): our init program (Ovmf/Init)
// calls reboot(2), and the kernel calls ResetSystem in virtual mode. One
// QEMU run (Ovmf/README.md); the kernel cases with Brisel dispatched from
// the flash are in OvmfFlashTest.cpp.
//
// What is compared: the kernel's and our init program's lines on the first
// UART (the kernel's console), the driver's reset message on both UARTs
// after them, how QEMU ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Ovmf/OvmfRun.h"

namespace ovmftest {
namespace {

class OvmfKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingFirmware();
    ASSERT_TRUE(missing.empty()) << missing;
    const std::string kernel = MissingKernel();
    ASSERT_TRUE(kernel.empty()) << kernel;
  }
};

std::string KernelCommand(const std::string& reboot) {
  return "vmlinuz console=ttyS0 reboot=" + reboot + " initrd=\\initramfs.img rdinit=/init panic=-1";
}

// ---------------------------------------------------------------------------
// A driver loaded from the shell is missing from the memory attributes
// table, which OVMF built before the shell ran (OvmfShellTest), and the
// kernel takes the table at its word: the driver's code is not executable, so the kernel's call of ResetSystem
// faults on the first instruction, the kernel reports the firmware bug and
// cannot restart through EFI. No reset message is written.

TEST_F(OvmfKernelTest, FirmwareAttributesTableMakesTheKernelFaultInResetSystem) {
  const OvmfRun run = RunOvmf({.script = {"RemoveResetArch.efi", "load Brisel.efi", KernelCommand("efi,warm")},
                               .kernel = true,
                               .stopOn = {"failed to invoke"},
                               .timeBoundSeconds = 90});
  EXPECT_EQ(run.stoppedOn, "failed to invoke") << run.Summary();
  const std::size_t restart = run.com1.find("reboot: Restarting system\n");
  ASSERT_NE(restart, std::string::npos) << run.Summary();
  EXPECT_NE(run.com1.find("kernel tried to execute NX-protected page", restart), std::string::npos) << run.Summary();
  EXPECT_NE(run.com1.find("virt_efi_reset_system", restart), std::string::npos) << run.Summary();
  EXPECT_EQ(Count(run.com1, kResetMessage), 0u) << run.Summary();
  EXPECT_EQ(Count(run.com2, kResetMessage), 0u) << run.Summary();
}

}  // namespace
}  // namespace ovmftest
