// A Linux kernel (Debian's cloud kernel) booted by OVMF from the shell after
// the driver was loaded, made to restart through the ResetSystem runtime
// service (reboot=efi): our init program (Ovmf/Init) calls reboot(2), and
// the kernel calls ResetSystem in virtual mode, after its
// SetVirtualAddressMap call gave the firmware's runtime regions their
// virtual addresses. One QEMU run per case (Ovmf/README.md).
//
// What is compared: the kernel's and our init program's lines on the first
// UART (the kernel's console), the driver's reset message on both UARTs
// after them, how QEMU ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Ovmf/OvmfRun.h"
#include "Tests/TestRegex.h"

namespace ovmftest {
namespace {

constexpr std::uint64_t kPageSize = 4096;

// Lines that end a run at once: the kernel went wrong.
const std::vector<std::string> kKernelStops = {"Oops", "Kernel panic", "failed to invoke"};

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

std::uint64_t Field(const std::string& line, const std::string& name) {
  const auto m = testregex::Regex(name + "=(0x[0-9a-fA-F]+)").Search(line);
  if (!m) return 0;
  return std::stoull((*m)[1], nullptr, 16);
}

// ---------------------------------------------------------------------------
// The kernel restarts through the driver. Before the boot, our probe
// replaces the firmware's memory attributes table with one that describes
// the driver's image section by section, as the firmware does for the
// runtime drivers it dispatches itself (see the shell case on the table);
// the kernel maps the driver's code executable and read-only, its data
// writable and not executable, from that table.

struct RebootCase {
  const char* machine;
  const char* reboot;  // the kernel's reboot= option
  const char* type;    // the ResetType the kernel passes
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.machine << " reboot=" << c.reboot; }

class KernelRebootTest : public OvmfKernelTest, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(KernelRebootTest, CallsResetSystemInVirtualMode) {
  const RebootCase& c = GetParam();
  const OvmfRun run = RunOvmf(
      {.machine = c.machine,
       .script = {"RemoveResetArch.efi", "load Brisel.efi", "BriselProbe.efi split-mat", KernelCommand(c.reboot)},
       .kernel = true,
       .stopOn = kKernelStops,
       .timeBoundSeconds = 90});
  EXPECT_TRUE(run.stoppedOn.empty()) << run.Summary();
  const auto image = run.Line("probe: image base=");
  const auto split = run.Line("probe: split-mat table=");
  ASSERT_TRUE(image && split) << run.Summary();
  EXPECT_NE(split->find(" status=0x0"), std::string::npos) << *split;

  // The kernel read the table the probe installed.
  char table[32];
  std::snprintf(table, sizeof table, "MEMATTR=0x%llx", static_cast<unsigned long long>(Field(*split, "table")));
  EXPECT_NE(run.com1.find(table), std::string::npos) << table << "\n" << run.Summary();

  // SetVirtualAddressMap gave the runtime code region that holds the driver
  // a virtual address of its own.
  const std::uint64_t base = Field(*image, "base");
  bool mapped = false;
  for (const std::string& region : run.Lines("brisel-init: runtime-code ")) {
    const std::uint64_t physical = Field(region, "phys_addr");
    const std::uint64_t pages = Field(region, "num_pages");
    if (base >= physical && base < physical + pages * kPageSize) {
      mapped = true;
      EXPECT_NE(Field(region, "virt_addr"), physical) << region;
      EXPECT_NE(Field(region, "virt_addr"), 0u) << region;
    }
  }
  EXPECT_TRUE(mapped) << "no runtime code region holds the driver at " << base << "\n" << run.Summary();

  // The message comes after the kernel's own last words, once, on both
  // UARTs (the kernel's console is the first one only).
  const std::string message = kResetMessage + std::string(c.type) + "\n";
  EXPECT_NE(FindAfter(run.com1, "reboot: Restarting system\n", message), std::string::npos) << run.Summary();
  EXPECT_NE(FindAfter(run.com2, KernelCommand(c.reboot) + "\n", message), std::string::npos) << run.Summary();
  EXPECT_EQ(Count(run.com1, kResetMessage), 1u) << run.Summary();
  EXPECT_EQ(Count(run.com2, kResetMessage), 1u) << run.Summary();
  for (const char* bad : {"Oops", "BUG:", "failed to invoke", "Unable to switch EFI into virtual mode"}) {
    EXPECT_EQ(run.com1.find(bad), std::string::npos) << bad << "\n" << run.Summary();
  }
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
}

const RebootCase kRebootCases[] = {
    {"q35", "efi,warm", "1"},
    {"q35", "efi,cold", "0"},
    {"pc", "efi,warm", "1"},
    {"pc", "efi,cold", "0"},
};

INSTANTIATE_TEST_SUITE_P(Ovmf, KernelRebootTest, ::testing::ValuesIn(kRebootCases), [](const auto& info) {
  return std::string(info.param.machine) + "_" + (info.param.type[0] == '0' ? "Cold" : "Warm");
});

// ---------------------------------------------------------------------------
// Without that step the kernel takes the firmware's table at its word: the
// driver's code is not executable, so the kernel's call of ResetSystem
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
