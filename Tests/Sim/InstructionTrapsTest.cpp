// The image's own hardware instructions, trapped and carried out on the
// simulated board: the decoder on a table of encodings, then the test image
// (TrapImage.cpp) running every in/out form, int3, cli, sti, cpuid, the
// interrupt flag as pushfq shows it, a privileged instruction nobody carries
// out, and a reset after the switch to virtual addresses on the moved image,
// with and without a pointer the image forgot to convert; memory-mapped
// register accesses in every mov form, and what is not carried out; status
// polls that the image's process answers under a lease, as the board would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "Sim/Board/Bus.h"
#include "Sim/Board/Device.h"
#include "Sim/Sandbox/ImageDriver.h"
#include "Sim/Sandbox/InstructionTraps.h"
#include "Sim/Machine/Machine.h"
#include "Tests/Sim/Readable.h"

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
      {{0xE4, 0x71}, In(8, 0x71, 2)},            // in al, imm8
      {{0x66, 0xE5, 0x80}, In(16, 0x80, 3)},     // in ax, imm8
      {{0xE5, 0x80}, In(32, 0x80, 2)},           // in eax, imm8
      {{0xE6, 0x70}, Out(8, 0x70, 2)},           // out imm8, al
      {{0x66, 0xE7, 0x80}, Out(16, 0x80, 3)},    // out imm8, ax
      {{0xE7, 0xE8}, Out(32, 0xE8, 2)},          // out imm8, eax
      {{0xEC}, In(8, std::nullopt, 1)},          // in al, dx
      {{0x66, 0xED}, In(16, std::nullopt, 2)},   // in ax, dx
      {{0xED}, In(32, std::nullopt, 1)},         // in eax, dx
      {{0xEE}, Out(8, std::nullopt, 1)},         // out dx, al
      {{0x66, 0xEF}, Out(16, std::nullopt, 2)},  // out dx, ax
      {{0xEF}, Out(32, std::nullopt, 1)},        // out dx, eax
      {{0x48, 0xEC}, In(8, std::nullopt, 2)},    // a REX prefix changes nothing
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

