/*
 * Carries out for the image the instructions its process cannot run by itself: port I/O, cli, sti,
 * cpuid, pushf, popf, breakpoints and accesses to memory-mapped registers. PatchFlagInstructions
 * prepares the code before it runs. At a stop, Replay comes first and repeats the reads the
 * process answered alone; then Handle picks a helper by signal, which decodes the bytes at RIP,
 * asks the board through the connector and edits the saved registers. Lend then publishes the read
 * leases before the process resumes. The leases move through leases_, replayed_ and lent_, so this
 * order matters.
 */
#include "Sim/Sandbox/InstructionTraps.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Sim/Sandbox/ImageModule.h"
#include "Sim/Common/Hex.h"

namespace sim {

namespace {

constexpr int kSysSeccomp = 1;  // si_code of a SIGSYS a seccomp filter raised
constexpr std::uintptr_t kPageZeroEnd = 0x1000;
constexpr int kSiKernel = 0x80;                      // si_code SI_KERNEL: a #GP or int3, not a page fault
constexpr std::uint64_t kTrapFlag = 1ull << 8;       // EFLAGS.TF
constexpr std::uint64_t kInterruptFlag = 1ull << 9;  // EFLAGS.IF
// The flags a popf in user mode loads (CF, PF, AF, ZF, SF, DF, OF, NT, AC,
// ID); IF is the board's, TF stays clear.
constexpr std::uint64_t kPoppedFlags = 0x244CD5;

// The signal context's slot of register n in the instruction encoding's
// order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 to R15).
int RegisterIndex(unsigned n) {
  // The saved context keeps registers in an order of its own, so the encoding's number cannot
  // index it directly. Number 1, for example, is RCX and not the second slot.
  static constexpr int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return kSlots[n & 15];
}

// The bytes of the image's code at address that may be read here, up to one
// instruction, copied.
std::size_t CodeAt(const ImageModule& image, std::uintptr_t address, std::uint8_t* out) {
  // Zero means that address is not in the image's code. The section lookup below is used without a
  // null check and relies on this test having passed.
  if (!image.ContainsCode(reinterpret_cast<const void*>(address), 1)) return 0;
  const std::uint64_t rva = address - image.Base();
  const PeSection* s = image.File().SectionAt(rva);
  const std::uint64_t end = std::uint64_t{s->virtualAddress} + s->virtualSize;
  // Cut off at the end of the section so that the copy never runs past it: with the section ending
  // at RVA 0x2000, address 0x1FFE gives 2 bytes. Decoders get the count and must not read further.
  const std::size_t n = end - rva < kMaxInstructionLength ? static_cast<std::size_t>(end - rva) : kMaxInstructionLength;
  std::memcpy(out, reinterpret_cast<const void*>(address), n);
  return n;
}

std::string Bytes(const std::uint8_t* b, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char t[4];
    std::snprintf(t, sizeof t, "%s%02X", i == 0 ? "" : " ", b[i]);
    out += t;
  }
  return out;
}

// ARCH_SET_CPUID takes 1 to allow cpuid and 0 to make it fault, hence the inverted value. The
// setting belongs to the calling thread.
bool SetCpuidFaulting(bool on) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0; }

}  // namespace

// Finds out by trying. Faulting is switched off again at once, since otherwise the next cpuid in
// this thread would raise SIGSEGV.
bool InstructionTraps::CpuidFaultingAvailable() {
  if (!SetCpuidFaulting(true)) return false;
  SetCpuidFaulting(false);
  return true;
}

