#include "Sim/Cmos.h"

namespace sim {

bool Cmos::Decodes(std::uint16_t port) const {
  return port == board::kCmosIndexPort || port == board::kCmosDataPort;
}

std::uint8_t Cmos::ReadByte(std::uint16_t port) const {
  if (port == board::kCmosIndexPort) return index_;
  if (port == board::kCmosDataPort) return bytes_[Offset()];
  return 0xFF;
}

void Cmos::WriteByte(std::uint16_t port, std::uint8_t value) {
  if (port == board::kCmosIndexPort) {
    index_ = value;
  } else if (port == board::kCmosDataPort) {
    bytes_[Offset()] = value;
  }
}

std::uint32_t Cmos::Read(std::uint16_t port, unsigned width) {
  return ReadLanes(port, width, [this](std::uint16_t p) { return ReadByte(p); });
}

void Cmos::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  WriteLanes(port, width, value, [this](std::uint16_t p, std::uint8_t v) { WriteByte(p, v); });
}

void Cmos::Reset() {
  bytes_.fill(0);
  index_ = 0;
}

}  // namespace sim
