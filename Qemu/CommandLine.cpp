/*
 * Turns the kernel command line into a Settings record without allocating or copying: each Word is
 * a view into the caller's text. ParseCommandLine cuts the text at blanks, splits each piece at
 * its first '=' and passes both halves to ParseWord, which picks the value parser by name. The
 * helpers only return FALSE; ParseCommandLine alone writes the error line, quoting the whole word.
 * After a failure Out may be partly filled.
 */
#include "Qemu/CommandLine.h"

namespace fw {

namespace {

struct Word {
  const char* Start;
  UINTN Length;

  // A shorter Text mismatches at its NUL, so the loop doesn't read past it; the final test rejects
  // a Text that is longer than the word.
  BOOLEAN Is(const char* Text) const {
    UINTN I = 0;
    for (; I < Length; ++I) {
      if (Text[I] != Start[I]) {
        return FALSE;
      }
    }
    return Text[I] == '\0';
  }
};

// Out is written only on success, and Max must be at least 15 so that Max - Digit cannot wrap.
BOOLEAN ParseNumber(Word W, UINT64 Max, UINT64& Out) {
  UINTN I = 0;
  unsigned Base = 10;
  if (W.Length > 2 && W.Start[0] == '0' && (W.Start[1] == 'x' || W.Start[1] == 'X')) {
    Base = 16;
    I = 2;
  }
  if (I == W.Length) {
    return FALSE;
  }
  UINT64 Value = 0;
  for (; I < W.Length; ++I) {
    const char C = W.Start[I];
    unsigned Digit = 16;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<unsigned>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Digit = static_cast<unsigned>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Digit = static_cast<unsigned>(C - 'A' + 10);
    }
    // Tests before multiplying, so Value never exceeds Max or overflows. With Max 0xFF, "255"
    // passes its last digit since 25 <= (255 - 5) / 10 = 25, but "256" fails since 25 > (255 - 6)
    // / 10 = 24. Digit 16 marks a character that is no digit in either base.
    if (Digit >= Base || Value > (Max - Digit) / Base) {
      return FALSE;
    }
    Value = Value * Base + Digit;
  }
  Out = Value;
  return TRUE;
}

BOOLEAN ParseFlag(Word W, BOOLEAN& Out) {
  if (W.Is("1") || W.Is("true")) {
    Out = TRUE;
    return TRUE;
  }
  if (W.Is("0") || W.Is("false")) {
    Out = FALSE;
    return TRUE;
  }
  return FALSE;
}

// Splits W at the first occurrence of Separator; FALSE if there is none.
BOOLEAN Split(Word W, char Separator, Word& Before, Word& After) {
  for (UINTN I = 0; I < W.Length; ++I) {
    if (W.Start[I] == Separator) {
      Before = {W.Start, I};
      After = {W.Start + I + 1, W.Length - I - 1};
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ParseCmos(Word W, Settings& Out) {
  while (W.Length > 0) {
    Word Item = W;
    // Split leaves its outputs alone when it finds no comma, so these defaults make the last item
    // the whole remainder and then end the loop.
    Word Rest = {W.Start + W.Length, 0};
    Split(W, ',', Item, Rest);
    Word Offset, Value;
    UINT64 O, V;
    if (!Split(Item, ':', Offset, Value) || !ParseNumber(Offset, 0x7F, O) || !ParseNumber(Value, 0xFF, V)) {
      return FALSE;
    }
    if (Out.CmosCount == ARRAY_SIZE(Out.Cmos)) {
      return FALSE;
    }
    Out.Cmos[Out.CmosCount++] = {static_cast<UINT8>(O), static_cast<UINT8>(V)};
    W = Rest;
  }
  return TRUE;
}

BOOLEAN ParseWord(Word Name, Word Value, Settings& Out) {
  UINT64 N;
  if (Name.Is("reset")) {
    // Set before the value is checked, which is harmless because a bad value makes the whole parse
    // fail.
    Out.HasReset = TRUE;
    if (Value.Is("cold")) {
      Out.ResetType = EfiResetCold;
    } else if (Value.Is("warm")) {
      Out.ResetType = EfiResetWarm;
    } else if (Value.Is("shutdown")) {
      Out.ResetType = EfiResetShutdown;
    } else if (ParseNumber(Value, 0xFFFFFFFF, N)) {
      Out.ResetType = static_cast<UINT32>(N);
    } else {
      return FALSE;
    }
    return TRUE;
  }
  if (Name.Is("cmos")) {
    // Repeated cmos words add to the list, whereas for the other names the last word wins.
    return ParseCmos(Value, Out);
  }
  if (Name.Is("variable")) {
    if (!ParseNumber(Value, 0xFF, N)) {
      return FALSE;
    }
    Out.HasVariable = TRUE;
    Out.Variable = static_cast<UINT8>(N);
    return TRUE;
  }
  if (Name.Is("level-hob")) {
    if (!ParseNumber(Value, 0xFFFFFFFF, N)) {
      return FALSE;
    }
    Out.HasLevelHob = TRUE;
    Out.LevelHob = static_cast<UINT32>(N);
    return TRUE;
  }
  if (Name.Is("full-reset")) {
    return ParseFlag(Value, Out.FullReset);
  }
  if (Name.Is("exit-boot-services")) {
    return ParseFlag(Value, Out.ExitBootServices);
  }
  if (Name.Is("virtual")) {
    return ParseFlag(Value, Out.VirtualAddressChange);
  }
  if (Name.Is("reset-protocol-present")) {
    return ParseFlag(Value, Out.ResetProtocolPresent);
  }
  if (Name.Is("fail-install")) {
    return ParseFlag(Value, Out.FailInstall);
  }
  if (Name.Is("pci-uart-fifo")) {
    return ParseFlag(Value, Out.PciUartFifo);
  }
  return FALSE;
}

}  // namespace

BOOLEAN ParseCommandLine(const char* Text, Settings& Out, Line& Error) {
  Out = Settings{};
  if (Text == nullptr) {
    return TRUE;
  }
  BOOLEAN First = TRUE;
  while (*Text != '\0') {
    while (*Text == ' ') {
      ++Text;
    }
    Word W = {Text, 0};
    while (Text[W.Length] != '\0' && Text[W.Length] != ' ') {
      ++W.Length;
    }
    Text += W.Length;
    // Trailing blanks leave an empty word at the end of the text.
    if (W.Length == 0) {
      continue;
    }
    Word Name, Value;
    if (!Split(W, '=', Name, Value)) {
      if (First) {
        First = FALSE;  // the kernel's name
        continue;
      }
      Error.Text("bad command line word '");
      for (UINTN I = 0; I < W.Length; ++I) {
        Error.Char(W.Start[I]);
      }
      Error.Text("': expected NAME=VALUE");
      return FALSE;
    }
    First = FALSE;
    if (!ParseWord(Name, Value, Out)) {
      Error.Text("bad command line word '");
      for (UINTN I = 0; I < W.Length; ++I) {
        Error.Char(W.Start[I]);
      }
      Error.Char('\'');
      return FALSE;
    }
  }
  // Checked after the loop so that the two words may come in either order.
  if (Out.VirtualAddressChange && !Out.ExitBootServices) {
    Error.Text("bad command line: virtual=1 needs exit-boot-services=1");
    return FALSE;
  }
  return TRUE;
}

}  // namespace fw
