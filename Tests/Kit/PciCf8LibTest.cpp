// PCI configuration access through 0xCF8/0xCFC, on the kit's port and
// processor back ends with the recording connector. Each test compares the
// whole sequence of port accesses and interrupt-flag changes (and CPUID
// where it runs) with the sequence written out from the hardware's rules:
// CONFIG_ADDRESS = 0x80000000 | bus << 16 | device << 11 | function << 8 |
// register & 0xFC, register bits 11:8 in bits 27:24 for extended
// registers, byte and word lanes at 0xCFC to 0xCFF, and the fabric access
// control register at bus 0, device 0x18 + instance, function 4, register
// 0x44, whose bit 0 lets 0xCF8 carry extended register numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

#include "KitTestSupport.h"

namespace {

using kittest::Access;

Access In8(uint32_t port, uint32_t value) { return {"in", 8, port, value}; }
Access In16(uint32_t port, uint32_t value) { return {"in", 16, port, value}; }
Access Out16(uint32_t port, uint32_t value) { return {"out", 16, port, value}; }
Access In32(uint32_t port, uint32_t value) { return {"in", 32, port, value}; }
Access Out32(uint32_t port, uint32_t value) { return {"out", 32, port, value}; }
const Access kCli{"cli"};
const Access kSti{"sti"};
const Access kCpuidLeaf1{"cpuid", 0, 1, 0};

// What an earlier user of the configuration ports left in 0xCF8.
constexpr uint32_t kCallerCf8 = 0x8000F8D0;

// The value the fabric access control register holds before the call: bit
// 0 clear, other bits set, so that a restore of the wrong value shows.
constexpr uint32_t kFabricControl = 0x00A50F00;

constexpr const char* kForm0 = "((Address) & (~0xffff0ff | (0))) == 0";
constexpr const char* kForm1 = "((Address) & (~0xffff0ff | (1))) == 0";
constexpr const char* kSourceFile = "Override/MdePkg/Library/BasePciCf8Lib/PciCf8Lib.cpp";

class PciCf8Test : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = &kittest::Attach();
    // 0xCF8 is a latch: it reads back what was last written to it.
    rec_->latches = {0xCF8};
    rec_->reads[0xCF8] = kCallerCf8;
  }

  // The standard access: the caller's 0xCF8 saved and restored around the
  // data access, all of it with interrupts masked.
  static std::vector<Access> Standard(uint32_t cf8, std::vector<Access> data) {
    std::vector<Access> seq = {kCli, In32(0xCF8, kCallerCf8), Out32(0xCF8, cf8)};
    seq.insert(seq.end(), data.begin(), data.end());
    seq.insert(seq.end(), {Out32(0xCF8, kCallerCf8), kSti});
    return seq;
  }

  // The extended access: the fabric register switched on before and given
  // its old value back after, with interrupts as the caller has them; in
  // between the masked window, which saves (and restores) the fabric
  // register's address because that is what 0xCF8 then holds.
  static std::vector<Access> Extended(uint32_t fabric, uint32_t cf8, std::vector<Access> data) {
    std::vector<Access> seq = {Out32(0xCF8, fabric),     In32(0xCFC, kFabricControl),
                               Out32(0xCFC, 0x00000001), kCli,
                               In32(0xCF8, fabric),      Out32(0xCF8, cf8)};
    seq.insert(seq.end(), data.begin(), data.end());
    seq.insert(seq.end(), {Out32(0xCF8, fabric), kSti, Out32(0xCF8, fabric), Out32(0xCFC, kFabricControl)});
    return seq;
  }

  kittest::Recorder* rec_ = nullptr;
};

// --- Whole sequences: a byte read, and the extended reads on two processors ---

TEST_F(PciCf8Test, Read8OfDevice14Function3Register0AUsesByteLane2AndRestores0xCf8) {
  rec_->reads[0xCFE] = 0x5A;

  EXPECT_EQ(PciCf8Read8(0xA300A), 0x5A);

  const std::vector<Access> expected = {
      kCli, In32(0xCF8, kCallerCf8), Out32(0xCF8, 0x8000A308), In8(0xCFE, 0x5A), Out32(0xCF8, kCallerCf8), kSti,
  };
  EXPECT_EQ(rec_->accesses, expected);
  EXPECT_EQ(rec_->reads[0xCF8], kCallerCf8);
  EXPECT_TRUE(rec_->asserts.empty());
}