TEST(MemoryAccess, EveryMovFormWithAMemoryOperandDecodes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool store;
    unsigned width, reg, regWidth, length;
    bool highByte = false, signExtend = false;
    std::optional<std::uint32_t> immediate = std::nullopt;
  };
  const std::vector<Case> table = {
      {{0x8A, 0x01}, false, 8, 0, 8, 2},                                  // mov al, [rcx]
      {{0x8A, 0x21}, false, 8, 0, 8, 2, true},                            // mov ah, [rcx]
      {{0x40, 0x8A, 0x31}, false, 8, 6, 8, 3},                            // mov sil, [rcx]: with REX, no high byte
      {{0x8B, 0x01}, false, 32, 0, 32, 2},                                // mov eax, [rcx]
      {{0x66, 0x8B, 0x41, 0x14}, false, 16, 0, 16, 4},                    // mov ax, [rcx+0x14]
      {{0x44, 0x8B, 0x49, 0x0C}, false, 32, 9, 32, 4},                    // mov r9d, [rcx+0x0C]
      {{0x88, 0x11}, true, 8, 2, 0, 2},                                   // mov [rcx], dl
      {{0x89, 0x11}, true, 32, 2, 0, 2},                                  // mov [rcx], edx
      {{0x88, 0x71, 0x24}, true, 8, 2, 0, 3, true},                       // mov [rcx+0x24], dh
      {{0x66, 0x44, 0x89, 0x54, 0x59, 0x28}, true, 16, 10, 0, 6},         // mov [rcx+rbx*2+0x28], r10w
      {{0x44, 0x89, 0x81, 0x00, 0x10, 0x00, 0x00}, true, 32, 8, 0, 7},    // mov [rcx+0x1000], r8d
      {{0x89, 0x04, 0x25, 0x00, 0x90, 0xDC, 0xFE}, true, 32, 0, 0, 7},    // mov [0xFEDC9000], eax (SIB, no base)
      {{0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, false, 32, 0, 32, 6},        // mov eax, [rip+0x10]
      {{0x0F, 0xB6, 0x51, 0x10}, false, 8, 2, 32, 4},                     // movzx edx, byte [rcx+0x10]
      {{0x66, 0x0F, 0xB6, 0x11}, false, 8, 2, 16, 4},                     // movzx dx, byte [rcx]
      {{0x0F, 0xB7, 0x11}, false, 16, 2, 32, 3},                          // movzx edx, word [rcx]
      {{0x44, 0x0F, 0xBE, 0x41, 0x11}, false, 8, 8, 32, 5, false, true},  // movsx r8d, byte [rcx+0x11]
      {{0xC6, 0x01, 0x5A}, true, 8, 0, 0, 3, false, false, 0x5A},         // mov byte [rcx], 0x5A
      {{0x66, 0xC7, 0x41, 0x08, 0xEF, 0xBE}, true, 16, 0, 0, 6, false, false, 0xBEEF},
      {{0xC7, 0x41, 0x04, 0x78, 0x56, 0x34, 0x12}, true, 32, 0, 0, 7, false, false, 0x12345678},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto d = sim::DecodeMemoryAccess(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->store, c.store);
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->reg, c.reg);
    EXPECT_EQ(d->highByte, c.highByte);
    if (!c.store) {
      EXPECT_EQ(d->regWidth, c.regWidth);
    }
    EXPECT_EQ(d->signExtend, c.signExtend);
    EXPECT_EQ(d->immediate, c.immediate);
    EXPECT_EQ(d->length, c.length);
  }
  // Not carried out: 64-bit moves, register-to-register forms, other
  // operations on memory, C6 /1, and forms cut short.
  const std::vector<std::vector<std::uint8_t>> refused = {{0x48, 0x8B, 0x01}, {0x89, 0xC8},
                                                          {0x80, 0x09, 0x01}, {0x84, 0x01},
                                                          {0x3B, 0x01},       {0xC6, 0x09, 0x00},
                                                          {0xF0, 0x89, 0x01}, {0x8B},
                                                          {0x8B, 0x41},       {0xC7, 0x01, 0x00, 0x00},
                                                          {0x0F, 0xB6}};
  for (const auto& bytes : refused) {
    EXPECT_FALSE(sim::DecodeMemoryAccess(bytes.data(), bytes.size()).has_value()) << ::testing::PrintToString(bytes);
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

// extra, if any, is plugged into the board above every device of its own.
TrapMachine LoadTrapImage(std::uint32_t mode, sim::ScenarioSetup setup = {}, sim::Device* extra = nullptr) {
  setup.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", Le32(mode)});
  auto image = sim::ImageDriver::FromPath(BRISEL_TRAP_IMAGE);
  sim::ImageModule* raw = &image->Module();
  auto m = std::make_unique<sim::Machine>(std::move(image), std::move(setup));
  if (extra != nullptr) m->GetBoard().Bus().Plug(*extra, 1000);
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
  sim::ScenarioSetup setup;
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

// A trapped port access changes only what the instruction does: the image
// sets every general register, CF and DF, MXCSR and the XMM registers,
// writes port 0x80, and echoes masks of what differs afterwards (general
// registers and flags, then XMM registers): none.
TEST(ImageTraps, APortAccessKeepsTheRestOfTheProcessorsState) {
  auto [image, m] = LoadTrapImage(17);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  EXPECT_THAT(Echoes(m->Trace()), ElementsAre(0x11u, 0u, 0u));
}

TEST(ImageTraps, BreakpointInterruptFlagAndCpuidAreTheBoards) {
  sim::ScenarioSetup setup;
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
    EXPECT_THAT(
        cpu, ElementsAre(sim::Cpu("breakpoint"), sim::Cpu("cli"), sim::Cpu("sti"), sim::Cpu("cpuid").With("leaf", 1)));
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

TEST(ImageTraps, ASystemCallOfTheImageIsRefused) {
  struct Case {
    std::uint32_t mode;
    const char* reason;
  };
  for (const Case& c :
       {Case{8, "system call 172 from the image at 0x"}, Case{9, "system call 110 from the image at 0x"}}) {
    SCOPED_TRACE(c.mode);
    auto [image, m] = LoadTrapImage(c.mode);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    const auto faults = m->Trace().OfKind(sim::TraceKind::Fault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0].name, HasSubstr(c.reason));
    EXPECT_TRUE(m->Trace().Io().empty()) << "the image went on after its system call";
  }
}

// A hostile image gets nothing of the simulator: a call to where the
// simulator's code would lie next to a firmware entry, a system call that
// writes to the simulator's output, a write over everything past the
// system table. Each ends the scenario with a fault, and nothing the image
// did reaches the simulator's output, its firmware's records or the port
// the image would have written next.
TEST(ImageSandbox, AHostileImageEndsInAFaultAndReachesNothing) {
  struct Case {
    std::uint32_t mode;
    const char* reason;
  };
  for (const Case& c :
       {Case{14, "SIGSEGV inside the driver (address 0x"}, Case{15, "system call 1 from the image at 0x"},
        Case{16, "SIGSEGV inside the driver (address 0x"}}) {
    SCOPED_TRACE(c.mode);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto [image, m] = LoadTrapImage(c.mode);
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("escaped"), std::string::npos);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    const auto faults = m->Trace().OfKind(sim::TraceKind::Fault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0].name, HasSubstr(c.reason));
    EXPECT_TRUE(m->Trace().Io().empty()) << "the image went on";
    // The firmware's own records are as built: the image handle and the
    // PCD and variable access protocols, at TPL_APPLICATION.
    EXPECT_EQ(m->GetFirmware().Handles().size(), 3u);
    EXPECT_EQ(m->GetFirmware().Tpl(), TPL_APPLICATION);
  }
}

