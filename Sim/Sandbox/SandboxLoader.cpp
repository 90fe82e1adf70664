// The sandbox loader: the first and only program of the process a PE32+
// image runs in. brisel-sim starts it with a fresh exec, an empty
// environment and only the files named in Sim/Sandbox/SandboxChannel.h, so that
// nothing of brisel-sim (code, data, open files) is in the process. The
// loader maps the regions the channel's layout lists (the image's copies,
// its stack, the scratch area, the firmware tables' mirror), closes every
// file, installs its signal handler and a seccomp filter that lets through
// only what the handler itself calls, and stops for the first time; from
// then on brisel-sim decides every step through the channel.
//
// Freestanding and static: no C library, system calls by hand, linked at a
// fixed address far above the board's 4 GiB memory space, so that every
// address there stays unmapped and an access to it stops the image.
// Exit statuses (before the first stop only): 10 and up, one per step that
// failed, for brisel-sim's message.
#include <stdint.h>

#include "Sim/Sandbox/SandboxChannel.h"

namespace {

// Linux x86-64 system call numbers and constants.
constexpr long kSysMmap = 9, kSysMunmap = 11, kSysRtSigaction = 13, kSysRtSigreturn = 15, kSysGetppid = 110,
               kSysSigaltstack = 131, kSysPrctl = 157, kSysArchPrctl = 158, kSysFutex = 202, kSysRestartSyscall = 219,
               kSysExitGroup = 231, kSysSeccomp = 317, kSysCloseRange = 436;
constexpr long kProtRead = 1, kProtWrite = 2, kProtExec = 4;
constexpr long kMapShared = 0x01, kMapFixedNoReplace = 0x100000;
constexpr long kPrSetPdeathsig = 1, kPrSetNoNewPrivs = 38, kPrSetPtracer = 0x59616d61;
constexpr long kPtracerAny = -1;
constexpr long kArchSetCpuid = 0x1012;
constexpr long kFutexWait = 0, kFutexWake = 1;
constexpr int kSigKill = 9;
constexpr unsigned long kSaSiginfo = 4, kSaOnstack = 0x08000000, kSaRestorer = 0x04000000, kSaNodefer = 0x40000000;
constexpr int kCaughtSignals[] = {4 /*SIGILL*/, 5 /*SIGTRAP*/,  7 /*SIGBUS*/,
                                  8 /*SIGFPE*/, 11 /*SIGSEGV*/, 31 /*SIGSYS*/};
constexpr uint64_t kHandlerMask = [] {
  uint64_t mask = ~uint64_t{0};
  for (const int sig : kCaughtSignals) mask &= ~(uint64_t{1} << (sig - 1));
  return mask;
}();

// The signal context (struct ucontext): flags, link, stack (24 bytes), then
// the sigcontext, which starts with the general registers and holds the
// pointer to the saved FPU state after them.
constexpr unsigned kContextRegisters = 40;
constexpr unsigned kContextFpState = kContextRegisters + 8 * sandbox::kRegisters;
constexpr unsigned kRegRdx = 12, kRegRax = 13, kRegRip = 16, kRegEflags = 17, kRegSegments = 18;
constexpr int kSiKernel = 0x80;  // si_code of a general protection fault
// The saved FPU state is an XSAVE area when its software-reserved words
// (at byte 464) start with this magic; the next word is the area's size and
// the next the state components it holds.
constexpr unsigned kFpSoftware = 464;
constexpr uint32_t kFpXstateMagic = 0x46505853;  // "FPXS"
// The flags a return through rt_sigreturn takes from the context (AC, RF,
// OF, DF, TF, SF, ZF, AF, PF, CF); the others stay what the image had.
// POPF clears RF, which a fault's context always has set: it only keeps an
// instruction breakpoint at the faulting instruction from firing again, and
// a resume moves past that instruction.
constexpr uint64_t kRestoredFlags = 0x50DD5;
constexpr uint64_t kTrapFlag = 0x100;

long Syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] void Exit(int status) {
  for (;;) Syscall(kSysExitGroup, status);
}

