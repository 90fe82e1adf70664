// The image's own hardware instructions, trapped and carried out on the
// simulated board: the decoder on a table of encodings, then the test image
// (TrapImage.cpp) running every in/out form, int3, cli, sti, cpuid, the
// interrupt flag as pushfq shows it, a privileged instruction nobody carries
// out, and a reset after the switch to virtual addresses on the moved image,
// with and without a pointer the image forgot to convert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "Sim/ImageModule.h"
#include "Sim/InstructionTraps.h"
#include "Sim/Machine.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Op = sim::TrappedInstruction::Op;

// --- The decoder ---

struct Encoding {
  std::vector<std::uint8_t> bytes;
  std::optional<sim::TrappedInstruction> decoded;
};

sim::TrappedInstruction In(unsigned width, std::optional<std::uint8_t> port, unsigned length) {
  return {Op::In, width, port, length};
}
sim::TrappedInstruction Out(unsigned width, std::optional<std::uint8_t> port, unsigned length) {
  return {Op::Out, width, port, length};
}

TEST(TrappedInstruction, EveryPortAccessFormAndTheProcessorInstructionsDecode) {
  const std::vector<Encoding> table = {
      {{0xE4, 0x71}, In(8, 0x71, 2)},           // in al, imm8
      {{0x66, 0xE5, 0x80}, In(16, 0x80, 3)},    // in ax, imm8
      {{0xE5, 0x80}, In(32, 0x80, 2)},          // in eax, imm8
      {{0xE6, 0x70}, Out(8, 0x70, 2)},          // out imm8, al
      {{0x66, 0xE7, 0x80}, Out(16, 0x80, 3)},   // out imm8, ax
      {{0xE7, 0xE8}, Out(32, 0xE8, 2)},         // out imm8, eax
      {{0xEC}, In(8, std::nullopt, 1)},         // in al, dx
      {{0x66, 0xED}, In(16, std::nullopt, 2)},  // in ax, dx
      {{0xED}, In(32, std::nullopt, 1)},        // in eax, dx
      {{0xEE}, Out(8, std::nullopt, 1)},        // out dx, al
      {{0x66, 0xEF}, Out(16, std::nullopt, 2)}, // out dx, ax
      {{0xEF}, Out(32, std::nullopt, 1)},       // out dx, eax
      {{0x48, 0xEC}, In(8, std::nullopt, 2)},   // a REX prefix changes nothing
      {{0x40, 0xE6, 0x80}, Out(8, 0x80, 3)},
      {{0xFA}, sim::TrappedInstruction{Op::Cli, 0, std::nullopt, 1}},
      {{0xFB}, sim::TrappedInstruction{Op::Sti, 0, std::nullopt, 1}},
      {{0x0F, 0xA2}, sim::TrappedInstruction{Op::Cpuid, 0, std::nullopt, 2}},
      // Not carried out: hlt, string I/O, xgetbv, nop, and forms cut short.
      {{0xF4}, std::nullopt},
      {{0x6C}, std::nullopt},
      {{0xF3, 0x6E}, std::nullopt},
      {{0x0F, 0x01, 0xD0}, std::nullopt},
      {{0x90}, std::nullopt},
      {{0xE4}, std::nullopt},
      {{0x66}, std::nullopt},
      {{0x0F}, std::nullopt},
      {{0x66, 0xFA}, std::nullopt},
  };
  for (const Encoding& e : table) {
    std::string name;
    for (std::uint8_t b : e.bytes) name += std::to_string(b) + " ";
    SCOPED_TRACE(name);
    const auto d = sim::DecodeTrapped(e.bytes.data(), e.bytes.size());
    ASSERT_EQ(d.has_value(), e.decoded.has_value());
    if (!d) continue;
    EXPECT_EQ(d->op, e.decoded->op);
    EXPECT_EQ(d->width, e.decoded->width);
    EXPECT_EQ(d->port, e.decoded->port);
    EXPECT_EQ(d->length, e.decoded->length);
  }
}

// --- The test image on the board ---

constexpr std::uint64_t kInterruptFlag = 1u << 9;
constexpr std::uint64_t kTrapFlag = 1u << 8;

std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A machine with the test image, its behaviour chosen through its patch
// record, loaded.
struct TrapMachine {
  sim::ImageModule* image;
  std::unique_ptr<sim::Machine> machine;
};

TrapMachine LoadTrapImage(std::uint32_t mode, sim::BoardSetup setup = {}) {
  setup.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", Le32(mode)});
  auto image = sim::ImageModule::FromPath(BRISEL_TRAP_IMAGE);
  sim::ImageModule* raw = image.get();
  auto m = std::make_unique<sim::Machine>(std::move(image), std::move(setup));
  m->Load();
  return {raw, std::move(m)};
}

