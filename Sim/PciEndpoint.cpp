/*
 * Builds the configuration space of a PCI function with a type 0 header from its setup and routes
 * port and memory accesses to the UART it may contain. The constructor defines the registers,
 * presets the BARs and puts the UART in its starting state. After that each access passes through
 * Decoding, which consults the configuration registers afresh, so moving a BAR or switching off a
 * space takes effect at the next access. The BAR found and the offset into it then go to Read or
 * Write, which know only the UART's registers.
 */
#include "Sim/PciEndpoint.h"

#include "Sim/Device.h"
#include "Sim/UartSetup.h"

namespace sim {

namespace {

constexpr std::uint16_t kBar0 = 0x10;
constexpr std::uint16_t kCardbusCis = 0x28;
constexpr std::uint16_t kSubsystemIds = 0x2C;
constexpr std::uint16_t kExpansionRom = 0x30;
// Two one-byte registers, defined together as one 2-byte field.
constexpr std::uint16_t kMinGntMaxLat = 0x3E;

constexpr std::uint8_t kHeaderType0 = 0x00;
constexpr std::uint8_t kInterruptPinIntA = 0x01;

// Bit 0 of a BAR marks I/O space; in a memory BAR it is clear and bit 3 means prefetchable.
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

// The UART's registers: eight bytes from the BAR's address.
constexpr std::uint64_t kUartRegisters = 8;

std::uint16_t BarOffset(unsigned n) { return static_cast<std::uint16_t>(kBar0 + 4 * n); }

}  // namespace

// The order matters: registers are defined first, then sealed, and only then are the BARs' initial
// addresses preset over them.
PciEndpoint::PciEndpoint(const PciEndpointSetup& setup, bool multiFunction, const VirtualClock& clock)
    : PciFunction(setup, multiFunction), bars_(setup.bars), uartName_("uart-" + Name()) {
  const bool isUart = setup.uart.has_value();
  DefineCommon(setup.vendorId.value_or(kDefaultVendor),
               setup.deviceId.value_or(isUart ? kDefaultUartDevice : kDefaultOtherDevice),
               setup.classCode.value_or(isUart ? kClassSerial16550 : kClassUndefined), kHeaderType0,
               isUart ? kInterruptPinIntA : 0);
  for (unsigned n = 0; n < bars_.size(); ++n) {
    const PciBarSetup& bar = bars_[n];
    // The address bits of a BAR, for a size that is a power of two: size 8 gives 0xFFFFFFF8. The
    // bits below the size are left for the type flags.
    const std::uint32_t address = ~(bar.size - 1);
    switch (bar.kind) {
      case PciBarSetup::Kind::None: Define(BarOffset(n), 4, 0); break;
      case PciBarSetup::Kind::Io: Define(BarOffset(n), 4, kBarIo, address); break;
      case PciBarSetup::Kind::Memory:
        Define(BarOffset(n), 4, bar.prefetchable ? kBarPrefetchable : 0, address);
        break;
    }
  }
  Define(kCardbusCis, 4, 0);
  Define(kSubsystemIds, 4, 0);
  Define(kExpansionRom, 4, 0);
  Define(kMinGntMaxLat, 2, 0);
  SealAndPreset();
  for (unsigned n = 0; n < bars_.size(); ++n) {
    if (bars_[n].kind != PciBarSetup::Kind::None) {
      // Keeps the flags below the size and adds the starting address: an I/O BAR of 8 ports with
      // initial 0x3000 becomes 0x3001. The address must be a multiple of the size, or its low bits
      // would mix with the flags.
      Preset(BarOffset(n), 4, (Read32(BarOffset(n)) & (bars_[n].size - 1)) | bars_[n].initial);
    }
  }

  if (isUart) {
    uartBar_ = setup.uart->bar;
    uart_ = std::make_unique<Uart16550>(uartName_, clock);
    const UartSetup& u = setup.uart->uart;
    uart_->SetInitialModemLines(u.cts, u.dsr);
    switch (u.state) {
      case UartState::PowerOn:
      case UartState::Absent: break;  // CheckPciSetup refuses Absent
      case UartState::Stuck: uart_->SetStuck(true); break;
      case UartState::FifoOff: uart_->HoldFifosOff(true); break;
      case UartState::Ready: uart_->Program(0x03, 1, true); break;  // 8 data bits, no parity, 1 stop bit
    }
  }
}

// Reads the register as it stands now and strips the flags: 0x3001 with size 8 gives 0x3000. A BAR
// that is out of range or of kind None has no address.
std::optional<std::uint32_t> PciEndpoint::BarAddress(unsigned n) const {
  if (n >= bars_.size() || bars_[n].kind == PciBarSetup::Kind::None) return std::nullopt;
  return Read32(BarOffset(n)) & ~(bars_[n].size - 1);
}

// Finds the BAR that claims an address, provided the function is in D0 and that space is enabled.
// If BARs overlap, the lowest index wins.
std::optional<unsigned> PciEndpoint::Decoding(PciBarSetup::Kind kind, std::uint64_t address) const {
  if (!InD0()) return std::nullopt;
  if (kind == PciBarSetup::Kind::Io && !IoSpaceEnabled()) return std::nullopt;
  if (kind == PciBarSetup::Kind::Memory && !MemorySpaceEnabled()) return std::nullopt;
  for (unsigned n = 0; n < bars_.size(); ++n) {
    if (bars_[n].kind != kind) continue;
    // 64 bits wide, so that the end of a BAR at the top of the 32-bit space does not wrap to 0.
    const std::uint64_t base = *BarAddress(n);
    if (address >= base && address < base + bars_[n].size) return n;
  }
  return std::nullopt;
}

bool PciEndpoint::DecodesIo(std::uint16_t port) const { return Decoding(PciBarSetup::Kind::Io, port).has_value(); }

bool PciEndpoint::DecodesMemory(std::uint64_t address) const {
  return Decoding(PciBarSetup::Kind::Memory, address).has_value();
}

// Inside a claimed BAR, whatever is not a UART register reads as 0, unlike an address no BAR
// claims, which gives AllOnes. uart_ is tested first because uartBar_ is set only along with it.
std::uint32_t PciEndpoint::Read(unsigned bar, std::uint64_t offset, unsigned width) {
  if (uart_ && bar == *uartBar_ && offset < kUartRegisters) return uart_->ReadAt(static_cast<unsigned>(offset), width);
  return 0;
}

void PciEndpoint::Write(unsigned bar, std::uint64_t offset, unsigned width, std::uint32_t value) {
  if (uart_ && bar == *uartBar_ && offset < kUartRegisters) uart_->WriteAt(static_cast<unsigned>(offset), width, value);
}

std::uint32_t PciEndpoint::IoRead(std::uint16_t port, unsigned width) {
  const std::optional<unsigned> bar = Decoding(PciBarSetup::Kind::Io, port);
  return bar ? Read(*bar, port - *BarAddress(*bar), width) : AllOnes(width);
}

// A write to a port that no BAR claims is dropped.
void PciEndpoint::IoWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  if (const std::optional<unsigned> bar = Decoding(PciBarSetup::Kind::Io, port)) {
    Write(*bar, port - *BarAddress(*bar), width, value);
  }
}

std::uint32_t PciEndpoint::MemoryRead(std::uint64_t address, unsigned width) {
  const std::optional<unsigned> bar = Decoding(PciBarSetup::Kind::Memory, address);
  return bar ? Read(*bar, address - *BarAddress(*bar), width) : AllOnes(width);
}

void PciEndpoint::MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
  if (const std::optional<unsigned> bar = Decoding(PciBarSetup::Kind::Memory, address)) {
    Write(*bar, address - *BarAddress(*bar), width, value);
  }
}

// Only the UART's core is reset here; without a UART there is nothing to do.
void PciEndpoint::LeftD3hot() {
  if (uart_) uart_->ResetCore();
}

}  // namespace sim
