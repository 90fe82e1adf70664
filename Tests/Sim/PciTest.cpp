// The PCI model on its own, driven through the port bus and memory space as
// a processor reaches it: configuration mechanism #1 (the 0xCF8 latch, the
// byte and word lanes of 0xCFC..0xCFF, the enable bit), extended register
// numbers and the fabric access-control register the executing processor's
// APIC ID selects, routing by bridge bus ranges, BAR sizing and writable
// bits, decoding with command bits, power states and bridge windows, and a
// UART behind a memory BAR. Expected values are the PCI Local Bus 3.0,
// PCI-to-PCI Bridge 1.2 and PCI Power Management 1.2 register layouts and
// the 16550's registers, written out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Sim/Board/Board.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Scenario/Setup.h"
#include "Tests/Sim/InProcessImage.h"

namespace {

using sim::PciBarSetup;

// CONFIG_ADDRESS for a register, with register bits 11:8 in bits 27:24.
std::uint32_t Address(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return 0x80000000u | bus << 16 | device << 11 | function << 8 | (reg & 0xFC) | (reg & 0xF00) << 16;
}

sim::PciBarSetup Bar(PciBarSetup::Kind kind, std::uint32_t size, std::uint32_t initial = 0) {
  sim::PciBarSetup b;
  b.kind = kind;
  b.size = size;
  b.initial = initial;
  return b;
}

sim::PciEndpointSetup Function(std::uint8_t bus, std::uint8_t device, std::uint8_t function = 0) {
  sim::PciEndpointSetup d;
  d.bus = bus;
  d.device = device;
  d.function = function;
  return d;
}

// A 16550 left running by earlier firmware (LCR 0x03, FIFOs on) behind BAR 0.
sim::PciEndpointSetup Uart(std::uint8_t bus, std::uint8_t device, PciBarSetup bar0, std::uint16_t command) {
  sim::PciEndpointSetup d = Function(bus, device);
  d.bars[0] = bar0;
  d.command = command;
  d.uart = sim::PciUartSetup{};
  d.uart->uart.state = sim::UartState::Ready;
  return d;
}

sim::PciBridgeSetup Bridge(std::uint8_t bus, std::uint8_t device, std::uint8_t secondary, std::uint8_t subordinate) {
  sim::PciBridgeSetup b;
  b.bus = bus;
  b.device = device;
  b.secondaryBus = secondary;
  b.subordinateBus = subordinate;
  return b;
}

class PciBoardTest : public ::testing::Test {
 protected:
  void PowerOn(const sim::ScenarioSetup& setup) { board.PowerOn(setup); }
  void PowerOn(const sim::PciSetup& pci) {
    sim::ScenarioSetup setup;
    setup.pci = pci;
    board.PowerOn(setup);
  }
  std::uint32_t In(std::uint16_t port, unsigned width) { return board.Bus().Read(port, width); }
  void Out(std::uint16_t port, unsigned width, std::uint32_t value) { board.Bus().Write(port, width, value); }

  std::uint32_t Read32(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    return In(0xCFC, 32);
  }
  std::uint16_t Read16(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    return static_cast<std::uint16_t>(In(static_cast<std::uint16_t>(0xCFC + (reg & 2)), 16));
  }
  std::uint8_t Read8(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    return static_cast<std::uint8_t>(In(static_cast<std::uint16_t>(0xCFC + (reg & 3)), 8));
  }
  void Write32(unsigned bus, unsigned dev, unsigned fn, unsigned reg, std::uint32_t v) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    Out(0xCFC, 32, v);
  }
  void Write16(unsigned bus, unsigned dev, unsigned fn, unsigned reg, std::uint16_t v) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    Out(static_cast<std::uint16_t>(0xCFC + (reg & 2)), 16, v);
  }
  void Write8(unsigned bus, unsigned dev, unsigned fn, unsigned reg, std::uint8_t v) {
    Out(0xCF8, 32, Address(bus, dev, fn, reg));
    Out(static_cast<std::uint16_t>(0xCFC + (reg & 3)), 8, v);
  }
  // The time a function needs after D3hot -> D0 before it may be accessed.
  void Recover() { board.Clock().Advance(10'000'000); }
  // Every access so far kept the hardware's rules.
  void ExpectNoFault() { EXPECT_FALSE(board.Terminal().Get()) << board.Terminal().Reason(); }

  sim::Board board;
};

// --- Configuration mechanism #1 ---

TEST_F(PciBoardTest, TheAddressLatchTakesOnlyDwordAccessesAndKeepsItsDefinedBits) {
  PowerOn(sim::PciSetup{});
  EXPECT_EQ(In(0xCF8, 32), 0x00000000u);  // power-on
  Out(0xCF8, 32, 0x80001234);
  EXPECT_EQ(In(0xCF8, 32), 0x80001234u);
  // Bits 30:28 and 1:0 are reserved and read 0; 27:24 hold the extended
  // register number.
  Out(0xCF8, 32, 0xFFFFFFFF);
  EXPECT_EQ(In(0xCF8, 32), 0x8FFFFFFCu);
  // A byte or word access at 0xCF8 is not for the latch: nobody answers it.
  Out(0xCF8, 32, 0x80001234);
  Out(0xCF8, 8, 0x00);
  Out(0xCF8, 16, 0x0000);
  EXPECT_EQ(In(0xCF8, 8), 0xFFu);
  EXPECT_EQ(In(0xCF8, 16), 0xFFFFu);
  EXPECT_EQ(In(0xCF8, 32), 0x80001234u);
  // 0xCF9 inside the latch's dword stays the reset control register.
  EXPECT_EQ(In(0xCF9, 8), 0x00u);

  sim::ScenarioSetup left;
  left.pci.configAddress = 0xF000C444;  // as earlier firmware left it
  PowerOn(left);
  EXPECT_EQ(In(0xCF8, 32), 0x8000C444u);
}