// Without its sandbox the image never runs: the load fails saying why.
TEST(ImageSandbox, AnImageIsNeverRunUnconfined) {
  struct Case {
    const char* loader;
    const char* reason;
  };
  for (const Case& c : {Case{"/nonexistent/brisel-sandbox", "cannot start its loader /nonexistent/brisel-sandbox"},
                        Case{"/bin/true", "it ended before its first stop (exit status 0)"}}) {
    SCOPED_TRACE(c.loader);
    setenv("BRISEL_SANDBOX_LOADER", c.loader, 1);
    sim::ScenarioSetup setup;
    setup.patches.push_back({"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", Le32(1)});
    sim::Machine m(sim::ImageDriver::FromPath(BRISEL_TRAP_IMAGE), setup);
    try {
      m.Load();
      ADD_FAILURE() << "the image was loaded";
    } catch (const sim::SimError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("cannot run the image in its sandbox: "));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    unsetenv("BRISEL_SANDBOX_LOADER");
    EXPECT_TRUE(m.Trace().Entries().empty());
  }
}

sim::TraceEntry Mmio(sim::IoDir dir, std::uint8_t width, std::uint64_t address, std::uint32_t value) {
  sim::TraceEntry e = sim::Io(dir, width, 0, value);
  e.kind = sim::TraceKind::Mmio;
  e.address = address;
  return e;
}

TEST(ImageTraps, MemoryMappedRegisterAccessesReachTheMachinesMemoryBus) {
  auto [image, m] = LoadTrapImage(10);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  using sim::IoDir;
  // Nothing decodes 0xFEDC9000 on the default board: reads float high.
  EXPECT_THAT(m->Trace().Entries(),
              ElementsAre(Mmio(IoDir::Out, 8, 0xFEDC9000, 0x5A), Mmio(IoDir::Out, 32, 0xFEDC9004, 0x12345678),
                          Mmio(IoDir::Out, 16, 0xFEDC9008, 0xBEEF), Mmio(IoDir::In, 8, 0xFEDC9000, 0xFF),
                          sim::Out32(0x80, 0x556677FF),                                        // AL only
                          Mmio(IoDir::In, 8, 0xFEDC9000, 0xFF), sim::Out32(0x80, 0x5566FFFF),  // AH only
                          Mmio(IoDir::In, 32, 0xFEDC900C, 0xFFFFFFFF),
                          sim::Out32(0x80, 0x00000000),  // a 32-bit load clears bits 63:32
                          Mmio(IoDir::In, 8, 0xFEDC9010, 0xFF), Mmio(IoDir::In, 8, 0xFEDC9011, 0xFF),
                          Mmio(IoDir::In, 16, 0xFEDC9014, 0xFFFF), sim::Out32(0x80, 0x0000FFFF),
                          Mmio(IoDir::Out, 32, 0xFEDC9020, 0x000000FF),  // movzx: zero-extended
                          Mmio(IoDir::Out, 8, 0xFEDC9024, 0x00),         // DH of 0x000000FF
                          Mmio(IoDir::Out, 16, 0xFEDC9028, 0xCAFE),
                          Mmio(IoDir::Out, 32, 0xFEDCA000, 0xFFFFFFFF)));  // movsx: sign-extended
}

