#include "Sim/Board/Board.h"

#include <string>

#include "Sim/Scenario/Setup.h"
#include "Sim/Common/SimError.h"

namespace sim {

namespace {

// Where regions overlap, the higher priority answers. The chipset's fixed
// ports first (they do not overlap one another); then the ACPI blocks,
// which decode wherever the PM registers put them, so a block moved over a
// fixed port cannot hide it, the PM1 event block above the control block
// above GPE0; then the UARTs at the bases the Super I/O gives them, for the
// same reason, 0x3F8's above 0x2F8's; last what PCI BARs decode.
constexpr int kFixedPorts = 100;
constexpr int kPm1EventBlock = 52;
constexpr int kPm1ControlBlock = 51;
constexpr int kGpe0Block = 50;
constexpr int kCom1 = 21;
constexpr int kCom2 = 20;
constexpr int kPciBars = 0;

}  // namespace

Board::Board() {
  for (Device* d :
       {static_cast<Device*>(&resetControl_), static_cast<Device*>(&pciConfig_), static_cast<Device*>(&pm_),
        static_cast<Device*>(&cmos_), static_cast<Device*>(&diagnostics_), static_cast<Device*>(&superIo_)}) {
    bus_.Plug(*d, kFixedPorts);
  }
  bus_.Plug(pm1Event_, kPm1EventBlock);
  bus_.Plug(pm1Control_, kPm1ControlBlock);
  bus_.Plug(gpe0_, kGpe0Block);
  bus_.Plug(com1_, kCom1);
  bus_.Plug(com2_, kCom2);
  bus_.Plug(pci_, kPciBars);
}

Uart16550& Board::Uart(std::uint16_t legacyBase) {
  if (legacyBase == board::kCom1Base) return com1_;
  if (legacyBase == board::kCom2Base) return com2_;
  throw SimError("the board has no UART named " + std::to_string(legacyBase) + " (only 0x3F8 and 0x2F8)");
}

const Uart16550& Board::Uart(std::uint16_t legacyBase) const { return const_cast<Board*>(this)->Uart(legacyBase); }

void Board::PowerOn(const BoardSettings& setup) {
  terminal_.Clear();
  clock_.Reset();
  for (Device* d : {static_cast<Device*>(&resetControl_), static_cast<Device*>(&pm_), static_cast<Device*>(&cmos_),
                    static_cast<Device*>(&diagnostics_), static_cast<Device*>(&superIo_),
                    static_cast<Device*>(&pm1Event_), static_cast<Device*>(&pm1Control_), static_cast<Device*>(&gpe0_),
                    static_cast<Device*>(&com1_), static_cast<Device*>(&com2_), static_cast<Device*>(&pciConfig_)}) {
    d->Reset();
  }
  cpu_.Reset();
  for (const auto& [index, value] : setup.pm) pm_.Set(index, value);
  for (const auto& [offset, value] : setup.cmos) cmos_.Set(offset, value);
  cpu_.apicId = setup.apicId;
  pci_.Build(setup.pci);
  pciConfig_.SetAddress(setup.pci.configAddress);
  pm1Event_.Raise(setup.pm1Status);
  pm1Event_.SetEnable(setup.pm1Enable);
  pm1Control_.SetControl(setup.pm1Control);
  gpe0_.Raise(setup.gpe0Status);

  // What earlier firmware left in the Super I/O and the UARTs
  // (Sim/Scenario/UartSetup.h): a UART it left programmed runs at the speed
  // CMOS selects and has its logical device active.
  for (const auto& [ldn, value] : setup.superIoActivate) {
    if (!SuperIo::HasDevice(ldn)) {
      throw SimError("the Super I/O has no logical device " + std::to_string(ldn) + " (only 2 and 3)");
    }
    superIo_.SetActivate(ldn, value);
  }
  for (const auto& [base, uart] : setup.uarts) {
    Uart16550& u = Uart(base);
    u.SetInitialModemLines(uart.cts, uart.dsr);
    const unsigned speed = board::CmosConsoleSpeed::Of(cmos_.Get(board::CmosConsoleSpeed::kAddress)).Select();
    if (u.SetUp(uart.state, board::kConsoleDivisors[speed])) {
      superIo_.SetActivate(base == board::kCom1Base ? board::kCom1LogicalDevice : board::kCom2LogicalDevice,
                           board::kSioActiveValue);
    }
  }
  bus_.DecodingMoved();
}

}  // namespace sim