TEST_F(PciCf8Test, ExtendedRead32OnApicId0SwitchesFabric18AroundTheMaskedWindow) {
  rec_->cpuid_ebx = 0x00010800;  // APIC ID 0; the other fields must not matter
  rec_->script[0xCFC] = {kFabricControl, 0x12345678};

  EXPECT_EQ(PciCf8Read32(0x4000104), 0x12345678u);

  const std::vector<Access> expected = {
      kCpuidLeaf1,
      Out32(0xCF8, 0x8000C444),
      In32(0xCFC, kFabricControl),
      Out32(0xCFC, 0x00000001),
      kCli,
      In32(0xCF8, 0x8000C444),
      Out32(0xCF8, 0x81400004),
      In32(0xCFC, 0x12345678),
      Out32(0xCF8, 0x8000C444),
      kSti,
      Out32(0xCF8, 0x8000C444),
      Out32(0xCFC, kFabricControl),
  };
  EXPECT_EQ(rec_->accesses, expected);
  // After an extended access 0xCF8 holds the fabric register's address, not
  // the caller's value.
  EXPECT_EQ(rec_->reads[0xCF8], 0x8000C444u);
  EXPECT_TRUE(rec_->asserts.empty());
}

TEST_F(PciCf8Test, OnApicId50Read32UsesFabric1DButRead16StillUsesFabric18) {
  rec_->cpuid_ebx = 0x50000000;

  rec_->script[0xCFC] = {kFabricControl, 0xCAFEF00D};
  EXPECT_EQ(PciCf8Read32(0x4000104), 0xCAFEF00Du);
  std::vector<Access> expected = {kCpuidLeaf1};
  const auto read32 = Extended(0x8000EC44, 0x81400004, {In32(0xCFC, 0xCAFEF00D)});
  expected.insert(expected.end(), read32.begin(), read32.end());
  EXPECT_EQ(rec_->accesses, expected);

  // Register 0x106: bits 11:8 in 0xCF8 bits 27:24, the word in lane 2. No
  // CPUID: the 16-bit read does not ask which processor runs it.
  rec_->accesses.clear();
  rec_->script[0xCFC] = {kFabricControl};
  rec_->reads[0xCFE] = 0xBEEF;
  EXPECT_EQ(PciCf8Read16(0x4000106), 0xBEEF);
  EXPECT_EQ(rec_->accesses, Extended(0x8000C444, 0x81400004, {In16(0xCFE, 0xBEEF)}));
}

// --- Extended accesses ---

TEST_F(PciCf8Test, ExtendedWrite32WritesTheDwordInsideTheWindowAndReturnsIt) {
  rec_->cpuid_ebx = 0x10000000;  // APIC ID 0x10: fabric device 0x19
  rec_->script[0xCFC] = {kFabricControl};

  // Bus 2, device 3, function 1, register 0xFFC.
  EXPECT_EQ(PciCf8Write32(0x0219FFC, 0x0000E801), 0x0000E801u);

  std::vector<Access> expected = {kCpuidLeaf1};
  const auto write32 = Extended(0x8000CC44, 0x8F0219FC, {Out32(0xCFC, 0x0000E801)});
  expected.insert(expected.end(), write32.begin(), write32.end());
  EXPECT_EQ(rec_->accesses, expected);
}

