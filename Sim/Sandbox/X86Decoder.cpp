#include "Sim/Sandbox/X86Decoder.h"

#include <cstring>
#include <set>

namespace sim {

namespace {

bool IsRex(std::uint8_t b) { return (b & 0xF0) == 0x40; }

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
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
      if (i + 1 >= size) return std::nullopt;
      t.op = op <= 0xE5 ? TrappedInstruction::Op::In : TrappedInstruction::Op::Out;
      t.width = (op & 1) == 0 ? 8 : (operand16 ? 16 : 32);
      t.port = bytes[i + 1];
      t.length = static_cast<unsigned>(i + 2);
      return t;
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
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
    default: return std::nullopt;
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
      case 0xB6:
      case 0xBE: a.width = 8; break;
      case 0xB7:
      case 0xBF: a.width = 16; break;
      default: return std::nullopt;
    }
    a.regWidth = full;
    a.signExtend = op == 0xBE || op == 0xBF;
  } else {
    switch (op) {
      case 0x88:
        a.store = true;
        a.width = 8;
        byteRegister = true;
        break;
      case 0x89:
        a.store = true;
        a.width = full;
        break;
      case 0x8A:
        a.width = a.regWidth = 8;
        byteRegister = true;
        break;
      case 0x8B: a.width = a.regWidth = full; break;
      case 0xC6:
        a.store = true;
        a.width = 8;
        immediateBytes = 1;
        break;
      case 0xC7:
        a.store = true;
        a.width = full;
        immediateBytes = full / 8;
        break;
      default: return std::nullopt;
    }
  }
  if (i >= size) return std::nullopt;
  const std::uint8_t modrm = b[i++];
  const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (mod == 3) return std::nullopt;                         // a register, not memory
  if (immediateBytes != 0 && reg != 0) return std::nullopt;  // C6 and C7 are mov only with /0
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

namespace {

// One-byte opcodes of 64-bit mode: whether a ModRM byte follows, and the
// immediate's size (kImm16or32: 4 bytes, 2 with the operand-size prefix;
// kImmMoffs: 8 bytes, 4 with the address-size prefix; kImm64: B8-BF, 8
// bytes with REX.W). kBad: not an instruction of 64-bit mode, or a prefix
// (handled before the table is looked at).
enum : std::uint8_t { kNone = 0, kModRm = 1, kBad = 2 };
enum : std::uint8_t { kImm0 = 0, kImm8, kImm16, kImm16or32, kImmMoffs, kImm64, kImmEnter };

struct OpcodeInfo {
  std::uint8_t form;
  std::uint8_t immediate;
};

constexpr OpcodeInfo OneByte(std::uint8_t op) {
  if (op < 0x40) {
    const std::uint8_t low = op & 7;
    if ((op & 0xF) == 0x6 || (op & 0xF) == 0x7 || (op & 0xF) == 0xE || (op & 0xF) == 0xF) {
      return {op == 0x0F ? kNone : kBad, kImm0};  // segment pushes and pops, BCD, prefixes; 0F escapes
    }
    if (low < 4) return {kModRm, kImm0};
    return {kNone, low == 4 ? kImm8 : kImm16or32};
  }
  if (op < 0x50) return {kBad, kImm0};  // REX
  if (op < 0x60) return {kNone, kImm0};
  switch (op) {
    case 0x63: return {kModRm, kImm0};
    case 0x68: return {kNone, kImm16or32};
    case 0x69: return {kModRm, kImm16or32};
    case 0x6A: return {kNone, kImm8};
    case 0x6B: return {kModRm, kImm8};
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F: return {kNone, kImm0};
    case 0x80:
    case 0x82:
    case 0x83:
    case 0xC0:
    case 0xC1:
    case 0xC6: return {op == 0x82 ? kBad : kModRm, kImm8};
    case 0x81:
    case 0xC7: return {kModRm, kImm16or32};
    case 0x9A:
    case 0xC4:
    case 0xC5:
    case 0xCE:
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xEA:
    case 0x62: return {kBad, kImm0};
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3: return {kNone, kImmMoffs};
    case 0xA8: return {kNone, kImm8};
    case 0xA9: return {kNone, kImm16or32};
    case 0xC2:
    case 0xCA: return {kNone, kImm16};
    case 0xC8: return {kNone, kImmEnter};
    case 0xCD: return {kNone, kImm8};
    case 0xE8:
    case 0xE9: return {kNone, kImm16or32};
    case 0xF6:
    case 0xF7:
    case 0xFE:
    case 0xFF: return {kModRm, kImm0};  // F6/F7 /0 /1 add an immediate
    default: break;
  }
  if (op >= 0x60 && op <= 0x67) return {kBad, kImm0};  // 60-62 invalid, 64-67 prefixes
  if (op >= 0x70 && op <= 0x7F) return {kNone, kImm8};
  if (op >= 0x84 && op <= 0x8F) return {kModRm, kImm0};
  if (op >= 0xB0 && op <= 0xB7) return {kNone, kImm8};
  if (op >= 0xB8 && op <= 0xBF) return {kNone, kImm64};
  if (op >= 0xD0 && op <= 0xD3) return {kModRm, kImm0};
  if (op >= 0xD8 && op <= 0xDF) return {kModRm, kImm0};
  if (op >= 0xE0 && op <= 0xE7) return {kNone, kImm8};
  if (op == 0xEB) return {kNone, kImm8};
  if (op == 0xF0 || op == 0xF2 || op == 0xF3) return {kBad, kImm0};
  return {kNone, kImm0};  // 90-9F, A4-A7, AA-AF, C3, C9, CB, CC, CF, D7, EC-EF, F1, F4, F5, F8-FD
}

// Two-byte opcodes (0F xx).
constexpr OpcodeInfo TwoByte(std::uint8_t op) {
  switch (op) {
    case 0x04:
    case 0x0A:
    case 0x0C:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x36:
    case 0x39:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
    case 0x7A:
    case 0x7B:
    case 0xA6:
    case 0xA7: return {kBad, kImm0};
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x0E:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x77:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xA9:
    case 0xAA: return {kNone, kImm0};
    case 0x0F:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0xA4:
    case 0xAC:
    case 0xBA:
    case 0xC2:
    case 0xC4:
    case 0xC5:
    case 0xC6: return {kModRm, kImm8};
    default: break;
  }
  if (op >= 0x80 && op <= 0x8F) return {kNone, kImm16or32};  // jcc rel32
  if (op >= 0xC8 && op <= 0xCF) return {kNone, kImm0};       // bswap
  return {kModRm, kImm0};
}

// Bytes of a ModRM byte, its SIB and displacement at b[0, size); 0 when cut short.
std::size_t ModRmLength(const std::uint8_t* b, std::size_t size) {
  if (size < 1) return 0;
  const unsigned mod = b[0] >> 6, rm = b[0] & 7;
  std::size_t n = 1;
  if (mod != 3 && rm == 4) {
    if (size < 2) return 0;
    if (mod == 0 && (b[1] & 7) == 5) n += 4;
    ++n;
  }
  if (mod == 1) n += 1;
  if (mod == 2 || (mod == 0 && rm == 5)) n += 4;
  return n <= size ? n : 0;
}

}  // namespace