TEST(ImageTraps, WhatIsNotARegisterMoveStaysAFault) {
  {
    auto [image, m] = LoadTrapImage(11);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    const auto& entries = m->Trace().Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, sim::TraceKind::Fault);
    EXPECT_THAT(entries[0].name, ::testing::StartsWith("memory-mapped register access at 0xFEDC9000 by an instruction "
                                                       "the machine does not carry out (at 0x"));
    EXPECT_THAT(entries[0].name, HasSubstr(", bytes 80 "));  // orb $1, (reg): 80 /1
  }
  {
    // Address 0x1010 lies in the board's memory space (nothing decodes it);
    // 0x100001010 lies past it, where only a wild pointer goes.
    auto [image, m] = LoadTrapImage(12);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    EXPECT_THAT(m->Trace().Entries(),
                ElementsAre(Mmio(sim::IoDir::In, 32, 0x1010, 0xFFFFFFFF), sim::Out32(0x80, 0xFFFFFFFF),
                            sim::Fault("SIGSEGV inside the driver (address 0x100001010)")));
  }
  {
    // Page 0 is RAM, the real-mode interrupt vector table: a read there (a
    // NULL pointer's field) reaches no device and ends the scenario.
    auto [image, m] = LoadTrapImage(13);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    EXPECT_THAT(m->Trace().Entries(),
                ElementsAre(sim::Fault("memory access (read32 0x10) in page 0: that is RAM (the real-mode "
                                       "interrupt vector table), no device's registers")));
  }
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
using memtest::Readable;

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

// --- Status polls under a lease ---

// The port accesses of a trace, consecutive equal ones as one run; every
// access must follow the one before by exactly 1 us of virtual time, as
// each would have crossing on its own.
struct PortRun {
  sim::TraceEntry entry;
  std::size_t count;
  friend bool operator==(const PortRun&, const PortRun&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PortRun& r) { return os << r.entry << " x" << r.count; }
};

std::vector<PortRun> PortRuns(const sim::Trace& trace) {
  std::vector<PortRun> runs;
  std::optional<std::uint64_t> last;
  for (const sim::TraceEntry& e : trace.Io()) {
    if (last) {
      EXPECT_EQ(e.timeNs, *last + 1000) << e;
    }
    last = e.timeNs;
    if (!runs.empty() && runs.back().entry == e) {
      ++runs.back().count;
    } else {
      runs.push_back({e, 1});
    }
  }
  return runs;
}

sim::ScenarioSetup StuckCom1() {
  sim::ScenarioSetup setup;
  setup.superIoActivate[3] = 1;  // COM1 decodes at 0x3F8
  setup.superIoActivate[2] = 1;  // COM2 at 0x2F8
  setup.uarts[0x3F8].state = sim::UartState::Stuck;
  return setup;
}

// A stuck UART's LSR (0x00: neither THRE nor TEMT) read 10 000 times by one
// instruction: every read is in the trace, 1 us apart; the image saw 0x00
// each time in AL, with the rest of EAX kept; the inw at the next address
// is carried as its own access (LSR and MSR, CTS and DSR set: 0x3000), not
// answered as the loop's inb.
TEST(ImageLeases, EveryReadAnsweredInTheProcessIsInTheTraceAtItsTime) {
  auto [image, m] = LoadTrapImage(18, StuckCom1());
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  EXPECT_THAT(PortRuns(m->Trace()),
              ElementsAre(PortRun{sim::In8(0x3FD, 0x00), 10000}, PortRun{sim::Out32(0x80, 0x12345600), 1},
                          PortRun{sim::Out32(0x80, 0x00), 1}, PortRun{sim::In16(0x3FD, 0x3000), 1},
                          PortRun{sim::Out32(0x80, 0xAAAA3000), 1}));
}

// One instruction polling two UARTs in turn, DX 0x3FD then 0x2FD: each read
// gives its own port's LSR (stuck COM1 0x00, idle COM2 0x60), in the image
// and in the trace.
TEST(ImageLeases, ALeaseAnswersOnlyThePortInDx) {
  auto [image, m] = LoadTrapImage(19, StuckCom1());
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  const std::vector<sim::TraceEntry> io = m->Trace().Io();
  ASSERT_EQ(io.size(), 6001u);
  for (std::size_t i = 0; i < 6000; ++i) {
    ASSERT_EQ(io[i], i % 2 == 0 ? sim::In8(0x3FD, 0x00) : sim::In8(0x2FD, 0x60)) << "read " << i;
    if (i > 0) {
      ASSERT_EQ(io[i].timeNs, io[i - 1].timeNs + 1000) << "read " << i;
    }
  }
  EXPECT_EQ(io[6000], sim::Out32(0x80, 3000));
}