TEST_F(PciBoardTest, DataPortLanesReachTheBytesOfTheAddressedDword) {
  sim::PciSetup pci;
  pci.devices.push_back(Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8), 0));
  PowerOn(pci);
  // Vendor 1B36h, device 0002h, class 07h subclass 00h interface 02h.
  EXPECT_EQ(Read32(0, 0x14, 0, 0x00), 0x00021B36u);
  EXPECT_EQ(Read32(0, 0x14, 0, 0x08), 0x07000200u);
  Out(0xCF8, 32, Address(0, 0x14, 0, 0x00));
  EXPECT_EQ(In(0xCFC, 8), 0x36u);
  EXPECT_EQ(In(0xCFD, 8), 0x1Bu);
  EXPECT_EQ(In(0xCFE, 8), 0x02u);
  EXPECT_EQ(In(0xCFF, 8), 0x00u);
  EXPECT_EQ(In(0xCFC, 16), 0x1B36u);
  EXPECT_EQ(In(0xCFE, 16), 0x0002u);
  // Any register offset's low bits in the latch are not used: the lane is.
  Out(0xCF8, 32, Address(0, 0x14, 0, 0x02));
  EXPECT_EQ(In(0xCFC, 32), 0x00021B36u);

  // A write changes only its lanes: 0x0C cache line size and 0x0D latency
  // timer are read/write, 0x0E header type and 0x0F BIST read-only.
  Out(0xCF8, 32, Address(0, 0x14, 0, 0x0C));
  Out(0xCFD, 8, 0x40);
  EXPECT_EQ(In(0xCFC, 32), 0x00004000u);
  Out(0xCFC, 8, 0x10);
  EXPECT_EQ(In(0xCFC, 32), 0x00004010u);
  Out(0xCFC, 32, 0xFFFFFFFF);
  EXPECT_EQ(In(0xCFC, 32), 0x0000FFFFu);
  // 0x3C interrupt line (read/write), 0x3D pin INTA#, 0x3E/0x3F read-only:
  // a word write to the upper half leaves the line alone.
  Write8(0, 0x14, 0, 0x3C, 0x0B);
  Out(0xCFE, 16, 0xFFFF);
  EXPECT_EQ(Read32(0, 0x14, 0, 0x3C), 0x0000010Bu);
}

TEST_F(PciBoardTest, WithoutTheEnableBitTheDataPortsAreNotConfigurationCycles) {
  sim::PciSetup pci;
  pci.devices.push_back(Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8), 0));
  PowerOn(pci);
  Out(0xCF8, 32, Address(0, 0x14, 0, 0x04) & ~0x80000000u);
  EXPECT_EQ(In(0xCFC, 32), 0xFFFFFFFFu);
  EXPECT_EQ(In(0xCFE, 16), 0xFFFFu);
  EXPECT_EQ(In(0xCFF, 8), 0xFFu);
  Out(0xCFC, 16, 0x0001);  // dropped
  EXPECT_EQ(Read16(0, 0x14, 0, 0x04), 0x0000u);
  Write16(0, 0x14, 0, 0x04, 0x0001);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x04), 0x0001u);
}

TEST_F(PciBoardTest, FunctionsNobodyAnswersReadAllOnes) {
  sim::PciSetup pci;
  pci.devices.push_back(Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8), 0));
  PowerOn(pci);
  struct Case {
    unsigned bus, device, function;
  } const cases[] = {
      {0, 0x05, 0},  // no device
      {0, 0x14, 1},  // a function the device does not have
      {7, 0x00, 0},  // a bus no bridge leads to
      {0, 0x18, 0},  // the fabric's other functions are not modelled
  };
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.bus << ":" << c.device << "." << c.function);
    Write32(c.bus, c.device, c.function, 0x04, 0x00000007);
    EXPECT_EQ(Read32(c.bus, c.device, c.function, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(Read8(c.bus, c.device, c.function, 0x0E), 0xFFu);
  }
  EXPECT_EQ(Read16(0, 0x14, 0, 0x04), 0x0000u);  // none of those writes reached it
}

// --- The fabric and extended register numbers ---

TEST_F(PciBoardTest, TheFabricAnswersAtFunction4OfDevices18To1F) {
  sim::PciSetup pci;
  pci.fabricAccessControl[0x1B] = 0x00000100;
  PowerOn(pci);
  for (unsigned device = 0x18; device <= 0x1F; ++device) {
    SCOPED_TRACE(device);
    EXPECT_EQ(Read32(0, device, 4, 0x00), 0x14641022u);  // AMD, fabric function 4
    EXPECT_EQ(Read32(0, device, 4, 0x44), device == 0x1B ? 0x00000100u : 0u);
    Write32(0, device, 4, 0x44, 0xA5000000 | device);
    EXPECT_EQ(Read32(0, device, 4, 0x44), 0xA5000000u | device);
  }
}

// The access-control register that counts is device 0x18 + 4 x (APIC ID bit
// 6) + (APIC ID bits 5:4); the other bits of the APIC ID do not matter.
TEST_F(PciBoardTest, ExtendedRegisterNumbersCountOnlyWhileTheExecutingProcessorsFabricAllowsThem) {
  struct Case {
    std::uint8_t apicId;
    unsigned device;
  } const cases[] = {{0x00, 0x18}, {0x10, 0x19}, {0x20, 0x1A}, {0x30, 0x1B}, {0x40, 0x1C}, {0x50, 0x1D},
                     {0x60, 0x1E}, {0x70, 0x1F}, {0x0F, 0x18}, {0x8A, 0x18}, {0x35, 0x1B}, {0xFF, 0x1F}};
  for (const Case c : cases) {
    for (unsigned allowed = 0x18; allowed <= 0x1F; ++allowed) {
      SCOPED_TRACE(testing::Message() << "APIC ID " << int(c.apicId) << ", fabric bit set in device " << allowed);
      sim::ScenarioSetup setup;
      setup.apicId = c.apicId;
      setup.pci.fabricAccessControl[static_cast<std::uint8_t>(allowed)] = 0x00000001;
      sim::PciEndpointSetup d = Function(0, 0x14);
      d.command = 0x0001;
      d.registers[0x104] = 0xA5A5F00D;
      setup.pci.devices.push_back(d);
      PowerOn(setup);
      // Register 0x104; without the extension the latch names register 0x04
      // (command 0x0001, status 0).
      EXPECT_EQ(Read32(0, 0x14, 0, 0x104), allowed == c.device ? 0xA5A5F00Du : 0x00000001u);
    }
  }
}

