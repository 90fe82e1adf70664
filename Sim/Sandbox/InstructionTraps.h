// The hardware instructions of the PE32+ image, which runs them itself in
// its own process (Sim/Sandbox/ImageRunner.h), caught and carried out against the
// machine: the same devices and the same trace as the host build's
// connector.
//
// The process never has I/O privilege, so in user mode every in and out
// stops it with a general protection fault (SIGSEGV, si_code SI_KERNEL), as
// do cli and sti; int3 stops it with SIGTRAP. Handle decodes the instruction
// at the stop's RIP (from this process's view of the image's code), carries
// it out (Machine::PortRead/PortWrite, SetInterruptFlag, Breakpoint),
// updates RAX and RIP in the stop's registers for the resume; when the
// access ended the scenario (a reset), it unwinds out of the driver as the
// connector does. An instruction that faults this way and is none of these
// ends the scenario with a fault naming its address and bytes.
//
// Leases: a polling loop reads one status register up to hundreds of
// thousands of times, each read a crossing. When an in's read is steady
// (Machine::SteadyReadUntilNs), Privileged lends it to the process: the
// next executions of that instruction there, up to the count the promise
// and the time bound allow, are answered in the process with the same
// value (Sim/Sandbox/SandboxChannel.h). At the next stop Replay first carries out
// each read it answered, in order, through Machine::PortRead as if it had
// crossed, so the trace, times and devices are the same as without the
// lease; a replayed read that does not give the lent value is a fault of
// the simulator, and a claim of more reads than lent one of the image. The
// leases of an in whose own read promised to be steady (it changed
// nothing) stay lent beside the new one, so a loop that polls two UARTs
// through one instruction crosses rarely too; any other stop ends them.
//
// cpuid runs natively in user mode. Where the processor offers CPUID
// faulting (Linux: arch_prctl ARCH_SET_CPUID), the image's process has it
// on and cpuid faults too; the image then gets the board's answer
// (Machine::Cpuid, with its trace entry). Without CPUID faulting the image's
// cpuid gives the host processor's answer and leaves no trace entry
// (CpuidTrapped() tells which).
//
// The interrupt flag: pushf in user mode always shows IF set, and popf
// leaves it alone. So the image's pushf and popf instructions are found
// when it loads (a linear sweep of its code sections, FindFlagInstructions,
// together with the code reached from the entry point and from every call,
// jump and function address) and their opcode bytes replaced with int3:
// each one stops the image, and
// Handle carries it out on the image's stack with the board's IF (a popf
// that sets or clears IF sets or clears the board's, recorded as sti or
// cli). No other instruction reads the flag, so nothing else is watched.
// Not covered: a pushf or popf reached only through a jump table behind
// data the sweep misread, and a byte of data in a code section that the
// sweep takes for one (it is patched too).
//
// A system call from the image is refused by its process's seccomp filter
// (SIGSYS, Sim/Sandbox/SandboxLoader.cpp): the scenario ends with a fault naming the
// call's number, and the call never runs.
//
// Memory-mapped registers: the image sees the board's 32-bit physical memory
// space below 4 GiB, where the machine's memory bus answers (a memory BAR,
// or all ones where nothing decodes), as the host build's accesses do;
// a NULL pointer read therefore reaches the machine as a memory access at
// a small address, which faults there (page 0, Sim/Machine/Machine.h). Nothing is
// mapped there in the image's process, so an access stops it with a page
// fault; Handle decodes the instruction (a mov of 8, 16 or 32 bits between a
// register or an immediate and memory, or a movzx/movsx load, with any
// addressing form), carries it out at the faulting address
// (Machine::MemoryRead/MemoryWrite) and moves on. Any other instruction with
// a memory operand there ends the scenario with a fault naming it; a page
// fault anywhere else (a stale pointer into an old copy, a wild pointer) is
// not a trap, and the caller reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Sandbox/ImageServices.h"
#include "Sim/Sandbox/SandboxChannel.h"

