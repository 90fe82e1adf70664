/*
 * Turns port accesses at the address latch and data window into configuration cycles on the PCI
 * hierarchy. A write to the latch only stores the address; each data access decodes it afresh,
 * together with the executing node's access-control register, so a change to either counts from
 * the next data access on.
 */
#include "Sim/Board/Pci/PciConfigPorts.h"

#include "Sim/Board/Bus.h"
#include "Sim/Board/Pci/PciHierarchy.h"
#include "Sim/Board/Models/Processor.h"

namespace sim {

namespace {

constexpr unsigned kDataPorts = 4;

// The initial APIC ID's fabric node: bit 6 the socket, bits 5:4 the die.
struct ApicId : Register<ApicId, std::uint8_t> {
  SIM_REG_FIELD(5, 4, Die);
  SIM_REG_BIT(6, Socket);
};

}  // namespace

void PciConfigPorts::Map(RegionMap& map) {
  // The latch answers dword accesses at its port; the data window is one
  // configuration cycle whatever its width, its lanes the byte enables.
  map.Port(*this, ConfigAddress::kAddress, 1,
           AccessOps<&PciConfigPorts::ReadAddress, &PciConfigPorts::WriteAddress>(kDword));
  map.Port(*this, kDataPort, kDataPorts, AccessOps<&PciConfigPorts::ReadData, &PciConfigPorts::WriteData>(kAnyWidth));
}

// Dropping undefined bits here covers both port writes and presets: 0xFFFFFFFF reads back as
// 0x8FFFFFFC.
void PciConfigPorts::SetAddress(std::uint32_t value) { address_.SetValue(value & ConfigAddress::kDefined); }

std::uint8_t PciConfigPorts::ExecutingFabricDevice() const {
  const auto apicId = ApicId::Of(cpu_.apicId);
  const unsigned socket = apicId.Socket();
  const unsigned die = apicId.Die();
  // APIC ID 0x50 has socket 1 and die 1, which gives 0x18 + 4 + 1 = 0x1D.
  return static_cast<std::uint8_t>(FabricFunction::kFirstDevice + 4 * socket + die);
}

bool PciConfigPorts::Enabled() const { return address_.Enable() != 0; }

PciConfigPorts::Cycle PciConfigPorts::Decode() const {
  Cycle c{};
  c.bus = static_cast<std::uint8_t>(address_.Bus());
  c.device = static_cast<std::uint8_t>(address_.Device());
  c.function = static_cast<std::uint8_t>(address_.Function());
  c.reg = static_cast<std::uint16_t>(address_.RegisterNumber() << 2);
  if (pci_.Fabric(ExecutingFabricDevice()).ExtendedRegistersInCf8()) {
    // Register number 0x11 gives 0x44; an extended number of 1 makes it 0x144.
    c.reg = static_cast<std::uint16_t>(c.reg | address_.ExtendedRegister() << 8);
  }
  return c;
}

std::uint32_t PciConfigPorts::ReadAddress(unsigned, unsigned) { return address_.Value(); }

void PciConfigPorts::WriteAddress(unsigned, unsigned, std::uint32_t value) { SetAddress(value); }

std::uint32_t PciConfigPorts::ReadData(unsigned first, unsigned width) {
  if (!Enabled()) return AllOnes(width);
  const Cycle c = Decode();
  const std::uint32_t dword = pci_.ConfigRead(c.bus, c.device, c.function, c.reg);
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    const unsigned lane = first + i;
    // Lanes past the window read as ones: a 16-bit read at offset 3 of dword 0x12345678 gives
    // 0xFF12.
    const std::uint32_t byte = lane < kDataPorts ? (dword >> (8 * lane)) & 0xFF : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

void PciConfigPorts::WriteData(unsigned first, unsigned width, std::uint32_t value) {
  if (!Enabled()) return;
  const Cycle c = Decode();
  std::uint32_t lanes = 0;
  std::uint8_t byteEnables = 0;
  // Bytes past the window are dropped, not wrapped. A 16-bit write of 0xABCD at offset 2 becomes
  // lanes 0xABCD0000 with byte enables 1100 binary, which leave bytes 0 and 1 alone.
  for (unsigned i = 0; i < width / 8 && first + i < kDataPorts; ++i) {
    lanes |= ((value >> (8 * i)) & 0xFF) << (8 * (first + i));
    byteEnables = static_cast<std::uint8_t>(byteEnables | 1u << (first + i));
  }
  pci_.ConfigWrite(c.bus, c.device, c.function, c.reg, lanes, byteEnables);
}

}  // namespace sim