// COM2 at 115200 bit/s, idle (LSR 0x60), polled; then 'A' goes to THR and
// the same instruction polls on: the holding register empties into the
// shift register at once (0x20), and the 10 bits of 8N1 take 86.806 us,
// so 86 reads give 0x20 and the 87th 0x60. The write and the end of the
// character are each carried, not answered from what the read before gave.
TEST(ImageLeases, AReadIsCarriedAgainOnceItsRegisterMayHaveChanged) {
  sim::ScenarioSetup setup;
  setup.superIoActivate[2] = 1;
  auto [image, m] = LoadTrapImage(20, setup);
  EXPECT_EQ(m->LoadStatus(), EFI_SUCCESS);
  EXPECT_THAT(PortRuns(m->Trace()), ElementsAre(PortRun{sim::Out8(0x2FB, 0x80), 1}, PortRun{sim::Out8(0x2F8, 0x01), 1},
                                                PortRun{sim::Out8(0x2F9, 0x00), 1}, PortRun{sim::Out8(0x2FB, 0x03), 1},
                                                PortRun{sim::In8(0x2FD, 0x60), 3000},
                                                PortRun{sim::Out8(0x2F8, 0x41), 1}, PortRun{sim::In8(0x2FD, 0x20), 86},
                                                PortRun{sim::In8(0x2FD, 0x60), 1}, PortRun{sim::Out32(0x80, 87), 1}));
  EXPECT_EQ(m->Serial(0x2F8).text, "A");
}

// A register that promises to read steady for ever but changes after 200
// reads (as a model with a wrong promise would).
class BrokenPromise final : public sim::Device {
 public:
  BrokenPromise(std::uint16_t port, std::uint8_t value) : port_(port), value_(value) {}
  std::string_view Name() const override { return "broken-promise"; }
  void Map(sim::RegionMap& map) override {
    sim::RegionOps ops;
    ops.read = [](void* d, unsigned, unsigned) -> std::uint32_t {
      auto* self = static_cast<BrokenPromise*>(d);
      return ++self->reads_ > 200 ? self->value_ | 1u : self->value_;
    };
    ops.write = [](void*, unsigned, unsigned, std::uint32_t) {};
    ops.widths = sim::kByte;
    ops.steadyUntilNs = [](void*, unsigned, unsigned, std::uint32_t, std::uint64_t) { return ~std::uint64_t{0}; };
    map.Port(*this, port_, 1, ops);
  }
  void Reset() override { reads_ = 0; }

 private:
  std::uint16_t port_;
  std::uint8_t value_;
  unsigned reads_ = 0;
};

// The replay checks each read against the lease: the broken promise ends
// the scenario at the read that broke it, named, whether the lease was the
// only one or one of two polled in turn; the image goes no further.
TEST(ImageLeases, ARegionThatBreaksItsPromiseIsASimulatorFault) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t port;
    std::uint8_t value;
    const char* reason;
  };
  for (const Case& c : {Case{18, 0x3FD, 0x00,
                             "simulator fault: in8 0x3FD gave 0x1 where its register promised to "
                             "read 0x0"},
                        Case{19, 0x2FD, 0x60,
                             "simulator fault: in8 0x2FD gave 0x61 where its register promised "
                             "to read 0x60"}}) {
    SCOPED_TRACE(c.mode);
    BrokenPromise broken(c.port, c.value);
    auto [image, m] = LoadTrapImage(c.mode, StuckCom1(), &broken);
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    const auto faults = m->Trace().OfKind(sim::TraceKind::Fault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0].name, HasSubstr(c.reason));
    const std::vector<sim::TraceEntry> reads = m->Trace().Io({c.port});
    ASSERT_EQ(reads.size(), 201u);
    EXPECT_EQ(reads.back(), sim::In8(c.port, c.value | 1u));
    EXPECT_TRUE(m->Trace().Io({0x80}).empty()) << "the image went on";
  }
}

}  // namespace
