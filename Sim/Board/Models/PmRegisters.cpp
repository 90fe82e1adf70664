/*
 * Stores the power-management registers and announces when a block base among them changes. Port
 * writes and direct board access both go through Set, so either one moves the decoding; other
 * devices read their bases back through Word.
 */
#include "Sim/Board/Models/PmRegisters.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"

namespace sim {

// Map claims consecutive ports starting at the index port, so the data port has to be the next
// one.
static_assert(board::kPmDataPort == board::kPmIndexPort + 1);

namespace {
// The ACPI block bases, 0x60..0x69: the blocks decode where they point.
bool IsBlockBase(std::uint8_t index) { return index >= board::kPmPm1EventBlock && index <= board::kPmGpe0Block + 1; }
}  // namespace

void PmRegisters::Map(RegionMap& map) {
  map.Port(*this, board::kPmIndexPort, IndexDataPair::kPorts, ByteOps<&PmRegisters::Read, &PmRegisters::Write>());
}

std::uint8_t PmRegisters::Read(unsigned offset) {
  return ports_.Read(offset, [this](std::uint8_t index) { return regs_[index]; });
}

void PmRegisters::Write(unsigned offset, std::uint8_t value) {
  ports_.Write(offset, value, [this](std::uint8_t index, std::uint8_t v) { Set(index, v); });
}

void PmRegisters::Set(std::uint8_t index, std::uint8_t value) {
  regs_[index] = value;
  // Announced after the store, so that a device reading its base in response gets the new value.
  if (IsBlockBase(index)) DecodingMoved();
}

std::uint16_t PmRegisters::Word(std::uint8_t index) const {
  // The cast wraps the second index within the array: for index 0xFF the high byte comes from
  // register 0x00.
  return static_cast<std::uint16_t>(regs_[index] | (regs_[static_cast<std::uint8_t>(index + 1)] << 8));
}

void PmRegisters::Reset() {
  regs_.fill(0);
  ports_.Reset();
  const auto setWord = [this](std::uint8_t index, std::uint16_t value) {
    regs_[index] = static_cast<std::uint8_t>(value);
    regs_[index + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  // The defaults bypass Set so that the move is announced once, after the last base is in place,
  // not for every byte.
  setWord(board::kPmPm1EventBlock, board::kDefaultPm1EventBase);
  setWord(board::kPmPm1ControlBlock, board::kDefaultPm1ControlBase);
  setWord(board::kPmPmTimerBlock, board::kDefaultPmTimerBase);
  setWord(board::kPmCpuControlBlock, board::kDefaultCpuControlBase);
  setWord(board::kPmGpe0Block, board::kDefaultGpe0Base);
  DecodingMoved();
}

}  // namespace sim