// The trace without port accesses to the echo port 0x80, and those values.
std::vector<std::uint64_t> Echoes(const sim::Trace& trace) {
  std::vector<std::uint64_t> out;
  for (const auto& e : trace.Io({0x80})) {
    if (e.dir == sim::IoDir::Out) out.push_back(*e.value);
  }
  return out;
}

TEST(ImageTraps, EveryInAndOutFormReachesTheBoardWithItsWidthAndValue) {
  sim::BoardSetup setup;
  setup.cmos[0x0E] = 0x5A;
  setup.pm1Status = 0x8100;  // WAK and PWRBTN
  auto [image, m] = LoadTrapImage(1, setup);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  EXPECT_THAT(m->Trace().Entries(),
              ElementsAre(sim::Out8(0x70, 0x0E), sim::In8(0x71, 0x5A),
                          sim::Out32(0x80, 0x5566775A),  // in al: the rest of RAX kept
                          sim::In16(0x80, 0xFFFF),       // nothing decodes 0x80: all ones
                          sim::Out32(0x80, 0x5566FFFF),  // in ax: the rest kept
                          sim::Out16(0x80, 0x1234), sim::Out32(0xE8, 0x4C6F6F70), sim::In32(0xE8, 0x4C6F6F70),
                          sim::Out32(0x80, 0x00000000),  // in eax: bits 63:32 cleared
                          sim::Out8(0xCB0, 0xD2), sim::In8(0xCB0, 0xD2), sim::Out8(0x80, 0xD2),
                          sim::In16(0x800, 0x8100), sim::Out16(0x800, 0x8100),  // PM1_STS: write 1 to clear
                          sim::In16(0x800, 0x0000), sim::In32(0x80, 0xFFFFFFFF)));
}

TEST(ImageTraps, BreakpointInterruptFlagAndCpuidAreTheBoards) {
  sim::BoardSetup setup;
  setup.apicId = 5;
  auto [image, m] = LoadTrapImage(2, setup);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  EXPECT_EQ(m->GetBoard().Cpu().Breakpoints(), 1u);
  const auto echoes = Echoes(m->Trace());
  ASSERT_EQ(echoes.size(), 3u);
  EXPECT_EQ(echoes[0] & (kInterruptFlag | kTrapFlag), 0u) << "pushfq after cli";
  EXPECT_EQ(echoes[1] & (kInterruptFlag | kTrapFlag), kInterruptFlag) << "pushfq after sti";
  const auto cpu = m->Trace().OfKind(sim::TraceKind::Cpu);
  if (sim::InstructionTraps::CpuidFaultingAvailable()) {
    EXPECT_THAT(cpu, ElementsAre(sim::Cpu("breakpoint"), sim::Cpu("cli"), sim::Cpu("sti"),
                                 sim::Cpu("cpuid").With("leaf", 1)));
    EXPECT_EQ(echoes[2], 0x05000000u);  // EBX bits 31:24, the board's APIC ID
  } else {
    // Without CPUID faulting the image's cpuid runs on the host processor:
    // the board never sees it.
    EXPECT_THAT(cpu, ElementsAre(sim::Cpu("breakpoint"), sim::Cpu("cli"), sim::Cpu("sti")));
  }
}

TEST(ImageTraps, TheFlagPushfqShowsFollowsTheBoardAcrossAFirmwareCall) {
  auto [image, m] = LoadTrapImage(3);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  const auto& entries = m->Trace().Entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], sim::Cpu("cli"));
  EXPECT_EQ(*entries[1].value & (kInterruptFlag | kTrapFlag), 0u);
  EXPECT_EQ(entries[2].name, "ConvertPointer");
  EXPECT_EQ(entries[2].status, EFI_UNSUPPORTED);  // not during the switch
  EXPECT_EQ(*entries[3].value & (kInterruptFlag | kTrapFlag), 0u) << "after the call returned";
  EXPECT_EQ(entries[4], sim::Cpu("sti")) << "popfq with IF set";
  EXPECT_EQ(*entries[5].value & (kInterruptFlag | kTrapFlag), kInterruptFlag);
  EXPECT_TRUE(m->GetBoard().Cpu().InterruptsEnabled());
}

