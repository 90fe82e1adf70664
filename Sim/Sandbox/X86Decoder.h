// The x86-64 instructions the image's traps need to understand, decoded
// from their bytes: the privileged ones user mode faults on (in, out, cli,
// sti, cpuid), the moves a memory-mapped register access makes, the length
// of any instruction of 64-bit mode, and where pushf and popf sit in code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The longest an x86 instruction may be, in bytes.
inline constexpr std::size_t kMaxInstructionLength = 15;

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

}  // namespace sim
