#include "Sim/InstructionTraps.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "Sim/DriverImage.h"
#include "Sim/Machine.h"

// Where a call out of the image returns to while the image is single-stepped
// (see InstructionTraps.h): the int3 traps, and the handler sends execution
// on to the real return address with stepping on again.
asm(R"(
    .text
    .p2align 4
    .globl brisel_sim_step_resume
    .hidden brisel_sim_step_resume
    .type brisel_sim_step_resume, @function
brisel_sim_step_resume:
    int3
    ud2
    .size brisel_sim_step_resume, . - brisel_sim_step_resume
)");
extern "C" void brisel_sim_step_resume();

namespace sim {

namespace {

static_assert(std::is_same_v<greg_t, long long>, "the signal context's registers are 64-bit");

constexpr int kSysSeccomp = 1;                      // si_code of a SIGSYS a seccomp filter raised
constexpr std::uint64_t kTrapFlag = 1ull << 8;       // EFLAGS.TF
constexpr std::uint64_t kInterruptFlag = 1ull << 9;  // EFLAGS.IF
constexpr std::size_t kMaxInstruction = 15;
// A call into the driver made with the board's IF clear steps through the
// simulator's own few instructions up to the image; past this many, it
// gives up (the call never reached the image).
constexpr unsigned kMaxArmedSteps = 100000;

bool IsRex(std::uint8_t b) { return (b & 0xF0) == 0x40; }

// The signal context's slot of register n in the instruction encoding's
// order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 to R15).
int RegisterIndex(unsigned n) {
  static constexpr int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return kSlots[n & 15];
}

// The bytes of code at address that may be read, up to one instruction.
std::size_t Readable(const DriverImage& image, std::uintptr_t address) {
  std::size_t n = 0;
  while (n < kMaxInstruction && image.ContainsCode(reinterpret_cast<const void*>(address + n), 1)) ++n;
  return n;
}

const std::uint8_t* Code(std::uintptr_t address) { return reinterpret_cast<const std::uint8_t*>(address); }

std::uint64_t LoadQword(std::uintptr_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

void StoreQword(std::uintptr_t address, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v); }

// Whether the instruction is a call or jump that may leave the image
// (E8 call, E9/EB jmp, FF /2 /3 /4 /5 indirect call and jmp).
bool IsCallOrJmp(const std::uint8_t* b, std::size_t size) {
  std::size_t i = 0;
  while (i < size && (IsRex(b[i]) || b[i] == 0x66)) ++i;
  if (i >= size) return false;
  if (b[i] == 0xE8 || b[i] == 0xE9 || b[i] == 0xEB) return true;
  if (b[i] == 0xFF && i + 1 < size) {
    const unsigned reg = (b[i + 1] >> 3) & 7;
    return reg >= 2 && reg <= 5;
  }
  return false;
}

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

bool SetCpuidFaulting(bool on) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0; }

void HostCpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t out[4]) {
  asm volatile("cpuid" : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3]) : "a"(leaf), "c"(subleaf));
}

// Sets or clears this thread's EFLAGS.TF. Steps below the red zone, which
// the surrounding code may be using.
void SetTrapFlag() { asm volatile("sub $128, %%rsp\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp" ::: "memory", "cc"); }
void ClearTrapFlag() {
  asm volatile("sub $128, %%rsp\n\tpushfq\n\tandq $-0x101, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp" ::: "memory", "cc");
}

}  // namespace

std::optional<TrappedInstruction> DecodeTrapped(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  bool operand16 = false;
  // Legacy operand-size prefix, then REX (which must come last).
  while (i < size && bytes[i] == 0x66) {
    operand16 = true;
    ++i;
  }
  while (i < size && IsRex(bytes[i])) ++i;
  if (i >= size) return std::nullopt;
  const std::uint8_t op = bytes[i];
  TrappedInstruction t;
  switch (op) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      if (i + 1 >= size) return std::nullopt;
      t.op = op <= 0xE5 ? TrappedInstruction::Op::In : TrappedInstruction::Op::Out;
      t.width = (op & 1) == 0 ? 8 : (operand16 ? 16 : 32);
      t.port = bytes[i + 1];
      t.length = static_cast<unsigned>(i + 2);
      return t;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      t.op = op <= 0xED ? TrappedInstruction::Op::In : TrappedInstruction::Op::Out;
      t.width = (op & 1) == 0 ? 8 : (operand16 ? 16 : 32);
      t.length = static_cast<unsigned>(i + 1);
      return t;
    case 0xFA:
    case 0xFB:
      if (operand16 || i != 0) return std::nullopt;
      t.op = op == 0xFA ? TrappedInstruction::Op::Cli : TrappedInstruction::Op::Sti;
      t.length = 1;
      return t;
    case 0x0F:
      if (operand16 || i + 1 >= size || bytes[i + 1] != 0xA2) return std::nullopt;
      t.op = TrappedInstruction::Op::Cpuid;
      t.length = static_cast<unsigned>(i + 2);
      return t;
    default:
      return std::nullopt;
  }
}