namespace sim {

class ImageModule;
class Machine;

// An instruction that user mode faults or traps and that the machine
// carries out for the image.
struct TrappedInstruction {
  enum class Op { In, Out, Cli, Sti, Cpuid };
  Op op = Op::In;
  unsigned width = 0;                // In and Out: 8, 16 or 32
  std::optional<std::uint8_t> port;  // In and Out: the imm8 port; none: the port is DX
  unsigned length = 0;               // bytes of the instruction
};

// A mov between a register (or an immediate) and memory, as the image's
// memory-mapped register accesses are.
struct MemoryAccess {
  bool store = false;
  unsigned width = 0;     // bytes moved to or from memory, in bits: 8, 16 or 32
  unsigned reg = 0;       // the register operand, 0 (RAX) to 15 (R15)
  bool highByte = false;  // the register is AH, CH, DH or BH (reg 4 to 7 with no REX)
  unsigned regWidth = 0;  // loads: bits written to the register (wider than width for movzx/movsx)
  bool signExtend = false;
  std::optional<std::uint32_t> immediate;  // stores of an immediate
  unsigned length = 0;
};

// Decodes 88, 89, 8A, 8B (mov), C6 /0, C7 /0 (mov of an immediate), 0F B6,
// 0F B7 (movzx) and 0F BE, 0F BF (movsx) with a memory operand, after an
// optional 0x66 and REX prefix. Nothing for 64-bit forms (REX.W; the memory
// bus is at most 32 bits wide) or any other instruction.
std::optional<MemoryAccess> DecodeMemoryAccess(const std::uint8_t* bytes, std::size_t size);

// The physical memory space the image's accesses reach the machine in.
inline constexpr std::uint64_t kMemoryWindowBase = 0;
inline constexpr std::uint64_t kMemoryWindowEnd = 0x100000000;

// Decodes the instruction in bytes[0, size): in and out in their imm8
// (E4-E7) and DX (EC-EF) forms, 16-bit with the operand-size prefix 0x66
// (REX prefixes may come before the opcode and change nothing), cli (FA),
// sti (FB) and cpuid (0F A2). Nothing for any other instruction, or when
// size cuts it short.
std::optional<TrappedInstruction> DecodeTrapped(const std::uint8_t* bytes, std::size_t size);

// The length of the instruction at bytes[0, size), 0 when it is not one
// this decoder knows (or size cuts it short): the general-purpose, x87,
// SSE and VEX-encoded instructions of 64-bit mode.
std::size_t InstructionLength(const std::uint8_t* bytes, std::size_t size);

// The offsets of the opcode bytes of pushf and popf (9C, 9D, with their
// prefixes before them) in code[0, size): those a linear sweep from the
// start meets (it skips a byte it cannot decode), and those met following
// the code from starts (offsets known to be instructions) and from every
// call, jump and function address the sweep or the following finds.
std::vector<std::uint32_t> FindFlagInstructions(const std::uint8_t* code, std::size_t size,
                                                const std::vector<std::uint32_t>& starts);

class InstructionTraps {
 public:
  InstructionTraps(Machine& machine, ImageModule& image, ImageMemory& memory)
      : machine_(machine), image_(image), memory_(memory) {}
  InstructionTraps(const InstructionTraps&) = delete;
  InstructionTraps& operator=(const InstructionTraps&) = delete;

  // After the image opened, before it runs: its pushf and popf
  // instructions become int3 (see above).
  void PatchFlagInstructions();
  // A stop of the image, its registers (sandbox::kRegisters, the signal
  // context's order) updated for the resume: true when it was a trapped
  // instruction, now carried out (or the scenario ended and this unwound out
  // of the driver); false when it is not one (a crash, for the caller).
  bool Handle(const sandbox::Stop& stop, std::int64_t* registers);
  // Before each resume: the leases in force, written into the process's
  // channel.
  void Lend(sandbox::Leases& channel);
  // First at each stop, before anything else looks at it: the reads the
  // process answered under the leases lent, carried out in order (or a
  // fault); the leases then end unless the stop's in renews them.
  void Replay(const sandbox::Stop& stop, const std::uint8_t* answeredBy);

  void SetCpuidTrapped(bool on) { cpuidFaulting_ = on; }
  bool CpuidTrapped() const { return cpuidFaulting_; }
  // Whether the processor and kernel offer CPUID faulting.
  static bool CpuidFaultingAvailable();

 private:
  bool Privileged(std::uintptr_t rip, std::int64_t* regs);
  bool MemoryRegister(std::uintptr_t address, std::int64_t* regs);
  bool Breakpoint(std::uintptr_t rip, std::int64_t* regs);
  bool FlagInstruction(std::uint32_t rva, std::int64_t* regs);
  // After the read of an in gave value: lends it if it is steady.
  void Lease(std::uintptr_t rip, const std::uint8_t* code, const TrappedInstruction& t, std::uint16_t port,
             std::uint32_t value);
  // Ends the scenario with reason (left empty: see the definition).
  [[noreturn]] void Fault(std::string&& reason);

  Machine& machine_;
  ImageModule& image_;
  ImageMemory& memory_;
  bool cpuidFaulting_ = false;
  struct FlagSite {
    bool push;
    unsigned width;  // bytes pushed or popped: 8, or 2 with the operand-size prefix
  };
  std::map<std::uint32_t, FlagSite> flagSites_;  // by the RVA of the opcode byte
  struct HeldLease {
    sandbox::Lease lease;  // until: set when lent
    std::uint64_t steadyUntilNs;
  };
  std::vector<HeldLease> leases_;    // in force for the next resume
  std::vector<HeldLease> replayed_;  // those of the stop being handled
  sandbox::Leases lent_{};           // as written for the last resume
};

}  // namespace sim
