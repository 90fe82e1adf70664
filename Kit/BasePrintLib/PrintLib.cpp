/** @file
  ASCII print formatter: %a, %d, %r and %%, line feeds of the format written
  as carriage return and line feed, text cut at the buffer's end.

  The formatter keeps to the specifiers the platform's texts use. Anything
  else after a percent sign (a width, a flag, another letter) is copied as it
  stands, percent sign included, and takes no argument, so the arguments that
  follow stay in step with their specifiers.
**/
#include <Base.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

//
// Written for a NULL %a argument.
//
#define NULL_STRING_TEXT "<null string>"

//
// The most characters of a 32-bit value in decimal (4294967296 has ten).
//
#define MAX_DECIMAL_DIGITS_32 10

//
// A status without a name: eight upper-case hexadecimal digits of its low
// 32 bits (0x8000000000000064 is written 00000064).
//
#define STATUS_HEX_DIGITS 8

//
// The status names are lists of texts one after the other, each ended by
// its NUL, found by counting: no pointers, so the image's read-only data
// needs no relocation for them. An empty text where a number has no name.
//
// Names of the error statuses by error number (the status with the top bit
// cleared).
//
STATIC CONST CHAR8 mErrorStatusNames[] =
  "\0"                     //  0
  "Load Error\0"           //  1 RETURN_LOAD_ERROR
  "Invalid Parameter\0"    //  2 RETURN_INVALID_PARAMETER
  "Unsupported\0"          //  3 RETURN_UNSUPPORTED
  "Bad Buffer Size\0"      //  4 RETURN_BAD_BUFFER_SIZE
  "Buffer Too Small\0"     //  5 RETURN_BUFFER_TOO_SMALL
  "Not Ready\0"            //  6 RETURN_NOT_READY
  "Device Error\0"         //  7 RETURN_DEVICE_ERROR
  "Write Protected\0"      //  8 RETURN_WRITE_PROTECTED
  "Out of Resources\0"     //  9 RETURN_OUT_OF_RESOURCES
  "Volume Corrupt\0"       // 10 RETURN_VOLUME_CORRUPTED
  "Volume Full\0"          // 11 RETURN_VOLUME_FULL
  "No Media\0"             // 12 RETURN_NO_MEDIA
  "Media changed\0"        // 13 RETURN_MEDIA_CHANGED
  "Not Found\0"            // 14 RETURN_NOT_FOUND
  "Access Denied\0"        // 15 RETURN_ACCESS_DENIED
  "No Response\0"          // 16 RETURN_NO_RESPONSE
  "No mapping\0"           // 17 RETURN_NO_MAPPING
  "Time out\0"             // 18 RETURN_TIMEOUT
  "Not started\0"          // 19 RETURN_NOT_STARTED
  "Already started\0"      // 20 RETURN_ALREADY_STARTED
  "Aborted\0"              // 21 RETURN_ABORTED
  "ICMP Error\0"           // 22 RETURN_ICMP_ERROR
  "TFTP Error\0"           // 23 RETURN_TFTP_ERROR
  "Protocol Error\0"       // 24 RETURN_PROTOCOL_ERROR
  "Incompatible Version\0" // 25 RETURN_INCOMPATIBLE_VERSION
  "Security Violation\0"   // 26 RETURN_SECURITY_VIOLATION
  "CRC Error\0"            // 27 RETURN_CRC_ERROR
  "End of Media\0"         // 28 RETURN_END_OF_MEDIA
  "\0"                     // 29
  "\0"                     // 30
  "End of File\0"          // 31 RETURN_END_OF_FILE
  "Invalid Language\0"     // 32 RETURN_INVALID_LANGUAGE
  "Compromised Data\0";    // 33 RETURN_COMPROMISED_DATA

//
// Names of success (0) and the warning statuses, by value.
//
STATIC CONST CHAR8 mWarningStatusNames[] =
  "Success\0"                  // 0 RETURN_SUCCESS
  "Warning Unknown Glyph\0"    // 1 RETURN_WARN_UNKNOWN_GLYPH
  "Warning Delete Failure\0"   // 2 RETURN_WARN_DELETE_FAILURE
  "Warning Write Failure\0"    // 3 RETURN_WARN_WRITE_FAILURE
  "Warning Buffer Too Small\0" // 4 RETURN_WARN_BUFFER_TOO_SMALL
  "Warning Stale Data\0";      // 5 RETURN_WARN_STALE_DATA

STATIC CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";

//
// Where the text goes: Length characters written so far, at most Limit.
//
typedef struct {
  CHAR8 *Buffer;
  UINTN  Limit;
  UINTN  Length;
} PRINT_OUTPUT;

STATIC
BOOLEAN
OutputFull (
  IN CONST PRINT_OUTPUT *Output
)
{
  return Output->Length >= Output->Limit;
}

STATIC
VOID
OutputChar (
  IN OUT PRINT_OUTPUT *Output,
  IN CHAR8             Char
)
{
  if (!OutputFull (Output)) {
    Output->Buffer[Output->Length] = Char;
    Output->Length++;
  }
}