std::optional<MemoryAccess> DecodeMemoryAccess(const std::uint8_t* b, std::size_t size) {
  std::size_t i = 0;
  bool operand16 = false;
  while (i < size && b[i] == 0x66) {
    operand16 = true;
    ++i;
  }
  std::uint8_t rex = 0;
  if (i < size && IsRex(b[i])) rex = b[i++];
  if (i >= size || (rex & 0x08) != 0) return std::nullopt;  // REX.W: a 64-bit access
  const unsigned full = operand16 ? 16 : 32;
  MemoryAccess a;
  unsigned immediateBytes = 0;
  bool byteRegister = false;
  std::uint8_t op = b[i++];
  if (op == 0x0F) {
    if (i >= size) return std::nullopt;
    op = b[i++];
    switch (op) {
      case 0xB6: case 0xBE: a.width = 8; break;
      case 0xB7: case 0xBF: a.width = 16; break;
      default: return std::nullopt;
    }
    a.regWidth = full;
    a.signExtend = op == 0xBE || op == 0xBF;
  } else {
    switch (op) {
      case 0x88: a.store = true; a.width = 8; byteRegister = true; break;
      case 0x89: a.store = true; a.width = full; break;
      case 0x8A: a.width = a.regWidth = 8; byteRegister = true; break;
      case 0x8B: a.width = a.regWidth = full; break;
      case 0xC6: a.store = true; a.width = 8; immediateBytes = 1; break;
      case 0xC7: a.store = true; a.width = full; immediateBytes = full / 8; break;
      default: return std::nullopt;
    }
  }
  if (i >= size) return std::nullopt;
  const std::uint8_t modrm = b[i++];
  const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (mod == 3) return std::nullopt;                           // a register, not memory
  if (immediateBytes != 0 && reg != 0) return std::nullopt;    // C6 and C7 are mov only with /0
  a.reg = reg + ((rex & 0x04) != 0 ? 8 : 0);
  if (byteRegister && rex == 0 && reg >= 4) {
    a.highByte = true;  // AH, CH, DH, BH: bits 15:8 of RAX, RCX, RDX, RBX
    a.reg = reg - 4;
  }
  std::size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {  // a SIB byte; base 5 with mod 0 has a 32-bit displacement
    if (i >= size) return std::nullopt;
    if (mod == 0 && (b[i] & 7) == 5) displacement = 4;
    ++i;
  } else if (mod == 0 && rm == 5) {
    displacement = 4;  // RIP-relative
  }
  i += displacement;
  if (i + immediateBytes > size) return std::nullopt;
  if (immediateBytes != 0) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < immediateBytes; ++k) v |= std::uint32_t{b[i + k]} << (8 * k);
    a.immediate = v;
    i += immediateBytes;
  }
  a.length = static_cast<unsigned>(i);
  return a;
}

bool InstructionTraps::CpuidFaultingAvailable() {
  if (!SetCpuidFaulting(true)) return false;
  SetCpuidFaulting(false);
  return true;
}

void InstructionTraps::BeginCall(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction trap {};
  trap.sa_sigaction = handler;
  trap.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&trap.sa_mask);
  sigaction(SIGTRAP, &trap, &savedTrap_);
  sigaction(SIGSYS, &trap, &savedSys_);
  stepping_ = armed_ = lookedInImage_ = leavesByCall_ = false;
  pushfWidth_ = 0;
  returns_.clear();
  cpuidFaulting_ = SetCpuidFaulting(true);
}

