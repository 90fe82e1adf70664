// What brisel-sim and the sandbox loader (Sim/Sandbox/SandboxLoader.cpp) share: the
// layout of the loader's address space and the channel through which the
// image's process reports each stop and is resumed.
//
// The loader is started with nothing of brisel-sim: an empty environment and
// only its files, 3 (the control file: channel, stack, scratch and the
// firmware tables' mirror) and 4 and up (the image's copies). The control
// file starts with the channel, whose layout says where each region goes.
//
// One stop at a time: the image's process takes a signal (a trapped
// instruction, a call to a firmware entry, which is not mapped there, a
// fault, a refused system call), its handler writes the stop and bumps
// toParent, and waits until toChild moves; then it loads the registers the
// parent changed (resume) into its signal context and returns into the
// image, restoring the context itself (rt_sigreturn only where the kernel
// must: a trap flag, new segments). Both sides spin a little, then sleep on
// the futex word; the other side wakes a sleeper.
//
// Each crossing moves cache lines between two cores, and each line the
// waiting side reads after the word it spins on costs one more transfer.
// So each word shares its line with the start of its message, and a resume
// carries only the registers that differ from the stop: a port access
// changes RAX and RIP, a firmware call RAX, RIP and RSP, which fit in the
// line of toChild.
//
// A lease saves most crossings of a polling loop. When brisel-sim carries a
// trapped in whose register promises to read the same for a while (a stuck
// UART's line status), it lends the child that value with the resume: the
// child answers the next executions of that very instruction itself (same
// address and bytes, and for the DX form the same port in DX), up to a
// count, without crossing, and logs which lease answered each. Its next
// stop reports how many it answered; brisel-sim first replays those reads
// on the board, in order, as if each had crossed (trace, time, device), and
// only then handles the stop. Any stop ends every lease; brisel-sim lends
// again with the resume if the stop was such an in (and keeps lending the
// others that still hold, as that read changed nothing).
//
// Freestanding: fixed-width types only, for the loader's sake.
#pragma once

#include <stdint.h>

namespace sandbox {

inline constexpr uint64_t kMagic = 0x3158'4F42'4C45'5342ull;  // "BSELBOX1"
// The general registers of a signal context (the kernel's sigcontext order:
// R8 to R15, RDI, RSI, RBP, RBX, RDX, RAX, RCX, RSP, RIP, EFLAGS, CS/GS/FS/SS,
// ERR, TRAPNO, OLDMASK, CR2), as <sys/ucontext.h> numbers them (REG_R8...).
inline constexpr unsigned kRegisters = 23;
inline constexpr unsigned kMaxRegions = 64;
inline constexpr int kFirstFile = 3;  // file index 0 of a region is descriptor 3

enum Protection : uint32_t { kRead = 1, kWrite = 2, kExecute = 4 };

struct Region {
  uint64_t address;
  uint64_t size;
  uint64_t offset;  // in its file
  uint32_t file;    // index: descriptor kFirstFile + file
  uint32_t protection;
};

struct Layout {
  uint64_t magic;
  uint64_t channel;  // where the channel goes (offset 0 of the control file)
  uint64_t channelSize;
  uint64_t parent;         // brisel-sim's process ID: the loader gives up if it has another parent
  uint32_t cpuidFaulting;  // turn on CPUID faulting if the processor has it
  uint32_t regionCount;
  Region regions[kMaxRegions];
};

// How long either side spins on the other's word before it sleeps on it, in
// timestamp counter ticks (about 50 us). A futex sleep and wake costs tens
// of microseconds, many crossings; much shorter spins, which give up while
// the other side is still in the kernel's signal delivery, make a run of
// port accesses ten times slower.
inline constexpr uint64_t kSpinTicks = 150000;

struct Stop {
  int32_t signal;
  int32_t code;      // si_code
  uint64_t address;  // si_addr (SIGSYS: the address after the system call)
  int32_t syscall;   // SIGSYS: the call's number
  uint32_t arch;     // SIGSYS: the call's audit architecture
  int64_t registers[kRegisters];
  uint32_t answered;  // reads answered under a lease since the last stop
};

// The registers a resume sets: bit r of changed set means register r (the
// Stop's order) takes the next of values; the others keep what the stop
// reported.
struct Resume {
  uint32_t changed;
  uint32_t reserved;
  int64_t values[kRegisters];
};

// How many reads the child may answer between two stops, and how many
// instructions a lease can name at a time (a loop that polls two UARTs in
// turn reads both through one instruction, a different port each time).
inline constexpr uint32_t kMaxLeasedReads = 4096;
inline constexpr uint32_t kMaxLeases = 4;
inline constexpr uint32_t kMaxInstructionBytes = 15;

// One lease: executions of the in instruction at rip (its length bytes as
// brisel-sim decoded them) reading width bits from port (DX's low 16 bits
// when fromDx, else the instruction's imm8) give value, while the child has
// answered fewer than until reads since the resume, counting every lease's.
struct Lease {
  uint64_t rip;
  uint8_t bytes[kMaxInstructionBytes];
  uint8_t length;
  uint16_t port;
  uint8_t fromDx;
  uint8_t width;  // 8, 16 or 32
  uint32_t value;
  uint32_t until;
};

struct Leases {
  uint32_t count;  // leases in force for this resume; 0: none
  uint32_t reserved;
  Lease lease[kMaxLeases];
};

struct Channel {
  Layout layout;
  alignas(64) uint32_t toParent;  // bumped by the child for each stop
  uint32_t parentSleeps;
  Stop stop;
  alignas(64) uint32_t toChild;  // bumped by the parent for each resume
  uint32_t childSleeps;
  Resume resume;
  uint32_t cpuidFaultingOn;  // the loader's answer
  // Written by the parent before a resume that lends (or ends) leases;
  // read by the child at a trapped instruction.
  alignas(64) Leases leases;
  // Which lease answered each of the stop's answered reads, in order.
  alignas(64) uint8_t answeredBy[kMaxLeasedReads];
};
static_assert(kRegisters <= 32, "a resume's register mask is 32 bits");
static_assert(kMaxLeases <= 256, "a lease's index is a byte");

}  // namespace sandbox