TEST_F(PciBoardTest, TheFabricBitCanBeSetAndClearedThroughConfigurationCycles) {
  sim::PciSetup pci;
  sim::PciEndpointSetup d = Function(0x40, 0);
  pci.bridges.push_back(Bridge(0, 0x01, 0x40, 0x40));
  d.registers[0x104] = 0x12345678;
  d.registers[0x004 + 0x100 * 0xF] = 0x0BADF00D;  // 0xF04
  pci.devices.push_back(d);
  PowerOn(pci);
  EXPECT_EQ(Read32(0x40, 0, 0, 0x104), 0x00000000u);  // register 0x04
  Write32(0, 0x18, 4, 0x44, 0x00000001);
  EXPECT_EQ(Read32(0x40, 0, 0, 0x104), 0x12345678u);
  EXPECT_EQ(Read32(0x40, 0, 0, 0xF04), 0x0BADF00Du);
  Write32(0x40, 0, 0, 0x104, 0xCAFE0000);
  EXPECT_EQ(Read32(0x40, 0, 0, 0x104), 0xCAFE0000u);
  // Only bit 0 counts.
  Write32(0, 0x18, 4, 0x44, 0xFFFFFFFE);
  EXPECT_EQ(Read32(0x40, 0, 0, 0x104), 0x00000000u);
}

// --- Bridges: routing by bus number ---

class BridgeRoutingTest : public PciBoardTest {
 protected:
  // 00:1C.0 (buses 1-2, with a PMCSR at 0x44) -> 01:00.0 (bus 2); a function
  // at 01:01.0 and one at 02:00.0, told apart by their device IDs.
  void SetUp() override {
    sim::PciSetup pci;
    sim::PciBridgeSetup top = Bridge(0, 0x1C, 1, 2);
    top.pmcsrOffset = 0x44;
    top.pmcsr = 0x0008;  // D0, No_Soft_Reset
    pci.bridges = {top, Bridge(1, 0x00, 2, 2)};
    sim::PciEndpointSetup a = Function(1, 0x01), b = Function(2, 0x00);
    a.deviceId = 0x1111;
    b.deviceId = 0x2222;
    pci.devices = {a, b};
    PowerOn(pci);
  }
  std::uint16_t DeviceId(unsigned bus, unsigned dev) { return Read16(bus, dev, 0, 0x02); }
};

TEST_F(BridgeRoutingTest, ABusIsReachedThroughTheBridgesWhoseRangeHoldsIt) {
  EXPECT_EQ(DeviceId(1, 0x01), 0x1111);
  EXPECT_EQ(DeviceId(2, 0x00), 0x2222);
  EXPECT_EQ(DeviceId(3, 0x00), 0xFFFF);      // above every subordinate bus
  EXPECT_EQ(DeviceId(1, 0x00), 0x0001);      // the second bridge itself
  EXPECT_EQ(Read8(1, 0x00, 0, 0x0E), 0x01);  // type-1 header
  EXPECT_EQ(Read32(0, 0x1C, 0, 0x08), 0x06040000u);
  EXPECT_EQ(Read32(0, 0x1C, 0, 0x18), 0x00020100u);  // primary 0, secondary 1, subordinate 2

  // Subordinate 1: bus 2 is no longer behind the top bridge.
  Write8(0, 0x1C, 0, 0x1A, 1);
  EXPECT_EQ(DeviceId(1, 0x01), 0x1111);
  EXPECT_EQ(DeviceId(2, 0x00), 0xFFFF);

  // Renumbered 5-6 and 6-6: the same functions answer at the new numbers.
  Write8(0, 0x1C, 0, 0x19, 5);
  Write8(0, 0x1C, 0, 0x1A, 6);
  Write8(5, 0x00, 0, 0x19, 6);
  Write8(5, 0x00, 0, 0x1A, 6);
  EXPECT_EQ(DeviceId(1, 0x01), 0xFFFF);
  EXPECT_EQ(DeviceId(5, 0x01), 0x1111);
  EXPECT_EQ(DeviceId(6, 0x00), 0x2222);

  // Secondary 3 above subordinate 2: the bridge forwards no bus at all.
  Write8(0, 0x1C, 0, 0x19, 3);
  Write8(0, 0x1C, 0, 0x1A, 2);
  for (unsigned bus = 1; bus <= 6; ++bus) EXPECT_EQ(DeviceId(bus, 0x01), 0xFFFF) << bus;
}

TEST_F(BridgeRoutingTest, ABridgeOutOfD0ForwardsNoConfigurationCycle) {
  Write16(0, 0x1C, 0, 0x44, 0x0003);            // D3hot
  EXPECT_EQ(Read16(0, 0x1C, 0, 0x44), 0x000B);  // it still answers itself
  EXPECT_EQ(DeviceId(1, 0x01), 0xFFFF);
  EXPECT_EQ(DeviceId(2, 0x00), 0xFFFF);
  Write16(0, 0x1C, 0, 0x44, 0x0000);  // D0; No_Soft_Reset keeps its bus numbers
  Recover();
  EXPECT_EQ(DeviceId(1, 0x01), 0x1111);
  EXPECT_EQ(DeviceId(2, 0x00), 0x2222);
  ExpectNoFault();
}