void InstructionTraps::EndCall() {
  AfterDriverCode();
  if (cpuidFaulting_) SetCpuidFaulting(false);
  cpuidFaulting_ = false;
  sigaction(SIGTRAP, &savedTrap_, nullptr);
  sigaction(SIGSYS, &savedSys_, nullptr);
}

bool InstructionTraps::InterruptsOn() const { return machine_.GetBoard().Cpu().InterruptsEnabled(); }

void InstructionTraps::BeforeDriverCode() {
  if (InterruptsOn()) return;
  stepping_ = armed_ = true;
  armedSteps_ = 0;
  lookedInImage_ = leavesByCall_ = false;
  pushfWidth_ = 0;
  SetTrapFlag();
}

void InstructionTraps::AfterDriverCode() {
  if (!stepping_ && !armed_) return;
  stepping_ = armed_ = false;
  ClearTrapFlag();
}

bool InstructionTraps::Handle(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  Registers regs = uc->uc_mcontext.gregs;
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);

  if (sig == SIGSEGV) {
    if (info->si_code != SI_KERNEL) return MemoryRegister(info, regs);  // a page fault
    if (image_.ContainsCode(Code(rip), 1)) {
      const std::size_t available = Readable(image_, rip);
      const std::optional<TrappedInstruction> t = DecodeTrapped(Code(rip), available);
      const int previous = machine_.EnterFromDriver();
      if (!t) {
        std::string bytes;
        for (std::size_t i = 0; i < available && i < 4; ++i) {
          char b[4];
          std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", Code(rip)[i]);
          bytes += b;
        }
        machine_.Fail("general protection fault in the image at " + Hex(rip) + " (instruction bytes " + bytes +
                      ")");
        machine_.ReturnToDriver(previous);  // unwinds: the scenario ended
        return false;                       // (not reached; the crash path would end it)
      }
      auto& rax = regs[REG_RAX];
      switch (t->op) {
        case TrappedInstruction::Op::In:
        case TrappedInstruction::Op::Out: {
          const auto port = t->port ? std::uint16_t{*t->port} : static_cast<std::uint16_t>(regs[REG_RDX]);
          const std::uint64_t mask = t->width == 32 ? 0xFFFFFFFFull : (1ull << t->width) - 1;
          if (t->op == TrappedInstruction::Op::In) {
            const std::uint64_t v = machine_.PortRead(port, t->width) & mask;
            // A 32-bit register write clears bits 63:32; 8 and 16 bits
            // leave the rest of RAX alone.
            rax = static_cast<long long>(t->width == 32 ? v : ((static_cast<std::uint64_t>(rax) & ~mask) | v));
          } else {
            machine_.PortWrite(port, t->width, static_cast<std::uint32_t>(static_cast<std::uint64_t>(rax) & mask));
          }
          break;
        }
        case TrappedInstruction::Op::Cli: machine_.SetInterruptFlag(false); break;
        case TrappedInstruction::Op::Sti: machine_.SetInterruptFlag(true); break;
        case TrappedInstruction::Op::Cpuid: {
          UINT32 a = 0, b = 0, c = 0, d = 0;
          machine_.Cpuid(static_cast<std::uint32_t>(rax), &a, &b, &c, &d);
          regs[REG_RAX] = a;
          regs[REG_RBX] = b;
          regs[REG_RCX] = c;
          regs[REG_RDX] = d;
          break;
        }
      }
      regs[REG_RIP] = static_cast<long long>(rip + t->length);
      ResumeImage(regs);
      machine_.ReturnToDriver(previous);  // unwinds if the access ended the scenario
      return true;
    }
    // The simulator's own cpuid while CPUID faulting is on: run it natively.
    if (cpuidFaulting_ && Code(rip)[0] == 0x0F && Code(rip)[1] == 0xA2) {
      std::uint32_t out[4];
      SetCpuidFaulting(false);
      HostCpuid(static_cast<std::uint32_t>(regs[REG_RAX]), static_cast<std::uint32_t>(regs[REG_RCX]), out);
      SetCpuidFaulting(true);
      regs[REG_RAX] = out[0];
      regs[REG_RBX] = out[1];
      regs[REG_RCX] = out[2];
      regs[REG_RDX] = out[3];
      regs[REG_RIP] = static_cast<long long>(rip + 2);
      return true;
    }
    return false;
  }

  if (sig == SIGSYS) {
    // The loader's filter refused a system call of the image; RIP is past
    // the instruction (syscall, or int 0x80), which did not run.
    if (info->si_code != kSysSeccomp || !image_.ContainsCode(Code(rip - 2), 2)) return false;
    const int previous = machine_.EnterFromDriver();
    machine_.Fail("system call " + std::to_string(info->si_syscall) + " from the image at " + Hex(rip - 2) +
                  ", refused");
    machine_.ReturnToDriver(previous);  // unwinds: the scenario ended
    return false;                       // (not reached; the crash path would end it)
  }
  if (sig != SIGTRAP) return false;
  if (rip == reinterpret_cast<std::uintptr_t>(&brisel_sim_step_resume) + 1) {
    Resume(regs);
    return true;
  }
  if (info->si_code == SI_KERNEL) {
    // int3 (CC) or int 3 (CD 03) of the image: RIP is past it.
    const bool int3 = image_.ContainsCode(Code(rip - 1), 1) && Code(rip - 1)[0] == 0xCC;
    const bool int_3 = image_.ContainsCode(Code(rip - 2), 2) && Code(rip - 2)[0] == 0xCD && Code(rip - 2)[1] == 0x03;
    if (!int3 && !int_3) return false;
    const int previous = machine_.EnterFromDriver();
    machine_.Breakpoint();
    ResumeImage(regs);
    machine_.ReturnToDriver(previous);
    return true;
  }
  if (info->si_code == TRAP_TRACE) {
    Step(regs);
    return true;
  }
  return false;
}

