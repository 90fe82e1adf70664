// CMOS RAM: 128 bytes behind the index port 0x70 and the data port 0x71.
// Bit 7 of a byte written to the index port is the NMI mask, so the offset
// selected is that byte AND 0x7F. The index port reads back the last byte
// written to it. All bytes are 0 at power-on unless the board sets them.
#pragma once

#include <array>
#include <cstdint>

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

// What the index port takes; the data port follows it.
struct CmosIndex : Register<CmosIndex, std::uint8_t> {
  static constexpr std::uint16_t kAddress = 0x70;  // port
  SIM_REG_FIELD(6, 0, Offset);
  SIM_REG_BIT(7, NmiMask);
};

class Cmos final : public Device {
 public:
  std::string_view Name() const override { return "cmos"; }
  void Map(RegionMap& map) override;
  void Reset() override;

  std::uint8_t Get(std::uint8_t offset) const { return bytes_[offset % board::kCmosSize]; }
  void Set(std::uint8_t offset, std::uint8_t value) { bytes_[offset % board::kCmosSize] = value; }
  std::uint8_t Offset() const { return CmosIndex::Of(ports_.Index()).Offset(); }
  bool NmiMasked() const { return CmosIndex::Of(ports_.Index()).NmiMask() != 0; }

  // The ports' bytes: offset 0 the index port, 1 the data port.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  std::array<std::uint8_t, board::kCmosSize> bytes_{};
  IndexDataPair ports_;
};

}  // namespace sim