TEST_F(PciBoardTest, ABridgeHeaderHasItsWindowRegistersWithTheirFixedBits) {
  for (const bool io32 : {false, true}) {
    SCOPED_TRACE(io32 ? "32-bit I/O decoding" : "16-bit I/O decoding");
    sim::PciSetup pci;
    sim::PciBridgeSetup b = Bridge(0, 0x1C, 1, 1);
    b.io32 = io32;
    b.ioBase = io32 ? 0x12000 : 0xE000;
    b.ioLimit = io32 ? 0x12FFF : 0xEFFF;
    b.memoryBase = 0xFED00000;
    b.memoryLimit = 0xFEDFFFFF;
    pci.bridges.push_back(b);
    PowerOn(pci);
    const std::uint8_t kind = io32 ? 0x01 : 0x00;
    EXPECT_EQ(Read8(0, 0x1C, 0, 0x1C), (io32 ? 0x20 : 0xE0) | kind);
    EXPECT_EQ(Read8(0, 0x1C, 0, 0x1D), (io32 ? 0x20 : 0xE0) | kind);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x30), io32 ? 0x00010001u : 0u);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x20), 0xFED0FED0u);
    // Writing all ones: address bits take them, the fixed bits do not.
    for (const unsigned reg : {0x10u, 0x14u, 0x1Cu, 0x20u, 0x24u, 0x28u, 0x2Cu, 0x30u, 0x38u}) {
      Write32(0, 0x1C, 0, reg, 0xFFFFFFFF);
    }
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x10), 0u);  // no BARs
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x14), 0u);
    EXPECT_EQ(Read16(0, 0x1C, 0, 0x1C), io32 ? 0xF1F1 : 0xF0F0);
    EXPECT_EQ(Read16(0, 0x1C, 0, 0x1E), 0x0000);  // secondary status
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x20), 0xFFF0FFF0u);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x24), 0u);  // no prefetchable window
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x28), 0u);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x2C), 0u);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x30), io32 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(Read32(0, 0x1C, 0, 0x38), 0u);
  }
}

// --- BARs ---

TEST_F(PciBoardTest, BarsReadBackTheirSizeAndKeepOnlyTheirAddressBits) {
  struct Case {
    PciBarSetup bar;
    std::uint32_t initialReads;
    std::uint32_t afterOnes;  // written 0xFFFFFFFF: the size
    std::uint32_t written;
    std::uint32_t afterWrite;
  };
  PciBarSetup prefetchable = Bar(PciBarSetup::Kind::Memory, 4096);
  prefetchable.prefetchable = true;
  const Case cases[] = {
      {Bar(PciBarSetup::Kind::Io, 8), 0x00000001, 0xFFFFFFF9, 0x0000E00F, 0x0000E009},
      {Bar(PciBarSetup::Kind::Io, 8, 0xE000), 0x0000E001, 0xFFFFFFF9, 0x000003F8, 0x000003F9},
      {Bar(PciBarSetup::Kind::Io, 4), 0x00000001, 0xFFFFFFFD, 0x00000006, 0x00000005},
      {Bar(PciBarSetup::Kind::Io, 256), 0x00000001, 0xFFFFFF01, 0x0000E0FF, 0x0000E001},
      {Bar(PciBarSetup::Kind::Memory, 16), 0x00000000, 0xFFFFFFF0, 0xFEDC900F, 0xFEDC9000},
      {Bar(PciBarSetup::Kind::Memory, 4096, 0xFEDC9000), 0xFEDC9000, 0xFFFFF000, 0xFED00FFF, 0xFED00000},
      {prefetchable, 0x00000008, 0xFFFFF008, 0x12345FFF, 0x12345008},
      {Bar(PciBarSetup::Kind::Memory, 0x80000000), 0x00000000, 0x80000000, 0x7FFFFFFF, 0x00000000},
      {PciBarSetup{}, 0x00000000, 0x00000000, 0x0000E001, 0x00000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.bar.size << ", initial " << c.bar.initial);
    sim::PciSetup pci;
    sim::PciEndpointSetup d = Function(0, 0x14);
    d.bars[2] = c.bar;
    pci.devices.push_back(d);
    PowerOn(pci);
    EXPECT_EQ(Read32(0, 0x14, 0, 0x18), c.initialReads);
    Write32(0, 0x14, 0, 0x18, 0xFFFFFFFF);
    EXPECT_EQ(Read32(0, 0x14, 0, 0x18), c.afterOnes);
    Write32(0, 0x14, 0, 0x18, c.written);
    EXPECT_EQ(Read32(0, 0x14, 0, 0x18), c.afterWrite);
    for (const unsigned other : {0x10u, 0x14u, 0x1Cu, 0x20u, 0x24u}) {
      EXPECT_EQ(Read32(0, 0x14, 0, other), 0u) << other;  // not implemented
    }
  }
}

// --- Decoding ---

TEST_F(PciBoardTest, AnIoBarDecodesOnlyWithItsCommandBitAndInD0) {
  sim::PciSetup pci;
  sim::PciEndpointSetup u = Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8, 0xE000), 0);
  u.pmcsrOffset = 0x44;
  u.pmcsr = 0x0008;  // D0, No_Soft_Reset
  pci.devices.push_back(u);
  PowerOn(pci);
  const auto lcr = [&] { return In(0xE003, 8); };
  EXPECT_EQ(lcr(), 0xFFu);  // command 0
  Write16(0, 0x14, 0, 0x04, 0x0002);
  EXPECT_EQ(lcr(), 0xFFu);  // memory decoding does not cover an I/O BAR
  Write16(0, 0x14, 0, 0x04, 0x0001);
  EXPECT_EQ(lcr(), 0x03u);
  EXPECT_EQ(In(0xE002, 8), 0xC1u);  // IIR: FIFOs on, no interrupt
  Out(0xE003, 8, 0x1B);
  EXPECT_EQ(lcr(), 0x1Bu);
  EXPECT_EQ(In(0xE008, 8), 0xFFu);  // past the BAR

  // D3hot: no decoding. Back in D0 the UART has lost its state (LCR 0,
  // FIFOs off); No_Soft_Reset kept the BAR and the command register.
  Write16(0, 0x14, 0, 0x44, 0x0003);
  EXPECT_EQ(lcr(), 0xFFu);
  Out(0xE003, 8, 0x03);  // dropped
  Write16(0, 0x14, 0, 0x44, 0x0000);
  Recover();
  EXPECT_EQ(lcr(), 0x00u);
  EXPECT_EQ(In(0xE002, 8), 0x01u);
  EXPECT_EQ(Read32(0, 0x14, 0, 0x10), 0x0000E001u);

  // Moved: it answers at its new address only.
  Write32(0, 0x14, 0, 0x10, 0xE800);
  EXPECT_EQ(lcr(), 0xFFu);
  EXPECT_EQ(In(0xE803, 8), 0x00u);
  ExpectNoFault();
}

