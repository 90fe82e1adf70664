/*
 * Reads PCI configuration space through the address and data ports and turns the result into
 * report lines. Every access goes through PciRead32; PciRead16 and both searches build on it.
 * ReportPciUart finds the serial function, then climbs from its bus towards bus 0, one bridge per
 * step. Nothing is cached, so a report shows the registers as they stand at that moment.
 */
#include "Qemu/Pci.h"

#include "Qemu/Console.h"
#include "Qemu/Hardware.h"

namespace fw {

namespace {

constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;
constexpr UINT32 kConfigEnable = 0x80000000u;

// Configuration header offsets.
constexpr UINT8 kVendorId = 0x00;
constexpr UINT8 kCommand = 0x04;
constexpr UINT8 kClassRevision = 0x08;  // class 31:24, subclass 23:16, interface 15:8
constexpr UINT8 kHeaderType = 0x0E;
constexpr UINT8 kBar0 = 0x10;
constexpr UINT8 kBusNumbers = 0x18;   // primary 7:0, secondary 15:8, subordinate 23:16
constexpr UINT8 kIoBaseLimit = 0x1C;  // I/O base 7:0, I/O limit 15:8
constexpr UINT32 kSerial16550Class = 0x070002;
constexpr UINT8 kMaxBus = 8;

constexpr UINT8 kUartIirOffset = 2;

// Bus 1, device 2, function 0, offset 0x10 gives 0x80011010. The two low offset bits are dropped,
// so a read covers the whole aligned dword.
UINT32 Address(PciLocation At, UINT8 Offset) {
  return kConfigEnable | UINT32(At.Bus) << 16 | UINT32(At.Device & 0x1F) << 11 | UINT32(At.Function & 7) << 8 |
         (Offset & 0xFCu);
}

BOOLEAN Present(PciLocation At) { return (PciRead32(At, kVendorId) & 0xFFFF) != 0xFFFF; }

void Append(Line& L, PciLocation At) {
  auto Two = [&L](UINT8 V) { L.Char("0123456789ABCDEF"[V >> 4]).Char("0123456789ABCDEF"[V & 0xF]); };
  Two(At.Bus);
  L.Char(':');
  Two(At.Device);
  L.Char('.').Char(static_cast<char>('0' + At.Function));
}

// The bridge on bus 0..Bus whose secondary bus is Bus.
BOOLEAN FindBridgeTo(UINT8 Bus, PciLocation& Out) {
  for (UINT8 B = 0; B < kMaxBus; ++B) {
    for (UINT8 D = 0; D < 32; ++D) {
      const PciLocation At = {B, D, 0};
      // The header type is in bits 23:16 of the dword at 0x0C; the 0x7F mask drops the
      // multi-function flag, so 0x81 still counts as type 1, a PCI-to-PCI bridge.
      if (!Present(At) || (PciRead32(At, kHeaderType & 0xFC) >> 16 & 0x7F) != 1) {
        continue;
      }
      if ((PciRead32(At, kBusNumbers) >> 8 & 0xFF) == Bus) {
        Out = At;
        return TRUE;
      }
    }
  }
  return FALSE;
}

}  // namespace

UINT32 PciRead32(PciLocation At, UINT8 Offset) {
  // 0xCF8 is put back as found, so that the firmware's own look leaves the
  // machine as the driver left it (the driver saves and restores it too).
  const UINT32 Saved = In32(kConfigAddressPort);
  Out32(kConfigAddressPort, Address(At, Offset));
  const UINT32 Value = In32(kConfigDataPort);
  Out32(kConfigAddressPort, Saved);
  return Value;
}

UINT16 PciRead16(PciLocation At, UINT8 Offset) {
  // Bit 1 of Offset picks the half of the dword: 0x04 shifts by 0, 0x06 by 16.
  return static_cast<UINT16>(PciRead32(At, Offset) >> (8 * (Offset & 2)));
}

BOOLEAN FindPciUart(PciLocation& Out) {
  for (UINT8 B = 0; B < kMaxBus; ++B) {
    for (UINT8 D = 0; D < 32; ++D) {
      for (UINT8 F = 0; F < 8; ++F) {
        const PciLocation At = {B, D, F};
        if (!Present(At)) {
          // Without function 0 there is no device, but higher functions may have gaps, so those
          // are only skipped.
          if (F == 0) {
            break;
          }
          continue;
        }
        if ((PciRead32(At, kClassRevision) >> 8) == kSerial16550Class) {
          Out = At;
          return TRUE;
        }
      }
    }
  }
  return FALSE;
}

UINT16 PciUartIoBase(PciLocation At) {
  for (UINT8 N = 0; N < 6; ++N) {
    const UINT32 Bar = PciRead32(At, kBar0 + 4 * N);
    if ((Bar & 1) != 0) {
      // Drops the I/O flag and the low bits: 0xC001 gives 0xC000. An unassigned BAR of 0x0001
      // gives 0, the same as no I/O BAR.
      return static_cast<UINT16>(Bar & 0xFFF8);
    }
  }
  return 0;
}

void ReportPciUart(const char* When) {
  PciLocation Uart;
  if (!FindPciUart(Uart)) {
    return;
  }
  Line L;
  L.Text(When).Text(" pci uart ");
  Append(L, Uart);
  L.Text(" id=").Hex(PciRead32(Uart, kVendorId), 8).Text(" command=").Hex(PciRead16(Uart, kCommand), 4);
  L.Text(" bar0=").Hex(PciRead32(Uart, kBar0), 8);
  const UINT16 Base = PciUartIoBase(Uart);
  // Command bit 0 enables I/O decoding; without it the port read would not reach the UART.
  if (Base != 0 && (PciRead16(Uart, kCommand) & 1) != 0) {
    L.Text(" iir=").Hex(In8(Base + kUartIirOffset), 2);
  }
  L.Report();
  for (UINT8 Bus = Uart.Bus; Bus != 0;) {
    PciLocation Bridge;
    if (!FindBridgeTo(Bus, Bridge)) {
      break;
    }
    Line B;
    B.Text(When).Text(" pci bridge ");
    Append(B, Bridge);
    const UINT32 Numbers = PciRead32(Bridge, kBusNumbers);
    const UINT16 Io = PciRead16(Bridge, kIoBaseLimit);
    B.Text(" command=").Hex(PciRead16(Bridge, kCommand), 4).Text(" secondary=").Dec(Numbers >> 8 & 0xFF);
    B.Text(" subordinate=").Dec(Numbers >> 16 & 0xFF).Text(" io-base=").Hex(Io & 0xFF, 2);
    B.Text(" io-limit=").Hex(Io >> 8, 2).Report();
    Bus = Bridge.Bus;
  }
}

}  // namespace fw