TEST_F(PciCf8Test, TheFabricInstanceFollowsApicIdBit6AndBits5To4) {
  struct Case {
    uint32_t ebx;
    uint32_t fabric;  // 0xCF8 value of bus 0, device 0x18 + instance, function 4, register 0x44
  };
  const Case cases[] = {
      {0x00000000, 0x8000C444},  // APIC ID 0x00: device 0x18
      {0x10000000, 0x8000CC44},  // 0x10: 0x19
      {0x20000000, 0x8000D444},  // 0x20: 0x1A
      {0x30000000, 0x8000DC44},  // 0x30: 0x1B
      {0x40000000, 0x8000E444},  // 0x40: 0x1C
      {0x50000000, 0x8000EC44},  // 0x50: 0x1D
      {0x70000000, 0x8000FC44},  // 0x70: 0x1F
      {0x8FFFFFFF, 0x8000C444},  // 0x8F: bit 7 and bits 3:0 do not count; EBX 23:0 neither
      {0xCA000000, 0x8000E444},  // 0xCA: bit 6 set, bits 5:4 clear: 0x1C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "EBX 0x" << std::hex << c.ebx);
    auto& rec = kittest::Attach();
    rec.cpuid_ebx = c.ebx;
    UINT32 fabric = 0;
    GetCurrentFabricCf8(&fabric);
    EXPECT_EQ(fabric, c.fabric);
    EXPECT_EQ(rec.accesses, std::vector<Access>{kCpuidLeaf1});

    // The same instance is the one the extended 32-bit operations switch.
    rec.accesses.clear();
    rec.latches = {0xCF8};
    PciCf8Read32(0x0000100);
    ASSERT_GE(rec.accesses.size(), 3u);
    EXPECT_EQ(rec.accesses[1], Out32(0xCF8, c.fabric));
    EXPECT_EQ(rec.accesses.back(), Out32(0xCFC, 0xFFFFFFFF));  // the old value read back from an idle bus
    EXPECT_EQ(rec.accesses[rec.accesses.size() - 2], Out32(0xCF8, c.fabric));
  }
}

// --- Standard accesses ---