// In user mode pushf and popf do not trap: pushf would show the host's IF and popf would silently
// leave IF unchanged. Each one found is replaced by an int3, and flagSites_ remembers by RVA what
// stood there, so that FlagInstruction can act in its place.
void InstructionTraps::PatchFlagInstructions() {
  flagSites_.clear();
  const std::uintptr_t base = image_.Base();
  for (const PeSection& s : image_.File().Sections()) {
    if (!s.Executable()) continue;
    const auto* code = reinterpret_cast<const std::uint8_t*>(base + s.virtualAddress);
    // Starts known for sure: the entry point and every relocated address
    // into this section (code pointers in data).
    std::vector<std::uint32_t> starts;
    // Takes an RVA and keeps it as an offset into the section. The lower bound is tested first
    // because the subtraction is unsigned.
    const auto add = [&](std::uint64_t rva) {
      if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) {
        starts.push_back(static_cast<std::uint32_t>(rva - s.virtualAddress));
      }
    };
    add(image_.File().EntryPointRva());
    for (const std::uint32_t target : image_.File().Dir64Targets()) {
      // The file holds the pointer as linked, so the preferred base is taken off: 0x180001234 with
      // base 0x180000000 gives RVA 0x1234, which is start 0x234 in a section at 0x1000. A value
      // below the base wraps to a huge number and is dropped by the range test.
      add(image_.File().FileQword(target) - image_.File().ImageBase());
    }
    for (const std::uint32_t at : FindFlagInstructions(code, s.virtualSize, starts)) {
      const bool operand16 = at > 0 && code[at - 1] == 0x66;
      // 0x9C is pushf; the other opcode found is popf. An operand-size prefix (0x66) makes it move
      // 2 bytes instead of 8.
      flagSites_[s.virtualAddress + at] = {code[at] == 0x9C, operand16 ? 2u : 8u};
    }
  }
  // Patched only after all sections are scanned, since the scan and the 0x9C test need the
  // original bytes.
  for (const auto& [rva, site] : flagSites_) image_.PatchCode(rva, 0xCC);
}

// Must not return: Privileged and MemoryRegister use their decoded instruction right after the
// branch that calls this when decoding failed.
void InstructionTraps::Fault(std::string&& reason) { host_.Fault(std::move(reason)); }

// True means that the registers are ready for the process to resume; false leaves the stop to the
// caller.
bool InstructionTraps::Handle(const sandbox::Stop& stop, std::int64_t* regs) {
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  switch (stop.signal) {
    case SIGSEGV:
      // Linux reports a general protection fault as SIGSEGV with SI_KERNEL and without a useful
      // address, so the instruction has to tell what happened. With another code it is a page
      // fault and the address is meaningful.
      if (stop.code == kSiKernel) return Privileged(rip, regs);
      return MemoryRegister(stop.address, regs);
    case SIGTRAP: return stop.code == kSiKernel && Breakpoint(rip, regs);
    case SIGSYS:
      // The process's filter refused a system call; RIP is past the
      // instruction (syscall, or int 0x80), which did not run.
      if (stop.code != kSysSeccomp) return false;
      {
        // Both ways into the kernel, 0F 05 and CD 80, are two bytes long, so RIP - 2 is the
        // instruction itself.
        std::string reason =
            "system call " + std::to_string(stop.syscall) + " from the image at " + Hex(rip - 2) + ", refused";
        Fault(std::move(reason));
      }
    default: return false;
  }
}

bool InstructionTraps::Privileged(std::uintptr_t rip, std::int64_t* regs) {
  std::uint8_t code[kMaxInstructionLength];
  const std::size_t available = CodeAt(image_, rip, code);
  if (available == 0) return false;
  const std::optional<TrappedInstruction> t = DecodeTrapped(code, available);
  if (!t) {
    {
      std::string reason = "general protection fault in the image at " + Hex(rip) + " (instruction bytes " +
                           Bytes(code, available < 4 ? available : 4) + ")";
      Fault(std::move(reason));
    }
  }
  const BRISEL_HOST_CONNECTOR& c = host_.Connector();
  auto& rax = regs[REG_RAX];
  switch (t->op) {
    case TrappedInstruction::Op::In:
    case TrappedInstruction::Op::Out: {
      // The port is either an immediate byte in the instruction or the low 16 bits of RDX.
      const auto port = t->port ? std::uint16_t{*t->port} : static_cast<std::uint16_t>(regs[REG_RDX]);
      const std::uint64_t mask = t->width == 32 ? 0xFFFFFFFFull : (1ull << t->width) - 1;
      if (t->op == TrappedInstruction::Op::In) {
        // The read is made first and the lease asked for afterwards, because a lease promises that
        // the register will go on giving exactly this value.
        const std::uint64_t v = c.PortRead(c.Context, port, static_cast<UINT8>(t->width)) & mask;
        Lease(rip, code, *t, port, static_cast<std::uint32_t>(v));
        // A 32-bit register write clears bits 63:32; 8 and 16 bits leave
        // the rest of RAX alone.
        rax = static_cast<long long>(t->width == 32 ? v : ((static_cast<std::uint64_t>(rax) & ~mask) | v));
      } else {
        c.PortWrite(c.Context, port, static_cast<UINT8>(t->width),
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(rax) & mask));
      }
      break;
    }
    case TrappedInstruction::Op::Cli: c.SetInterruptFlag(c.Context, FALSE); break;
    case TrappedInstruction::Op::Sti: c.SetInterruptFlag(c.Context, TRUE); break;
    case TrappedInstruction::Op::Cpuid: {
      UINT32 a = 0, b = 0, cx = 0, d = 0;
      c.Cpuid(c.Context, static_cast<std::uint32_t>(rax), &a, &b, &cx, &d);
      // The results are unsigned 32-bit values, so the assignments clear the upper halves of the
      // four registers, as cpuid does.
      regs[REG_RAX] = a;
      regs[REG_RBX] = b;
      regs[REG_RCX] = cx;
      regs[REG_RDX] = d;
      break;
    }
  }
  // A trapped instruction leaves RIP on itself; without this step it would trap again forever.
  regs[REG_RIP] = static_cast<long long>(rip + t->length);
  return true;
}

