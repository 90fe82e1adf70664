// The hardware instructions of the PE32+ image, which runs them itself in
// its own process (Sim/Sandbox/ImageRunner.h), caught and carried out
// through the host's connector (Sim/Common/DriverPort.h): the same entries,
// devices and trace as the host build's back end.
//
// The process never has I/O privilege, so in user mode every in and out
// stops it with a general protection fault (SIGSEGV, si_code SI_KERNEL), as
// do cli and sti; int3 stops it with SIGTRAP; an access to the board's
// memory space below 4 GiB, which nothing maps in the process, stops it
// with a page fault; a system call is refused by its seccomp filter
// (SIGSYS, Sim/Sandbox/SandboxLoader.cpp). Handle decodes the instruction
// at the stop's RIP (Sim/Sandbox/X86Decoder.h), carries it out and updates
// RAX and RIP for the resume; when the access ended the scenario (a reset)
// the connector unwinds out of the driver. A fault that is none of these
// ends the scenario with a fault naming its address and bytes (a system
// call: its number; it never runs). The class below says how reads are
// lent, how cpuid and the interrupt flag are caught, and which memory
// accesses are carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Common/DriverPort.h"
#include "Sim/Sandbox/ImageServices.h"
#include "Sim/Sandbox/SandboxChannel.h"
#include "Sim/Sandbox/X86Decoder.h"

namespace sim {

class ImageModule;

// The physical memory space the image's accesses reach the machine in.
inline constexpr std::uint64_t kMemoryWindowBase = 0;
inline constexpr std::uint64_t kMemoryWindowEnd = 0x100000000;

// Leases: a polling loop reads one status register up to hundreds of
// thousands of times, each read a crossing. When an in's read is steady
// (DriverHost::SteadyReadUntilNs), Privileged lends it to the process: the
// next executions of that instruction there, up to the count the promise
// and the time bound allow, are answered in the process with the same
// value (Sim/Sandbox/SandboxChannel.h). At the next stop Replay first
// carries out each read it answered, in order, through the connector as if
// it had crossed, so the trace, times and devices are the same as without
// the lease; a replayed read that does not give the lent value is a fault
// of the simulator, and a claim of more reads than lent one of the image.
// The leases of an in whose own read promised to be steady (it changed
// nothing) stay lent beside the new one, so a loop that polls two UARTs
// through one instruction crosses rarely too; any other stop ends them.
//
// cpuid runs natively in user mode. Where the processor offers CPUID
// faulting (Linux: arch_prctl ARCH_SET_CPUID), the image's process has it
// on and cpuid faults too; the image then gets the board's answer, with its
// trace entry. Without CPUID faulting the image's cpuid gives the host
// processor's answer and leaves no trace entry (CpuidTrapped() tells which).
//
// The interrupt flag: pushf in user mode always shows IF set, and popf
// leaves it alone. So the image's pushf and popf instructions are found
// when it loads (FindFlagInstructions: a linear sweep of its code sections,
// with the code reached from the entry point and from every call, jump and
// function address) and their opcode bytes replaced with int3: each one
// stops the image, and Handle carries it out on the image's stack with the
// board's IF (a popf that sets or clears IF sets or clears the board's,
// recorded as sti or cli). No other instruction reads the flag. Not
// covered: a pushf or popf reached only through a jump table behind data
// the sweep misread, and a byte of data in a code section that the sweep
// takes for one (it is patched too).
//
// Memory-mapped registers: the image sees the board's 32-bit physical
// memory space, where the machine's memory bus answers (a memory BAR, or
// all ones where nothing decodes), as the host build's accesses do; a NULL
// pointer read therefore reaches the machine as a memory access at a small
// address, which faults there (page 0). Handle carries out a mov of 8, 16
// or 32 bits between a register or an immediate and memory, or a
// movzx/movsx load, with any addressing form, at the faulting address. Any
// other instruction with a memory operand there ends the scenario with a
// fault naming it; a page fault anywhere else (a stale pointer into an old
// copy, a wild pointer) is not a trap, and the caller reports it.
class InstructionTraps {
 public:
  InstructionTraps(DriverHost& host, ImageModule& image, ImageMemory& memory)
      : host_(host), image_(image), memory_(memory) {}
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

  // A call into the driver made while a stop is handled (an interrupt
  // handler the machine runs inside a port access) has leases of its own:
  // the stop's are kept aside for it and put back after it, and the
  // channel is then written anew at the next resume.
  struct LeaseState;
  LeaseState SaveLeases() const;
  void RestoreLeases(const LeaseState& state);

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

  DriverHost& host_;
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
  bool channelStale_ = false;        // the channel may hold another call's leases

 public:
  struct LeaseState {
    std::vector<HeldLease> leases, replayed;
    sandbox::Leases lent;
  };
};

}  // namespace sim