bool InstructionTraps::MemoryRegister(siginfo_t* info, Registers regs) {
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (!image_.ContainsCode(Code(rip), 1) || address >= kMemoryWindowEnd) {
    return false;  // a crash for the machine to report
  }
  const std::size_t available = Readable(image_, rip);
  const std::optional<MemoryAccess> a = DecodeMemoryAccess(Code(rip), available);
  const int previous = machine_.EnterFromDriver();
  if (!a) {
    std::string bytes;
    for (std::size_t i = 0; i < available && i < 6; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", Code(rip)[i]);
      bytes += b;
    }
    machine_.Fail("memory-mapped register access at " + Hex(address) + " by an instruction the machine does not carry "
                  "out (at " + Hex(rip) + ", bytes " + bytes + ")");
    machine_.ReturnToDriver(previous);  // unwinds: the scenario ended
    return false;                       // (not reached; the crash path would end it)
  }
  auto& r = reinterpret_cast<std::uint64_t&>(regs[RegisterIndex(a->reg)]);
  const std::uint64_t mask = a->width == 32 ? 0xFFFFFFFFull : (1ull << a->width) - 1;
  if (a->store) {
    const std::uint64_t v = a->immediate ? *a->immediate : (a->highByte ? r >> 8 : r);
    machine_.MemoryWrite(address, a->width, static_cast<std::uint32_t>(v & mask));
  } else {
    std::uint64_t v = machine_.MemoryRead(address, a->width) & mask;
    if (a->signExtend && (v >> (a->width - 1)) != 0) v |= ~mask;
    // As the processor writes a register: 32 bits clear bits 63:32, 8 and
    // 16 bits leave the rest alone.
    if (a->highByte) {
      r = (r & ~0xFF00ull) | ((v & 0xFF) << 8);
    } else if (a->regWidth == 32) {
      r = v & 0xFFFFFFFFull;
    } else {
      const std::uint64_t keep = a->regWidth == 16 ? 0xFFFFull : 0xFFull;
      r = (r & ~keep) | (v & keep);
    }
  }
  regs[REG_RIP] = static_cast<long long>(rip + a->length);
  ResumeImage(regs);
  machine_.ReturnToDriver(previous);  // unwinds if the access ended the scenario
  return true;
}

void InstructionTraps::ResumeImage(Registers regs) {
  auto& flags = reinterpret_cast<std::uint64_t&>(regs[REG_EFL]);
  stepping_ = !InterruptsOn();
  if (!stepping_) {
    flags &= ~kTrapFlag;
    pushfWidth_ = 0;
    lookedInImage_ = leavesByCall_ = false;
    return;
  }
  flags |= kTrapFlag;
  LookAhead(regs);
}

