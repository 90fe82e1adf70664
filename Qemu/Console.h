// The firmware's own output. A Line is built in a small buffer and sent as
// one line ending in carriage return and line feed:
//   - Report(): "BRISEL-FW: " and the text, on the first UART (0x3F8) and on
//     the log port; these are the lines the README describes;
//   - Log(): the text on the log port only (the service call log).
// The firmware never programs a UART: it writes bytes to the first UART as
// the driver (or nobody) left it, waiting a bounded time for the holding
// register to empty.
#pragma once

#include <Uefi.h>

namespace fw {

class Line {
 public:
  Line& Text(const char* Text);
  Line& Char(char C);
  // "0x" and the value in upper-case hexadecimal, at least MinDigits digits.
  Line& Hex(UINT64 Value, unsigned MinDigits = 1);
  Line& Dec(UINT64 Value);
  // Registry format, upper case: 8-4-4-4-12.
  Line& Guid(const EFI_GUID& Guid);
  // A UTF-16 string, each character below 0x80 as itself, others as '?'.
  Line& Utf16(const CHAR16* Text);
  Line& Append(const Line& Other);

  void Report();
  void Log();

 private:
  void Send(bool ToUart);

  char mBuffer[512];
  unsigned mLength = 0;
};

// What an address is, for reports: "image+0x1B30" inside the loaded driver
// image, or the plain address elsewhere.
void SetImageRange(UINTN Base, UINTN Size);
Line& AppendAddress(Line& L, UINTN Address);

}  // namespace fw

namespace fw {

// Reports "BRISEL-FW: fault <Reason>" and ends the run (QEMU exit status 35
// with isa-debug-exit, otherwise a halt).
[[noreturn]] void Fault(Line& Reason);

}  // namespace fw