TEST_F(PciCf8Test, StandardRegistersAreReachedWithoutTheFabricRegisterOrCpuid) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t result;
    std::vector<Access> expected;
  };
  const std::vector<Case> cases = {
      {"Read16 00:1C.0 register 0x04", [] { return PciCf8Read16(0xE0004); }, 0x0107,
       Standard(0x8000E004, {In16(0xCFC, 0x0107)})},
      {"Read16 register 0x06: word lane 2", [] { return PciCf8Read16(0xE0006); }, 0x0010,
       Standard(0x8000E004, {In16(0xCFE, 0x0010)})},
      {"Read16 register 0x05: bit 0 does not count", [] { return PciCf8Read16(0xE0005); }, 0x0107,
       Standard(0x8000E004, {In16(0xCFC, 0x0107)})},
      {"Read32 02:00.0 BAR 0", [] { return PciCf8Read32(0x200010); }, 0x0000E001,
       Standard(0x80020010, {In32(0xCFC, 0x0000E001)})},
      {"Read32 register 0x13: bits 1:0 do not count", [] { return PciCf8Read32(0x200013); }, 0x0000E001,
       Standard(0x80020010, {In32(0xCFC, 0x0000E001)})},
      {"Read32 with bit 28 set: bits above 27 do not reach 0xCF8", [] { return PciCf8Read32(0x10200010); }, 0x0000E001,
       Standard(0x80020010, {In32(0xCFC, 0x0000E001)})},
      {"Read32 ff:1f.7 register 0xFC", [] { return PciCf8Read32(0xFFFF0FC); }, 0x0000E001,
       Standard(0x80FFFFFC, {In32(0xCFC, 0x0000E001)})},
      {"Write32 01:00.0 BAR 1", [] { return PciCf8Write32(0x100014, 0xE800); }, 0xE800,
       Standard(0x80010014, {Out32(0xCFC, 0xE800)})},
      {"Read8 bridge secondary bus 00:1C.0 0x19", [] { return (uint32_t)PciCf8Read8(0xE0019); }, 0x01,
       Standard(0x8000E018, {In8(0xCFD, 0x01)})},
      {"Read8 register 0x1B: byte lane 3", [] { return (uint32_t)PciCf8Read8(0xE001B); }, 0x40,
       Standard(0x8000E018, {In8(0xCFF, 0x40)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rec_->reads[0xCFC] = 0x0000E001;
    rec_->reads[0xCFD] = 0x01;
    rec_->reads[0xCFE] = 0x0010;
    rec_->reads[0xCFF] = 0x40;
    rec_->script[0xCFC] = {c.result};
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(rec_->accesses, c.expected);
    EXPECT_EQ(rec_->reads[0xCF8], kCallerCf8);
    EXPECT_TRUE(rec_->asserts.empty());
  }
}

TEST_F(PciCf8Test, Or16AndAnd16ReadModifyWriteInOneMaskedWindowAndReturnTheNewValue) {
  struct Case {
    const char* name;
    std::function<uint16_t()> call;
    uint16_t before;
    uint16_t result;
    std::vector<Access> expected;
  };
  const std::vector<Case> cases = {
      {"Or16 command register of 01:00.0 with I/O space", [] { return PciCf8Or16(0x100004, 0x0001); }, 0x0106, 0x0107,
       Standard(0x80010004, {In16(0xCFC, 0x0106), Out16(0xCFC, 0x0107)})},
      {"Or16 memory space on a word in lane 2", [] { return PciCf8Or16(0x100006, 0x0002); }, 0x0010, 0x0012,
       Standard(0x80010004, {In16(0xCFE, 0x0010), Out16(0xCFE, 0x0012)})},
      {"And16 PMCSR at 0x44 from D3hot", [] { return PciCf8And16(0x100044, 0xFFFC); }, 0x0103, 0x0100,
       Standard(0x80010044, {In16(0xCFC, 0x0103), Out16(0xCFC, 0x0100)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rec_->reads[0xCFC] = c.before;
    rec_->reads[0xCFE] = c.before;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(rec_->accesses, c.expected);
    EXPECT_TRUE(rec_->asserts.empty());
  }
}

// --- Assertions ---

TEST_F(PciCf8Test, StandardOnlyOperationsReportBadAddressesAndGoOnWithTheStandardAccess) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* description;
    std::vector<Access> expected;
  };
  const std::vector<Case> cases = {
      {"Read8 with bit 8 set", [] { PciCf8Read8(0xA310A); }, kForm0, Standard(0x8000A308, {In8(0xCFE, 0xFF)})},
      {"Read8 with bit 28 set", [] { PciCf8Read8(0x100A300A); }, kForm0, Standard(0x8000A308, {In8(0xCFE, 0xFF)})},
      {"Read8 with bit 40 set", [] { PciCf8Read8(0x100000A300Aull); }, kForm0,
       Standard(0x8000A308, {In8(0xCFE, 0xFF)})},
      {"Or16 of an odd offset", [] { PciCf8Or16(0x100005, 0x0001); }, kForm1,
       Standard(0x80010004, {In16(0xCFC, 0xFFFF), Out16(0xCFC, 0xFFFF)})},
      {"And16 of an extended register", [] { PciCf8And16(0x100144, 0xFFFC); }, kForm1,
       Standard(0x80010044, {In16(0xCFC, 0xFFFF), Out16(0xCFC, 0xFFFC)})},
      {"Or16 with bit 28 set", [] { PciCf8Or16(0x10100004, 0x0002); }, kForm1,
       Standard(0x80010004, {In16(0xCFC, 0xFFFF), Out16(0xCFC, 0xFFFF)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.call();
    EXPECT_EQ(rec_->asserts, std::vector<std::string>{c.description});
    EXPECT_EQ(rec_->assert_files, std::vector<std::string>{kSourceFile});
    EXPECT_EQ(rec_->accesses, c.expected);
  }
}

TEST_F(PciCf8Test, AddressesThatFitPassTheChecksAndTheOtherOperationsHaveNone) {
  PciCf8Read8(0xFFFF0FF);    // bus 0xFF, device 0x1F, function 7, register 0xFF, odd
  PciCf8Or16(0xFFFF0FE, 1);  // the same, even
  PciCf8And16(0x100044, 0xFFFC);
  PciCf8Read16(0x10000105);  // bits the operation drops: not reported
  PciCf8Read32(0x10000107);
  PciCf8Write32(0xF0000003, 0);
  EXPECT_TRUE(rec_->asserts.empty());
}

// --- Interrupt state ---

TEST_F(PciCf8Test, EveryOperationGivesTheCallerItsInterruptStateBack) {
  struct Op {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Op> ops = {
      {"Read8", [] { PciCf8Read8(0xA300A); }},
      {"Read16 standard", [] { PciCf8Read16(0xE0004); }},
      {"Read16 extended", [] { PciCf8Read16(0x4000106); }},
      {"Or16", [] { PciCf8Or16(0x100004, 1); }},
      {"And16", [] { PciCf8And16(0x100044, 0xFFFC); }},
      {"Read32 extended", [] { PciCf8Read32(0x4000104); }},
      {"Write32 standard", [] { PciCf8Write32(0x100014, 0xE800); }},
      {"Write32 extended", [] { PciCf8Write32(0x100114, 0xE800); }},
  };
  for (const bool enabled : {true, false}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + (enabled ? ", interrupts enabled" : ", interrupts disabled"));
      SetUp();
      rec_->interrupts = enabled;
      op.call();
      std::vector<Access> flag;
      for (const auto& a : rec_->accesses) {
        if (a.what == "cli" || a.what == "sti") {
          flag.push_back(a);
        }
      }
      // Masked once, then set back as the caller had it: sti only for a
      // caller that had interrupts enabled.
      EXPECT_EQ(flag, (std::vector<Access>{kCli, enabled ? kSti : kCli}));
      EXPECT_EQ(rec_->interrupts, enabled);
    }
  }
}

TEST_F(PciCf8Test, ACallerWithInterruptsMaskedKeepsThemMaskedAroundTheFabricSwitch) {
  rec_->interrupts = false;
  rec_->script[0xCFC] = {kFabricControl, 0x00000001};
  PciCf8Read32(0x4000104);

  std::vector<Access> expected = {kCpuidLeaf1};
  auto read32 = Extended(0x8000C444, 0x81400004, {In32(0xCFC, 0x00000001)});
  read32[8] = kCli;  // the restore of a masked caller's state masks again
  expected.insert(expected.end(), read32.begin(), read32.end());
  EXPECT_EQ(rec_->accesses, expected);
  EXPECT_FALSE(rec_->interrupts);
}

// --- The generic interface ---

TEST_F(PciCf8Test, TheGenericOperationsAreThePciCf8OperationsOfTheSameName) {
  // Extended addresses on APIC ID 0x50 where there are any, so that a
  // generic operation routed to the wrong one shows in its port sequence.
  struct Pair {
    const char* name;
    std::function<uint32_t()> generic;
    std::function<uint32_t()> cf8;
  };
  const std::vector<Pair> pairs = {
      {"Read8", [] { return (uint32_t)PciRead8(0xA300A); }, [] { return (uint32_t)PciCf8Read8(0xA300A); }},
      {"Read16", [] { return (uint32_t)PciRead16(0x4000106); }, [] { return (uint32_t)PciCf8Read16(0x4000106); }},
      {"Or16", [] { return (uint32_t)PciOr16(0x100004, 0x0001); },
       [] { return (uint32_t)PciCf8Or16(0x100004, 0x0001); }},
      {"And16", [] { return (uint32_t)PciAnd16(0x100004, 0xFFF0); },
       [] { return (uint32_t)PciCf8And16(0x100004, 0xFFF0); }},
      {"Read32", [] { return PciRead32(0x4000104); }, [] { return PciCf8Read32(0x4000104); }},
      {"Write32", [] { return PciWrite32(0x4000114, 0xFEDC9000); },
       [] { return PciCf8Write32(0x4000114, 0xFEDC9000); }},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    auto run = [this](const std::function<uint32_t()>& call) {
      SetUp();
      rec_->cpuid_ebx = 0x50000000;
      rec_->reads[0xCFC] = 0x13570246;
      rec_->reads[0xCFE] = 0x9ABC;
      const uint32_t result = call();
      return std::make_pair(result, rec_->accesses);
    };
    const auto generic = run(p.generic);
    const auto cf8 = run(p.cf8);
    EXPECT_EQ(generic.first, cf8.first);
    EXPECT_EQ(generic.second, cf8.second);
  }
}

}  // namespace
