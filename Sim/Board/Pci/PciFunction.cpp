/*
 * Holds a function's configuration space as parallel byte arrays: current values, writable bits,
 * bits that a written 1 clears, and reset values, with a further bit per byte for whether it moves
 * decoding. A subclass constructor calls DefineCommon, then Define for its own registers, then
 * SealAndPreset, and last Preset for its own power-on values. ConfigWrite applies the masks and
 * then acts on a change of power state, which can restore the reset values and starts the recovery
 * time that Recovering measures on the virtual clock.
 */
#include "Sim/Board/Pci/PciFunction.h"

#include <cstdio>

#include "Sim/Board/VirtualClock.h"

namespace sim {

namespace {

// Byte n of value; 0 past its four bytes (a register range wider than a
// dword is laid out with one value for all of it, in practice 0).
std::uint8_t ByteOf(std::uint32_t value, unsigned n) { return n < 4 ? static_cast<std::uint8_t>(value >> (8 * n)) : 0; }

// Header offsets both types share.
constexpr std::uint16_t kVendorId = 0x00;
constexpr std::uint16_t kDeviceId = 0x02;
constexpr std::uint16_t kStatus = 0x06;
constexpr std::uint16_t kRevisionClass = 0x08;
constexpr std::uint16_t kCacheLineSize = 0x0C;
constexpr std::uint16_t kLatencyTimer = 0x0D;
constexpr std::uint16_t kHeaderType = 0x0E;
constexpr std::uint16_t kCapabilityPointer = 0x34;
constexpr std::uint16_t kInterruptLine = 0x3C;
constexpr std::uint16_t kInterruptPin = 0x3D;

constexpr std::uint16_t kCommandWritable = 0x0547;  // I/O, memory, bus master, parity, SERR#, INTx disable
constexpr std::uint16_t kStatusCapabilityList = 0x0010;
constexpr std::uint8_t kHeaderMultiFunction = 0x80;

// Power management capability: ID, then PMC at +2; PMCSR at +4.
constexpr std::uint8_t kCapabilityIdPowerManagement = 0x01;
constexpr std::uint16_t kPmcVersion12 = 0x0003;
constexpr std::uint16_t kPmcPmeFromD0 = 0x0800;
constexpr std::uint16_t kPmcPmeFromD3hot = 0x4000;
constexpr std::uint16_t kPmcsrWritable = 0x0103;   // power state, PME_En
constexpr std::uint16_t kPmcsrPmeStatus = 0x8000;  // write 1 to clear

constexpr unsigned kD3hot = 3;

std::string Place(const PciFunctionSetup& s) {
  char b[16];
  std::snprintf(b, sizeof b, "%02X:%02X.%X", s.bus, s.device, s.function);
  return b;
}

}  // namespace

PciFunction::PciFunction(const PciFunctionSetup& setup, bool multiFunction, const VirtualClock& clock)
    : name_(Place(setup)),
      clock_(clock),
      device_(setup.device),
      function_(setup.function),
      multiFunction_(multiFunction),
      pmcsrOffset_(setup.pmcsrOffset),
      pmcsrAtPowerOn_(setup.pmcsr),
      commandAtPowerOn_(setup.command),
      registers_(setup.registers) {}

// The bytes are little-endian. The array access is unchecked, so offset + 1 must stay below 4096.
std::uint16_t PciFunction::Read16(std::uint16_t offset) const {
  return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
}

std::uint32_t PciFunction::Read32(std::uint16_t offset) const {
  return std::uint32_t{Read16(offset)} | std::uint32_t{Read16(static_cast<std::uint16_t>(offset + 2))} << 16;
}

// A PMCSR offset of 0 means no power management; the vendor ID lies there, so it cannot be a real
// place for one.
unsigned PciFunction::PowerState() const { return pmcsrOffset_ == 0 ? 0 : Read16(pmcsrOffset_) & kPmcsrState; }

// The mask aligns the offset to a dword and keeps it within 4 KB: 0x3D reads the dword at 0x3C.
std::uint32_t PciFunction::ConfigRead(std::uint16_t offset) const { return Read32(offset & 0xFFC); }

void PciFunction::ConfigWrite(std::uint16_t offset, std::uint32_t value, std::uint8_t byteEnables) {
  offset &= 0xFFC;
  const unsigned before = PowerState();
  for (unsigned i = 0; i < 4; ++i) {
    if ((byteEnables & (1u << i)) == 0) continue;
    const unsigned at = offset + i;
    const auto v = static_cast<std::uint8_t>(value >> (8 * i));
    std::uint8_t b = static_cast<std::uint8_t>((bytes_[at] & ~writable_[at]) | (v & writable_[at]));
    // A written 1 clears such a bit and a 0 leaves it. With the PMCSR's high byte at 0x80,
    // writable bits 0x01 and clear bits 0x80, writing 0x81 gives 0x81 above and 0x01 here: PME_En
    // is set and PME_Status cleared.
    b = static_cast<std::uint8_t>(b & ~(v & clear_[at]));
    bytes_[at] = b;
  }
  // The power state sits in byte 0, so a write without that byte cannot change it. As offset is
  // aligned by now, the PMCSR must lie on a multiple of 4 to be matched.
  if (pmcsrOffset_ == 0 || offset != pmcsrOffset_ || (byteEnables & 1) == 0) return;
  unsigned after = PowerState();
  if (after == 1 || after == 2) {  // not supported: the state stays
    // From D3hot with No_Soft_Reset set, a write of 1 has left 0x09 in this byte; clearing the
    // state bits and putting back 3 gives 0x0B.
    bytes_[pmcsrOffset_] = static_cast<std::uint8_t>((bytes_[pmcsrOffset_] & ~kPmcsrState) | before);
    after = before;
  }
  if (before == kD3hot && after == 0) {
    // The whole space goes back, PME bits from this same write included. The hook comes last, so
    // it sees the final registers and a recovery that has already begun.
    if ((Read16(pmcsrOffset_) & kPmcsrNoSoftReset) == 0) bytes_ = defaults_;
    leftD3hotNs_ = clock_.NowNs();
    LeftD3hot();
  }
}

// At exactly 10,000,000 ns the recovery is over. Without a stored time the function has not left
// D3hot and is not recovering.
bool PciFunction::Recovering() const { return leftD3hotNs_ && clock_.NowNs() - *leftD3hotNs_ < kD3hotRecoveryNs; }

std::string PciFunction::EarlyAccess(const std::string& access) const {
  const std::uint64_t since = leftD3hotNs_ ? clock_.NowNs() - *leftD3hotNs_ : 0;
  char b[160];
  std::snprintf(b, sizeof b, ", %llu us after %s left D3hot for D0: it needs %llu ms to recover before it is accessed",
                static_cast<unsigned long long>(since / 1000), name_.c_str(),
                static_cast<unsigned long long>(kD3hotRecoveryNs / 1000000));
  return access + b;
}

bool PciFunction::MovesDecoding(std::uint16_t offset, std::uint8_t byteEnables) const {
  offset &= 0xFFC;
  for (unsigned i = 0; i < 4; ++i) {
    // The position of the enabled bytes counts, not whether a value changes. On dword 0x04,
    // enables 0x3 reach the command register and give true; 0xC reach the status register and give
    // false.
    if ((byteEnables & (1u << i)) != 0 && decoding_[offset + i]) return true;
  }
  return false;
}

void PciFunction::MarkDecoding(std::uint16_t offset, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) decoding_[offset + i] = true;
}