void Copy(void* to, const void* from, unsigned long n) {
  auto* t = static_cast<volatile uint8_t*>(to);
  const auto* f = static_cast<const volatile uint8_t*>(from);
  for (unsigned long i = 0; i < n; ++i) t[i] = f[i];
}

// Whole registers at a time (both sides 8-byte aligned); volatile, so that
// the compiler makes no call to a memcpy this program does not have.
void CopyWords(int64_t* to, const int64_t* from, unsigned n) {
  auto* t = static_cast<volatile int64_t*>(to);
  const auto* f = static_cast<const volatile int64_t*>(from);
  for (unsigned i = 0; i < n; ++i) t[i] = f[i];
}

uint64_t Cycles() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t{hi} << 32) | lo;
}

sandbox::Channel* gChannel;
alignas(16) uint8_t gSignalStack[64 * 1024];

// The kernel's struct sigaction.
struct KernelSigaction {
  void (*handler)(int, void*, void*);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

extern "C" void SandboxRestorer();
asm(R"(
    .text
    .globl SandboxRestorer
    .type SandboxRestorer, @function
SandboxRestorer:
    movl $15, %eax
    syscall
    ud2
)");

// Returns into the image without rt_sigreturn: XRSTOR of the saved FPU
// state (its components mask in EDX:EAX), the general registers popped off
// the context, the flags, then RSP and a jump to RIP. Half the cost of a
// port access was the kernel's signal delivery and return; this drops the
// return's system call and its checks.
extern "C" [[noreturn]] void SandboxResume(const int64_t* registers, void* fpState, uint64_t components);
asm(R"(
    .bss
    .p2align 3
gResumeRip:
    .zero 8
    .text
    .globl SandboxResume
    .type SandboxResume, @function
SandboxResume:
    movl %edx, %eax
    shrq $32, %rdx
    xrstor64 (%rsi)
    movq 128(%rdi), %rax
    movq %rax, gResumeRip(%rip)
    movq %rdi, %rsp
    popq %r8
    popq %r9
    popq %r10
    popq %r11
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    popq %rdx
    popq %rax
    popq %rcx
    leaq 16(%rsp), %rsp
    popfq
    movq -24(%rsp), %rsp
    jmpq *gResumeRip(%rip)
)");

// Back into the image with registers, which the context holds: straight,
// unless the return needs the kernel (new segments, the trap flag, which
// POPF would raise in the jump's last instructions rather than the image's
// first, or FPU state that is not an XSAVE area); then it returns, and the
// handler's return goes through rt_sigreturn.
void ReturnToImage(void* context, int64_t* registers, uint64_t stopFlags, bool newSegments) {
  const uint64_t flags =
      (stopFlags & ~kRestoredFlags) | (static_cast<uint64_t>(registers[kRegEflags]) & kRestoredFlags);
  uint8_t* fpState;
  Copy(&fpState, static_cast<uint8_t*>(context) + kContextFpState, 8);
  uint32_t magic = 0;
  uint64_t components = 0;
  if (fpState != nullptr) {
    Copy(&magic, fpState + kFpSoftware, 4);
    Copy(&components, fpState + kFpSoftware + 8, 8);
  }
  if (newSegments || (flags & kTrapFlag) != 0 || magic != kFpXstateMagic ||
      (reinterpret_cast<uint64_t>(fpState) & 63) != 0) {
    return;
  }
  registers[kRegEflags] = static_cast<int64_t>(flags);
  SandboxResume(registers, fpState, components);
}

// Reads answered under a lease since the last stop.
uint32_t gAnswered;

// A general protection fault that a lease answers: an in at a lease's
// address whose bytes are still the lease's, reading the lease's port,
// while the lease still counts. Sets AL, AX or EAX as the processor would
// (8 and 16 bits keep the rest of RAX, 32 bits clear bits 63:32), moves RIP
// past the instruction and logs which lease answered.
bool AnswerFromLease(sandbox::Channel* ch, int sig, const uint8_t* info, int64_t* registers) {
  int32_t code;
  Copy(&code, info + 8, 4);
  if (sig != 11 || code != kSiKernel) return false;
  const volatile sandbox::Leases& leases = ch->leases;
  const uint32_t count = leases.count;
  if (count == 0 || count > sandbox::kMaxLeases || gAnswered >= sandbox::kMaxLeasedReads) return false;
  const auto rip = static_cast<uint64_t>(registers[kRegRip]);
  for (uint32_t i = 0; i < count; ++i) {
    const volatile sandbox::Lease& lease = leases.lease[i];
    const unsigned length = lease.length;
    if (lease.rip != rip || gAnswered >= lease.until || length == 0 || length > sandbox::kMaxInstructionBytes) {
      continue;
    }
    if (lease.fromDx != 0 && static_cast<uint16_t>(registers[kRegRdx]) != lease.port) continue;
    const auto* instruction = reinterpret_cast<const volatile uint8_t*>(rip);
    bool same = true;
    for (unsigned b = 0; b < length && same; ++b) same = instruction[b] == lease.bytes[b];
    if (!same) continue;
    const uint64_t value = lease.value;
    const unsigned width = lease.width;
    auto rax = static_cast<uint64_t>(registers[kRegRax]);
    if (width == 32) {
      rax = value & 0xFFFFFFFFu;
    } else {
      const uint64_t mask = width == 16 ? 0xFFFFu : 0xFFu;
      rax = (rax & ~mask) | (value & mask);
    }
    registers[kRegRax] = static_cast<int64_t>(rax);
    registers[kRegRip] = static_cast<int64_t>(rip + length);
    ch->answeredBy[gAnswered++] = static_cast<uint8_t>(i);
    return true;
  }
  return false;
}

// The handler of every stop: an in a lease answers goes straight back into
// the image; any other stop is reported (with the count answered), and the
// handler waits for brisel-sim, takes the registers it gives and returns
// into the image.
void OnSignal(int sig, void* info, void* context) {
  sandbox::Channel* ch = gChannel;
  const auto* i = static_cast<const uint8_t*>(info);
  auto* registers = reinterpret_cast<int64_t*>(static_cast<uint8_t*>(context) + kContextRegisters);
  if (AnswerFromLease(ch, sig, i, registers)) {
    ReturnToImage(context, registers, static_cast<uint64_t>(registers[kRegEflags]), false);
    return;
  }
  sandbox::Stop& s = ch->stop;
  s.signal = sig;
  Copy(&s.code, i + 8, 4);
  Copy(&s.address, i + 16, 8);
  s.syscall = 0;
  s.arch = 0;
  if (sig == 31) {
    Copy(&s.syscall, i + 24, 4);
    Copy(&s.arch, i + 28, 4);
  }
  CopyWords(s.registers, registers, sandbox::kRegisters);
  s.answered = gAnswered;
  gAnswered = 0;

  const uint32_t seen = __atomic_load_n(&ch->toChild, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&ch->toParent, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&ch->parentSleeps, __ATOMIC_SEQ_CST) != 0) {
    Syscall(kSysFutex, reinterpret_cast<long>(&ch->toParent), kFutexWake, 1);
  }
  // Spin for a while (about 50 us), then sleep until resumed.
  const uint64_t start = Cycles();
  while (__atomic_load_n(&ch->toChild, __ATOMIC_SEQ_CST) == seen) {
    if (Cycles() - start < sandbox::kSpinTicks) {
      asm volatile("pause");
      continue;
    }
    __atomic_store_n(&ch->childSleeps, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ch->toChild, __ATOMIC_SEQ_CST) == seen) {
      Syscall(kSysFutex, reinterpret_cast<long>(&ch->toChild), kFutexWait, seen, 0);
    }
    __atomic_store_n(&ch->childSleeps, 0, __ATOMIC_SEQ_CST);
  }
  // The registers brisel-sim changed; the rest are the context's already.
  const uint32_t changed = __atomic_load_n(&ch->resume.changed, __ATOMIC_RELAXED);
  const uint64_t stopFlags = static_cast<uint64_t>(registers[kRegEflags]);
  unsigned next = 0;
  for (unsigned r = 0; r < sandbox::kRegisters; ++r) {
    if ((changed >> r & 1) != 0) CopyWords(&registers[r], &ch->resume.values[next++], 1);
  }
  ReturnToImage(context, registers, stopFlags, (changed >> kRegSegments & 1) != 0);
}