void InstructionTraps::LookAhead(Registers regs) {
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  const auto rsp = static_cast<std::uintptr_t>(regs[REG_RSP]);
  const std::size_t available = Readable(image_, rip);
  lookedInImage_ = available > 0;
  leavesByCall_ = false;
  pushfWidth_ = 0;
  if (available == 0) return;
  const std::uint8_t* b = Code(rip);
  leavesByCall_ = IsCallOrJmp(b, available);
  const bool operand16 = b[0] == 0x66 && available > 1;
  const std::uint8_t op = operand16 ? b[1] : b[0];
  if (op == 0x9C) {  // pushf: its value is fixed up after the step
    pushfWidth_ = operand16 ? 2 : 8;
  } else if (op == 0x9D && !operand16) {  // popfq: user mode ignores its IF; the board takes it
    std::uint64_t popped = LoadQword(rsp);
    if ((popped & kInterruptFlag) != 0 && !InterruptsOn()) {
      const int previous = machine_.EnterFromDriver();
      machine_.SetInterruptFlag(true);
      machine_.ReturnToDriver(previous);
    }
    // Keep stepping through what the popfq loads while the board's IF is
    // still clear.
    popped = InterruptsOn() ? (popped & ~kTrapFlag) : (popped | kTrapFlag);
    StoreQword(rsp, popped);
    if (InterruptsOn()) stepping_ = false;
  }
}

void InstructionTraps::Step(Registers regs) {
  auto& flags = reinterpret_cast<std::uint64_t&>(regs[REG_EFL]);
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  const auto rsp = static_cast<std::uintptr_t>(regs[REG_RSP]);
  if (!stepping_) {  // the step after a popfq that ended stepping, or a stale one
    flags &= ~kTrapFlag;
    return;
  }
  if (pushfWidth_ != 0 && lookedInImage_) {
    // The pushf just ran: show the board's IF, and no TF.
    std::uint64_t pushed = pushfWidth_ == 8 ? LoadQword(rsp) : *reinterpret_cast<const std::uint16_t*>(rsp);
    pushed = (pushed & ~(kTrapFlag | kInterruptFlag)) | (InterruptsOn() ? kInterruptFlag : 0);
    if (pushfWidth_ == 8) {
      StoreQword(rsp, pushed);
    } else {
      *reinterpret_cast<std::uint16_t*>(rsp) = static_cast<std::uint16_t>(pushed);
    }
  }
  pushfWidth_ = 0;
  if (image_.ContainsCode(Code(rip), 1)) {
    armed_ = false;
    flags |= kTrapFlag;
    LookAhead(regs);
    return;
  }
  if (armed_) {
    if (++armedSteps_ < kMaxArmedSteps) {
      flags |= kTrapFlag;
      return;
    }
    armed_ = false;
  } else if (lookedInImage_ && leavesByCall_) {
    // A call (or tail jump) out of the image: stepping pauses in the
    // simulator's code and resumes where the call returns into the image.
    const std::uint64_t back = LoadQword(rsp);
    if (image_.ContainsCode(reinterpret_cast<const void*>(back), 1)) {
      returns_.push_back({static_cast<std::uintptr_t>(back), rsp});
      StoreQword(rsp, reinterpret_cast<std::uintptr_t>(&brisel_sim_step_resume));
    }
  }
  stepping_ = false;
  lookedInImage_ = leavesByCall_ = false;
  flags &= ~kTrapFlag;
}

void InstructionTraps::Resume(Registers regs) {
  // The return popped the stub's address from its slot: rsp is slot + 8.
  // Entries of deeper slots belong to calls that never returned (the
  // machine unwound past them).
  const auto rsp = static_cast<std::uintptr_t>(regs[REG_RSP]);
  while (!returns_.empty() && returns_.back().slot + 8 < rsp) returns_.pop_back();
  if (returns_.empty() || returns_.back().slot + 8 != rsp) {
    // Nothing to return to: no image code can be resumed here.
    const int previous = machine_.EnterFromDriver();
    machine_.Fail("a return to the image's single-step resume point with no call pending");
    machine_.ReturnToDriver(previous);
    return;
  }
  regs[REG_RIP] = static_cast<long long>(returns_.back().address);
  returns_.pop_back();
  ResumeImage(regs);
}

}  // namespace sim