// A later Define of the same bytes replaces the value and both masks, so the order of calls
// settles overlaps.
void PciFunction::Define(std::uint16_t offset, unsigned bytes, std::uint32_t value, std::uint32_t writable,
                         std::uint32_t writeOneToClear) {
  for (unsigned i = 0; i < bytes; ++i) {
    bytes_[offset + i] = ByteOf(value, i);
    writable_[offset + i] = ByteOf(writable, i);
    clear_[offset + i] = ByteOf(writeOneToClear, i);
  }
}

void PciFunction::Preset(std::uint16_t offset, unsigned bytes, std::uint32_t value) {
  for (unsigned i = 0; i < bytes; ++i) bytes_[offset + i] = ByteOf(value, i);
}

void PciFunction::DefineCommon(std::uint16_t vendorId, std::uint16_t deviceId, std::uint32_t classCode,
                               std::uint8_t headerType, std::uint8_t interruptPin) {
  Define(kVendorId, 2, vendorId);
  Define(kDeviceId, 2, deviceId);
  Define(kCommand, 2, 0, kCommandWritable);
  MarkDecoding(kCommand, 2);
  Define(kStatus, 2, pmcsrOffset_ != 0 ? kStatusCapabilityList : 0);
  // Class 0x070002 becomes 0x07000200: interface 0x02 at 0x09, subclass 0x00 at 0x0A, class 0x07
  // at 0x0B.
  Define(kRevisionClass, 4, classCode << 8);  // revision 0
  Define(kCacheLineSize, 1, 0, 0xFF);
  Define(kLatencyTimer, 1, 0, 0xFF);
  Define(kHeaderType, 1, static_cast<std::uint8_t>(headerType | (multiFunction_ ? kHeaderMultiFunction : 0)));
  Define(kInterruptLine, 1, 0, 0xFF);
  Define(kInterruptPin, 1, interruptPin);
  // The board's values wait until after sealing, so these registers reset to 0.
  for (const auto& [offset, value] : registers_) Define(offset, 4, 0, 0xFFFFFFFF);
  if (pmcsrOffset_ != 0) {
    // A PMCSR at 0x44 puts the capability at 0x40 and the PMC at 0x42. The pointer register holds
    // one byte, so the capability must start below 0x100.
    const auto capability = static_cast<std::uint16_t>(pmcsrOffset_ - 4);
    Define(kCapabilityPointer, 1, capability);
    Define(capability, 1, kCapabilityIdPowerManagement);
    Define(static_cast<std::uint16_t>(capability + 1), 1, 0);  // the last capability
    Define(static_cast<std::uint16_t>(capability + 2), 2, kPmcVersion12 | kPmcPmeFromD0 | kPmcPmeFromD3hot);
    // No_Soft_Reset is how the function is built; the rest of the PMCSR
    // starts at D0 with PME off.
    Define(pmcsrOffset_, 2, pmcsrAtPowerOn_ & kPmcsrNoSoftReset, kPmcsrWritable, kPmcsrPmeStatus);
    MarkDecoding(pmcsrOffset_, 2);  // out of D0 nothing decodes; leaving D3hot may reset the BARs
    Define(static_cast<std::uint16_t>(pmcsrOffset_ + 2), 2, 0);  // bridge extensions, data: none
  }
}

void PciFunction::SealAndPreset() {
  // The copy must come first, or the firmware's values would become part of the reset state.
  defaults_ = bytes_;
  Preset(kCommand, 2, commandAtPowerOn_);
  if (pmcsrOffset_ != 0) Preset(pmcsrOffset_, 2, pmcsrAtPowerOn_);
  for (const auto& [offset, value] : registers_) Preset(offset, 4, value);
}

}  // namespace sim