TEST_F(PciBoardTest, PmcsrKeepsItsStateBitsAndLeavingD3hotWithoutNoSoftResetResetsTheFunction) {
  struct Case {
    std::uint16_t pmcsr;  // at power-on, D3hot
    std::uint16_t write;  // back to D0
    std::uint16_t pmcsrAfter;
    std::uint32_t barAfter;
    std::uint16_t commandAfter;
  } const cases[] = {
      // PME_En set, No_Soft_Reset clear: everything back to its default.
      {0x0103, 0x0100, 0x0000, 0x00000001, 0x0000},
      // No_Soft_Reset set: the configuration stays.
      {0x010B, 0x0108, 0x0108, 0x0000E001, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pmcsr);
    sim::PciSetup pci;
    sim::PciEndpointSetup u = Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8, 0xE000), 0x0001);
    u.pmcsrOffset = 0x44;
    u.pmcsr = c.pmcsr;
    pci.devices.push_back(u);
    PowerOn(pci);
    EXPECT_EQ(Read16(0, 0x14, 0, 0x44), c.pmcsr);
    EXPECT_EQ(In(0xE003, 8), 0xFFu);  // D3hot
    Write16(0, 0x14, 0, 0x44, c.write);
    Recover();
    EXPECT_EQ(Read16(0, 0x14, 0, 0x44), c.pmcsrAfter);
    EXPECT_EQ(Read32(0, 0x14, 0, 0x10), c.barAfter);
    EXPECT_EQ(Read16(0, 0x14, 0, 0x04), c.commandAfter);
    ExpectNoFault();
  }
}

// After the PMCSR write that takes a function from D3hot to D0 it needs
// 10 ms before any access: its configuration registers (the PMCSR too), its
// BARs, and for a bridge whatever it forwards. An access in that time is not
// carried out and latches a fault that names it. The UART 01:00.0 (I/O BAR
// 0xE800) sits behind the bridge 00:1C.0 (bus 1, window 0xE000-0xEFFF); both
// have a PMCSR at 0x44 with No_Soft_Reset, and one of them starts in D3hot.
TEST_F(PciBoardTest, AFunctionLeavingD3hotMayNotBeAccessedFor10Ms) {
  enum class Leaves { Uart, Bridge, Neither };
  struct Case {
    const char* name;
    Leaves leaves;
    std::uint64_t afterNs;  // from the D0 write to the access
    std::function<std::uint32_t()> access;
    std::uint32_t value;  // what the access reads
    const char* fault;    // the latched reason, or null
  } const cases[] = {
      {"the UART's PMCSR at once", Leaves::Uart, 0, [this] { return Read16(1, 0, 0, 0x44); }, 0xFFFF,
       "configuration read of 01:00.0 at 0x044, 0 us after 01:00.0 left D3hot for D0: it needs 10 ms to recover "
       "before it is accessed"},
      {"the UART's vendor ID 1 us early", Leaves::Uart, 9'999'000, [this] { return Read16(1, 0, 0, 0x00); }, 0xFFFF,
       "configuration read of 01:00.0 at 0x000, 9999 us after 01:00.0 left D3hot for D0: it needs 10 ms to recover "
       "before it is accessed"},
      {"the UART's LCR", Leaves::Uart, 5'000'000, [this] { return In(0xE803, 8); }, 0xFF,
       "read at offset 0x3 of a BAR of 01:00.0, 5000 us after 01:00.0 left D3hot for D0: it needs 10 ms to recover "
       "before it is accessed"},
      {"a write to the UART's SCR", Leaves::Uart, 5'000'000,
       [this] {
         Out(0xE807, 8, 0x5A);
         return board.Pci().Endpoint(0).Uart()->Read(7);
       },
       0x00,
       "write at offset 0x7 of a BAR of 01:00.0, 5000 us after 01:00.0 left D3hot for D0: it needs 10 ms to recover "
       "before it is accessed"},
      {"the UART's PMCSR after 10 ms", Leaves::Uart, 10'000'000, [this] { return Read16(1, 0, 0, 0x44); }, 0x0008,
       nullptr},
      {"the UART's SCR after 10 ms", Leaves::Uart, 10'000'000,
       [this] {
         Out(0xE807, 8, 0x5A);
         return In(0xE807, 8);
       },
       0x5A, nullptr},
      {"the bridge itself", Leaves::Bridge, 1'000'000, [this] { return Read8(0, 0x1C, 0, 0x19); }, 0xFF,
       "configuration read of 00:1C.0 at 0x018, 1000 us after 00:1C.0 left D3hot for D0: it needs 10 ms to recover "
       "before it is accessed"},
      {"the UART's configuration through the bridge", Leaves::Bridge, 1'000'000,
       [this] { return Read16(1, 0, 0, 0x00); }, 0xFFFF,
       "configuration read of 01:00.0 at 0x000 through the bridge 00:1C.0, 1000 us after 00:1C.0 left D3hot for D0: "
       "it needs 10 ms to recover before it is accessed"},
      {"the UART's LCR through the bridge", Leaves::Bridge, 1'000'000, [this] { return In(0xE803, 8); }, 0xFF,
       "read at offset 0x3 of a BAR of 01:00.0 through the bridge 00:1C.0, 1000 us after 00:1C.0 left D3hot for D0: "
       "it needs 10 ms to recover before it is accessed"},
      {"the UART's LCR through the bridge after 10 ms", Leaves::Bridge, 10'000'000, [this] { return In(0xE803, 8); },
       0x03, nullptr},
      // D0 written to a function in D0 is no transition.
      {"the UART written D0 in D0", Leaves::Neither, 0, [this] { return In(0xE803, 8); }, 0x03, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PciSetup pci;
    sim::PciBridgeSetup bridge = Bridge(0, 0x1C, 1, 1);
    bridge.ioBase = 0xE000;
    bridge.ioLimit = 0xEFFF;
    bridge.command = 0x0001;
    bridge.pmcsrOffset = 0x44;
    bridge.pmcsr = c.leaves == Leaves::Bridge ? 0x000B : 0x0008;
    sim::PciEndpointSetup uart = Uart(1, 0x00, Bar(PciBarSetup::Kind::Io, 8, 0xE800), 0x0001);
    uart.pmcsrOffset = 0x44;
    uart.pmcsr = c.leaves == Leaves::Uart ? 0x000B : 0x0008;
    pci.bridges = {bridge};
    pci.devices = {uart};
    PowerOn(pci);
    if (c.leaves == Leaves::Bridge) {
      Write16(0, 0x1C, 0, 0x44, 0x0008);
    } else {
      Write16(1, 0x00, 0, 0x44, 0x0008);
    }
    board.Clock().Advance(c.afterNs);
    EXPECT_EQ(c.access(), c.value);
    if (c.fault == nullptr) {
      ExpectNoFault();
    } else {
      EXPECT_EQ(board.Terminal().Get(), sim::Outcome::Fault);
      EXPECT_EQ(board.Terminal().Reason(), c.fault);
    }
  }
}

TEST_F(PciBoardTest, ThePowerManagementCapabilityIsListedAndItsPmcsrBitsBehave) {
  sim::PciSetup pci;
  sim::PciEndpointSetup u = Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8), 0);
  u.pmcsrOffset = 0x48;
  u.pmcsr = 0x8000;  // D0, PME_Status set
  pci.devices.push_back(u);
  PowerOn(pci);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x06) & 0x0010, 0x0010);  // capability list
  EXPECT_EQ(Read8(0, 0x14, 0, 0x34), 0x44);
  // ID 01h, no next, PMC: version 1.2, PME from D0 and D3hot, no D1/D2.
  EXPECT_EQ(Read32(0, 0x14, 0, 0x44), 0x48030001u);
  // D1 and D2 are not supported: the state stays.
  Write16(0, 0x14, 0, 0x48, 0x0001);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x48) & 3, 0);
  Write16(0, 0x14, 0, 0x48, 0x0003);
  Write16(0, 0x14, 0, 0x48, 0x0002);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x48) & 3, 3);
  // PME_Status clears on a 1, PME_En is read/write, the rest reads 0.
  EXPECT_EQ(Read16(0, 0x14, 0, 0x48), 0x8003);
  Write16(0, 0x14, 0, 0x48, 0x7FFF);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x48), 0x8103);
  Write16(0, 0x14, 0, 0x48, 0x8103);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x48), 0x0103);
  // Without the capability: no list, and nothing at 0x44.
  sim::PciSetup plain;
  plain.devices.push_back(Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8), 0));
  PowerOn(plain);
  EXPECT_EQ(Read16(0, 0x14, 0, 0x06), 0x0000);
  EXPECT_EQ(Read8(0, 0x14, 0, 0x34), 0x00);
  EXPECT_EQ(Read32(0, 0x14, 0, 0x44), 0u);
}