// Grants a lease on a read just made, if the host says the register stays steady long enough for
// at least one more access. Earlier leases are carried over from replayed_, where Replay put them;
// a stop that does not come here lets them lapse.
void InstructionTraps::Lease(std::uintptr_t rip, const std::uint8_t* code, const TrappedInstruction& t,
                             std::uint16_t port, std::uint32_t value) {
  const std::uint64_t steadyUntil = host_.SteadyReadUntilNs(port, t.width, value);
  if (host_.AccessesBefore(steadyUntil) == 0) return;
  // This read changed nothing, so the leases the stop ended still hold as
  // far as they promised.
  for (const HeldLease& held : replayed_) {
    // Keeps one slot free for the new lease, which is added last.
    if (leases_.size() + 1 == sandbox::kMaxLeases) break;
    const bool same = held.lease.rip == rip && held.lease.port == port;
    // A lease for the same instruction and port is replaced by the new one below, and one with no
    // access left in its time is dropped.
    if (!same && host_.AccessesBefore(held.steadyUntilNs) != 0) leases_.push_back(held);
  }
  HeldLease held{};
  held.lease.rip = rip;
  std::memcpy(held.lease.bytes, code, t.length);
  held.lease.length = static_cast<std::uint8_t>(t.length);
  held.lease.port = port;
  // 1 when the port came from DX: the same instruction can then name another port the next time it
  // runs.
  held.lease.fromDx = t.port ? 0 : 1;
  held.lease.width = static_cast<std::uint8_t>(t.width);
  held.lease.value = value;
  held.steadyUntilNs = steadyUntil;
  leases_.push_back(held);
}

// The number of reads is worked out anew here from each lease's end time, and leases with none
// left are skipped. An index into lent_ can therefore differ from the one in leases_, and the
// process's answers refer to lent_.
void InstructionTraps::Lend(sandbox::Leases& channel) {
  sandbox::Leases next{};
  for (const HeldLease& held : leases_) {
    const std::uint64_t reads = host_.AccessesBefore(held.steadyUntilNs);
    if (reads == 0) continue;
    sandbox::Lease& lease = next.lease[next.count++];
    lease = held.lease;
    // A limit on the position of a read among all those answered since the resume, not a count for
    // this lease alone; Replay checks it that way.
    lease.until = static_cast<std::uint32_t>(reads < sandbox::kMaxLeasedReads ? reads : sandbox::kMaxLeasedReads);
  }
  // Nothing lent before or now: the channel already says so.
  if (next.count == 0 && lent_.count == 0 && !channelStale_) return;
  std::memcpy(&channel, &next, sizeof next);
  lent_ = next;
  channelStale_ = false;
}

InstructionTraps::LeaseState InstructionTraps::SaveLeases() const { return {leases_, replayed_, lent_}; }

// The channel still holds what was lent last, not what this state says. Marking it stale makes the
// next Lend write it even when there is nothing to lend.
void InstructionTraps::RestoreLeases(const LeaseState& state) {
  leases_ = state.leases;
  replayed_ = state.replayed;
  lent_ = state.lent;
  channelStale_ = true;
}

