/*
 * Appends characters, strings and numbers to a fixed buffer; the other appenders all go through
 * Char, which keeps the bound and the terminating NUL.
 */
#include "Firmware/Text.h"

namespace fwcore {

Text& Text::Char(char C) {
  if (mLength + 1 < sizeof(mBuffer)) {
    mBuffer[mLength++] = C;
    mBuffer[mLength] = '\0';
  }
  return *this;
}

Text& Text::Add(const char* T) {
  while (T != nullptr && *T != '\0') {
    Char(*T++);
  }
  return *this;
}

Text& Text::Dec(UINT64 Value) {
  // Enough for the largest UINT64, 18446744073709551615. Digits come out lowest first and are
  // appended in reverse.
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

Text& Text::Hex(UINT64 Value, unsigned MinDigits) {
  char Digits[16];
  unsigned Count = 0;
  do {
    Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  while (Count < MinDigits && Count < sizeof(Digits)) {
    Digits[Count++] = '0';
  }
  Add("0x");
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

}  // namespace fwcore
