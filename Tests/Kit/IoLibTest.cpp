// Port I/O and processor helpers of the kit: every routine makes exactly one
// access of its width (the Or and And forms one read and one write of the
// same port), the wider port routines report a misaligned port, and the
// interrupt-state helpers do what the processor's flag says.
#include <gtest/gtest.h>

#include <Library/BaseLib.h>
#include <Library/IoLib.h>

#include "KitTestSupport.h"

namespace {

using kittest::Access;

TEST(IoLib, EachRoutineMakesExactlyOneAccessOfItsWidth) {
  auto& rec = kittest::Attach();
  // The recorder's table is keyed by port number alone, so the seeds are chosen to fit the width
  // each port is read with below.
  rec.reads[0x71] = 0x5A;
  rec.reads[0x804] = 0x1234;
  rec.reads[0xCFC] = 0xDEADBEEF;

  EXPECT_EQ(IoRead8(0x71), 0x5A);
  EXPECT_EQ(IoWrite8(0x70, 0x6F), 0x6F);
  EXPECT_EQ(IoRead16(0x804), 0x1234);
  EXPECT_EQ(IoWrite16(0x800, 0x8100), 0x8100);
  EXPECT_EQ(IoRead32(0xCFC), 0xDEADBEEFu);
  EXPECT_EQ(IoWrite32(0x824, 0), 0u);

  const std::vector<Access> expected = {
      {"in", 8, 0x71, 0x5A},      {"out", 8, 0x70, 0x6F},        {"in", 16, 0x804, 0x1234},
      {"out", 16, 0x800, 0x8100}, {"in", 32, 0xCFC, 0xDEADBEEF}, {"out", 32, 0x824, 0},
  };
  EXPECT_EQ(rec.accesses, expected);
  EXPECT_TRUE(rec.asserts.empty());
}

TEST(IoLib, OrAndAndReadOnceWriteOnceAndReturnTheValueWritten) {
  auto& rec = kittest::Attach();
  // Port 0x804 is not a latch, so the write by IoOr16 leaves this seed in place. IoAnd16 therefore
  // reads 0x0F0F again and yields 0x0F0F & 0xFF00 = 0x0F00, with no trace of the 0x2000 set just
  // before.
  rec.reads[0x804] = 0x0F0F;

  EXPECT_EQ(IoOr16(0x804, 0x2000), 0x2F0F);
  EXPECT_EQ(IoAnd16(0x804, 0xFF00), 0x0F00);

  const std::vector<Access> expected = {
      {"in", 16, 0x804, 0x0F0F},
      {"out", 16, 0x804, 0x2F0F},
      {"in", 16, 0x804, 0x0F0F},
      {"out", 16, 0x804, 0x0F00},
  };
  EXPECT_EQ(rec.accesses, expected);
}

TEST(IoLib, MisalignedWidePortsAreReportedAndTheAccessStillHappens) {
  struct Case {
    const char* name;
    void (*call)();
    const char* description;
    Access access;
  };
  // None of these ports is seeded, so a read returns all ones cut to its width. 0x822 and 0x826
  // are even but leave remainder 2 when divided by 4, which only the 32-bit check rejects.
  const Case cases[] = {
      {"IoRead16 odd", [] { IoRead16(0x805); }, "(Port & 1) == 0", {"in", 16, 0x805, 0xFFFF}},
      {"IoWrite16 odd", [] { IoWrite16(0x801, 1); }, "(Port & 1) == 0", {"out", 16, 0x801, 1}},
      {"IoRead32 not by 4", [] { IoRead32(0x822); }, "(Port & 3) == 0", {"in", 32, 0x822, 0xFFFFFFFF}},
      {"IoWrite32 not by 4", [] { IoWrite32(0x826, 0); }, "(Port & 3) == 0", {"out", 32, 0x826, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case keeps the expected lists at one report and one access.
    auto& rec = kittest::Attach();
    c.call();
    EXPECT_EQ(rec.asserts, std::vector<std::string>{c.description});
    EXPECT_EQ(rec.accesses, std::vector<Access>{c.access});
  }
}

TEST(IoLib, EvenAndByFourPortsPassTheirChecks) {
  auto& rec = kittest::Attach();
  // 0x802 and 0x806 are not multiples of 4, which shows that the 16-bit check looks at bit 0
  // alone.
  IoRead16(0x802);
  IoRead32(0x820);
  IoOr16(0x806, 1);
  EXPECT_TRUE(rec.asserts.empty());
}

TEST(BaseLib, SaveAndDisableInterruptsReturnsThePreviousStateAndSetInterruptStateRestoresIt) {
  auto& rec = kittest::Attach();
  rec.interrupts = true;
  EXPECT_TRUE(SaveAndDisableInterrupts());
  EXPECT_FALSE(rec.interrupts);
  // The flag is already clear, so the second call returns false, yet it still issues its own cli.
  // A nested caller that restores this result leaves interrupts masked.
  EXPECT_FALSE(SaveAndDisableInterrupts());
  SetInterruptState(FALSE);
  EXPECT_FALSE(rec.interrupts);
  SetInterruptState(TRUE);
  EXPECT_TRUE(rec.interrupts);
  // Reading the flag leaves no entry, so the list holds only changes: one cli from each save, one
  // from restoring FALSE, and the sti from restoring TRUE.
  const std::vector<Access> expected = {{"cli"}, {"cli"}, {"cli"}, {"sti"}};
  EXPECT_EQ(rec.accesses, expected);
}

TEST(BaseLib, CpuidFillsOnlyTheRegistersAskedFor) {
  auto& rec = kittest::Attach();
  rec.cpuid_ebx = 0x50000800;
  UINT32 ebx = 0;
  // A null pointer marks a register the caller does not want. The return value is the leaf number
  // that was passed in, not a register.
  EXPECT_EQ(AsmCpuid(1, nullptr, &ebx, nullptr, nullptr), 1u);
  EXPECT_EQ(ebx, 0x50000800u);
  const std::vector<Access> expected = {{"cpuid", 0, 1, 0}};
  EXPECT_EQ(rec.accesses, expected);
}

}  // namespace