std::size_t InstructionLength(const std::uint8_t* b, std::size_t size) {
  std::size_t i = 0;
  bool operand16 = false, address32 = false;
  while (i < size && i < kMaxInstructionLength) {
    const std::uint8_t p = b[i];
    if (p == 0x66) {
      operand16 = true;
    } else if (p == 0x67) {
      address32 = true;
    } else if (p != 0xF0 && p != 0xF2 && p != 0xF3 && p != 0x2E && p != 0x36 && p != 0x3E && p != 0x26 && p != 0x64 &&
               p != 0x65) {
      break;
    }
    ++i;
  }
  std::uint8_t rex = 0;
  if (i < size && IsRex(b[i])) rex = b[i++];
  if (i >= size) return 0;
  const std::uint8_t op = b[i++];
  OpcodeInfo info{};
  bool group3 = false;
  if (op == 0xC4 || op == 0xC5) {
    // VEX: then the opcode and a ModRM byte; map 0F3A has an immediate.
    if (rex != 0) return 0;
    const std::size_t prefix = op == 0xC5 ? 1 : 2;
    if (i + prefix >= size) return 0;
    const unsigned map = op == 0xC5 ? 1 : (b[i] & 0x1F);
    i += prefix;
    const std::uint8_t vop = b[i++];
    if (map == 1) {
      info = TwoByte(vop);
      if (info.form == kBad) return 0;
    } else if (map == 2 || map == 3) {
      info = {kModRm, map == 3 ? kImm8 : kImm0};
    } else {
      return 0;
    }
  } else if (op == 0x0F) {
    if (i >= size) return 0;
    const std::uint8_t op2 = b[i++];
    if (op2 == 0x38 || op2 == 0x3A) {
      if (i >= size) return 0;
      ++i;
      info = {kModRm, op2 == 0x3A ? kImm8 : kImm0};
    } else {
      info = TwoByte(op2);
    }
  } else {
    info = OneByte(op);
    group3 = op == 0xF6 || op == 0xF7;
  }
  if (info.form == kBad) return 0;
  if (info.form == kModRm) {
    const std::size_t n = ModRmLength(b + i, size - i);
    if (n == 0) return 0;
    if (group3 && ((b[i] >> 3) & 7) < 2) info.immediate = op == 0xF6 ? kImm8 : kImm16or32;
    i += n;
  }
  switch (info.immediate) {
    case kImm8: i += 1; break;
    case kImm16: i += 2; break;
    case kImm16or32: i += operand16 && op != 0xE8 && op != 0xE9 && op != 0x0F ? 2 : 4; break;
    case kImmMoffs: i += address32 ? 4 : 8; break;
    case kImm64: i += (rex & 0x08) != 0 ? 8 : (operand16 ? 2 : 4); break;
    case kImmEnter: i += 3; break;
    default: break;
  }
  return i <= size && i <= kMaxInstructionLength ? i : 0;
}