void InstructionTraps::Replay(const sandbox::Stop& stop, const std::uint8_t* answeredBy) {
  // Done even when no read was answered: the old leases move to replayed_ for Lease to pick from,
  // and leases_ starts empty for this stop.
  replayed_.swap(leases_);
  leases_.clear();
  const std::uint32_t answered = stop.answered;
  if (answered == 0) return;
  // What the process claims is checked against what it was lent.
  std::uint8_t by[sandbox::kMaxLeasedReads];
  // The count is tested before the copy, which keeps the copy within by. The check and the replay
  // then both use the copied bytes.
  bool claimed = answered <= sandbox::kMaxLeasedReads && lent_.count != 0;
  if (claimed) {
    std::memcpy(by, answeredBy, answered);
    for (std::uint32_t k = 0; k < answered && claimed; ++k) {
      // Read k must name a lease that was lent and still covered position k. With lease 0 lent
      // until 2, the answers 0, 0 pass, but a third 0 fails, as k = 2 is not below 2.
      claimed = by[k] < lent_.count && k < lent_.lease[by[k]].until;
    }
  }
  if (!claimed) {
    std::string reason = "the image's process reports " + std::to_string(answered) +
                         " reads answered under its leases, more than it was lent";
    Fault(std::move(reason));
  }
  // Each read is made again on the board, in the order the process made them, so that the board
  // sees every access. The value must match what the image was already given, since that can no
  // longer be changed.
  for (std::uint32_t k = 0; k < answered; ++k) {
    const sandbox::Lease& lease = lent_.lease[by[k]];
    // The connector unwinds when the read ended the scenario.
    const BRISEL_HOST_CONNECTOR& c = host_.Connector();
    const std::uint32_t v = c.PortRead(c.Context, lease.port, lease.width);
    if (v != lease.value) {
      std::string reason = "simulator fault: in" + std::to_string(lease.width) + " " + Hex(lease.port) + " gave " +
                           Hex(v) + " where its register promised to read " + Hex(lease.value) +
                           " (a read the image's process answered under a lease)";
      Fault(std::move(reason));
    }
  }
}

// The patched sites come first: their byte is 0xCC too, and taken for the driver's own breakpoint
// the push or pop would be lost.
bool InstructionTraps::Breakpoint(std::uintptr_t rip, std::int64_t* regs) {
  // RIP is past the int3 (CC) or int 3 (CD 03).
  if (image_.ContainsCode(reinterpret_cast<const void*>(rip - 1), 1)) {
    const std::uint32_t rva = static_cast<std::uint32_t>(rip - 1 - image_.Base());
    if (flagSites_.count(rva) != 0) return FlagInstruction(rva, regs);
  }
  std::uint8_t before[kMaxInstructionLength] = {};
  const bool int3 = CodeAt(image_, rip - 1, before) >= 1 && before[0] == 0xCC;
  const bool int_3 = CodeAt(image_, rip - 2, before) >= 2 && before[0] == 0xCD && before[1] == 0x03;
  if (!int3 && !int_3) return false;
  const BRISEL_HOST_CONNECTOR& c = host_.Connector();
  // RIP is already behind the instruction, so the registers need no change.
  c.Breakpoint(c.Context);
  return true;
}