//
// Inserted text: copied unchanged, line feeds included.
//
STATIC
VOID
OutputString (
  IN OUT PRINT_OUTPUT *Output,
  IN CONST CHAR8      *String
)
{
  for (; *String != '\0' && !OutputFull (Output); String++) {
    OutputChar (Output, *String);
  }
}

STATIC
VOID
OutputDecimal (
  IN OUT PRINT_OUTPUT *Output,
  IN INT32             Value
)
{
  CHAR8  Digits[MAX_DECIMAL_DIGITS_32];
  UINTN  Count;
  UINT32 Magnitude;

  //
  // The magnitude in unsigned arithmetic, so that the most negative value
  // has one too.
  //
  Magnitude = (UINT32)Value;
  if (Value < 0) {
    OutputChar (Output, '-');
    Magnitude = 0u - Magnitude;
  }

  Count = 0;
  do {
    Digits[Count] = (CHAR8)('0' + Magnitude % 10);
    Count++;
    Magnitude /= 10;
  } while (Magnitude != 0);

  while (Count > 0) {
    Count--;
    OutputChar (Output, Digits[Count]);
  }
}

//
// Text Index of a name list (Size bytes, its own terminating NUL included),
// or NULL when the list has no name there.
//
STATIC
CONST CHAR8 *
StatusName (
  IN CONST CHAR8 *Names,
  IN UINTN        Size,
  IN UINTN        Index
)
{
  CONST CHAR8 *Name;
  CONST CHAR8 *End;

  Name = Names;
  End  = Names + Size - 1;
  for (; Index > 0 && Name < End; Index--) {
    while (*Name != '\0') {
      Name++;
    }

    Name++;
  }

  if ((Name >= End) || (*Name == '\0')) {
    return nullptr;
  }

  return Name;
}

STATIC
VOID
OutputStatus (
  IN OUT PRINT_OUTPUT *Output,
  IN RETURN_STATUS     Status
)
{
  CONST CHAR8 *Name;
  UINTN        Code;
  UINT32       Low;
  UINTN        Digit;

  if (RETURN_ERROR (Status)) {
    Code = Status & ~MAX_BIT;
    Name = StatusName (mErrorStatusNames, sizeof (mErrorStatusNames), Code);
  } else {
    Name = StatusName (mWarningStatusNames, sizeof (mWarningStatusNames), Status);
  }

  if (Name != NULL) {
    OutputString (Output, Name);
    return;
  }

  Low = (UINT32)Status;

  for (Digit = STATUS_HEX_DIGITS; Digit > 0; Digit--) {
    OutputChar (Output, mHexDigits[(Low >> ((Digit - 1) * 4)) & 0xF]);
  }
}

UINTN
EFIAPI
AsciiVSPrint (
  OUT CHAR8      *StartOfBuffer,
  IN UINTN        BufferSize,
  IN CONST CHAR8 *FormatString,
  IN VA_LIST      Marker
)
{
  PRINT_OUTPUT Output;
  CONST CHAR8 *Format;
  CONST CHAR8 *String;

  if (BufferSize == 0) {
    return 0;
  }

  ASSERT (StartOfBuffer != NULL);
  if (StartOfBuffer == NULL) {
    return 0;
  }

  Output.Buffer = StartOfBuffer;
  Output.Limit  = BufferSize - 1;
  Output.Length = 0;

  ASSERT (FormatString != NULL);
  if (FormatString == NULL) {
    StartOfBuffer[0] = '\0';
    return 0;
  }

  for (Format = FormatString; *Format != '\0' && !OutputFull (&Output); Format++) {
    if (*Format == '\n') {
      OutputChar (&Output, '\r');
      OutputChar (&Output, '\n');
      continue;
    }

    if (*Format != '%') {
      OutputChar (&Output, *Format);
      continue;
    }

    switch (Format[1]) {
      case 'a':
        String = VA_ARG (Marker, CONST CHAR8 *);
        OutputString (&Output, (String != NULL) ? String : NULL_STRING_TEXT);
        Format++;
        break;

      case 'd':
        //
        // The argument occupies a full 64-bit slot whatever its type; its
        // low 32 bits are the value.
        //
        OutputDecimal (&Output, (INT32)(UINT32)VA_ARG (Marker, UINTN));
        Format++;
        break;

      case 'r':
        OutputStatus (&Output, VA_ARG (Marker, RETURN_STATUS));
        Format++;
        break;

      case '%':
        OutputChar (&Output, '%');
        Format++;
        break;

      default:
        //
        // Not a specifier of this formatter (or a percent sign that ends the
        // format): the percent sign is written as it stands, and the
        // character after it, if any, on the next round.
        //
        OutputChar (&Output, '%');
        break;
    }
  }

  StartOfBuffer[Output.Length] = '\0';
  return Output.Length;
}

UINTN
EFIAPI
AsciiSPrint (
  OUT CHAR8      *StartOfBuffer,
  IN UINTN        BufferSize,
  IN CONST CHAR8 *FormatString,
  ...
)
{
  VA_LIST Marker;
  UINTN   Length;

  VA_START (Marker, FormatString);
  Length = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Length;
}
