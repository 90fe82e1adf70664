// SerialPortWrite with no bytes, a flush, which none of the driver's own
// messages reaches: the serial console of a flow-control build, linked in
// from that variant's host build (BRISEL_TEST_VARIANT) and attached to a
// machine whose driver has set up the UARTs. The flush waits for both
// transmitters to drain and then for both ports' modem status to allow
// sending: with both ports idle and CTS and DSR set, one line status read
// of each port, then one modem status read of each, and nothing else.
#include <gtest/gtest.h>

#include <vector>

// The simulator first: the driver's library headers bring the kit's macros,
// which must not rewrite its names.
#include "Sim/Machine/Machine.h"

#include <Uefi.h>
#include <Host/HostConnector.h>
#include <Library/SerialPortLib.h>

extern "C" VOID EFIAPI BriselHostAttach(CONST BRISEL_HOST_CONNECTOR* Connector);

namespace {

TEST(SerialFlush, AZeroLengthWriteWaitsOnBothPortsLineAndModemStatus) {
  auto machine = std::make_unique<sim::Machine>(sim::HostModule::ForVariant(BRISEL_TEST_VARIANT));
  ASSERT_EQ(machine->Load(), EFI_SUCCESS);
  BriselHostAttach(&machine->Connector());
  const std::size_t loaded = machine->Trace().size();
  static UINT8 nothing[1] = {0};
  EXPECT_EQ(SerialPortWrite(nothing, 0), 0u);
  BriselHostAttach(nullptr);

  std::vector<sim::TraceEntry> accesses;
  for (std::size_t i = loaded; i < machine->Trace().size(); ++i) accesses.push_back(machine->Trace().At(i));
  // The LSR (base + 5) of each port, then the MSR (base + 6) of each.
  const std::vector<std::uint16_t> ports = {0x3FD, 0x2FD, 0x3FE, 0x2FE};
  ASSERT_EQ(accesses.size(), ports.size()) << ::testing::PrintToString(accesses);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accesses[i].kind, sim::TraceKind::Io);
    EXPECT_EQ(accesses[i].port, ports[i]);
    EXPECT_EQ(accesses[i].dir, sim::IoDir::In);
    // LSR: holding register and transmitter empty (0x60); MSR: DSR and CTS (0x30).
    const std::uint64_t bits = i < 2 ? 0x60 : 0x30;
    EXPECT_EQ(accesses[i].value.value_or(0) & bits, bits);
  }
}

}  // namespace
