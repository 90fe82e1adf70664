/*
 * Holds the configuration of two serial logical devices behind an index/data port pair. Port
 * accesses find their storage through Register, which depends on the selected device, while direct
 * access goes through Dev. Changes that can move a UART end in DecodingMoved, and DecodeBase then
 * gives the new place.
 */
#include "Sim/Board/Models/SuperIo.h"

#include <string>

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Common/SimError.h"

namespace sim {

bool SuperIo::HasDevice(std::uint8_t ldn) {
  return ldn == board::kCom1LogicalDevice || ldn == board::kCom2LogicalDevice;
}

SuperIo::LogicalDevice& SuperIo::Dev(std::uint8_t ldn) {
  if (ldn == board::kCom1LogicalDevice) return com1_;
  if (ldn == board::kCom2LogicalDevice) return com2_;
  throw SimError("the Super I/O has no logical device " + std::to_string(ldn) + " (only 2 and 3)");
}

// Shares the lookup of the other overload; that one modifies nothing, and the result is const
// again on return.
const SuperIo::LogicalDevice& SuperIo::Dev(std::uint8_t ldn) const { return const_cast<SuperIo*>(this)->Dev(ldn); }

std::uint16_t SuperIo::IoBase(std::uint8_t ldn) const {
  const LogicalDevice& d = Dev(ldn);
  return static_cast<std::uint16_t>(d.baseHigh << 8 | d.baseLow);
}

std::optional<std::uint16_t> SuperIo::DecodeBase(std::uint8_t ldn) const {
  const std::uint16_t base = IoBase(ldn);
  // Bit 0 alone decides, so an activate value of 0x03 decodes and 0x02 does not.
  if ((Dev(ldn).activate & board::kSioActivateBit) == 0 || base == 0) return std::nullopt;
  return base;
}

// Map claims the two ports as one consecutive range.
static_assert(board::kSuperIoDataPort == board::kSuperIoIndexPort + 1);

void SuperIo::Map(RegionMap& map) {
  map.Port(*this, board::kSuperIoIndexPort, IndexDataPair::kPorts, ByteOps<&SuperIo::Read, &SuperIo::Write>());
}

void SuperIo::SetActivate(std::uint8_t ldn, std::uint8_t value) {
  Dev(ldn).activate = value;
  DecodingMoved();
}

std::uint8_t* SuperIo::Register(std::uint8_t index) {
  if (index == board::kSioLogicalDeviceSelect) return &selected_;
  // Checked before Dev, which throws for an unknown device; a driver may select any number and
  // must get null here.
  if (!HasDevice(selected_)) return nullptr;
  LogicalDevice& d = Dev(selected_);
  switch (index) {
    case board::kSioActivate: return &d.activate;
    case board::kSioIoBaseHigh: return &d.baseHigh;
    case board::kSioIoBaseLow: return &d.baseLow;
    case board::kSioInterruptLine: return &d.irq;
    default: return nullptr;
  }
}

std::uint8_t SuperIo::Read(unsigned offset) {
  return ports_.Read(offset, [this](std::uint8_t index) -> std::uint8_t {
    const std::uint8_t* r = Register(index);
    return r != nullptr ? *r : 0xFF;
  });
}

void SuperIo::Write(unsigned offset, std::uint8_t value) {
  ports_.Write(offset, value, [this](std::uint8_t index, std::uint8_t v) {
    std::uint8_t* r = Register(index);
    if (r == nullptr) return;
    *r = v;
    // The activate and base registers place the selected device's UART.
    if (index == board::kSioActivate || index == board::kSioIoBaseHigh || index == board::kSioIoBaseLow) {
      // The base changes one byte at a time, so a half-written base takes effect in between: going
      // from 0x3F8 to 0x2E8, high byte first, passes through 0x2F8.
      DecodingMoved();
    }
  });
}

void SuperIo::Reset() {
  // Field order is activate, base high, base low, interrupt line; 0x3F8 splits into 0x03 and 0xF8.
  com1_ = {0, static_cast<std::uint8_t>(board::kCom1Base >> 8), static_cast<std::uint8_t>(board::kCom1Base & 0xFF),
           board::kCom1Irq};
  com2_ = {0, static_cast<std::uint8_t>(board::kCom2Base >> 8), static_cast<std::uint8_t>(board::kCom2Base & 0xFF),
           board::kCom2Irq};
  ports_.Reset();
  selected_ = 0;
  DecodingMoved();
}

}  // namespace sim
