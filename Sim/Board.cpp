#include "Sim/Board.h"

#include <string>

#include "Sim/Setup.h"
#include "Sim/SimError.h"

namespace sim {

Board::Board() {
  // Fixed-port devices first; the ACPI blocks decode wherever the PM
  // registers put them, so a block moved over a fixed port cannot hide it.
  // The UARTs, at the bases the Super I/O gives them, come next for the
  // same reason, and last what PCI BARs decode.
  bus_.Plug(resetControl_);
  bus_.Plug(pciConfig_);
  bus_.Plug(pm_);
  bus_.Plug(cmos_);
  bus_.Plug(diagnostics_);
  bus_.Plug(superIo_);
  bus_.Plug(pm1Event_);
  bus_.Plug(pm1Control_);
  bus_.Plug(gpe0_);
  bus_.Plug(com1_);
  bus_.Plug(com2_);
  bus_.Plug(pci_);
}

Uart16550& Board::Uart(std::uint16_t legacyBase) {
  if (legacyBase == board::kCom1Base) return com1_;
  if (legacyBase == board::kCom2Base) return com2_;
  throw SimError("the board has no UART named " + std::to_string(legacyBase) + " (only 0x3F8 and 0x2F8)");
}

const Uart16550& Board::Uart(std::uint16_t legacyBase) const { return const_cast<Board*>(this)->Uart(legacyBase); }

void Board::PowerOn(const BoardSetup& setup) {
  terminal_.Clear();
  clock_.Reset();
  for (Device* d : {static_cast<Device*>(&resetControl_), static_cast<Device*>(&pm_), static_cast<Device*>(&cmos_),
                    static_cast<Device*>(&diagnostics_), static_cast<Device*>(&superIo_),
                    static_cast<Device*>(&pm1Event_), static_cast<Device*>(&pm1Control_),
                    static_cast<Device*>(&gpe0_), static_cast<Device*>(&com1_), static_cast<Device*>(&com2_),
                    static_cast<Device*>(&pciConfig_)}) {
    d->Reset();
  }
  cpu_.Reset();
  for (const auto& [index, value] : setup.pm) pm_.Set(index, value);
  for (const auto& [offset, value] : setup.cmos) cmos_.Set(offset, value);
  cpu_.apicId = setup.apicId;
  pci_.Build(setup.pci);
  pciConfig_.SetAddress(setup.pci.configAddress);
  pm1Event_.Raise(setup.pm1Status);
  gpe0_.Raise(setup.gpe0Status);

  // What earlier firmware left in the Super I/O and the UARTs. A ready UART
  // runs 8N1 at the speed CMOS selects, FIFOs on, its logical device active.
  for (const auto& [ldn, value] : setup.superIoActivate) {
    if (!SuperIo::HasDevice(ldn)) {
      throw SimError("the Super I/O has no logical device " + std::to_string(ldn) + " (only 2 and 3)");
    }
    superIo_.SetActivate(ldn, value);
  }
  for (const auto& [base, uart] : setup.uarts) {
    Uart16550& u = Uart(base);
    u.SetInitialModemLines(uart.cts, uart.dsr);
    switch (uart.state) {
      case UartState::PowerOn: break;
      case UartState::Absent: u.SetAbsent(true); break;
      case UartState::Stuck: u.SetStuck(true); break;
      case UartState::FifoOff: u.HoldFifosOff(true); break;
      case UartState::Ready: {
        const unsigned speed =
            (cmos_.Get(board::kCmosConsoleSpeed) >> board::kCmosConsoleSpeedShift) & board::kCmosConsoleSpeedMask;
        u.Program(0x03, board::kConsoleDivisors[speed], true);  // LCR 0x03: 8 data bits, no parity, 1 stop bit
        superIo_.SetActivate(base == board::kCom1Base ? board::kCom1LogicalDevice : board::kCom2LogicalDevice,
                             board::kSioActiveValue);
        break;
      }
    }
  }
}

}  // namespace sim
