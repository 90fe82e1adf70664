#include "Qemu/Console.h"

#include "Qemu/Hardware.h"

namespace fw {

namespace {

// About a second of polling at QEMU's pace; a UART that never empties its
// holding register (none on QEMU) must not hold the report back forever.
constexpr unsigned kThrePolls = 1000000;

UINTN mImageBase;
UINTN mImageSize;

void UartPut(char C) {
  for (unsigned I = 0; I < kThrePolls; ++I) {
    if ((In8(kCom1 + kUartLsr) & kLsrThre) != 0) {
      break;
    }
  }
  Out8(kCom1 + kUartThr, static_cast<UINT8>(C));
}

}  // namespace

Line& Line::Char(char C) {
  if (mLength < sizeof(mBuffer)) {
    mBuffer[mLength++] = C;
  }
  return *this;
}

Line& Line::Text(const char* Text) {
  while (*Text != '\0') {
    Char(*Text++);
  }
  return *this;
}

Line& Line::Hex(UINT64 Value, unsigned MinDigits) {
  char Digits[16];
  unsigned Count = 0;
  do {
    Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  while (Count < MinDigits && Count < sizeof(Digits)) {
    Digits[Count++] = '0';
  }
  Text("0x");
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

Line& Line::Dec(UINT64 Value) {
  char Digits[20];
  unsigned Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

Line& Line::Guid(const EFI_GUID& G) {
  auto Digits = [this](UINT64 Value, unsigned Count) {
    for (unsigned I = Count; I > 0; --I) {
      Char("0123456789ABCDEF"[(Value >> (4 * (I - 1))) & 0xF]);
    }
  };
  Digits(G.Data1, 8);
  Char('-');
  Digits(G.Data2, 4);
  Char('-');
  Digits(G.Data3, 4);
  Char('-');
  Digits(G.Data4[0], 2);
  Digits(G.Data4[1], 2);
  Char('-');
  for (unsigned I = 2; I < 8; ++I) {
    Digits(G.Data4[I], 2);
  }
  return *this;
}

Line& Line::Utf16(const CHAR16* T) {
  if (T == nullptr) {
    return Text("(null)");
  }
  for (unsigned I = 0; T[I] != 0 && I < 64; ++I) {
    Char(T[I] < 0x80 ? static_cast<char>(T[I]) : '?');
  }
  return *this;
}

Line& Line::Append(const Line& Other) {
  for (unsigned I = 0; I < Other.mLength; ++I) {
    Char(Other.mBuffer[I]);
  }
  return *this;
}

void Line::Send(bool ToUart) {
  // Each byte goes to the log port before the UART, and the log line ends
  // after the UART's carriage return and line feed: in a record of port
  // accesses, a report line's UART bytes lie within its log line.
  static const char kPrefix[] = "BRISEL-FW: ";
  for (unsigned I = 0; ToUart && kPrefix[I] != '\0'; ++I) {
    Out8(kLogPort, static_cast<UINT8>(kPrefix[I]));
    UartPut(kPrefix[I]);
  }
  for (unsigned I = 0; I < mLength; ++I) {
    Out8(kLogPort, static_cast<UINT8>(mBuffer[I]));
    if (ToUart) {
      UartPut(mBuffer[I]);
    }
  }
  if (ToUart) {
    UartPut('\r');
    UartPut('\n');
  }
  Out8(kLogPort, '\n');
  mLength = 0;
}

void Line::Report() { Send(true); }
void Line::Log() { Send(false); }

void SetImageRange(UINTN Base, UINTN Size) {
  mImageBase = Base;
  mImageSize = Size;
}

Line& AppendAddress(Line& L, UINTN Address) {
  if (mImageSize != 0 && Address >= mImageBase && Address - mImageBase < mImageSize) {
    return L.Text("image+").Hex(Address - mImageBase);
  }
  return L.Hex(Address);
}

}  // namespace fw
