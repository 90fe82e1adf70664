// A short text built in a fixed buffer: the reasons the firmware core gives
// for a fault and the PE32+ checks give for refusing a file. Text beyond the
// buffer is dropped.
#pragma once

#include <Base.h>

namespace fwcore {

class Text {
 public:
  Text& Add(const char* Text);
  Text& Char(char C);
  Text& Dec(UINT64 Value);
  // "0x" and the value in upper-case hexadecimal, at least MinDigits digits.
  Text& Hex(UINT64 Value, unsigned MinDigits = 1);
  // The text, NUL-terminated.
  const char* Get() const { return mBuffer; }

 private:
  char mBuffer[256] = {};
  unsigned mLength = 0;
};

}  // namespace fwcore
