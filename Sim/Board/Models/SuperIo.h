// The Super I/O controller's configuration ports: an index port (0x4E) and a
// data port (0x4F), 8 bits each. A write to the index port selects a
// register, which the data port then reads or writes; the index port reads
// back the last index written.
//
// Registers: 0x07 selects the logical device; for logical devices 2 (the
// UART at 0x2F8) and 3 (the UART at 0x3F8), 0x30 is the activate register
// (the device decodes while its bit 0 is set; bits 7:1 are kept but do not
// count, as on the controller), 0x60/0x61 the I/O base (high, low)
// and 0x70 the interrupt line. Every other register, and the device
// registers while another logical device is selected, read 0xFF and ignore
// writes. Power-on: logical device 0 selected; device 3 at 0x3F8 on line 4,
// device 2 at 0x2F8 on line 3, both inactive.
//
// The controller decodes only its two ports; the UARTs are separate devices
// on the bus, which ask DecodeBase() where, and whether, they answer. A
// write to an activate or base register moves their decoding.
#pragma once

#include <cstdint>
#include <optional>

#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

class SuperIo final : public Device {
 public:
  SuperIo() { Reset(); }

  std::string_view Name() const override { return "super-io"; }
  void Map(RegionMap& map) override;
  void Reset() override;

  // Does the controller have this logical device (2 or 3)?
  static bool HasDevice(std::uint8_t ldn);
  // The I/O base at which logical device ldn decodes now: its base while
  // bit 0 of its activate register is set and the base is not 0, else none.
  std::optional<std::uint16_t> DecodeBase(std::uint8_t ldn) const;

  // Direct access for the board (what earlier firmware left) and for tests.
  // ldn must be a device the controller has.
  std::uint8_t Activate(std::uint8_t ldn) const { return Dev(ldn).activate; }
  void SetActivate(std::uint8_t ldn, std::uint8_t value);
  std::uint16_t IoBase(std::uint8_t ldn) const;
  std::uint8_t InterruptLine(std::uint8_t ldn) const { return Dev(ldn).irq; }
  std::uint8_t SelectedDevice() const { return selected_; }

  // The ports' bytes: offset 0 the index port, 1 the data port.
  std::uint8_t Read(unsigned offset);
  void Write(unsigned offset, std::uint8_t value);

 private:
  struct LogicalDevice {
    std::uint8_t activate = 0;
    std::uint8_t baseHigh = 0;
    std::uint8_t baseLow = 0;
    std::uint8_t irq = 0;
  };

  // The registers of logical device ldn (2 or 3); throws SimError otherwise.
  LogicalDevice& Dev(std::uint8_t ldn);
  const LogicalDevice& Dev(std::uint8_t ldn) const;
  // The register of the selected device at index, or null.
  std::uint8_t* Register(std::uint8_t index);

  LogicalDevice com2_;  // logical device 2
  LogicalDevice com1_;  // logical device 3
  IndexDataPair ports_;
  std::uint8_t selected_ = 0;
};

}  // namespace sim