namespace {

// Where an instruction at offset at (n bytes) leads within code: the
// target of a relative call, jump or conditional jump, or of a RIP-relative
// lea (a function's address taken); -1 for none.
long long Target(const std::uint8_t* b, std::size_t n, std::size_t at) {
  std::size_t i = 0;
  while (i < n && (b[i] == 0x66 || IsRex(b[i]))) ++i;
  if (i >= n) return -1;
  const auto rel32 = [&](std::size_t from) {
    std::int32_t d;
    std::memcpy(&d, b + from, 4);
    return static_cast<long long>(at + n) + d;
  };
  const std::uint8_t op = b[i];
  if ((op == 0xE8 || op == 0xE9) && i + 5 == n) return rel32(i + 1);
  if ((op == 0xEB || (op >= 0x70 && op <= 0x7F)) && i + 2 == n) {
    return static_cast<long long>(at + n) + static_cast<std::int8_t>(b[i + 1]);
  }
  if (op == 0x0F && i + 6 == n && b[i + 1] >= 0x80 && b[i + 1] <= 0x8F) return rel32(i + 2);
  if (op == 0x8D && i + 6 == n && (b[i + 1] & 0xC7) == 0x05) return rel32(i + 2);
  return -1;
}

// Whether execution never falls through past the instruction: ret, jmp,
// ud2, int3.
bool Ends(const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  while (i < n && (b[i] == 0x66 || IsRex(b[i]) || b[i] == 0xF3 || b[i] == 0xF2)) ++i;
  if (i >= n) return true;
  const std::uint8_t op = b[i];
  if (op == 0xC3 || op == 0xC2 || op == 0xE9 || op == 0xEB || op == 0xCC) return true;
  if (op == 0x0F && i + 1 < n && b[i + 1] == 0x0B) return true;
  return op == 0xFF && i + 1 < n && (((b[i + 1] >> 3) & 7) == 4 || ((b[i + 1] >> 3) & 7) == 5);
}

bool IsFlagInstruction(const std::uint8_t* b, std::size_t n) {
  const std::uint8_t last = b[n - 1];
  if ((last != 0x9C && last != 0x9D) || n > 3) return false;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (b[k] != 0x66 && !IsRex(b[k])) return false;  // only 66 and REX before it
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> FindFlagInstructions(const std::uint8_t* code, std::size_t size,
                                                const std::vector<std::uint32_t>& starts) {
  std::set<std::uint32_t> found;
  std::vector<std::uint32_t> work(starts.begin(), starts.end());
  // A linear sweep from the start, which data in the code (a jump table)
  // can put out of step; what it takes for targets (calls, jumps, function
  // addresses) become starts of the second pass.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = InstructionLength(code + at, size - at);
    if (n == 0) {
      ++at;
      continue;
    }
    if (IsFlagInstruction(code + at, n)) found.insert(static_cast<std::uint32_t>(at + n - 1));
    const long long target = Target(code + at, n, at);
    if (target >= 0 && static_cast<std::size_t>(target) < size) work.push_back(static_cast<std::uint32_t>(target));
    at += n;
  }
  // The second pass follows the code from each start, and from every
  // target it meets, up to where execution cannot fall through.
  std::set<std::uint32_t> seen;
  while (!work.empty()) {
    std::size_t from = work.back();
    work.pop_back();
    while (from < size && seen.insert(static_cast<std::uint32_t>(from)).second) {
      const std::size_t n = InstructionLength(code + from, size - from);
      if (n == 0) break;
      if (IsFlagInstruction(code + from, n)) found.insert(static_cast<std::uint32_t>(from + n - 1));
      const long long target = Target(code + from, n, from);
      if (target >= 0 && static_cast<std::size_t>(target) < size) work.push_back(static_cast<std::uint32_t>(target));
      if (Ends(code + from, n)) break;
      from += n;
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace sim