TEST(ImageTraps, ACallIntoTheImageWithInterruptsOffSeesThemOff) {
  auto [image, m] = LoadTrapImage(4);
  EXPECT_FALSE(m->GetBoard().Cpu().InterruptsEnabled());
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Returned);
  const auto echoes = Echoes(m->Trace());
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0] & kInterruptFlag, 0u);
  EXPECT_EQ(echoes[1] & kInterruptFlag, kInterruptFlag);
  EXPECT_THAT(m->Trace().OfKind(sim::TraceKind::Cpu), ElementsAre(sim::Cpu("cli"), sim::Cpu("sti")));
}

TEST(ImageTraps, APrivilegedInstructionNobodyCarriesOutIsAFault) {
  auto [image, m] = LoadTrapImage(7);
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_FALSE(m->LoadStatus().has_value());
  const auto faults = m->Trace().OfKind(sim::TraceKind::Fault);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0].name, HasSubstr("general protection fault in the image"));
  EXPECT_THAT(faults[0].name, HasSubstr("instruction bytes F4"));
}

void OutToPort80() { __asm__ __volatile__("outb %%al, $0x80" : : "a"(0)); }
void ClearInterrupts() { __asm__ __volatile__("cli"); }

TEST(ImageTraps, TheProcessNeverGetsIoPrivilege) {
  // After an image ran its port accesses, the process's own still fault
  // (SIGSEGV; under AddressSanitizer its report and abort).
  LoadTrapImage(1);
  EXPECT_DEATH(OutToPort80(), "");
  EXPECT_DEATH(ClearInterrupts(), "");
}

// Whether the byte at address can be read (the kernel refuses with EFAULT;
// the test does not fault).
bool Readable(std::uintptr_t address) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const ssize_t n = write(fds[1], reinterpret_cast<const void*>(address), 1);
  const int error = errno;
  close(fds[0]);
  close(fds[1]);
  return n == 1 || error != EFAULT;
}

TEST(ImageTraps, AfterTheMoveTheResetRunsOnTheNewCopyThroughConvertedPointers) {
  auto [image, m] = LoadTrapImage(5);
  ASSERT_EQ(m->LoadStatus(), EFI_SUCCESS);
  ASSERT_EQ(m->ExitBootServices(), sim::Outcome::Loaded);
  ASSERT_EQ(m->SetVirtualAddressMap(), sim::Outcome::Loaded);
  ASSERT_NE(image->PreviousBase(), 0u);
  EXPECT_FALSE(Readable(image->PreviousBase()));
  EXPECT_TRUE(m->ResetSystemReplaced());

  // The notification converted two pointers into the image: each became
  // its counterpart in the new copy.
  const auto services = m->Trace().OfKind(sim::TraceKind::Service);
  ASSERT_EQ(services.size(), 3u);  // CreateEvent at load, two conversions
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(services[i].name, "ConvertPointer");
    EXPECT_EQ(services[i].status, EFI_SUCCESS);
    EXPECT_GE(*services[i].value, image->PreviousBase());
    EXPECT_LT(*services[i].value, image->PreviousBase() + image->File().SizeOfImage());
  }

  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  // Through a relocated pointer, a relocated pointer the driver converted
  // itself (not moved twice), a relocated code pointer, and a pointer set at
  // run time and converted.
  EXPECT_EQ(Echoes(m->Trace()), (std::vector<std::uint64_t>{0x22222222, 0x33333333, 0x44444444, 0x11111111}));
  EXPECT_EQ(m->Trace().Io({0xCF9}), (std::vector<sim::TraceEntry>{sim::Out8(0xCF9, 0x02), sim::Out8(0xCF9, 0x06)}));
}

TEST(ImageTraps, APointerTheImageForgotToConvertFaultsOnTheOldCopy) {
  auto [image, m] = LoadTrapImage(6);
  ASSERT_EQ(m->ExitBootServices(), sim::Outcome::Loaded);
  ASSERT_EQ(m->SetVirtualAddressMap(), sim::Outcome::Loaded);
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
  EXPECT_EQ(Echoes(m->Trace()), (std::vector<std::uint64_t>{0x22222222, 0x33333333, 0x44444444}));
  EXPECT_TRUE(m->Trace().Io({0xCF9}).empty());
  const auto faults = m->Trace().OfKind(sim::TraceKind::Fault);
  ASSERT_EQ(faults.size(), 1u);
  const std::string& reason = faults[0].name;
  EXPECT_THAT(reason, HasSubstr("SIGSEGV inside the driver (address 0x"));
  const std::uintptr_t address = std::stoull(reason.substr(reason.find("0x")), nullptr, 16);
  EXPECT_GE(address, image->PreviousBase());
  EXPECT_LT(address, image->PreviousBase() + image->File().SizeOfImage());
}

}  // namespace
