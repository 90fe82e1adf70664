// The hardware instructions of an image that runs them itself (the PE32+
// image), caught and carried out against the machine: the same devices and
// the same trace as the host build's connector.
//
// The process never gets I/O privilege (no iopl, no ioperm), so in user mode
// every in and out faults with a general protection fault (SIGSEGV,
// si_code SI_KERNEL), as do cli and sti; int3 traps (SIGTRAP). The handler
// decodes the instruction at the faulting RIP, carries it out
// (Machine::PortRead/PortWrite, SetInterruptFlag, Breakpoint), updates RAX
// and RIP in the signal context and returns into the image; when the access
// ended the scenario (a reset), it unwinds out of the driver as the
// connector does. An instruction that faults this way and is none of these
// ends the scenario with a fault naming its address and bytes. Each trap is
// a signal delivered and returned from: the image takes a few microseconds
// of real time per access where the host build takes a call, and the same
// virtual time.
//
// cpuid runs natively in user mode. Where the processor offers CPUID
// faulting (Linux: arch_prctl ARCH_SET_CPUID), it is turned on for the
// thread while the driver runs and cpuid faults too; the image then gets the
// board's answer (Machine::Cpuid, with its trace entry), and a cpuid of the
// simulator's own code in that time is run natively for it. Without CPUID
// faulting the image's cpuid gives the host processor's answer and leaves
// no trace entry (CpuidTrapped() tells which).
//
// The interrupt flag read: pushfq in user mode always shows IF set. That is
// the board's state whenever the board's IF is set; while it is clear
// (after a trapped cli), the handler single-steps the image (EFLAGS.TF):
// after a pushfq it writes the board's IF (and a clear TF) into the pushed
// value, and before a popfq that sets IF it sets the board's flag (recorded
// as sti). When the image calls out of its code while stepping (a firmware
// service), the return address into the image is pointed at a resume stub
// for the time of the call, so that the simulator's code runs at full speed
// and stepping resumes on the way back; a call into the driver that starts
// with the board's IF clear steps (a bounded number of instructions) until
// it reaches the image. Stepping costs a trap per instruction, only while
// the board's IF is clear. Not covered: a popfq that clears IF while the
// board's IF is set (user mode ignores it and no step watches it).
//
// A system call from the image (the loader's seccomp filter turns it into
// SIGSYS, Sim/ImageModule.h) is refused: the scenario ends with a fault
// naming the call's number, and the call never runs.
//
// Memory-mapped registers: the image sees the board's 32-bit physical memory
// space below 4 GiB, where the machine's memory bus answers (a memory BAR,
// or all ones where nothing decodes), as the host build's accesses do;
// a NULL pointer read therefore reaches the machine as a memory access at
// a small address, which faults there (page 0, Sim/Machine.h). The loader
// keeps that range of the process's
// address space inaccessible (nothing of the host lives there; the first
// page never is), so an image access there page-faults; the handler decodes
// the instruction (a mov of 8, 16 or 32 bits between a register or an
// immediate and memory, or a movzx/movsx load, with any addressing form),
// carries it out at the faulting address (Machine::MemoryRead/MemoryWrite)
// and moves on. Any other instruction with a memory operand there ends the
// scenario with a fault naming it, as does a page fault anywhere else (a
// stale pointer into an old copy, a wild pointer). Under AddressSanitizer
// its shadow memory at 0x7FFF8000-0x8FFF6FFF lies in that range and is not
// trapped.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class DriverImage;
class Machine;

// An instruction that user mode faults or traps and that the machine
// carries out for the image.
struct TrappedInstruction {
  enum class Op { In, Out, Cli, Sti, Cpuid };
  Op op = Op::In;
  unsigned width = 0;               // In and Out: 8, 16 or 32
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

class InstructionTraps {
 public:
  InstructionTraps(Machine& machine, DriverImage& image) : machine_(machine), image_(image) {}
  InstructionTraps(const InstructionTraps&) = delete;
  InstructionTraps& operator=(const InstructionTraps&) = delete;

  // The outermost call into the driver begins: handler takes SIGTRAP and
  // SIGSYS, and cpuid faults where the processor can. EndCall undoes it.
  void BeginCall(void (*handler)(int, siginfo_t*, void*));
  void EndCall();
  // Around driver code (Machine::CallDriver, right before and after the
  // call): with the board's IF clear the call steps until it reaches the
  // image; afterwards no stepping is left on.
  void BeforeDriverCode();
  void AfterDriverCode();

  // From the machine's SIGSEGV and SIGTRAP handler while driver code runs:
  // true when the signal was the image's trapped instruction or a step of
  // it, now carried out (or the scenario ended and this unwound out of the
  // driver); false when it is not one (a crash, for the machine to report).
  bool Handle(int sig, siginfo_t* info, void* context);

  // Whether cpuid faults while the driver runs (see above). Valid during a
  // call; CpuidFaultingAvailable() asks the processor and kernel beforehand.
  bool CpuidTrapped() const { return cpuidFaulting_; }
  static bool CpuidFaultingAvailable();

 private:
  struct PendingReturn {
    std::uintptr_t address;  // where the call returns to in the image
    std::uintptr_t slot;     // the stack slot that held it
  };
  using Registers = long long*;  // the signal context's general registers

  bool InterruptsOn() const;
  // A page fault of the image in the memory-mapped I/O window, carried out.
  bool MemoryRegister(siginfo_t* info, Registers regs);
  // Back into the image at the context's RIP: stepping on while the board's
  // IF is clear, with the instruction about to run looked at.
  void ResumeImage(Registers regs);
  void LookAhead(Registers regs);
  void Step(Registers regs);
  void Resume(Registers regs);

  Machine& machine_;
  DriverImage& image_;
  struct sigaction savedTrap_ {};
  struct sigaction savedSys_ {};
  bool cpuidFaulting_ = false;

  // Stepping while the board's IF is clear.
  bool stepping_ = false;
  bool armed_ = false;  // stepping towards the image from the simulator's code
  unsigned armedSteps_ = 0;
  bool lookedInImage_ = false;  // the instruction being stepped is the image's
  bool leavesByCall_ = false;   // ... and is a call or jmp
  unsigned pushfWidth_ = 0;     // ... and is a pushf of this many bytes (0: not one)
  std::vector<PendingReturn> returns_;
};

}  // namespace sim