// The seccomp filter: futex (wait and wake, on the channel's two words only),
// rt_sigreturn and restart_syscall run; any other call, and every call of
// another architecture or of the x32 range, raises SIGSYS, which the handler
// reports as a stop (brisel-sim ends the process then).
struct Filter {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};
constexpr uint16_t kLdW = 0x00 | 0x00 | 0x20, kJeq = 0x05 | 0x10, kJge = 0x05 | 0x30, kAnd = 0x04 | 0x50, kRet = 0x06;
constexpr uint32_t kRetAllow = 0x7fff0000, kRetTrap = 0x00030000;
constexpr uint32_t kArchX86_64 = 0xC000003E;
constexpr uint32_t kOffNr = 0, kOffArch = 4, kOffArg0 = 16, kOffArg1 = 24;

bool InstallFilter(uint64_t toParent, uint64_t toChild) {
  const auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
  const auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
  // Each jump's targets count the instructions after it.
  const Filter program[] = {
      /* 0 */ {kLdW, 0, 0, kOffArch},
      /* 1 */ {kJeq, 1, 0, kArchX86_64},
      /* 2 */ {kRet, 0, 0, kRetTrap},
      /* 3 */ {kLdW, 0, 0, kOffNr},
      /* 4 */ {kJge, 0, 1, 0x40000000},  // the x32 range
      /* 5 */ {kRet, 0, 0, kRetTrap},
      /* 6 */ {kJeq, 0, 1, kSysRtSigreturn},
      /* 7 */ {kRet, 0, 0, kRetAllow},
      /* 8 */ {kJeq, 0, 1, kSysRestartSyscall},
      /* 9 */ {kRet, 0, 0, kRetAllow},
      /* 10 */ {kJeq, 1, 0, kSysFutex},
      /* 11 */ {kRet, 0, 0, kRetTrap},
      // futex: the operation, private flag and clock bits ignored, is WAIT or WAKE ...
      /* 12 */ {kLdW, 0, 0, kOffArg1},
      /* 13 */ {kAnd, 0, 0, 0x7F},
      /* 14 */ {kJeq, 2, 0, kFutexWait},
      /* 15 */ {kJeq, 1, 0, kFutexWake},
      /* 16 */ {kRet, 0, 0, kRetTrap},
      // ... on one of the channel's words.
      /* 17 */ {kLdW, 0, 0, kOffArg0 + 4},
      /* 18 */ {kJeq, 1, 0, hi(toParent)},
      /* 19 */ {kRet, 0, 0, kRetTrap},
      /* 20 */ {kLdW, 0, 0, kOffArg0},
      /* 21 */ {kJeq, 2, 0, lo(toParent)},
      /* 22 */ {kJeq, 1, 0, lo(toChild)},
      /* 23 */ {kRet, 0, 0, kRetTrap},
      /* 24 */ {kRet, 0, 0, kRetAllow},
  };
  static_assert(sizeof(Filter) == 8);
  struct {
    uint16_t length;
    const Filter* filter;
  } fprog{static_cast<uint16_t>(sizeof program / sizeof program[0]), program};
  if (hi(toParent) != hi(toChild)) return false;
  if (Syscall(kSysPrctl, kPrSetNoNewPrivs, 1, 0, 0, 0) != 0) return false;
  return Syscall(kSysSeccomp, 1 /*SECCOMP_SET_MODE_FILTER*/, 0, reinterpret_cast<long>(&fprog)) == 0;
}