// The UART at 02:00.0, BAR 0 at 0xE800, behind 00:1C.0 (buses 1-2) and
// 01:00.0 (bus 2), both with the window 0xE000-0xEFFF; each case changes one
// thing on the path.
TEST_F(PciBoardTest, ABarBehindBridgesDecodesOnlyInsideEveryWindowWithEveryCommandBitOn) {
  struct Case {
    const char* name;
    std::function<void(sim::PciSetup&)> change;
    bool decodes;
  } const cases[] = {
      {"everything on", [](sim::PciSetup&) {}, true},
      {"top bridge's I/O forwarding off", [](sim::PciSetup& p) { p.bridges[0].command = 0x0000; }, false},
      {"top bridge forwards memory only", [](sim::PciSetup& p) { p.bridges[0].command = 0x0002; }, false},
      {"second bridge's I/O forwarding off", [](sim::PciSetup& p) { p.bridges[1].command = 0x0000; }, false},
      {"the UART's I/O decoding off", [](sim::PciSetup& p) { p.devices[0].command = 0x0000; }, false},
      {"top window 0xD000-0xDFFF",
       [](sim::PciSetup& p) {
         p.bridges[0].ioBase = 0xD000;
         p.bridges[0].ioLimit = 0xDFFF;
       },
       false},
      {"second window closed",
       [](sim::PciSetup& p) {
         p.bridges[1].ioBase = 0xF000;
         p.bridges[1].ioLimit = 0x0FFF;
       },
       false},
      {"top window 0x0000-0xFFFF, wider than needed",
       [](sim::PciSetup& p) {
         p.bridges[0].ioBase = 0x0000;
         p.bridges[0].ioLimit = 0xFFFF;
       },
       true},
      {"second window with 32-bit decoding, upper halves 0", [](sim::PciSetup& p) { p.bridges[1].io32 = true; }, true},
      {"second window at 0x1E000 (32-bit decoding)",
       [](sim::PciSetup& p) {
         p.bridges[1].io32 = true;
         p.bridges[1].ioBase = 0x1E000;
         p.bridges[1].ioLimit = 0x1EFFF;
       },
       false},
      {"second bridge in D3hot",
       [](sim::PciSetup& p) {
         p.bridges[1].pmcsrOffset = 0x44;
         p.bridges[1].pmcsr = 0x0003;
       },
       false},
      {"the UART in D3hot",
       [](sim::PciSetup& p) {
         p.devices[0].pmcsrOffset = 0x44;
         p.devices[0].pmcsr = 0x0003;
       },
       false},
      {"top bridge's bus range stops at 1", [](sim::PciSetup& p) { p.bridges[0].subordinateBus = 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PciSetup pci;
    sim::PciBridgeSetup top = Bridge(0, 0x1C, 1, 2), second = Bridge(1, 0x00, 2, 2);
    for (sim::PciBridgeSetup* b : {&top, &second}) {
      b->ioBase = 0xE000;
      b->ioLimit = 0xEFFF;
      b->command = 0x0001;
    }
    pci.bridges = {top, second};
    pci.devices.push_back(Uart(2, 0x00, Bar(PciBarSetup::Kind::Io, 8, 0xE800), 0x0001));
    c.change(pci);
    PowerOn(pci);
    EXPECT_EQ(In(0xE803, 8), c.decodes ? 0x03u : 0xFFu);
    Out(0xE807, 8, 0x5A);  // SCR
    EXPECT_EQ(board.Pci().Endpoint(0).Uart()->Read(7), c.decodes ? 0x5A : 0x00);
  }
}

TEST_F(PciBoardTest, ABridgesCommandAndWindowWrittenAtRunTimeMoveDecodingAtOnce) {
  sim::PciSetup pci;
  sim::PciBridgeSetup bridge = Bridge(0, 0x1C, 1, 1);
  bridge.ioBase = 0xE000;
  bridge.ioLimit = 0xEFFF;
  pci.bridges = {bridge};
  pci.devices.push_back(Uart(1, 0x00, Bar(PciBarSetup::Kind::Io, 8, 0xE800), 0x0001));
  PowerOn(pci);
  constexpr std::uint16_t kUartLcr = 0xE803;
  EXPECT_EQ(In(kUartLcr, 8), 0xFFu);  // the bridge forwards no I/O yet
  Write16(0, 0x1C, 0, 0x04, 0x0001);
  EXPECT_EQ(In(kUartLcr, 8), 0x03u);
  Write8(0, 0x1C, 0, 0x1C, 0xD0);  // window 0xD000..0xDFFF
  Write8(0, 0x1C, 0, 0x1D, 0xD0);
  EXPECT_EQ(In(kUartLcr, 8), 0xFFu);
  Write8(0, 0x1C, 0, 0x1C, 0xE0);  // back to 0xE000..0xEFFF
  Write8(0, 0x1C, 0, 0x1D, 0xE0);
  EXPECT_EQ(In(kUartLcr, 8), 0x03u);
}

TEST_F(PciBoardTest, AUartBehindAMemoryBarAnswersInMemorySpace) {
  sim::PciSetup pci;
  sim::PciBridgeSetup b = Bridge(0, 0x1C, 1, 1);
  b.memoryBase = 0xFED00000;
  b.memoryLimit = 0xFEDFFFFF;
  b.command = 0x0002;
  pci.bridges.push_back(b);
  pci.devices.push_back(Uart(1, 0x00, Bar(PciBarSetup::Kind::Memory, 4096, 0xFEDC9000), 0x0002));
  PowerOn(pci);
  EXPECT_EQ(board.MemoryRead(0xFEDC9003, 8), 0x03u);  // LCR
  EXPECT_EQ(board.MemoryRead(0xFEDC9002, 8), 0xC1u);  // IIR
  board.MemoryWrite(0xFEDC9003, 8, 0x83);             // DLAB
  // A 32-bit access covers four registers: DLL 1, DLM 0, IIR, LCR.
  EXPECT_EQ(board.MemoryRead(0xFEDC9000, 32), 0x83C10001u);
  board.MemoryWrite(0xFEDC9000, 32, 0x0300000C);  // DLL 12, DLM 0, FCR 0, LCR 0x03
  EXPECT_EQ(board.Pci().Endpoint(0).Uart()->Divisor(), 12);
  EXPECT_EQ(board.Pci().Endpoint(0).Uart()->Lcr(), 0x03);
  EXPECT_FALSE(board.Pci().Endpoint(0).Uart()->FifosEnabled());
  EXPECT_EQ(board.MemoryRead(0xFEDC9010, 32), 0u);           // the rest of the BAR
  EXPECT_EQ(board.MemoryRead(0xFEDCA000, 32), 0xFFFFFFFFu);  // past it, inside the window
  EXPECT_EQ(board.MemoryRead(0xFEE00000, 8), 0xFFu);         // outside the window
  EXPECT_EQ(In(0x9003, 8), 0xFFu);                           // nothing in I/O space
  // The bridge stops forwarding memory.
  Write16(0, 0x1C, 0, 0x04, 0x0001);
  EXPECT_EQ(board.MemoryRead(0xFEDC9003, 8), 0xFFu);
}

TEST(PciMachine, MemoryAccessesReachTheBoardAndShowInTheTrace) {
  sim::ScenarioSetup setup;
  setup.pci.devices.push_back(Uart(0, 0x14, Bar(PciBarSetup::Kind::Memory, 4096, 0xFEDC9000), 0x0002));
  std::uint32_t iir = 0, nothing = 0;
  sim::Machine m(std::make_unique<fake::InProcessImage>([&](EFI_HANDLE, EFI_SYSTEM_TABLE*) -> EFI_STATUS {
                   iir = fake::MmioRead32(0xFEDC9002);
                   nothing = fake::MmioRead32(0xFEE00000);
                   return EFI_SUCCESS;
                 }),
                 setup);
  m.Load();
  m.MemoryWrite(0xFEDC9007, 8, 0x5A);
  // IIR 0xC1 (FIFOs on), then the lanes above it: LCR 0x03, MCR 0x00, LSR 0x60.
  EXPECT_EQ(iir, 0x600003C1u);
  EXPECT_EQ(nothing, 0xFFFFFFFFu);
  EXPECT_EQ(m.GetBoard().Pci().Endpoint(0).Uart()->Read(7), 0x5A);
  const auto mmio = m.Trace().OfKind(sim::TraceKind::Mmio);
  ASSERT_EQ(mmio.size(), 3u);
  EXPECT_EQ(mmio[0].address, 0xFEDC9002u);
  EXPECT_EQ(mmio[0].value, iir);
  EXPECT_EQ(mmio[1].address, 0xFEE00000u);
  EXPECT_EQ(mmio[1].value, 0xFFFFFFFFu);
  EXPECT_EQ(mmio[2].dir, sim::IoDir::Out);
  EXPECT_EQ(mmio[2].value, 0x5Au);
}

// A driver that reads a function too soon after taking it out of D3hot:
// the scenario ends in a fault at that access, with the reason in the trace;
// one that waits 10 ms (the boot service Stall) goes on. The time counts
// from the start of the PMCSR write (each port access and each service call
// takes 1 us).
TEST(PciMachine, AnAccessTooSoonAfterD3hotEndsTheScenarioInAFault) {
  for (const UINTN stallUs : {UINTN{0}, UINTN{9997}, UINTN{10000}}) {
    SCOPED_TRACE(stallUs);
    sim::ScenarioSetup setup;
    sim::PciEndpointSetup uart = Uart(0, 0x14, Bar(PciBarSetup::Kind::Io, 8, 0xE800), 0x0001);
    uart.pmcsrOffset = 0x44;
    uart.pmcsr = 0x000B;  // D3hot, No_Soft_Reset
    setup.pci.devices.push_back(uart);
    std::uint8_t lcr = 0;
    sim::Machine m(std::make_unique<fake::InProcessImage>([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) -> EFI_STATUS {
                     fake::Out32(0xCF8, 0x8000A044);  // 00:14.0, PMCSR
                     fake::Out16(0xCFC, 0x0008);      // D0
                     if (stallUs != 0) st->BootServices->Stall(stallUs);
                     lcr = fake::In8(0xE803);
                     return EFI_SUCCESS;
                   }),
                   setup);
    m.Load();
    const sim::TraceEntry& last = m.Trace().Entries().back();
    if (stallUs >= 10000) {
      EXPECT_EQ(m.LoadStatus(), EFI_SUCCESS);
      EXPECT_EQ(lcr, 0x00);  // the UART's registers after D3hot
      EXPECT_NE(last.kind, sim::TraceKind::Fault);
    } else {
      EXPECT_FALSE(m.LoadStatus());
      ASSERT_EQ(last.kind, sim::TraceKind::Fault);
      EXPECT_EQ(last.name, "read at offset 0x3 of a BAR of 00:14.0, " +
                               std::to_string(stallUs + (stallUs != 0 ? 2 : 1)) +
                               " us after 00:14.0 left D3hot for D0: it needs 10 ms to recover before it is accessed");
    }
  }
}

// --- What the board refuses ---

TEST(PciSetupCheck, ABoardItCannotBuildIsRefusedNamingTheField) {
  struct Case {
    std::function<void(sim::PciSetup&)> change;
    std::string message;
  } const cases[] = {
      {[](sim::PciSetup& p) { p.devices[0].bars[1] = Bar(PciBarSetup::Kind::Io, 12); },
       "devices[0].bars[1].size: expected a power of two from 4 to 256 (an I/O BAR), not 12"},
      {[](sim::PciSetup& p) { p.devices[0].bars[1] = Bar(PciBarSetup::Kind::Memory, 8); },
       "devices[0].bars[1].size: expected a power of two from 16 to 0x80000000 (a memory BAR), not 8"},
      {[](sim::PciSetup& p) { p.devices[0].bars[0].initial = 0xE004; },
       "devices[0].bars[0].initial: 0xE004 is not a multiple of the BAR's size 0x8"},
      {[](sim::PciSetup& p) { p.devices[0].bus = 3; }, "devices[0].bus: no bridge has secondary bus 0x3"},
      {[](sim::PciSetup& p) { p.devices.push_back(p.devices[0]); },
       "devices[1]: bus 0x1, device 0x0, function 0 is taken by devices[0]"},
      {[](sim::PciSetup& p) { p.devices[0].uart->bar = 2; }, "devices[0].uart.bar: BAR 2 is not implemented"},
      {[](sim::PciSetup& p) {
         p.devices[0].pmcsrOffset = 0x44;
         p.devices[0].pmcsr = 0x0001;
       },
       "devices[0].pmcsr: power state D1 is not supported (only D0 and D3hot)"},
      {[](sim::PciSetup& p) { p.devices[0].pmcsrOffset = 0x42; },
       "devices[0].pmcsrOffset: expected a multiple of 4 from 0x44 to 0xFC (the capability sits 4 bytes below), not "
       "0x42"},
      {[](sim::PciSetup& p) { p.bridges[0].ioLimit = 0xEFFE; }, "bridges[0].ioLimit: 0xEFFE does not end a 4 KB block"},
      {[](sim::PciSetup& p) { p.bridges[0].ioBase = 0x10000; }, "bridges[0].ioBase: 0x10000 is above 0xFFFF"},
      {[](sim::PciSetup& p) {
         p.bridges[0].bus = 1;  // hangs from its own secondary bus
       },
       "bridges[0].bus: bus 0x1 is reachable only through itself"},
      {[](sim::PciSetup& p) {
         p.devices[0].bus = 0;
         p.devices[0].device = 0x1A;
         p.devices[0].function = 4;
       },
       "devices[0]: bus 0, device 0x1A, function 4 is the processor fabric's own function"},
      {[](sim::PciSetup& p) { p.devices[0].command = 0x0008; },
       "devices[0].command: 0x8 sets bits the command register does not have (only 0x0547 are writable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sim::ScenarioSetup setup;
    sim::PciBridgeSetup b = Bridge(0, 0x1C, 1, 1);
    b.ioBase = 0xE000;
    b.ioLimit = 0xEFFF;
    setup.pci.bridges.push_back(b);
    setup.pci.devices.push_back(Uart(1, 0x00, Bar(PciBarSetup::Kind::Io, 8), 0));
    sim::Board board;
    board.PowerOn(setup);  // the good board powers on
    c.change(setup.pci);
    try {
      board.PowerOn(setup);
      ADD_FAILURE() << "accepted";
    } catch (const sim::SimError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
