#include "Sim/PmRegisters.h"

#include "Sim/BoardFacts.h"

namespace sim {

bool PmRegisters::Decodes(std::uint16_t port) const {
  return port == board::kPmIndexPort || port == board::kPmDataPort;
}

std::uint8_t PmRegisters::ReadByte(std::uint16_t port) const {
  if (port == board::kPmIndexPort) return index_;
  if (port == board::kPmDataPort) return regs_[index_];
  return 0xFF;  // a lane past the data port: nobody there
}

void PmRegisters::WriteByte(std::uint16_t port, std::uint8_t value) {
  if (port == board::kPmIndexPort) {
    index_ = value;
  } else if (port == board::kPmDataPort) {
    regs_[index_] = value;
  }
}

std::uint32_t PmRegisters::Read(std::uint16_t port, unsigned width) {
  return ReadLanes(port, width, [this](std::uint16_t p) { return ReadByte(p); });
}

void PmRegisters::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  WriteLanes(port, width, value, [this](std::uint16_t p, std::uint8_t v) { WriteByte(p, v); });
}

std::uint16_t PmRegisters::Word(std::uint8_t index) const {
  // The cast wraps the index: Word(0xFF) takes its high byte from register 0.
  return static_cast<std::uint16_t>(regs_[index] | (regs_[static_cast<std::uint8_t>(index + 1)] << 8));
}

void PmRegisters::Reset() {
  regs_.fill(0);
  index_ = 0;
  const auto setWord = [this](std::uint8_t index, std::uint16_t value) {
    regs_[index] = static_cast<std::uint8_t>(value);
    regs_[index + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  setWord(board::kPmPm1EventBlock, board::kDefaultPm1EventBase);
  setWord(board::kPmPm1ControlBlock, board::kDefaultPm1ControlBase);
  setWord(board::kPmPmTimerBlock, board::kDefaultPmTimerBase);
  setWord(board::kPmCpuControlBlock, board::kDefaultCpuControlBase);
  setWord(board::kPmGpe0Block, board::kDefaultGpe0Base);
}

}  // namespace sim