long ProtectionOf(uint32_t p) {
  long prot = 0;
  if ((p & sandbox::kRead) != 0) prot |= kProtRead;
  if ((p & sandbox::kWrite) != 0) prot |= kProtWrite;
  if ((p & sandbox::kExecute) != 0) prot |= kProtExec;
  return prot;
}

bool MapAt(uint64_t address, uint64_t size, long prot, long file, uint64_t offset) {
  const long at = Syscall(kSysMmap, static_cast<long>(address), static_cast<long>(size), prot,
                          kMapShared | kMapFixedNoReplace, file, static_cast<long>(offset));
  return static_cast<uint64_t>(at) == address;
}

}  // namespace

extern "C" [[noreturn]] void LoaderMain() {
  // The process ends with brisel-sim, whatever way it goes.
  Syscall(kSysPrctl, kPrSetPdeathsig, kSigKill);

  // The layout, from the start of the control file.
  constexpr long kControl = sandbox::kFirstFile;
  const long head = Syscall(kSysMmap, 0, sizeof(sandbox::Layout), kProtRead, kMapShared, kControl, 0);
  if (head < 0 && head > -4096) Exit(10);
  sandbox::Layout layout;
  Copy(&layout, reinterpret_cast<const void*>(head), sizeof layout);
  Syscall(kSysMunmap, head, sizeof(sandbox::Layout));
  if (layout.magic != sandbox::kMagic || layout.regionCount > sandbox::kMaxRegions) Exit(11);
  if (static_cast<uint64_t>(Syscall(kSysGetppid)) != layout.parent) Exit(12);

  if (!MapAt(layout.channel, layout.channelSize, kProtRead | kProtWrite, kControl, 0)) Exit(13);
  gChannel = reinterpret_cast<sandbox::Channel*>(layout.channel);
  for (uint32_t i = 0; i < layout.regionCount; ++i) {
    const sandbox::Region& r = layout.regions[i];
    if (!MapAt(r.address, r.size, ProtectionOf(r.protection), sandbox::kFirstFile + r.file, r.offset)) Exit(14);
  }
  // No file stays open: the mappings hold what the process needs.
  if (Syscall(kSysCloseRange, 0, ~0L, 0) != 0) Exit(15);

  struct {
    void* sp;
    int flags;
    unsigned long size;
  } stack{gSignalStack, 0, sizeof gSignalStack};
  if (Syscall(kSysSigaltstack, reinterpret_cast<long>(&stack), 0) != 0) Exit(16);
  // The handler returns into the image without rt_sigreturn, so the mask
  // it runs with stays the image's: every signal blocked but the caught
  // ones (SA_NODEFER), which a fault of the image must reach the handler
  // with (a blocked fault signal kills the process).
  KernelSigaction action{&OnSignal, kSaSiginfo | kSaOnstack | kSaRestorer | kSaNodefer, &SandboxRestorer, kHandlerMask};
  for (const int sig : kCaughtSignals) {
    if (Syscall(kSysRtSigaction, sig, reinterpret_cast<long>(&action), 0, 8) != 0) Exit(17);
  }

  gChannel->cpuidFaultingOn = 0;
  if (layout.cpuidFaulting != 0 && Syscall(kSysArchPrctl, kArchSetCpuid, 0) == 0) gChannel->cpuidFaultingOn = 1;
  // A debugger of the same user may attach to this process (and to nothing
  // else of brisel-sim's).
  Syscall(kSysPrctl, kPrSetPtracer, kPtracerAny);

  if (!InstallFilter(reinterpret_cast<uint64_t>(&gChannel->toParent), reinterpret_cast<uint64_t>(&gChannel->toChild))) {
    Exit(18);
  }
  // The first stop: brisel-sim resumes this context wherever a call starts.
  for (;;) asm volatile("int3");
}

asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xorl %ebp, %ebp
    andq $-16, %rsp
    call LoaderMain
    ud2
)");
