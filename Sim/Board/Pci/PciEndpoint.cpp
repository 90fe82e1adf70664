/*
 * Lays out the registers of a type-0 function and turns its BARs into regions of the port and
 * memory maps. The constructor defines the registers with their writable bits, seals that as the
 * reset state, and then puts in the addresses earlier firmware left. MapBars reads those registers
 * back and adds regions for the BARs that decode, with handlers chosen by whether a recovery from
 * D3hot is under way. The checked handlers ask Ready at each access, so they act like the plain
 * ones once the time has run out.
 */
#include "Sim/Board/Pci/PciEndpoint.h"

#include <algorithm>
#include <cstdio>

#include "Sim/Board/Device.h"
#include "Sim/Scenario/UartSetup.h"

namespace sim {

namespace {

constexpr std::uint16_t kBar0 = 0x10;
constexpr std::uint16_t kCardbusCis = 0x28;
constexpr std::uint16_t kSubsystemIds = 0x2C;
constexpr std::uint16_t kExpansionRom = 0x30;
constexpr std::uint16_t kMinGntMaxLat = 0x3E;

constexpr std::uint8_t kHeaderType0 = 0x00;
constexpr std::uint8_t kInterruptPinIntA = 0x01;

constexpr std::uint32_t kBarIo = 0x1;
constexpr std::uint32_t kBarPrefetchable = 0x8;

// The IDs and class a function gets when the board names none: a 16550
// serial controller (class 07h, subclass 00h, interface 02h) or a device of
// no defined class (FFh).
constexpr std::uint16_t kDefaultVendor = 0x1B36;
constexpr std::uint16_t kDefaultUartDevice = 0x0002;
constexpr std::uint16_t kDefaultOtherDevice = 0x0005;
constexpr std::uint32_t kClassSerial16550 = 0x070002;
constexpr std::uint32_t kClassUndefined = 0xFF0000;

std::uint16_t BarOffset(unsigned n) { return static_cast<std::uint16_t>(kBar0 + 4 * n); }

}  // namespace

PciEndpoint::PciEndpoint(const PciEndpointSetup& setup, bool multiFunction, const VirtualClock& clock,
                         TerminalLatch& terminal)
    : PciFunction(setup, multiFunction, clock), terminal_(terminal), bars_(setup.bars), uartName_("uart-" + Name()) {
  const bool isUart = setup.uart.has_value();
  DefineCommon(setup.vendorId.value_or(kDefaultVendor),
               setup.deviceId.value_or(isUart ? kDefaultUartDevice : kDefaultOtherDevice),
               setup.classCode.value_or(isUart ? kClassSerial16550 : kClassUndefined), kHeaderType0,
               isUart ? kInterruptPinIntA : 0);
  for (unsigned n = 0; n < bars_.size(); ++n) {
    const PciBarSetup& bar = bars_[n];
    // The size must be a power of two for this to be a mask. An 8-byte I/O BAR gets 0xFFFFFFF8, so
    // all ones written to it read back as 0xFFFFFFF9, with bit 0 coming from the defined value.
    const std::uint32_t address = ~(bar.size - 1);
    switch (bar.kind) {
      case PciBarSetup::Kind::None: Define(BarOffset(n), 4, 0); break;
      case PciBarSetup::Kind::Io: Define(BarOffset(n), 4, kBarIo, address); break;
      case PciBarSetup::Kind::Memory: Define(BarOffset(n), 4, bar.prefetchable ? kBarPrefetchable : 0, address); break;
    }
  }
  Define(kCardbusCis, 4, 0);
  Define(kSubsystemIds, 4, 0);
  Define(kExpansionRom, 4, 0);
  Define(kMinGntMaxLat, 2, 0);
  // The range covers all six slots, 0x10 to 0x27, so a write to an unimplemented BAR also counts
  // as moving decoding.
  MarkDecoding(kBar0, 4 * static_cast<unsigned>(bars_.size()));
  // Sealing comes before the addresses go in, so a reset on leaving D3hot gives empty BARs and not
  // the firmware's addresses.
  SealAndPreset();
  for (unsigned n = 0; n < bars_.size(); ++n) {
    if (bars_[n].kind != PciBarSetup::Kind::None) {
      // Preset ignores the masks and replaces all four bytes, so the read-only type bits are read
      // back and merged in: an 8-byte I/O BAR with initial address 0x3F8 becomes (0x1 & 0x7) |
      // 0x3F8 = 0x3F9.
      Preset(BarOffset(n), 4, (Read32(BarOffset(n)) & (bars_[n].size - 1)) | bars_[n].initial);
    }
  }

  if (isUart) {
    uartBar_ = setup.uart->bar;
    uart_ = std::make_unique<Uart16550>(uartName_, clock);
    const UartSetup& u = setup.uart->uart;
    uart_->SetInitialModemLines(u.cts, u.dsr);
    uart_->SetUp(u.state, 1);  // CheckPciSetup refuses Absent
  }
}

std::optional<std::uint32_t> PciEndpoint::BarAddress(unsigned n) const {
  if (n >= bars_.size() || bars_[n].kind == PciBarSetup::Kind::None) return std::nullopt;
  return Read32(BarOffset(n)) & ~(bars_[n].size - 1);
}

void PciEndpoint::MapBars(RegionMap& map, Space space, std::uint64_t first, std::uint64_t last,
                          const PciFunction* bridgeRecovering) {
  const PciBarSetup::Kind kind = space == Space::Port ? PciBarSetup::Kind::Io : PciBarSetup::Kind::Memory;
  if (!InD0() || !(kind == PciBarSetup::Kind::Io ? IoSpaceEnabled() : MemorySpaceEnabled())) return;
  // Only a function that may be in its recovery time pays for the check.
  bridgeRecovering_ = bridgeRecovering;
  // The choice holds until the next mapping. A recovery begins with a PMCSR write, which is marked
  // as moving decoding, so direct handlers chosen before it are due for replacement then.
  const bool checked = bridgeRecovering != nullptr || Recovering();
  // [from, to) of the BAR at base, as much of it as lies inside the window.
  const auto add = [&](auto& device, std::uint64_t base, std::uint64_t from, std::uint64_t to, RegionOps ops) {
    // Both ends are inclusive from here, and an empty range puts hi below lo and adds nothing. The
    // offset counts from the BAR's base, not from the clipped start: a BAR at 0x1000 cut by a
    // window from 0x1080 starts at offset 0x80.
    const std::uint64_t lo = std::max(from, first);
    const std::uint64_t hi = std::min(to - 1, last);
    if (lo <= hi) map.Add(device, space, lo, hi - lo + 1, ops, static_cast<unsigned>(lo - base));
  };
  const RegionOps nothing =
      checked ? AccessOps<&PciEndpoint::ReadNothingChecked, &PciEndpoint::WriteNothingChecked>(kAnyWidth)
              : AccessOps<&PciEndpoint::ReadNothing, &PciEndpoint::WriteNothing>(kAnyWidth);
  for (unsigned n = 0; n < bars_.size(); ++n) {
    if (bars_[n].kind != kind) continue;
    const std::uint64_t base = *BarAddress(n);
    // The 64-bit sum keeps a BAR at the top of 32-bit space from wrapping: 0xFFFFFF00 + 0x100 is
    // 0x100000000.
    const std::uint64_t end = base + bars_[n].size;
    if (uart_ && n == *uartBar_) {
      const std::uint64_t registersEnd = base + Uart16550::kRegisterCount;
      if (checked) {
        add(*this, base, base, registersEnd,
            AccessOps<&PciEndpoint::ReadUartChecked, &PciEndpoint::WriteUartChecked>(Uart16550::Registers().widths));
      } else {
        add(*uart_, base, base, registersEnd, Uart16550::Registers());
      }
      add(*this, base, registersEnd, end, nothing);
    } else {
      add(*this, base, base, end, nothing);
    }
  }
}

std::uint32_t PciEndpoint::ReadNothing(unsigned, unsigned) { return 0; }

void PciEndpoint::WriteNothing(unsigned, unsigned, std::uint32_t) {}

bool PciEndpoint::Ready(bool write, unsigned offset) {
  // The bridge is asked first because an access has to pass it before it reaches this function, so
  // the fault names the bridge when both are recovering.
  const PciFunction* recovering = bridgeRecovering_ != nullptr && bridgeRecovering_->Recovering() ? bridgeRecovering_
                                  : Recovering()                                                  ? this
                                                                                                  : nullptr;
  if (recovering == nullptr) return true;
  char b[96];
  std::snprintf(b, sizeof b, "%s at offset 0x%X of a BAR of %s", write ? "write" : "read", offset, Name().c_str());
  std::string access = b;
  if (recovering != this) access += " through the bridge " + recovering->Name();
  terminal_.Fault(recovering->EarlyAccess(access));
  return false;
}

std::uint32_t PciEndpoint::ReadNothingChecked(unsigned offset, unsigned width) {
  return Ready(false, offset) ? ReadNothing(offset, width) : AllOnes(width);
}

void PciEndpoint::WriteNothingChecked(unsigned offset, unsigned width, std::uint32_t value) {
  if (Ready(true, offset)) WriteNothing(offset, width, value);
}

std::uint32_t PciEndpoint::ReadUartChecked(unsigned offset, unsigned width) {
  return Ready(false, offset) ? Uart16550::Registers().read(uart_.get(), offset, width) : AllOnes(width);
}

void PciEndpoint::WriteUartChecked(unsigned offset, unsigned width, std::uint32_t value) {
  if (Ready(true, offset)) Uart16550::Registers().write(uart_.get(), offset, width, value);
}

// This runs whatever No_Soft_Reset says: that bit spares the configuration registers, not the
// UART's state.
void PciEndpoint::LeftD3hot() {
  if (uart_) uart_->ResetCore();
}

}  // namespace sim
