// PCI configuration mechanism #1, in the host bridge: the address latch
// CONFIG_ADDRESS at 0xCF8 and the data window CONFIG_DATA at 0xCFC..0xCFF.
//
// 0xCF8 takes only 32-bit accesses (an 8- or 16-bit access there is not for
// the latch, and nobody else answers it: it reads all ones and is dropped).
// Latch: bit 31 enable, bits 27:24 extended register number (register bits
// 11:8), 23:16 bus, 15:11 device, 10:8 function, 7:2 register; bits 30:28
// and 1:0 read 0 whatever was written. Power-on: 0.
//
// 0xCFC + n: while the enable bit is set, an access is a configuration cycle
// for the dword the latch names, with byte n of it as its first byte lane:
// an 8-bit access at 0xCFC + n reaches byte n, a 16-bit access at 0xCFC or
// 0xCFE bytes 0-1 or 2-3, a 32-bit access at 0xCFC the whole dword; lanes
// past 0xCFF are not the window's and read all ones. A write changes only
// the bytes of its lanes. While the enable bit is clear the data ports are
// plain I/O ports that nobody decodes: reads give all ones, writes are
// dropped.
//
// Extended registers: latch bits 27:24 count as register bits 11:8 only
// while the executing processor's fabric access-control register has bit 0
// set (Sim/Board/Pci/FabricFunction.h); otherwise they are ignored and the cycle goes
// to the register the standard bits name.
//
// Which fabric register belongs to the executing processor: this board's
// processors number their initial APIC IDs by fabric node, bit 6 the socket
// and bits 5:4 the die within it, and node 4 x socket + die answers at
// device 0x18 + node. So the register that counts is the one of bus 0,
// device 0x18 + 4 x (APIC ID bit 6) + (APIC ID bits 5:4), function 4,
// register 0x44, with the initial APIC ID that CPUID leaf 1 reports in EBX
// bits 31:24 (BoardSettings::apicId); bits 3:0 and 7 of the APIC ID (the core
// and thread within a die) do not change it.
#pragma once

#include <cstdint>

#include "Sim/Board/Device.h"
#include "Sim/Board/Register.h"

namespace sim {

class PciHierarchy;
class Processor;

struct ConfigAddress : Register<ConfigAddress, std::uint32_t> {  // CONFIG_ADDRESS
  static constexpr std::uint16_t kAddress = 0xCF8;               // port
  SIM_REG_FIELD(7, 2, RegisterNumber);                           // of the dword
  SIM_REG_FIELD(10, 8, Function);
  SIM_REG_FIELD(15, 11, Device);
  SIM_REG_FIELD(23, 16, Bus);
  SIM_REG_FIELD(27, 24, ExtendedRegister);  // register bits 11:8
  SIM_REG_BIT(31, Enable);
  // The bits that read back: 31 and 27:2 (30:28 and 1:0 read 0).
  static constexpr std::uint32_t kDefined = Mask<31, 31>() | Mask<27, 2>();
};

class PciConfigPorts final : public Device {
 public:
  static constexpr std::uint16_t kDataPort = 0xCFC;

  PciConfigPorts(PciHierarchy& pci, const Processor& cpu) : pci_(pci), cpu_(cpu) {}

  std::string_view Name() const override { return "pci-config"; }
  void Map(RegionMap& map) override;
  void Reset() override { address_ = {}; }

  // The latch's handlers (dword accesses only) and the data window's (an
  // access at offset n of any width; its lanes past the window are not the
  // window's).
  std::uint32_t ReadAddress(unsigned offset, unsigned width);
  void WriteAddress(unsigned offset, unsigned width, std::uint32_t value);
  std::uint32_t ReadData(unsigned offset, unsigned width);
  void WriteData(unsigned offset, unsigned width, std::uint32_t value);

  std::uint32_t Address() const { return address_.Value(); }
  // As earlier firmware left the latch (the read-0 bits are dropped).
  void SetAddress(std::uint32_t value);
  // The fabric device (0x18..0x1F) whose access-control register governs
  // the executing processor's cycles.
  std::uint8_t ExecutingFabricDevice() const;

 private:
  struct Cycle {
    std::uint8_t bus, device, function;
    std::uint16_t reg;  // dword-aligned, with bits 11:8 when allowed
  };
  Cycle Decode() const;
  bool Enabled() const;

  PciHierarchy& pci_;
  const Processor& cpu_;
  ConfigAddress address_;
};

}  // namespace sim
