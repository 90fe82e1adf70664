// A device on the port bus: it says which ports it decodes (asked at every
// access, because some devices decode at a base held in another device's
// registers) and handles reads and writes of 8, 16 or 32 bits at a port it
// decodes. Reset puts it back to its power-on state.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view Name() const = 0;
  virtual bool Decodes(std::uint16_t port) const = 0;
  // Width is 8, 16 or 32; the access covers Width/8 consecutive ports from
  // port. The value is in the low Width bits.
  virtual std::uint32_t Read(std::uint16_t port, unsigned width) = 0;
  virtual void Write(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
  virtual void Reset() = 0;
};

// All ones in the low width bits: what a read nobody answers returns.
constexpr std::uint32_t AllOnes(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// For devices whose registers are bytes at consecutive ports: splits a wider
// access into byte accesses, low byte first, as the byte lanes of the bus
// carry them.
template <class ReadByte>
std::uint32_t ReadLanes(std::uint16_t port, unsigned width, ReadByte&& read) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{read(static_cast<std::uint16_t>(port + i))} << (8 * i);
  return v;
}

template <class WriteByte>
void WriteLanes(std::uint16_t port, unsigned width, std::uint32_t value, WriteByte&& write) {
  for (unsigned i = 0; i < width / 8; ++i) {
    write(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

}  // namespace sim