bool InstructionTraps::FlagInstruction(std::uint32_t rva, std::int64_t* regs) {
  const FlagSite site = flagSites_.at(rva);
  auto& flags = reinterpret_cast<std::uint64_t&>(regs[REG_EFL]);
  auto& rsp = reinterpret_cast<std::uint64_t&>(regs[REG_RSP]);
  const BRISEL_HOST_CONNECTOR& c = host_.Connector();
  const bool boardIf = c.GetInterruptFlag(c.Context) != FALSE;
  if (site.push) {
    // The flags as the processor pushes them, with the board's IF.
    const std::uint64_t value = (flags & ~(kTrapFlag | kInterruptFlag)) | (boardIf ? kInterruptFlag : 0);
    // Only the low site.width bytes are stored, and RSP moves once the write has succeeded.
    if (!memory_.Write(rsp - site.width, &value, site.width)) {
      {
        std::string reason = "pushf in the image at " + Hex(image_.Base() + rva) + " with its stack at " + Hex(rsp) +
                             ", which is not the image's memory";
        Fault(std::move(reason));
      }
    }
    rsp -= site.width;
  } else {
    std::uint64_t value = 0;
    if (!memory_.Read(rsp, &value, site.width)) {
      {
        std::string reason = "popf in the image at " + Hex(image_.Base() + rva) + " with its stack at " + Hex(rsp) +
                             ", which is not the image's memory";
        Fault(std::move(reason));
      }
    }
    rsp += site.width;
    // A 16-bit popf cannot reach AC (bit 18) and ID (bit 21), so the mask is cut to 0x4CD5 and
    // both keep their values.
    const std::uint64_t loaded = site.width == 8 ? kPoppedFlags : (kPoppedFlags & 0xFFFF);
    flags = (flags & ~loaded) | (value & loaded);
    const bool poppedIf = (value & kInterruptFlag) != 0;
    if (site.width == 8 && poppedIf != boardIf) {
      // RIP is set before the connector is called, so the registers are complete when the board
      // learns of the new IF.
      regs[REG_RIP] = static_cast<long long>(image_.Base() + rva + 1);
      c.SetInterruptFlag(c.Context, poppedIf ? TRUE : FALSE);
      return true;
    }
  }
  // rva is the patched opcode itself, behind a prefix if there is one, so one byte further is the
  // next instruction.
  regs[REG_RIP] = static_cast<long long>(image_.Base() + rva + 1);
  return true;
}

bool InstructionTraps::MemoryRegister(std::uintptr_t address, std::int64_t* regs) {
  const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  std::uint8_t code[kMaxInstructionLength];
  const std::size_t available = CodeAt(image_, rip, code);
  if (available == 0 || address >= kMemoryWindowEnd) return false;  // a crash for the caller to report
  const std::optional<MemoryAccess> a = DecodeMemoryAccess(code, available);
  // Page 0 holds no device: an instruction there that is no register
  // access is a NULL pointer's crash, reported as the host build's is.
  if (!a && address < kPageZeroEnd) return false;
  if (!a) {
    {
      std::string reason = "memory-mapped register access at " + Hex(address) +
                           " by an instruction the machine does not carry "
                           "out (at " +
                           Hex(rip) + ", bytes " + Bytes(code, available < 6 ? available : 6) + ")";
      Fault(std::move(reason));
    }
  }
  const BRISEL_HOST_CONNECTOR& c = host_.Connector();
  auto& r = reinterpret_cast<std::uint64_t&>(regs[RegisterIndex(a->reg)]);
  const std::uint64_t mask = a->width == 32 ? 0xFFFFFFFFull : (1ull << a->width) - 1;
  if (a->store) {
    // The value comes from the instruction, from bits 15:8 for a register such as AH, or from the
    // low end of the register.
    const std::uint64_t v = a->immediate ? *a->immediate : (a->highByte ? r >> 8 : r);
    c.MemoryWrite(c.Context, address, static_cast<UINT8>(a->width), static_cast<std::uint32_t>(v & mask));
  } else {
    std::uint64_t v = c.MemoryRead(c.Context, address, static_cast<UINT8>(a->width)) & mask;
    // Extended to 64 bits here and cut to the register's width below: an 8-bit 0x80 becomes
    // 0xFFFFFFFFFFFFFF80, and a 32-bit register gets 0xFFFFFF80.
    if (a->signExtend && (v >> (a->width - 1)) != 0) v |= ~mask;
    // As the processor writes a register: 32 bits clear bits 63:32, 8 and
    // 16 bits leave the rest alone.
    if (a->highByte) {
      // Only bits 15:8 change: reading 0x5A into AH with RAX at 0x1234 gives 0x5A34.
      r = (r & ~0xFF00ull) | ((v & 0xFF) << 8);
    } else if (a->regWidth == 32) {
      r = v & 0xFFFFFFFFull;
    } else {
      const std::uint64_t keep = a->regWidth == 16 ? 0xFFFFull : 0xFFull;
      r = (r & ~keep) | (v & keep);
    }
  }
  regs[REG_RIP] = static_cast<long long>(rip + a->length);
  return true;
}

}  // namespace sim
